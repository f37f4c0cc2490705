"""Writer process for the crash tests: opens a store, runs a seeded random mix of writes and
reports every operation on a journal pipe, until the parent kills it with SIGKILL.

    python crash_child.py STORE_PATH JOURNAL_FD SEED PROFILE OPS

Each operation is announced before the call with its id changes (`begin`) and confirmed after
the call returned (`done`), one JSON object per line:

    {"t": "ready", "wal": n}
    {"t": "begin", "i": k, "op": "set", "changes": {"id": [vector, metadata] or null}, "hint": h}
    {"t": "done", "i": k}
    {"t": "end"}

`op` is one of set, update, delete (logged single writes, some with a text for the full-text
index: its metadata then holds it under "text"), edge (add_edge, add_edges and
remove_edge: logged), batch (unlogged), flush (also the exit of a with block and close), compact.
Edges appear in `changes` under edge_key(from, to, type) with [weight, metadata] or null; a
record delete lists the edges it removes with it. `hint` names what the call is expected to run inside:
"checkpoint" for the single write that fills the log to the checkpoint threshold, "compacting"
for a flush that compacts first, "after_compact" for the first flush after compact(). A kill only
loses what the process had not yet written, so a completed os.write of the journal line is
visible to the parent without an fsync.

PROFILE is "mixed" (every kind of operation, OPS of them) or "singles" (mostly single writes,
running until the log crosses the checkpoint threshold once, then OPS more operations).
"""
import json
import os
import random
import struct
import sys
import time

import numpy as np

import tavrin

DIM = 8
CHECKPOINT_THRESHOLD = 10_000
ID_POOL = [f"r{n}" for n in range(3000)] + [f"ключ-{n}" for n in range(100)] + [f"é {n}" for n in range(100)]
# Edge ends: record ids, and ids no record ever has (edges need no record at either end).
NODE_POOL = ID_POOL[:400] + [f"topic-{n}" for n in range(50)]
EDGE_TYPES = ["likes", "cites", "é"]
EDGE_PREFIX = "\x1fedge\x1f"


def edge_key(from_id, to_id, edge_type):
    return EDGE_PREFIX + json.dumps([from_id, to_id, edge_type], ensure_ascii=False)


def edge_of_key(key):
    return json.loads(key[len(EDGE_PREFIX):])

# Operation weights per profile.
PROFILES = {
    "mixed": {
        "set_new": 24, "set_existing": 10, "update_vector": 7, "update_metadata": 8, "update_both": 4,
        "delete_one": 9, "delete_many": 2, "delete_by_filter": 1, "batch_list": 4, "batch_arrays": 4, "flush": 2,
        "with_block": 1, "close_reopen": 0.5, "compact": 1, "edge_add": 6, "edge_batch": 2, "edge_remove": 3,
        "set_text": 6, "update_text": 3,
    },
    "singles": {
        # Metadata-only updates skip the graph: the cheapest way to fill the log.
        "set_new": 15, "set_existing": 10, "update_vector": 5, "update_metadata": 45, "update_both": 2,
        "delete_one": 12, "delete_many": 0.5, "delete_by_filter": 0.3, "batch_list": 0.4, "batch_arrays": 0.4,
        "edge_add": 5, "edge_remove": 2, "set_text": 4, "update_text": 2,
    },
}


def log_extent(path):
    """(whole records, where they end) in the store's write-ahead log: 20-byte headers with the
    kind in byte 0 and the payload length at 12; a kind-0 header starts the zeroed space
    reserved behind the last record."""
    try:
        with open(path + ".wal", "rb") as log:
            data = log.read()
    except FileNotFoundError:
        return 0, 0
    offset = count = 0
    while offset + 20 <= len(data) and data[offset] != 0:
        end = offset + 20 + struct.unpack_from("<I", data, offset + 12)[0]
        if end > len(data):
            break
        count += 1 <= data[offset] <= 4
        offset = end
    return count, offset


def log_records(path):
    return log_extent(path)[0]


def float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def random_vector(rng):
    return [float32(rng.gauss(0.0, 1.0)) for _ in range(DIM)]


def random_text(rng):
    alphabet = "abcxyz _-/é漢字🙂\"\\\n"
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))


