"""Crash consistency, tested for real: a child process (crash_child.py) writes to an on-disk
store and is killed with SIGKILL at varied points; the store is then reopened and checked.

What must hold after every kill:
- the store opens;
- every single write (set, update, delete) confirmed before the kill shows its exact state: the
  last confirmed vector and metadata of each id, and ids whose last confirmed write was a
  delete stay absent;
- batch writes are there once a flush after them completed; before that, an id written by a
  batch shows either the batch's state or an earlier one it had since its last durable point;
- the operation running at the kill shows its state before or after, nothing else;
- searches return only live records, with their stored metadata and true distances.

A round creates a store and runs several writer generations on it, each ended by a kill; the
store carries over, so recovery also runs on stores that were themselves recovered. The kill
comes after a random delay, just after a flush starts, inside the write that triggers the
automatic checkpoint, inside a flush that compacts first, or once the writer is idle.

TAVRIN_CRASH_ROUNDS sets the number of rounds (default 3) and TAVRIN_CRASH_SEED the first seed.
"""
import contextlib
import gc
import json
import math
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

import tavrin
from crash_child import EDGE_PREFIX, edge_key, edge_of_key, log_extent
from store_state import child_env

CHILD = Path(__file__).with_name("crash_child.py")
ROUNDS = int(os.environ.get("TAVRIN_CRASH_ROUNDS", "3"))
BASE_SEED = int(os.environ.get("TAVRIN_CRASH_SEED", "7001"))
DIM = 8
GENERATION_TIMEOUT = 120.0

# Writer profile and operation count for each way of ending a generation.
STRATEGIES = {
    "random": ("mixed", 4000),
    "flush": ("mixed", 2000),
    "checkpoint": ("singles", 200),
    "compacting": ("mixed", 2000),
    "after_compact": ("mixed", 3000),
    "idle": ("mixed", 400),
}
# The writer's hints that place the kill for the strategies that aim at one kind of call; both
# flush kinds of "compacting" renumber the slots and rewrite the vector file.
AIMED_AT = {
    "checkpoint": {"checkpoint"},
    "compacting": {"compacting", "after_compact"},
    "after_compact": {"after_compact"},
}


# --- the expected state ------------------------------------------------------------------------


def state_of(vector, metadata):
    """A record's state, comparable exactly: float32 values and JSON with number kinds kept."""
    return tuple(vector), json.dumps(metadata, sort_keys=True)


def edge_state(weight, metadata):
    return "edge", weight, json.dumps(metadata, sort_keys=True)


def state_of_change(key, change):
    if change is None:
        return None
    return edge_state(*change) if key.startswith(EDGE_PREFIX) else state_of(change[0], change[1])


class Model:
    """For each id, the states the store may show after a crash (None: absent)."""

    def __init__(self):
        self.candidates = {}
        self.current = {}

    def possible(self, record_id):
        return self.candidates.get(record_id, [None])

    def confirm(self, begin):
        op = begin["op"]
        if op == "flush":
            for record_id, state in self.current.items():
                self.candidates[record_id] = [state]
            return
        for record_id, change in begin["changes"].items():
            state = state_of_change(record_id, change)
            if op == "batch":
                # Unlogged: durable at the next checkpoint, which may or may not have run.
                self.add(record_id, state)
            else:
                self.candidates[record_id] = [state]
            self.current[record_id] = state

    def in_flight(self, begin):
        for record_id, change in begin["changes"].items():
            self.add(record_id, state_of_change(record_id, change))

    def add(self, record_id, state):
        states = self.candidates.setdefault(record_id, list(self.possible(record_id)))
        if state not in states:
            states.append(state)

    def apply(self, events):
        """Applies a journal; returns the operation that was running at the kill, if any."""
        pending = None
        for event in events:
            if event["t"] == "begin":
                pending = event
            elif event["t"] == "done":
                self.confirm(pending)
                pending = None
        if pending:
            self.in_flight(pending)
        return pending

    def settle(self, observed):
        """What the store showed is now its durable state."""
        self.candidates = {record_id: [state] for record_id, state in observed.items()}
        self.current = dict(observed)


# --- the writer process ------------------------------------------------------------------------


