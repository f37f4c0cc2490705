import gc
import os
import subprocess
import sys

import numpy as np
import pytest

import tavrin
from neighbours import exact_top

LOCKED = "Database is locked by another process"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db")


def test_single_writes_survive_a_dropped_handle(path):
    db = tavrin.create(path, {"dense": {"dim": 2}})
    db.set("a", [1.0, 0.0], {"v": 1})
    db.set("b", [0.0, 1.0])
    db.set("c", [1.0, 1.0])
    db.flush()
    # After the checkpoint: these live only in the log.
    db.update("a", metadata={"v": 2})
    db.update("b", vector=[0.5, 0.5])
    db.delete("c")
    db.set("d", [2.0, 2.0], {"new": True})
    del db  # dropped without close() or flush()
    gc.collect()

    db = tavrin.open(path)
    assert [record["id"] for record in db.items()] == ["a", "b", "d"]
    assert db.get("a") == {"id": "a", "vector": [1.0, 0.0], "metadata": {"v": 2}}
    assert db.get("b")["vector"] == [0.5, 0.5] and db.get("c") is None
    assert db.count({"new": True}) == 1
    assert [hit["id"] for hit in db.search([0.4, 0.4], 1)] == ["b"]
    # Replayed again on a second drop and reopen, with nothing doubled.
    db.set("e", [3.0, 3.0])
    del db  # dropped without close() or flush()
    gc.collect()
    db = tavrin.open(path)
    assert sorted(db.ids()) == ["a", "b", "d", "e"]


def close_with_block(db):
    with db:
        pass


@pytest.mark.parametrize("finish, kept", [
    (lambda db: None, False),
    (lambda db: db.flush(), True),
    (lambda db: db.close(), True),
    (close_with_block, True),
])
def test_batch_writes_are_durable_only_after_a_checkpoint(path, finish, kept):
    db = tavrin.create(path, {"dense": {"dim": 2}})
    db.set("logged", [1.0, 1.0])
    db.set(ids=["x", "y"], vectors=[[1.0, 0.0], [0.0, 1.0]])
    db.set([{"id": "z", "vector": [2.0, 0.0], "metadata": {"k": 1}}])
    finish(db)
    del db  # dropped without close() or flush()
    gc.collect()
    expected = ["logged", "x", "y", "z"] if kept else ["logged"]
    assert sorted(tavrin.open(path).ids()) == expected


def test_reopen_keeps_the_saved_settings(path):
    db = tavrin.create(path, {"dense": {"dim": 3}, "metric": "cosine", "name": "docs"})
    db.ef_search = 42
    db.set("a", [1.0, 0.0, 0.0])
    db.close()
    db = tavrin.open(path, metric="dot", ef_search=7)  # arguments do not override the file
    info = db.info()
    assert (info["metric"], info["hnsw_ef_search"], info["hnsw_m"]) == ("cosine", 42, 16)
    assert db.schema()["name"] == "docs" and db.dimensions == 3
    db.close()

    q_path = path + "_sq8"
    tavrin.create(q_path, {"dense": {"dim": 2, "quantization": "sq8"}}).close()
    db = tavrin.open(q_path)
    assert db.info()["quantization"] is True and db.schema()["dense"]["quantization"] == "sq8"


def random_store(path, count=300, dim=8, seed=5):
    rng = np.random.default_rng(seed)
    records = {f"r{n}": v for n, v in enumerate(rng.random((count, dim), dtype=np.float32))}
    db = tavrin.create(path, {"dense": {"dim": dim}})
    db.set(ids=list(records), vectors=np.array(list(records.values())),
           metadatas=[{"n": n} for n in range(count)])
    return db, records, rng


def test_compact_then_reopen(path):
    db, records, rng = random_store(path)
    gone = [f"r{n}" for n in range(0, 300, 3)]
    db.delete(gone)
    for id in gone:
        del records[id]
    assert db.compact() == 100
    db.close()

    db = tavrin.open(path)
    assert len(db) == 200 and db.info()["deleted_count"] == 0
    assert [record["id"] for record in db.items()] == list(records)
    assert db.get("r298") == {"id": "r298", "vector": records["r298"].tolist(), "metadata": {"n": 298}}
    assert db.count({"n": {"$lt": 30}}) == 20
    for query in rng.random((5, 8), dtype=np.float32):
        assert [hit["id"] for hit in db.search(query, 5)] == exact_top(records, query, 5)


def test_compaction_lost_with_the_handle_leaves_a_consistent_store(path):
    db, records, rng = random_store(path)
    db.flush()
    gone = [f"r{n}" for n in range(0, 300, 4)]
    db.delete(gone)  # logged
    for id in gone:
        del records[id]
    db.compact()  # not logged: lost with the handle
    db.set("late", [0.5] * 8)  # logged after the renumbering
    records["late"] = np.full(8, 0.5, dtype=np.float32)
    del db  # dropped without close() or flush()
    gc.collect()

    db = tavrin.open(path)
    assert sorted(db.ids()) == sorted(records)
    assert db.get("late")["vector"] == [0.5] * 8 and db.get("r1")["vector"] == records["r1"].tolist()
    for query in rng.random((5, 8), dtype=np.float32):
        assert [hit["id"] for hit in db.search(query, 5)] == exact_top(records, query, 5)


def test_missing_graph_file_is_rebuilt_on_open(path):
    db, records, rng = random_store(path)
    db.delete(["r7", "r100"])  # tombstones below the last slot
    del records["r7"], records["r100"]
    db.close()
    os.remove(path + ".segments")
    db = tavrin.open(path)
    for query in rng.random((10, 8), dtype=np.float32):
        assert [hit["id"] for hit in db.search(query, 5)] == exact_top(records, query, 5)