def random_metadata(rng):
    if rng.random() < 0.1:
        return {}
    makers = {
        "n": lambda: rng.randrange(0, 1 << 40),
        "neg": lambda: -rng.randrange(1, 1 << 40),
        "f": lambda: rng.uniform(-1e6, 1e6),
        "whole": lambda: float(rng.randrange(-5, 5)),
        "s": lambda: random_text(rng),
        "b": lambda: rng.random() < 0.5,
        "nul": lambda: None,
        "list": lambda: [rng.randrange(100), rng.random(), random_text(rng), None],
        "obj": lambda: {"k": rng.randrange(10), "deep": {"x": random_text(rng), "y": [True, -1]}},
    }
    keys = rng.sample(sorted(makers), rng.randrange(1, 5))
    return {key: makers[key]() for key in keys}


class Child:
    def __init__(self, path, journal_fd, seed, profile, ops):
        self.path = path
        self.fd = journal_fd
        self.rng = random.Random(seed)
        self.profile = profile
        self.ops = ops
        self.weights = PROFILES[profile]
        self.db = tavrin.open(path)
        # The child is the only writer: its copy of the live records gives the full state each
        # update leaves behind.
        self.live = {}
        self.live_order = []  # the live ids in a list, for a seeded random choice in O(1)
        for record_id in sorted(self.db.ids()):
            record = self.db.get(record_id)
            self.store_live(record_id, (record["vector"], record["metadata"]))
        # The edges the store holds: edge_key -> [weight, metadata].
        self.edges = {}
        for node in self.db.node_ids():
            for edge in self.db.get_edges(node, "outgoing"):
                self.edges[edge_key(edge["from_id"], edge["to_id"], edge["edge_type"])] = [edge["weight"],
                                                                                         edge["metadata"]]
        self.wal = log_records(path)
        self.counter = 0
        self.compacted = False

    def send(self, message):
        data = (json.dumps(message, ensure_ascii=False) + "\n").encode()
        while data:
            data = data[os.write(self.fd, data):]

    def run_op(self, op, changes, call, hint=None):
        """Announces the operation, calls it, confirms it, and applies it to `live`."""
        self.counter += 1
        self.send({"t": "begin", "i": self.counter, "op": op, "changes": changes, "hint": hint})
        call()
        self.send({"t": "done", "i": self.counter})
        for record_id, state in changes.items():
            if record_id.startswith(EDGE_PREFIX):
                if state is None:
                    self.edges.pop(record_id, None)
                else:
                    self.edges[record_id] = state
            elif state is None:
                self.drop_live(record_id)
            else:
                self.store_live(record_id, (state[0], state[1]))

    def store_live(self, record_id, state):
        if record_id not in self.live:
            self.live_order.append(record_id)
        self.live[record_id] = state

    def drop_live(self, record_id):
        if self.live.pop(record_id, None) is None:
            return
        index = self.live_order.index(record_id)
        self.live_order[index] = self.live_order[-1]
        self.live_order.pop()

    # --- id choice ---------------------------------------------------------------------------

    def new_id(self):
        for _ in range(20):
            candidate = self.rng.choice(ID_POOL)
            if candidate not in self.live:
                return candidate
        return self.rng.choice(ID_POOL)

    def live_id(self):
        return self.rng.choice(self.live_order)

    # --- logged single writes ----------------------------------------------------------------

    def logged(self, op, changes, call, entries):
        """A single write that adds `entries` log records; flags the one reaching the threshold."""
        hint = "checkpoint" if entries and self.wal + entries >= CHECKPOINT_THRESHOLD else None
        self.run_op(op, changes, call, hint)
        if hint:
            self.wal = log_records(self.path)
        else:
            self.wal += entries

    def set_one(self, record_id):
        vector, metadata = random_vector(self.rng), random_metadata(self.rng)
        self.logged("set", {record_id: [vector, metadata]}, lambda: self.db.set(record_id, vector, metadata), 1)

    def update(self, record_id, new_vector, new_metadata):
        vector, metadata = self.live[record_id]
        kwargs = {}
        if new_vector:
            vector = kwargs["vector"] = random_vector(self.rng)
        if new_metadata:
            metadata = kwargs["metadata"] = random_metadata(self.rng)
        self.logged("update", {record_id: [vector, metadata]}, lambda: self.db.update(record_id, **kwargs), 1)

    def edges_of(self, ids):
        """The edges that deleting the live records among `ids` removes with them."""
        gone = {record_id for record_id in ids if record_id in self.live}
        return [key for key in self.edges if {*edge_of_key(key)[:2]} & gone]

    def delete_changes(self, ids):
        edges = self.edges_of(ids)
        return {**{key: None for key in edges}, **{record_id: None for record_id in ids}}, len(edges)

    def delete(self, ids):
        deleted = sum(1 for record_id in set(ids) if record_id in self.live)
        argument = ids[0] if len(ids) == 1 else ids
        changes, edges = self.delete_changes(ids)
        self.logged("delete", changes, lambda: self.db.delete(argument), deleted + edges)

    def delete_by_filter(self):
        # Metadata "n" holds integers below 2**40: this bound matches about one record in a hundred.
        bound = self.rng.randrange(1 << 40) // 30
        ids = sorted(record_id for record_id, (_, metadata) in self.live.items() if metadata.get("n", bound) < bound)
        deleted = []
        changes, edges = self.delete_changes(ids)
        self.logged("delete", changes, lambda: deleted.append(self.db.delete_by_filter({"n": {"$lt": bound}})),
                    len(ids) + edges)
        if deleted != [len(ids)]:
            raise AssertionError(f"delete_by_filter deleted {deleted}, expected {len(ids)}")

    # --- texts (logged, and indexed for full-text search) ---------------------------------------

    def new_text(self):
        """A word no other write uses, so that a search for it names exactly its record."""
        return f"w{self.counter}z{self.rng.randrange(1 << 30)}"

    def set_text(self):
        record_id = self.new_id() if self.rng.random() < 0.6 or not self.live else self.live_id()
        vector, metadata, text = random_vector(self.rng), random_metadata(self.rng), self.new_text()
        item = {"id": record_id, "vector": vector, "metadata": metadata, "text": text}
        self.logged("set", {record_id: [vector, {**metadata, "text": text}]}, lambda: self.db.set([item]), 1)

    def update_text(self):
        if not self.live:
            return self.set_text()
        record_id = self.live_id()
        vector, metadata = self.live[record_id]
        text = self.new_text()
        self.logged("update", {record_id: [vector, {**metadata, "text": text}]},
                    lambda: self.db.update(record_id, text=text), 1)

    # --- edges (logged) -----------------------------------------------------------------------

    def random_edge(self):
        weight = float32(self.rng.uniform(-5.0, 5.0))
        metadata = random_metadata(self.rng) if self.rng.random() < 0.5 else None
        triple = [self.rng.choice(NODE_POOL), self.rng.choice(NODE_POOL), self.rng.choice(EDGE_TYPES)]
        if self.edges and self.rng.random() < 0.2:  # replace an edge's weight and metadata
            triple = edge_of_key(self.rng.choice(list(self.edges)))
        return triple, weight, metadata

    def edge_add(self):
        (from_id, to_id, edge_type), weight, metadata = self.random_edge()
        self.logged("edge", {edge_key(from_id, to_id, edge_type): [weight, metadata]},
                    lambda: self.db.add_edge(from_id, to_id, edge_type, weight, metadata), 1)

    def edge_batch(self):
        items, changes = [], {}
        for _ in range(self.rng.randrange(1, 30)):
            (from_id, to_id, edge_type), weight, metadata = self.random_edge()
            items.append({"from_id": from_id, "to_id": to_id, "edge_type": edge_type, "weight": weight,
                          "metadata": metadata})
            changes[edge_key(from_id, to_id, edge_type)] = [weight, metadata]  # the last of a triple wins
        self.logged("edge", changes, lambda: self.db.add_edges(items), len(items))

    def edge_remove(self):
        if self.edges and self.rng.random() < 0.9:
            key = self.rng.choice(list(self.edges))
        else:
            key = edge_key(self.rng.choice(NODE_POOL), self.rng.choice(NODE_POOL), "likes")
        present = key in self.edges
        removed = []
        self.logged("edge", {key: None}, lambda: removed.append(self.db.remove_edge(*edge_of_key(key))), int(present))
        if removed != [present]:
            raise AssertionError(f"remove_edge returned {removed}, expected {present}")

    # --- unlogged batches, flushes -----------------------------------------------------------

    def batch_ids(self):
        count = self.rng.randrange(1, 60)
        ids = {self.new_id() if self.rng.random() < 0.6 or not self.live else self.live_id() for _ in range(count)}
        return sorted(ids, key=lambda _: self.rng.random())

    def batch_list(self):
        items, changes = [], {}
        for record_id in self.batch_ids():
            vector = random_vector(self.rng)
            item = {"id": record_id, "vector": vector}
            metadata = {}
            if self.rng.random() < 0.8:
                metadata = item["metadata"] = random_metadata(self.rng)
            items.append(item)
            changes[record_id] = [vector, metadata]
        self.run_op("batch", changes, lambda: self.db.set(items))

    def batch_arrays(self):
        ids = self.batch_ids()
        vectors = [random_vector(self.rng) for _ in ids]
        array = np.array(vectors, dtype=np.float32)
        if self.rng.random() < 0.5:
            metadatas = [random_metadata(self.rng) for _ in ids]
            call = lambda: self.db.set(ids=ids, vectors=array, metadatas=metadatas)  # noqa: E731
        else:
            metadatas = [{} for _ in ids]
            call = lambda: self.db.set(ids=ids, vectors=array)  # noqa: E731
        changes = {record_id: [vector, metadata] for record_id, vector, metadata in zip(ids, vectors, metadatas)}
        self.run_op("batch", changes, call)

    def flush_hint(self):
        if self.compacted:
            return "after_compact"
        info = self.db.info()
        slots = info["vector_count"] + info["deleted_count"]
        return "compacting" if slots and info["deleted_count"] / slots > 0.25 else None

    def flush(self, call=None):
        self.run_op("flush", {}, call or self.db.flush, self.flush_hint())
        self.wal = 0
        self.compacted = False

    def with_block(self):
        record_id = self.new_id()
        vector, metadata = random_vector(self.rng), random_metadata(self.rng)
        with self.db:
            self.logged("set", {record_id: [vector, metadata]}, lambda: self.db.set(record_id, vector, metadata), 1)
            # The with statement's exit is the flush; it is confirmed once the block is left.
            self.counter += 1
            self.send({"t": "begin", "i": self.counter, "op": "flush", "changes": {}, "hint": self.flush_hint()})
        self.send({"t": "done", "i": self.counter})
        self.wal = 0
        self.compacted = False

    def close_reopen(self):
        self.flush(self.db.close)
        self.db = tavrin.open(self.path)

    def compact(self):
        if not hasattr(self.db, "compact"):
            return
        self.run_op("compact", {}, self.db.compact)
        self.compacted = True

    # --- main loop ---------------------------------------------------------------------------

    def step(self):
        kinds = list(self.weights)
        kind = self.rng.choices(kinds, weights=[self.weights[k] for k in kinds])[0]
        if kind in ("set_existing", "update_vector", "update_metadata", "update_both", "delete_one",
                    "delete_many") and not self.live:
            kind = "set_new"
        if kind == "set_new":
            self.set_one(self.new_id())
        elif kind == "set_existing":
            self.set_one(self.live_id())
        elif kind == "update_vector":
            self.update(self.live_id(), True, False)
        elif kind == "update_metadata":
            self.update(self.live_id(), False, True)
        elif kind == "update_both":
            self.update(self.live_id(), True, True)
        elif kind == "delete_one":
            # Now and then an id that is not there: nothing to delete, nothing logged.
            self.delete([self.live_id() if self.rng.random() < 0.95 else self.new_id()])
        elif kind == "delete_many":
            self.delete(sorted({self.live_id() for _ in range(self.rng.randrange(2, 20))}))
        else:
            getattr(self, kind)()

    def run(self):
        self.send({"t": "ready", "wal": self.wal})
        if self.profile == "singles":
            # Until the log has been checkpointed once (its count drops).
            before = self.wal
            while self.wal >= before:
                before = self.wal
                self.step()
        for _ in range(self.ops):
            self.step()
        self.send({"t": "end"})
        # Wait to be killed: a dropped handle flushes nothing, like a crash after the last write.
        time.sleep(3600)


def main():
    path, journal_fd, seed, profile, ops = sys.argv[1:6]
    Child(path, int(journal_fd), int(seed), profile, int(ops)).run()


if __name__ == "__main__":
    main()
