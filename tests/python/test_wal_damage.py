"""Damage in the write-ahead log.

A log is the records from its start that are intact. Bytes that are not a record and are
followed by nothing (or by the zeroed space reserved for later appends) are a torn last record:
the log ends there, silently. Bytes that are not a record but have intact records behind them
are damage in the middle: replaying around them would apply later writes without the damaged
one (a deleted record back, while writes after the delete are there), a state that never
existed. Open refuses such a log, naming the file, the offset and the records behind it;
tavrin.recover(path) is the explicit way back to the records before the damage, and it keeps
the damaged log beside the store.

The store here is checkpointed, then written to with single calls (one log record each), then
left by a process that exits without closing it.
"""
import gc
import os
import re
import shutil
import struct
import subprocess
import sys

import pytest

import tavrin
from store_state import child_env, opened_state, state_of

BASE = {"base0": ([0.0, 0.0], {"base": 0}), "base1": ([2.0, 0.0], {"base": 1})}
# The writes after the checkpoint, each logged as one record.
WRITES = [
    ("set", "a", [1.0, 0.0], {"n": 1}),
    ("set", "b", [0.0, 1.0], {"n": 2}),
    ("delete", "base0"),
    ("set", "c", [1.0, 1.0], {"tag": "ключ"}),
    ("delete", "a"),
    ("update", "b", None, {"n": 3}),
    ("set", "b", [0.5, 0.25], {"n": 4}),
    ("set", "d", [-1.0, 2.0], {}),
    ("delete", "c"),
    ("set", "e", [3.0, -3.0], {"last": True}),
]

WRITER = """
import os, sys
import tavrin
path, writes, base = sys.argv[1], eval(sys.argv[2]), eval(sys.argv[3])
db = tavrin.create(path, {"dense": {"dim": 2}})
db.set(ids=list(base), vectors=[v for v, _ in base.values()], metadatas=[m for _, m in base.values()])
db.flush()
for op, record_id, *rest in writes:
    if op == "set":
        db.set(record_id, rest[0], rest[1])
    elif op == "update":
        db.update(record_id, metadata=rest[1])
    else:
        db.delete(record_id)
os._exit(0)  # no close, no destructor: the log keeps its records and its reserved space
"""

DAMAGED = re.compile(r"Write-ahead log (.+) is damaged at offset (\d+), and (\d+) intact records? follows? the damage")


def state_after(count):
    """The records as the first `count` logged writes leave them."""
    state = dict(BASE)
    for op, record_id, *rest in WRITES[:count]:
        if op == "set":
            state[record_id] = (rest[0], rest[1])
        elif op == "update":
            state[record_id] = (state[record_id][0], rest[1])
        else:
            state.pop(record_id)
    return state


def record_spans(log):
    """(start, end) of each record: a 20-byte header with the kind in byte 0 and the payload
    length at 12; a kind-0 header starts the zeroed reserve."""
    spans, at = [], 0
    while at + 20 <= len(log) and log[at] != 0:
        end = at + 20 + struct.unpack_from("<I", log, at + 12)[0]
        spans.append((at, end))
        at = end
    return spans


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """The store as the writer left it: (directory, log bytes, record spans)."""
    directory = tmp_path_factory.mktemp("written")
    subprocess.run([sys.executable, "-c", WRITER, str(directory / "db"), repr(WRITES), repr(BASE)],
                   env=child_env(), check=True, timeout=60)
    log = (directory / "db.wal").read_bytes()
    spans = record_spans(log)
    assert len(spans) == len(WRITES)
    assert log[spans[-1][1]:] == bytes(len(log) - spans[-1][1]) and len(log) > spans[-1][1]
    return directory, log, spans


def store_with_log(written, directory, log):
    """A copy of the written store whose log holds `log`; returns its base path."""
    shutil.copytree(written[0], directory)
    (directory / "db.wal").write_bytes(log)
    return str(directory / "db")


def flipped(log, position, mask=0xFF):
    damaged = bytearray(log)
    damaged[position] ^= mask
    return bytes(damaged)


def files_of(directory):
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}