class Writer:
    """A crash_child.py process and its journal, read line by line on a thread."""

    def __init__(self, path, seed, profile, ops, log_path):
        read_end, write_end = os.pipe()
        self.log_path = log_path
        with open(log_path, "ab") as log:
            self.process = subprocess.Popen(
                [sys.executable, str(CHILD), path, str(write_end), str(seed), profile, str(ops)],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=child_env())
        os.close(write_end)
        self.lines = queue.Queue()
        self.events = []
        self.thread = threading.Thread(target=self._read, args=(os.fdopen(read_end, "rb"),), daemon=True)
        self.thread.start()

    def _read(self, journal):
        with journal:
            for line in journal:
                if line.endswith(b"\n"):  # a line cut by the kill announced nothing that ran
                    self.lines.put(json.loads(line))
        self.lines.put(None)

    def next_event(self, timeout):
        """The next journal event, "timeout", or None once the journal is closed."""
        try:
            event = self.lines.get(timeout=max(timeout, 0.0))
        except queue.Empty:
            return "timeout"
        if event is not None:
            self.events.append(event)
        return event

    def kill(self):
        os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()
        while self.next_event(GENERATION_TIMEOUT) is not None:
            pass

    def failure(self, what):
        self.process.kill()
        self.process.wait()
        return f"writer {what} (exit code {self.process.returncode}):\n{Path(self.log_path).read_text()[-3000:]}"


def run_writer(path, seed, strategy, rng, log_path):
    """Runs one writer generation and kills it as `strategy` says; returns its journal and how
    the kill was placed."""
    profile, ops = STRATEGIES[strategy]
    writer = Writer(path, seed, profile, ops, log_path)
    started = time.monotonic()
    deadline = started + rng.uniform(0.0, 1.0) if strategy == "random" else math.inf
    nth_flush = rng.randint(1, 3)
    flushes = 0
    placed = "writer idle"
    while True:
        now = time.monotonic()
        if now - started > GENERATION_TIMEOUT:
            pytest.fail(writer.failure("timed out"))
        event = writer.next_event(min(deadline - now, 0.5))
        if event is None:
            pytest.fail(writer.failure("exited on its own"))
        if event == "timeout":
            if time.monotonic() >= deadline:
                placed = f"random delay {deadline - started:.3f}s"
                break
            continue
        if event["t"] == "end":
            break
        if event["t"] != "begin":
            continue
        flushes += event["op"] == "flush"
        hit = (strategy == "flush" and event["op"] == "flush" and flushes == nth_flush) or (
            event["hint"] in AIMED_AT.get(strategy, ()))
        if hit:
            # An automatic checkpoint of the log takes a few milliseconds, a flush a few more.
            delay = rng.choice([0.0, rng.uniform(0.0, 0.004 if strategy == "checkpoint" else 0.02)])
            time.sleep(delay)
            placed = f"{delay * 1000:.1f}ms after {event['op']} #{event['i']} ({event['hint'] or 'plain'}) began"
            break
    writer.kill()
    placed += f" [{time.monotonic() - started:.2f}s]"
    return writer.events, placed


# --- checks after reopening --------------------------------------------------------------------


def describe(state):
    if state is None:
        return "absent"
    return f"vector={list(state[0])} metadata={state[1]}"


def check_searches(db, observed, rng, context):
    live = {record_id: state for record_id, state in observed.items()
            if state is not None and not record_id.startswith(EDGE_PREFIX)}
    for record_id in rng.sample(sorted(live), min(8, len(live))):
        query = list(live[record_id][0])
        hits = db.search(query, 10)
        assert hits[0]["distance"] <= 1e-6, f"{context}: a stored vector is not its own nearest hit"
        for hit in hits:
            state = live.get(hit["id"])
            assert state is not None, f"{context}: search returned {hit['id']!r}, which is not live"
            assert json.dumps(hit["metadata"], sort_keys=True) == state[1], f"{context}: metadata of {hit['id']!r}"
            assert hit["distance"] == pytest.approx(math.dist(query, state[0]), rel=1e-4, abs=1e-5), (
                f"{context}: distance of {hit['id']!r} does not match its stored vector")


