"""Which stored state an open starts from, after an automatic checkpoint and an unclean exit.

After 10,000 logged writes a store with a vector file writes a records snapshot (.records)
instead of rewriting its main file; the main file then holds an older state (here: 50 records
deleted since, which the snapshot holds deleted). The epochs stored in the main file, the
snapshot and the log's epoch file decide between them, never file times, which touches and
copies change. A side file the choice depends on that is missing or damaged fails the open
with an error naming it: falling back to the main file would bring deleted records back.
Counts and slot numbers read from the files are bounded before anything is sized by them.
"""
import gc
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

import pytest

import tavrin
from store_state import child_env, opened_state, state_of
from crash_child import log_extent

WRITER = """
import os, sys
import tavrin
path = sys.argv[1]
db = tavrin.create(path, {"dense": {"dim": 2}})
db.set(ids=[f"k{i}" for i in range(100)], vectors=[[float(i), 1.0] for i in range(100)],
       metadatas=[{"i": i} for i in range(100)])
db.flush()  # the main file, with a vector file: the automatic checkpoint writes a records snapshot
for i in range(80, 100):  # a fifth: too few tombstones for a compaction, which would rewrite the main file
    db.delete(f"k{i}")
for n in range(9_979):
    db.update("k0", metadata={"n": n})
db.set("k1", [0.5, 0.5], {"after": True})  # the 10,000th log record
db.delete("k2")
db.set("k100", [100.0, 1.0], {"i": 100})
os._exit(0)  # no close: the main file keeps the state before the 10,000 writes
"""


def expected_state():
    state = {f"k{i}": ([float(i), 1.0], {"i": i}) for i in range(80)}
    state["k0"] = ([0.0, 1.0], {"n": 9_978})
    state["k1"] = ([0.5, 0.5], {"after": True})
    del state["k2"]
    state["k100"] = ([100.0, 1.0], {"i": 100})
    return state


EXPECTED = expected_state()


@pytest.fixture(scope="module")
def workdir():
    """A memory file system where there is one: the writer's 10,000 synced writes are then
    cheap."""
    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    directory = Path(tempfile.mkdtemp(prefix="tavrin-snapshot-", dir=base))
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture(scope="module")
def written(workdir):
    """The store as the writer left it."""
    directory = workdir / "written"
    directory.mkdir()
    subprocess.run([sys.executable, "-c", WRITER, str(directory / "db")], env=child_env(), check=True, timeout=120)
    assert (directory / "db.records").exists()
    assert log_extent(str(directory / "db"))[0] == 2  # the log emptied at the checkpoint, then two writes
    return directory


@pytest.fixture
def store(written, workdir, request):
    """A copy of the written store (times kept); returns its directory."""
    directory = workdir / re.sub(r"\W", "_", request.node.name)
    shutil.copytree(written, directory)
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def files_of(directory):
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}


def copy_without_times(source, target):
    shutil.copytree(source, target, copy_function=shutil.copyfile)


def copy_with_cp(source, target):
    subprocess.run(["cp", "-r", str(source), str(target)], check=True)


def touch_main_file(source, target):
    shutil.copytree(source, target)
    later = os.stat(target / "db.records").st_mtime_ns + 10**10
    os.utime(target / "db.kest", ns=(later, later))


def date_snapshot_back(source, target):
    shutil.copytree(source, target)
    os.utime(target / "db.records", ns=(0, 0))


@pytest.mark.parametrize("make_copy", [touch_main_file, date_snapshot_back, copy_without_times, copy_with_cp],
                         ids=["main file touched", "snapshot dated 1970", "copytree without times", "cp -r"])
def test_file_times_do_not_choose_the_state(written, workdir, make_copy):
    target = workdir / f"copy-{make_copy.__name__}"
    make_copy(written, target)
    path = str(target / "db")
    assert opened_state(path) == EXPECTED
    # The close writes a main file that supersedes the snapshot; the state stays.
    tavrin.open(path).close()
    assert not (target / "db.records").exists()
    assert opened_state(path) == EXPECTED
    shutil.rmtree(target)


