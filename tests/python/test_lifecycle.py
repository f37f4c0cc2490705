import gc
import os

import numpy as np
import pytest

import tavrin
from neighbours import exact_top


def ten(db):
    """Ten records r0..r9 of dimension 3, with metadata n."""
    for n in range(10):
        db.set(f"r{n}", [float(n), 1.0, 0.0], {"n": n})
    return db


CLOSED = {
    "flush": lambda db: db.flush(),
    "compact": lambda db: db.compact(),
    "optimize": lambda db: db.optimize(),
    "merge_from": lambda db: db.merge_from(tavrin.open(":memory:")),
    "merge_from a closed one": lambda db: tavrin.open(":memory:").merge_from(db),
    "__exit__": lambda db: db.__exit__(None, None, None),
}


@pytest.mark.parametrize("call", CLOSED.values(), ids=CLOSED.keys())
def test_closed_handle_refuses_lifecycle_calls(db, call):
    db.close()
    with pytest.raises(RuntimeError, match="^database is closed$"):
        call(db)


def test_close_twice_then_open_again(tmp_path):
    path = str(tmp_path / "db")
    db = tavrin.create(path, {"dense": {"dim": 3}})
    ten(db)
    assert db.close() is None
    assert db.close() is None
    again = tavrin.open(path)
    assert len(again) == 10
    again.close()


def test_with_block_flushes_on_exit_and_leaves_the_handle_open(tmp_path):
    path = str(tmp_path / "db")
    with tavrin.create(path, {"dense": {"dim": 2}}) as db:
        db.set(ids=["a", "b"], vectors=[[1.0, 0.0], [0.0, 1.0]])  # batches are not logged
        db.set("c", [1.0, 1.0])
        assert os.path.getsize(path + ".wal") > 0
    assert os.path.getsize(path + ".wal") == 0  # checkpointed, log emptied
    assert len(db) == 3
    del db  # no close: everything must already be in the files
    gc.collect()
    assert sorted(tavrin.open(path).ids()) == ["a", "b", "c"]


def test_with_block_propagates_exceptions_and_exit_returns_false(db):
    with pytest.raises(KeyError):
        with db:
            raise KeyError("inside")
    assert db.__exit__(None, None, None) is False
    db.set("a", [1.0])  # still open


def test_close_inside_a_with_block_makes_its_exit_raise(tmp_path):
    with pytest.raises(RuntimeError, match="^database is closed$"):
        with tavrin.create(str(tmp_path / "db"), {"dense": {"dim": 2}}) as db:
            db.close()


def test_compact(db):
    assert db.compact() == 0
    ten(db)
    assert db.compact() == 0
    assert db.delete(["r1", "r4", "r8"]) == 3
    assert db.compact() == 3
    survivors = ["r0", "r2", "r3", "r5", "r6", "r7", "r9"]
    assert [record["id"] for record in db.items()] == survivors  # old order kept
    assert db.info()["deleted_count"] == 0 and len(db) == 7
    assert db.count({"n": {"$gte": 5}}) == 4  # metadata index rebuilt for the new slots
    assert [hit["id"] for hit in db.search([5.0, 1.0, 0.0], 3)] == ["r5", "r6", "r3"]
    assert db.compact() == 0


def test_compact_of_a_store_whose_records_are_all_deleted(db):
    ten(db)
    db.delete([f"r{n}" for n in range(10)])
    assert db.compact() == 10
    assert len(db) == 0 and db.search([1.0, 1.0, 0.0], 3) == []
    db.set("new", [1.0, 1.0, 0.0])
    db.set(ids=["x", "y"], vectors=[[9.0, 9.0, 9.0], [1.0, 1.0, 0.5]])
    assert [hit["id"] for hit in db.search([1.0, 1.0, 0.0], 2)] == ["new", "y"]


def test_optimize_compacts_and_keeps_searching(db):
    ten(db)
    assert db.optimize() == 0
    db.delete(["r0", "r5"])
    assert db.optimize() == 0
    assert db.info()["deleted_count"] == 0 and len(db) == 8
    assert [hit["id"] for hit in db.search([5.0, 1.0, 0.0], 2)] == ["r4", "r6"]