def test_damage_before_intact_records_fails_the_open_until_recovered(written, tmp_path):
    _, log, spans = written
    deleting_a = WRITES.index(("delete", "a"))
    start = spans[deleting_a][0]
    damaged = flipped(log, start + 24)  # the deleted id, after the header and its length
    path = store_with_log(written, tmp_path / "store", damaged)

    # Replaying around the damaged delete would bring "a" back beside "d" and "e", written
    # after it. Open refuses, and cuts nothing: the records behind the damage are the only
    # copy of those writes.
    with pytest.raises(RuntimeError) as raised:
        tavrin.open(path)
    found = DAMAGED.search(str(raised.value))
    assert found, str(raised.value)
    assert found.groups() == (path + ".wal", str(start), str(len(WRITES) - deleting_a - 1))
    assert "tavrin.recover" in str(raised.value)
    assert (tmp_path / "store" / "db.wal").read_bytes() == damaged

    result = tavrin.recover(path)
    copy = result["damaged_log"]
    assert result == {"kept": deleting_a, "dropped": len(WRITES) - deleting_a, "damaged_log": copy, "offset": start}
    assert os.path.dirname(copy) == str(tmp_path / "store")
    assert os.path.basename(copy).startswith("db.wal.damaged-")
    with open(copy, "rb") as preserved:
        assert preserved.read() == damaged
    assert (tmp_path / "store" / "db.wal").read_bytes() == damaged[:start]

    # The last state the log holds whole: every write before the damaged one, none after.
    assert opened_state(path) == state_after(deleting_a)
    # The cut log takes new records that later opens read.
    db = tavrin.open(path)
    db.set("f", [4.0, 4.0], {"after": "recover"})
    del db
    gc.collect()
    expected = state_after(deleting_a) | {"f": ([4.0, 4.0], {"after": "recover"})}
    assert opened_state(path) == expected

    # Recovering a sound store again changes nothing.
    before = files_of(tmp_path / "store")
    assert tavrin.recover(path) == {"kept": deleting_a + 1, "dropped": 0, "damaged_log": None, "offset": None}
    assert files_of(tmp_path / "store") == before

    # A second damage is preserved under a name of its own: the first copy stays as it was.
    log_now = (tmp_path / "store" / "db.wal").read_bytes()
    second_damage = flipped(log_now, spans[1][0] + 22)
    (tmp_path / "store" / "db.wal").write_bytes(second_damage)
    second = tavrin.recover(path)
    assert second["damaged_log"] != copy and second["kept"] == 1 and second["offset"] == spans[1][0]
    with open(copy, "rb") as first_copy, open(second["damaged_log"], "rb") as second_copy:
        assert (first_copy.read(), second_copy.read()) == (damaged, second_damage)
    assert opened_state(path) == state_after(1)


@pytest.mark.parametrize("cut", [None, 1, 19, 20, 21, -1], ids=lambda cut: "sound" if cut is None else f"cut at {cut}")
def test_a_sound_log_or_a_torn_last_record_opens_and_recover_leaves_it(written, tmp_path, capfd, cut):
    """`cut`: where the log ends inside its last record, from that record's start (-1: one
    byte short of its end); None keeps the log whole, with its zeroed reserve."""
    _, log, spans = written
    last_start, last_end = spans[-1]
    log = log if cut is None else log[:(last_start + cut) if cut > 0 else (last_end + cut)]
    path = store_with_log(written, tmp_path / "store", log)
    kept = len(WRITES) if cut is None else len(WRITES) - 1

    before = files_of(tmp_path / "store")
    assert tavrin.recover(path) == {"kept": kept, "dropped": 0, "damaged_log": None, "offset": None}
    assert files_of(tmp_path / "store") == before
    assert opened_state(path) == state_after(kept)
    assert capfd.readouterr().out == ""