def check_text_searches(db, model, observed, rng, context):
    """A live record's text is found, and a search never names a record that is not live. Each
    text is a word of its own, so a search for it can only name the records that were written
    with it."""
    live = {record_id for record_id, state in observed.items() if state is not None}
    texts = {}
    for record_id, states in model.candidates.items():
        for state in states:
            if state is not None and not record_id.startswith(EDGE_PREFIX) and "text" in json.loads(state[1]):
                texts[json.loads(state[1])["text"]] = record_id
    for text in rng.sample(sorted(texts), min(20, len(texts))):
        hits = [hit["id"] for hit in db.search_text(text, 5)]
        assert set(hits) <= live, f"{context}: search_text({text!r}) names records that are not live: {hits}"
        record_id = texts[text]
        state = observed.get(record_id)
        if state is not None and json.loads(state[1]).get("text") == text:
            assert hits == [record_id], f"{context}: {record_id!r} is not found by its text {text!r}: {hits}"


def open_and_check(path, model, rng, context, close):
    """Reopens the store, checks it against the model and returns what it holds. Then closes
    the handle (which flushes) or just drops it, leaving the log for the next open."""
    try:
        db = tavrin.open(path)
    except Exception as error:  # noqa: BLE001 - the failure is the finding
        pytest.fail(f"{context}: the store does not open: {type(error).__name__}: {error}")
    live = set(db.ids())
    unknown = sorted(live - set(model.candidates))
    assert not unknown, f"{context}: ids that were never written: {unknown[:5]}"
    stored_edges = {edge_key(e["from_id"], e["to_id"], e["edge_type"])
                    for node in db.node_ids() for e in db.get_edges(node, "outgoing")}
    unknown = sorted(stored_edges - set(model.candidates))
    assert not unknown, f"{context}: edges that were never written: {unknown[:5]}"
    observed = {}
    for record_id, states in model.candidates.items():
        if record_id.startswith(EDGE_PREFIX):
            edge = db.get_edge(*edge_of_key(record_id))
            state = None if edge is None else edge_state(edge["weight"], edge["metadata"])
            assert state in states, f"{context}: edge {edge_of_key(record_id)} is {state}; allowed: {states}"
            observed[record_id] = state
            continue
        record = db.get(record_id)
        state = None if record is None else state_of(record["vector"], record["metadata"])
        assert state in states, (
            f"{context}: {record_id!r} is {describe(state)}; allowed: {[describe(s) for s in states]}")
        assert (state is not None) == (record_id in live), f"{context}: ids() and get() disagree on {record_id!r}"
        observed[record_id] = state
    assert len(db) == len(live) == db.count(), f"{context}: len {len(db)}, ids {len(live)}, count {db.count()}"
    check_searches(db, observed, rng, context)
    check_text_searches(db, model, observed, rng, context)
    if close:
        db.close()
    return observed


# --- the rounds --------------------------------------------------------------------------------


@pytest.fixture
def store_dir(tmp_path):
    """A fresh directory for one store, copied to tmp_path/store when the test fails.

    SIGKILL ends the process, not the machine: whatever it wrote stays in the page cache, so
    syncs do not change the outcome. A memory file system makes the ten thousand synced writes
    that reach an automatic checkpoint cheap."""
    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    directory = Path(tempfile.mkdtemp(prefix="tavrin-crash-", dir=base))
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


@contextlib.contextmanager
def kept_on_failure(directory, keep):
    try:
        yield
    except BaseException as error:
        shutil.copytree(directory, keep, dirs_exist_ok=True)
        error.add_note(f"store files and writer output kept in {keep}")
        raise