def test_a_store_is_opened_by_one_handle_at_a_time(path):
    db = tavrin.create(path, {"dense": {"dim": 2}})
    db.set("a", [1.0, 2.0])
    with pytest.raises(RuntimeError, match=f"^{LOCKED}$"):
        tavrin.open(path)
    child = subprocess.run(
        [sys.executable, "-c", "import sys, tavrin\ntry:\n tavrin.open(sys.argv[1])\nexcept RuntimeError as e:\n"
                               " print(e)", path],
        capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), check=True)
    assert child.stdout.strip() == LOCKED
    db.close()
    again = tavrin.open(path)
    assert again.get("a")["vector"] == [1.0, 2.0]


# A records snapshot is written by the automatic checkpoint after 10,000 logged writes, and a
# main-file rewrite (here: close) removes the one it supersedes. A snapshot found beside a log
# that moved on since the main file was written holds writes the main file does not: when it
# cannot be read, open fails and names it, rather than going back to the older main file. Its
# file time plays no part. Nothing is printed: stdout belongs to the application.
@pytest.mark.parametrize("content", [
    b"KREC" + (3).to_bytes(4, "little") + (1).to_bytes(4, "little"),  # one id claimed, then nothing
    b"NOPE" + bytes(64),
    b"KREC" + (9).to_bytes(4, "little") + bytes(64),
    b"KR",
], ids=["cut", "magic", "version", "short"])
def test_a_damaged_records_snapshot_fails_the_open(path, capfd, content):
    db = tavrin.create(path, {"dense": {"dim": 2}})
    db.set(ids=["a", "b"], vectors=[[1.0, 0.0], [0.0, 1.0]], metadatas=[{"k": 1}, {"k": 2}])
    db.close()
    capfd.readouterr()
    with open(path + ".records", "wb") as out:
        out.write(content)
    os.utime(path + ".records", ns=(0, 0))  # older than the main file by its time
    with pytest.raises(RuntimeError, match=r"^Records snapshot .*db\.records is damaged: "):
        tavrin.open(path)
    assert capfd.readouterr().out == ""
    os.remove(path + ".records")
    db = tavrin.open(path)
    assert db.get("b") == {"id": "b", "vector": [0.0, 1.0], "metadata": {"k": 2}} and len(db) == 2


def test_info_counts_log_entries_until_a_flush(tmp_path):
    db = tavrin.create(str(tmp_path / "db"), {"dense": {"dim": 2}})
    db.set("a", [1.0, 2.0])
    db.set("b", [3.0, 4.0])
    db.delete("a")
    assert db.info()["wal_entries"] == 3 and db.info()["is_persistent"] is True
    db.flush()
    assert db.info()["wal_entries"] == 0
    db.close()


def test_a_new_store_keeps_its_manifest_right_after_the_header(tmp_path):
    # A main file without sections (no graph yet) puts its manifest at 4096, after the header;
    # the file is the one create() writes, then the one a checkpoint of an empty store writes.
    base = str(tmp_path / "db")
    db = tavrin.create(base, {"dense": {"dim": 4}})

    def manifest_offset():
        with open(base + ".kest", "rb") as f:
            footer = f.read()[-64:]
        return int.from_bytes(footer[8:16], "little")

    assert manifest_offset() == 4096
    db.flush()
    db.close()
    assert manifest_offset() == 4096
    assert tavrin.open(base).count() == 0


# Values whose kind or bits are easy to lose on the way to disk and back.
AWKWARD_METADATA = {
    "big": 2**64 - 1, "neg": -(2**63), "zero": 0, "negzero": -0.0, "float": 1e-300, "t": True, "n": None,
    "café ☕": "naïve 😀 \\ \" \n", "": "", "list": [1, -2, 2.5, [], {}, [None]], "obj": {"z": {}, "a": [{"b": 1}]},
}


def test_awkward_metadata_survives_checkpoint_and_log_replay(path):
    db = tavrin.create(path, {"dense": {"dim": 2}})
    db.set("snapshot", [1.0, 0.0], AWKWARD_METADATA)
    db.set("plain", [0.0, 1.0], {"k": 1})
    db.flush()
    db.set("logged", [1.0, 1.0], AWKWARD_METADATA)  # lives only in the log
    db.update("plain", metadata={"k": 2.0})
    del db
    gc.collect()

    db = tavrin.open(path)
    expected = {**AWKWARD_METADATA, "big": float(2**64 - 1)}
    for record_id in ("snapshot", "logged"):
        for metadata in (db.get(record_id)["metadata"],
                         next(h["metadata"] for h in db.search([1.0, 0.5], 3) if h["id"] == record_id)):
            assert metadata == expected
            assert [type(metadata[key]) for key in expected] == [type(value) for value in expected.values()]
            assert str(metadata["negzero"]) == "-0.0" and list(metadata) == sorted(expected)
    assert db.get("plain")["metadata"] == {"k": 2.0} and type(db.get("plain")["metadata"]["k"]) is float
    # The index rebuilt at open and the per-record matching read the same values.
    assert db.count({"neg": {"$lt": -1e18}}) == 2 and db.count({"zero": 0}) == 2 and db.count({"k": 2}) == 0
    assert db.count({"café ☕": {"$contains": "😀"}}) == 2
    assert db.count({"list": {"$ne": [1, -2, 2.5, [], {}, [None]]}}) == 1
