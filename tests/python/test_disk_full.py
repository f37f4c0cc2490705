"""A full disk, on a 2 MiB tmpfs: single writes go on while the record itself fits (the log's
reserved space shrinks to what the disk has, then goes); a write refused for lack of space
changes nothing, in memory or on disk; a checkpoint that runs out of space removes its
temporary files and leaves the store as it was. Skipped where mounting is not permitted."""
import gc
import os
import re
import subprocess

import numpy as np
import pytest

import tavrin
from store_state import state_of

DIM = 8
NO_SPACE = "No space left on device"
PAGE = 4096
METADATA = {"text": "x" * 200}  # a log record of about 270 bytes


@pytest.fixture
def disk(tmp_path):
    """A directory on a fresh 2 MiB tmpfs, unmounted afterwards."""
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount_point)],
                                 capture_output=True, text=True)
    except OSError as error:
        pytest.skip(f"cannot run mount: {error}")
    if mounted.returncode != 0:
        pytest.skip(f"mounting a tmpfs is not permitted here: {mounted.stderr.strip()}")
    yield mount_point
    gc.collect()  # handles a failed test left behind hold files open
    if subprocess.run(["umount", str(mount_point)], capture_output=True).returncode != 0:
        subprocess.run(["umount", "-l", str(mount_point)], check=True)


def free_bytes(directory):
    st = os.statvfs(directory)
    return st.f_bavail * st.f_frsize


def fill_leaving(directory, free):
    """Fills the disk with a filler file until `free` bytes are left."""
    with open(directory / "filler", "wb") as filler:
        filler.write(bytes(max(0, free_bytes(directory) - free)))


def reopened_state(path, directory):
    """The store's state after the handle is dropped, the filler removed and the store opened
    again; every live record is its own nearest hit, so the graph matches the records."""
    gc.collect()
    os.remove(directory / "filler")
    db = tavrin.open(path)
    state = state_of(db)
    for record_id, (vector, _) in list(state.items())[:50]:
        assert db.search(vector, 1)[0]["id"] == record_id
    del db  # a close would checkpoint, which the disk may still have no room for
    gc.collect()
    return state


def temporary_files(directory):
    return sorted(name for name in os.listdir(directory) if name.endswith(".tmp"))


def vector_of(i):
    return [float(i)] + [0.5] * (DIM - 1)


@pytest.mark.parametrize("free", [1536 * 1024, 256 * 1024, 32 * 1024, 6 * 1024, 0],
                         ids=lambda free: f"{free // 1024} KiB free")
def test_single_writes_run_until_the_record_does_not_fit(disk, free):
    path = str(disk / "db")
    db = tavrin.create(path, {"dense": {"dim": DIM}})
    db.set("kept", vector_of(-1), {"k": 1})
    db.flush()
    fill_leaving(disk, free)

    written = 0
    with pytest.raises(RuntimeError, match=NO_SPACE):
        while True:
            db.set(f"r{written}", vector_of(written), METADATA)
            written += 1
    # Refused only when the record itself had no room: not while half the disk was free.
    assert free_bytes(disk) < 2 * PAGE, f"{written} writes, then refused with {free_bytes(disk)} bytes free"
    refused = f"r{written}"
    assert db.get(refused) is None and refused not in set(db.ids())
    assert len(db) == written + 1

    # A delete and an update on the full disk either apply or leave the record as it was.
    try:
        db.delete("kept")
    except RuntimeError as error:
        assert NO_SPACE in str(error)
        assert db.get("kept") == {"id": "kept", "vector": vector_of(-1), "metadata": {"k": 1}}
    else:
        assert db.get("kept") is None
    if written:
        try:
            db.update("r0", metadata={"text": "y" * 5000})
        except RuntimeError as error:
            assert NO_SPACE in str(error)
            assert db.get("r0")["metadata"] == METADATA
    in_memory = state_of(db)
    del db
    assert reopened_state(path, disk) == in_memory


def compacting_store(path, deletions):
    """A flushed store of 1,000 records with `deletions` of them deleted since, and a few single
    writes: more than a quarter deleted makes the next flush compact and write every file anew."""
    rng = np.random.default_rng(0)
    db = tavrin.create(path, {"dense": {"dim": 64}})
    db.set(ids=[f"b{i}" for i in range(1000)], vectors=rng.random((1000, 64), dtype=np.float32),
           metadatas=[{"i": i} for i in range(1000)])
    db.flush()
    db.delete([f"b{i}" for i in range(0, 3 * deletions, 3)])
    for i in range(20):
        db.set(f"s{i}", rng.random(64, dtype=np.float32), {"single": i})
    return db