def run_round(directory, seed, strategies):
    rng = random.Random(seed)
    path = str(directory / "db")
    tavrin.create(path, {"dense": {"dim": DIM}, "graph": {"enabled": True}, "text": {}}).close()
    model = Model()
    for generation, strategy in enumerate(strategies):
        events, placed = run_writer(path, seed * 100 + generation, strategy, rng, str(directory / "writer.log"))
        in_flight = model.apply(events)
        running = f"{in_flight['op']} #{in_flight['i']}" if in_flight else "nothing"
        context = (f"seed {seed}, generation {generation} ({strategy}): killed {placed}, "
                   f"{running} in flight")
        print(context)  # shown with the failure report
        model.settle(open_and_check(path, model, rng, context, close=rng.random() < 0.5))
        gc.collect()  # a dropped handle must release the store before the next writer opens it
    # A clean close keeps exactly what the store held.
    open_and_check(path, model, rng, f"seed {seed}: final open", close=True)
    open_and_check(path, model, rng, f"seed {seed}: reopen after close", close=True)


@pytest.mark.parametrize("round_index", range(ROUNDS))
def test_killed_writer_loses_no_acknowledged_write(store_dir, tmp_path, round_index):
    seed = BASE_SEED + round_index
    strategies = ["random", "random", "flush", "checkpoint", "compacting", "idle"]
    random.Random(seed).shuffle(strategies)
    with kept_on_failure(store_dir, tmp_path / "store"):
        run_round(store_dir, seed, strategies)


def test_kill_during_checkpoint_after_compaction(store_dir, tmp_path):
    if not hasattr(tavrin.VectorDatabase, "compact"):
        pytest.skip("this build has no compact()")
    with kept_on_failure(store_dir, tmp_path / "store"):
        run_round(store_dir, BASE_SEED + 50_000, ["after_compact", "after_compact", "random"])


# --- a log cut inside its last record ---------------------------------------------------------


def vector_of(i):
    return [float(i), -float(i), 0.5, 0.25, 1.0, 2.0, 3.0, float(i) / 8]


@pytest.mark.parametrize("kept", [10, 19, 20, 21, -1], ids=lambda kept: f"kept {kept}")
def test_log_cut_inside_its_last_record(store_dir, kept):
    """A machine that stops during an append can leave any prefix of the last log record on
    disk (a killed process cannot: one write call). The store opens without that record, and
    records logged afterwards are not lost behind the damaged bytes."""
    path = str(store_dir / "db")
    db = tavrin.create(path, {"dense": {"dim": DIM}})
    for i in range(4):
        db.set(f"r{i}", vector_of(i), {"i": i})
    whole = log_extent(path)[1]
    db.set("r4", vector_of(4), {"i": 4, "note": "cut"})
    last = log_extent(path)[1] - whole
    del db
    gc.collect()
    os.truncate(path + ".wal", whole + (kept if kept > 0 else last + kept))

    db = tavrin.open(path)
    assert sorted(db.ids()) == ["r0", "r1", "r2", "r3"]
    db.set("r5", vector_of(5), {"i": 5})
    del db
    gc.collect()
    db = tavrin.open(path)
    assert sorted(db.ids()) == ["r0", "r1", "r2", "r3", "r5"]
    for i in (0, 1, 2, 3, 5):
        assert db.get(f"r{i}") == {"id": f"r{i}", "vector": vector_of(i), "metadata": {"i": i}}
    db.close()


# --- a main-file rewrite in the clock tick of a records snapshot ------------------------------


@pytest.mark.parametrize("records", [100, 2], ids=["flushed delete", "compacting close"])
def test_close_in_the_clock_tick_of_an_automatic_checkpoint(store_dir, records):
    path = str(store_dir / "db")
    db = tavrin.create(path, {"dense": {"dim": 2}})
    db.set(ids=[f"k{i}" for i in range(records)], vectors=[[float(i), 1.0] for i in range(records)])
    db.flush()  # with a vector file, the automatic checkpoint writes only a records snapshot
    for i in range(9_999):
        db.update("k0", metadata={"i": i})
    db.set("k1", [0.5, 0.5], {})  # the 10,000th log record: records snapshot, log emptied
    db.delete("k0")
    db.close()  # rewrites the main file; with 2 records it compacts first
    # The rewrite removed the records snapshot it supersedes: no file time, which a close in
    # the same clock tick (or a copy, or a touch) can make equal, is left to order the two.
    assert not os.path.exists(path + ".records")
    db = tavrin.open(path)
    assert db.get("k0") is None
    assert db.get("k1")["vector"] == [0.5, 0.5]
    assert len(db) == records - 1
    db.close()