def flip(at):
    def change(data):
        data[at if at >= 0 else len(data) + at] ^= 0xFF
        return data
    return change


# (side file, how it is damaged: new bytes from the old, or None to remove it)
DAMAGED_SIDE_FILES = [
    (".wal.meta", lambda data: b""),
    (".wal.meta", None),
    (".wal.meta", lambda data: data[:31]),
    (".wal.meta", lambda data: data + b"\0"),
    (".wal.meta", flip(3)),
    (".records", lambda data: b""),
    (".records", None),
    (".records", lambda data: data[:len(data) // 2]),
    (".records", flip(0)),  # the magic
    (".records", flip(5)),  # the version
    (".records", lambda data: flip(len(data) // 2)(data)),
    (".records", flip(-1)),  # the checksum
]


@pytest.mark.parametrize("suffix, damage", DAMAGED_SIDE_FILES,
                         ids=[f"{suffix} {n}" for n, (suffix, _) in enumerate(DAMAGED_SIDE_FILES)])
def test_a_damaged_or_missing_side_file_fails_the_open(store, capfd, suffix, damage):
    path = str(store / "db")
    side_file = store / ("db" + suffix)
    original = side_file.read_bytes()
    if damage is None:
        side_file.unlink()
    else:
        side_file.write_bytes(damage(bytearray(original)))
    before = files_of(store)
    capfd.readouterr()

    with pytest.raises(RuntimeError, match=re.escape(path + suffix)):
        tavrin.open(path)
    # Nothing printed (stdout belongs to the application), nothing removed or rewritten: the
    # log lost at most its zeroed reserve, and a missing epoch file may come back empty.
    assert capfd.readouterr().out == ""
    after = files_of(store)
    log = before.pop("db.wal")
    log_after = after.pop("db.wal")
    if "db.wal.meta" not in before:
        assert after.pop("db.wal.meta", b"") == b""
    assert after == before and log.startswith(log_after) and not any(log[len(log_after):])

    side_file.write_bytes(original)
    assert opened_state(path) == EXPECTED


def rolls_the_epoch_back_to_the_snapshots(suffix, position, mask, original):
    """Whether a flip turns the log's epoch into the epoch the records snapshot was taken at:
    see test_an_epoch_file_moved_back_to_the_snapshot_epoch."""
    if suffix != ".wal.meta" or position < 24:
        return False
    epoch = int.from_bytes(original[24:], "little")
    flipped = bytearray(original)
    flipped[position] ^= mask
    return int.from_bytes(flipped[24:], "little") == epoch - 1


def every(step):
    return lambda data: range(0, len(data), step)


def main_file_positions(data):
    """The header's fields, a sample of the zeros after them, every fifth byte of the manifest
    with its length and checksum in front, and the footer."""
    start, end = manifest_span(data)
    return [*range(0, 64), *range(64, start - 8, 509), *range(start - 8, end, 5), *range(end, len(data))]


# (file, bytes flipped, masks, whether damage to it is refused): every file of the store. The
# graph is rebuilt from the records when its file is damaged.
SWEEP = [
    (".wal.meta", every(1), (0x01, 0x80, 0xFF), True),
    (".records", every(3), (0xFF, 0x01), True),
    (".kest", main_file_positions, (0xFF,), True),
    (".vecs", every(3), (0x01,), True),
    (".vecs.crc", every(1), (0xFF,), True),
    (".segments", every(151), (0xFF,), False),
]


@pytest.mark.parametrize("suffix, positions, masks, refused", SWEEP, ids=[case[0] for case in SWEEP])
def test_flipped_or_cut_bytes_open_the_right_state_or_fail(store, capfd, suffix, positions, masks, refused):
    """Every outcome is the written state (the byte was not in use, or the file is rebuilt from
    the others) or an error, which names the file unless it is the main file's (those name
    none: checked only for the type)."""
    path = str(store / "db")
    target = store / ("db" + suffix)
    original = target.read_bytes()
    damages = [(f"flip {mask:#x} at {at}", at, mask) for at in positions(original) for mask in masks]
    damages += [(f"cut at {length}", length, None) for length in range(0, len(original), max(1, len(original) // 12))]
    outcomes = {}
    for name, at, mask in damages:
        if mask is not None and rolls_the_epoch_back_to_the_snapshots(suffix, at, mask, original):
            continue
        damaged = bytearray(original)
        if mask is None:
            del damaged[at:]
        else:
            damaged[at] ^= mask
        target.write_bytes(damaged)
        try:
            db = tavrin.open(path)
        except RuntimeError as error:
            if suffix != ".kest":
                assert path + suffix in str(error), f"{name}: {error}"
            outcomes["refused"] = outcomes.get("refused", 0) + 1
        else:
            state = state_of(db)
            assert state == EXPECTED, f"{name}: opened {len(state)} records, not the written state"
            for record_id, (vector, _) in state.items():
                hits = db.search(vector, 1)
                assert hits[0]["id"] == record_id and hits[0]["distance"] == 0.0, f"{name}: search for {record_id}"
            del db
            gc.collect()
            outcomes["opened"] = outcomes.get("opened", 0) + 1
        assert capfd.readouterr().out == "", name
    target.write_bytes(original)
    assert bool(outcomes.get("refused")) == refused, outcomes
    assert opened_state(path) == EXPECTED


def test_an_epoch_file_moved_back_to_the_snapshot_epoch(store):
    path = str(store / "db")
    meta = store / "db.wal.meta"
    data = bytearray(meta.read_bytes())
    epoch = int.from_bytes(data[24:], "little")
    data[24:] = (epoch - 1).to_bytes(8, "little")
    meta.write_bytes(data)
    try:
        state = opened_state(path)
    except RuntimeError as error:
        assert path + ".wal.meta" in str(error)
    else:
        assert state == EXPECTED


# --- slot numbers and counts ------------------------------------------------------------------


def manifest_span(main):
    """(start, end) of the manifest bytes in a main file: its last 64 bytes (the footer) hold
    the manifest's offset at 8, where an 8-byte header (length, CRC-32) precedes them."""
    offset = struct.unpack_from("<Q", main, len(main) - 64 + 8)[0]
    length = struct.unpack_from("<I", main, offset)[0]
    return offset + 8, offset + 8 + length


def rechecksum_main(main):
    start, end = manifest_span(main)
    struct.pack_into("<I", main, start - 4, zlib.crc32(main[start:end]))


def rechecksum_records(records):
    struct.pack_into("<I", records, len(records) - 4, zlib.crc32(records[:-4]))


# Opens each of several damaged versions of one file, with the address space limited to 2 GiB:
# a count or slot that sized an allocation before it was checked would fail with MemoryError
# (or take the machine's memory). Prints the outcome of each as one JSON line.
BOUNDED_OPEN = """
import gc, json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
import tavrin
path, target, versions = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3]))
original = open(target, "rb").read()
for version in versions:
    with open(target, "wb") as out:
        out.write(bytes.fromhex(version))
    try:
        db = tavrin.open(path)
        outcome = ["opened", len(db)]
        del db
        gc.collect()
    except BaseException as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps(outcome), flush=True)
with open(target, "wb") as out:
    out.write(original)
"""


def open_bounded(directory, target, versions):
    """The outcome of opening the store with each version of `target`, in a child process."""
    listing = directory / "versions.json"
    listing.write_text(json.dumps([bytes(v).hex() for v in versions]))
    done = subprocess.run([sys.executable, "-c", BOUNDED_OPEN, str(directory / "db"), str(target), str(listing)],
                          env=child_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(outcomes) == len(versions)
    return outcomes


def closed_copy(store):
    """The store after a close: its main file holds every record, no snapshot beside it."""
    tavrin.open(str(store / "db")).close()
    assert not (store / "db.records").exists()
    return store


def slot_of_k5_in_records(data):
    """Offset of k5's slot: per id a u32 length, the id's bytes, a u32 slot."""
    return data.index(b"\x02\x00\x00\x00k5") + 6


def slot_of_k5_in_main(data):
    """Offset of k5's slot in the manifest's id map: the id as a varint length and its bytes,
    then the slot as a varint (one byte below 128)."""
    start, end = manifest_span(data)
    return data.index(b"\x02k5", start, end) + 3


# (file, change, whether the file's checksum is made to match again, expected message)
SLOTS_AND_COUNTS = [
    (".records", lambda d: d.__setitem__(slot_of_k5_in_records(d) + 3, 0x40), False, "does not match its checksum"),
    (".records", lambda d: d.__setitem__(slot_of_k5_in_records(d) + 3, 0x40), True, "lies beyond its"),
    (".records", lambda d: d.__setitem__(slot_of_k5_in_records(d) + 3, 0xFF), True, "lies beyond its"),
    (".records", lambda d: struct.pack_into("<I", d, 8, 0x7FFFFFFF), True, "count"),
    (".records", lambda d: struct.pack_into("<I", d, 8, 99_999_999), True, "ends before its last field"),
    (".kest", lambda d: d.__setitem__(slot_of_k5_in_main(d), d[slot_of_k5_in_main(d)] | 0x40), False,
     "CRC mismatch"),
    (".kest", lambda d: d.__setitem__(slot_of_k5_in_main(d), d[slot_of_k5_in_main(d)] | 0x40), True,
     "slot 69 belongs to two ids"),
    (".kest", lambda d: d.__setitem__(slot_of_k5_in_main(d), d[slot_of_k5_in_main(d)] | 0x80), True, ""),
]


def test_a_slot_or_count_out_of_range_fails_without_sizing_anything_by_it(store):
    """The k5 record's slot number, or the count of ids, set far beyond the store's records,
    with the file's own checksum made to match again where marked."""
    for suffix in (".records", ".kest"):
        if suffix == ".kest":
            closed_copy(store)
        target = store / ("db" + suffix)
        original = target.read_bytes()
        cases = [case for case in SLOTS_AND_COUNTS if case[0] == suffix]
        versions = []
        for _, change, rechecksum, _ in cases:
            data = bytearray(original)
            change(data)
            if rechecksum:
                (rechecksum_records if suffix == ".records" else rechecksum_main)(data)
            versions.append(data)
        for (_, _, rechecksum, message), (kind, text) in zip(cases, open_bounded(store, target, versions)):
            assert kind == "RuntimeError" and message in text, (suffix, rechecksum, kind, text)
        assert target.read_bytes() == original


@pytest.mark.parametrize("suffix", [".records", ".kest"])
def test_any_byte_of_a_checksummed_listing_is_bounded(store, suffix):
    """Every third byte of the record listing flipped, with the file's checksum made to match:
    nothing tells such damage from data, so the store may open with other contents, but never
    runs out of memory or crashes."""
    if suffix == ".kest":
        closed_copy(store)
    target = store / ("db" + suffix)
    original = target.read_bytes()
    start, end = manifest_span(original) if suffix == ".kest" else (0, len(original) - 4)
    versions = []
    for at in range(start, end, 3):
        data = bytearray(original)
        data[at] ^= 0xFF
        (rechecksum_main if suffix == ".kest" else rechecksum_records)(data)
        versions.append(data)
    kinds = {}
    for kind, _ in open_bounded(store, target, versions):
        kinds[kind] = kinds.get(kind, 0) + 1
    assert set(kinds) <= {"opened", "RuntimeError", "ValueError"}, kinds