@pytest.mark.parametrize("deletions", [334, 10], ids=["compacting", "incremental"])
def test_a_flush_without_space_removes_its_temporary_files(disk, deletions):
    path = str(disk / "db")
    failures = set()
    # From no space at all to enough for the whole checkpoint: it runs out of space in
    # different files along the way (the vector file, the main file).
    for free in range(0, 60 * 1024, 6 * 1024):
        db = compacting_store(path, deletions)
        fill_leaving(disk, free)
        try:
            db.flush()
        except RuntimeError as error:
            assert NO_SPACE in str(error)
            failures.add(os.path.basename(re.search(r"(\S+): " + NO_SPACE, str(error)).group(1)))
        assert temporary_files(disk) == []
        in_memory = state_of(db)
        del db
        assert reopened_state(path, disk) == in_memory
        for name in os.listdir(disk):
            os.remove(disk / name)
    assert len(failures) >= 2, f"the flushes ran out of space only at {failures}"


def at_the_checkpoint_threshold(path):
    """A flushed store whose log is a few records short of the 10,000 that start an automatic
    checkpoint (a records snapshot, as the store has a vector file); returns it and b1's
    metadata."""
    rng = np.random.default_rng(1)
    db = tavrin.create(path, {"dense": {"dim": DIM}})
    db.set(ids=[f"b{i}" for i in range(3000)], vectors=rng.random((3000, DIM), dtype=np.float32),
           metadatas=[{"text": "z" * 20} for _ in range(3000)])
    db.flush()
    for i in range(9_990):
        db.update("b0", metadata={"i": i})
    return db, {"text": "z" * 20}


def test_an_automatic_checkpoint_without_space_leaves_no_temporary_files(disk):
    path = str(disk / "db")
    db, _ = at_the_checkpoint_threshold(path)
    fill_leaving(disk, 0)
    refused = 0
    for i in range(20):
        try:
            db.update("b1", metadata={"j": i})
        except RuntimeError as error:
            assert NO_SPACE in str(error)
            refused += 1
        assert temporary_files(disk) == []
    # The log's reserved space takes the writes; each one past the threshold tries the
    # checkpoint, which fails for lack of space without failing the write it follows.
    assert refused < 20
    in_memory = state_of(db)
    del db
    assert reopened_state(path, disk) == in_memory


def test_a_write_past_the_checkpoint_threshold_on_a_full_disk_is_reported_as_it_happened(disk):
    path = str(disk / "db")
    db, acknowledged = at_the_checkpoint_threshold(path)
    fill_leaving(disk, 0)
    for i in range(20):
        try:
            db.update("b1", metadata={"j": i})
        except RuntimeError as error:
            assert NO_SPACE in str(error)
        else:
            acknowledged = {"j": i}
        assert db.get("b1")["metadata"] == acknowledged, f"update {i} raised, yet it is applied"
    del db
    assert reopened_state(path, disk)["b1"][1] == acknowledged


def test_recover_without_space_for_the_copy_leaves_the_log_as_it_was(disk):
    path = str(disk / "db")
    db = tavrin.create(path, {"dense": {"dim": DIM}})
    for i in range(200):
        db.set(f"r{i}", vector_of(i), METADATA)
    del db
    gc.collect()
    log = bytearray((disk / "db.wal").read_bytes())
    log[100] ^= 0xFF  # inside the first record: 199 intact records follow
    (disk / "db.wal").write_bytes(log)
    fill_leaving(disk, PAGE)

    with pytest.raises(RuntimeError, match=NO_SPACE):
        tavrin.recover(path)
    assert sorted(os.listdir(disk)) == ["db.kest", "db.wal", "db.wal.meta", "filler"]
    assert (disk / "db.wal").read_bytes() == log

    os.remove(disk / "filler")
    result = tavrin.recover(path)
    assert (result["kept"], result["dropped"], result["offset"]) == (0, 200, 0)
    assert len(tavrin.open(path)) == 0