def test_recover_refuses_an_open_store_and_a_missing_one(written, tmp_path):
    _, log, spans = written
    path = store_with_log(written, tmp_path / "store", log)
    db = tavrin.open(path)
    log_while_open = (tmp_path / "store" / "db.wal").read_bytes()
    with pytest.raises(RuntimeError, match="Database is locked by another process"):
        tavrin.recover(path)
    assert (tmp_path / "store" / "db.wal").read_bytes() == log_while_open
    assert state_of(db) == state_after(len(WRITES))
    db.close()

    with pytest.raises(ValueError, match="does not exist"):
        tavrin.recover(str(tmp_path / "nothing" / "db"))
    with pytest.raises(ValueError, match="does not exist"):
        tavrin.recover(str(tmp_path / "store" / "other"))
    assert not (tmp_path / "store" / "other.wal").exists()


@pytest.mark.parametrize("kind", [
    1, 2, 3, 4, 100,
], ids=["upsert", "delete", "insert edge", "delete edge", "marker"])
def test_a_changed_kind_byte_never_opens_another_state(written, tmp_path, kind):
    """The checksum covers only the payload: a record with another kind byte must still be
    refused, as a payload that is not of that kind."""
    _, log, spans = written
    for index, (start, _) in enumerate(spans):
        if log[start] == kind:
            continue
        damaged = bytearray(log)
        damaged[start] = kind
        path = store_with_log(written, tmp_path / f"record{index}", bytes(damaged))
        allowed = [state_after(len(WRITES))] + ([state_after(index)] if index == len(WRITES) - 1 else [])
        try:
            state = opened_state(path)
        except RuntimeError as error:
            assert DAMAGED.search(str(error)), str(error)
            continue
        assert state in allowed, f"record {index} read as kind {kind}: opened {state}"


def outcomes_are_sound(path, record, records):
    """Opens the store whose log was damaged inside record `record` (None: behind the last
    record) or cut; returns what happened, after checking it is the written state, a state the
    log held before the damage, or the damage error that recover then resolves."""
    complete = state_after(records)
    try:
        state = opened_state(path)
    except RuntimeError as error:
        found = DAMAGED.search(str(error))
        assert found, f"not the damage error: {error}"
        assert record is not None, "a log without damage was refused"
        result = tavrin.recover(path)
        kept = result["kept"]
        # The damaged record ends the log; when its sequence number is what changed, the record
        # before it cannot be told from it and goes too.
        assert kept in (record - 1, record), f"damage in record {record}, recover kept {kept}"
        assert result["dropped"] == records - kept and result["offset"] == int(found.group(2))
        assert opened_state(path) == state_after(kept)
        return "refused"
    if state == complete:
        return "whole"
    # Only the last record may be lost silently: it is indistinguishable from a torn append.
    assert state == state_after(records - 1) and record in (records - 1, None), (
        f"damage in record {record} opened {sorted(state)}, a state the log never held")
    return "last record dropped"


def test_flipped_bytes_open_the_written_state_or_fail(written, tmp_path):
    _, log, spans = written
    records_end = spans[-1][1]
    # Every 7th byte of the records, with a mask that varies along them, and the first bytes
    # of the zeroed reserve behind them.
    positions = list(range(0, records_end, 7)) + list(range(records_end, records_end + 24, 5))
    seen = {}
    for n, position in enumerate(positions):
        mask = (0xFF, 0x01, 0x80, 0x10, 0x42)[n % 5]
        record = next((i for i, (start, end) in enumerate(spans) if start <= position < end), None)
        path = store_with_log(written, tmp_path / f"flip{position}", flipped(log, position, mask))
        outcome = outcomes_are_sound(path, record, len(WRITES))
        seen[outcome] = seen.get(outcome, 0) + 1
    # The sweep reached every kind of outcome: damage in the middle, in the last record, and
    # in the reserve.
    assert set(seen) == {"refused", "whole", "last record dropped"}, seen


def test_a_log_cut_anywhere_opens_the_records_before_the_cut(written, tmp_path):
    _, log, spans = written
    for length in range(0, spans[-1][1] + 1, 7):
        path = store_with_log(written, tmp_path / f"cut{length}", log[:length])
        whole = sum(1 for _, end in spans if end <= length)
        assert opened_state(path) == state_after(whole), f"log cut at {length}"