def test_optimize_fails_at_once_while_another_call_runs_on_the_handle():
    failures = []

    def embed(documents):
        with pytest.raises(RuntimeError, match="in use"):
            db.optimize()
        failures.append(True)
        return [[1.0, 0.0] for _ in documents]

    db = tavrin.open(":memory:", embedding_fn=embed)
    db.set("a", document="text")
    assert failures == [True] and db.optimize() == 0


def test_merge_from():
    target = tavrin.open(":memory:")
    source = tavrin.open(":memory:")
    target.set("sub/a", [1.0, 1.0], {"from": "target"})
    source.set("a", [2.0, 2.0], {"from": "source"})
    source.set("b", [3.0, 3.0])
    source.set("gone", [4.0, 4.0])
    source.delete("gone")

    assert target.merge_from(source, key_prefix="sub/") == 1  # sub/a exists and wins
    assert target.get("sub/a")["metadata"] == {"from": "target"}
    assert target.get("sub/b") == {"id": "sub/b", "vector": [3.0, 3.0], "metadata": {}}
    assert not target.exists("sub/gone")
    assert target.merge_from(source) == 2
    assert sorted(target.ids()) == ["a", "b", "sub/a", "sub/b"]
    assert [hit["id"] for hit in target.search([2.0, 2.0], 1)] == ["a"]
    assert len(source) == 2  # only read
    assert target.merge_from(tavrin.open(":memory:", dimensions=2)) == 0


def test_merge_into_a_store_with_tombstones_finds_the_exact_neighbours(db):
    # The rebuilt graph must keep node ids equal to slots although some slots are tombstoned.
    rng = np.random.default_rng(3)
    mine = {f"r{n}": v for n, v in enumerate(rng.random((300, 8), dtype=np.float32))}
    theirs = {f"m{n}": v for n, v in enumerate(rng.random((40, 8), dtype=np.float32))}
    db.set(ids=list(mine), vectors=np.array(list(mine.values())))
    gone = [f"r{n}" for n in range(0, 300, 5)]
    db.delete(gone)
    for id in gone:
        del mine[id]
    other = tavrin.open(":memory:")
    other.set(ids=list(theirs), vectors=np.array(list(theirs.values())))
    assert db.merge_from(other) == 40
    everything = {**mine, **theirs}
    for query in rng.random((10, 8), dtype=np.float32):
        assert [hit["id"] for hit in db.search(query, 5)] == exact_top(everything, query, 5)


@pytest.mark.parametrize("make_other, key_prefix, error, message", [
    (lambda db: db, None, ValueError, "^cannot merge a database into itself$"),
    (lambda db: tavrin.open(":memory:", dimensions=128), None, RuntimeError,
     r"^Dimension mismatch: self=0, other=128$"),
    (lambda db: "not a database", None, TypeError, "incompatible function arguments"),
    (lambda db: tavrin.open(":memory:"), 3, TypeError, "'key_prefix'"),
])
def test_merge_from_refuses(db, make_other, key_prefix, error, message):
    other = make_other(db)
    if isinstance(other, tavrin.VectorDatabase) and other is not db:
        other.set("x", np.full(other.dimensions or 2, 0.5, dtype=np.float32))
    with pytest.raises(error, match=message):
        db.merge_from(other, key_prefix=key_prefix)
    assert len(db) == 0


def test_merge_then_close_keeps_the_merged_records(tmp_path):
    # A merge is not logged: the checkpoint of close() is what makes it durable.
    path = str(tmp_path / "db")
    db = tavrin.create(path, {"dense": {"dim": 2}})
    other = tavrin.open(":memory:")
    other.set(ids=[f"m{n}" for n in range(50)], vectors=np.random.default_rng(1).random((50, 2), dtype=np.float32))
    assert db.merge_from(other, key_prefix="x") == 50
    db.close()
    assert len(tavrin.open(path)) == 50
