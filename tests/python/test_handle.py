import threading

import numpy as np
import pytest

import tavrin


def assign_ef_search(db):
    db.ef_search = 5


CLOSED = {
    "get": lambda db: db.get("a"),
    "get_batch": lambda db: db.get_batch(["a"]),
    "ids": lambda db: db.ids(),
    "items": lambda db: db.items(),
    "exists": lambda db: db.exists("a"),
    "count": lambda db: db.count(),
    "count with filter": lambda db: db.count({"k": 1}),
    "is_empty": lambda db: db.is_empty(),
    "info": lambda db: db.info(),
    "stats": lambda db: db.stats(),
    "schema": lambda db: db.schema(),
    "set one": lambda db: db.set("a", [1.0, 2.0]),
    "set list": lambda db: db.set([{"id": "x", "vector": [1.0, 2.0]}]),
    "set keywords": lambda db: db.set(ids=["x"], vectors=[[1.0, 2.0]]),
    "update": lambda db: db.update("a", metadata={}),
    "delete": lambda db: db.delete("a"),
    "len": len,
    "bool": bool,
    "in": lambda db: "a" in db,
    "iter": iter,
    "ef_search get": lambda db: db.ef_search,
    "ef_search set": assign_ef_search,
    "dimensions": lambda db: db.dimensions,
    "is_multi_vector": lambda db: db.is_multi_vector,
}


@pytest.mark.parametrize("call", CLOSED.values(), ids=CLOSED.keys())
def test_closed_handle_refuses(abc, call):
    abc.close()
    with pytest.raises(RuntimeError, match="^database is closed$"):
        call(abc)


def test_closed_handle_keeps_what_needs_no_store():
    def embed(documents):
        return [[0.0] for _ in documents]

    db = tavrin.open(":memory:", embedding_fn=embed)
    assert db.close() is None
    assert db.close() is None
    assert db.embedding_fn is embed
    assert db.__enter__() is db


def test_handle_in_a_cycle_with_its_embedding_function_is_collected():
    import gc
    import weakref

    class Embedder:
        def __call__(self, documents):
            return [[1.0] for _ in documents]

    embedder = Embedder()
    db = tavrin.open(":memory:", embedding_fn=embedder)
    embedder.db = db
    alive = weakref.ref(embedder)
    del db, embedder
    gc.collect()
    assert alive() is None


def test_protocols(abc):
    assert len(abc) == 3 and bool(abc)
    assert "a" in abc and "z" not in abc
    with pytest.raises(TypeError, match="'id'"):
        5 in abc
    abc.delete(["a", "b", "c"])
    assert len(abc) == 0 and not bool(abc) and "a" not in abc


def test_ef_search_property(db):
    assert db.ef_search == 100
    db.ef_search = 0
    assert db.ef_search == 0
    db.ef_search = 2**40
    assert db.info()["hnsw_ef_search"] == 2**40
    with pytest.raises(OverflowError):
        db.ef_search = -1
    with pytest.raises(TypeError):
        db.ef_search = "wide"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del db.ef_search
    assert db.ef_search == 2**40


def test_read_only_properties(db):
    for name in ("dimensions", "is_multi_vector", "embedding_fn"):
        with pytest.raises(AttributeError):
            setattr(db, name, 1)


def test_ef_search_setter_fails_while_another_call_runs():
    # The embedding function runs inside set(): the handle is in use, but not locked, so reads
    # work and the exclusive setter fails at once instead of waiting.
    seen = {}

    def embed(documents):
        seen["count"] = db.count()
        with pytest.raises(RuntimeError):
            db.ef_search = 5
        return [[1.0, 0.0] for _ in documents]

    db = tavrin.open(":memory:", embedding_fn=embed)
    db.set("a", [0.0, 1.0])
    assert db.set("b", document="text") == 1
    assert seen["count"] == 1 and db.ef_search == 100
    db.ef_search = 7
    assert db.ef_search == 7


def test_engine_errors_are_mapped(db):
    db.set("a", [1.0, 2.0])
    with pytest.raises(ValueError, match=r"^Vector dimension mismatch: store expects 2, got 3$"):
        db.set("b", [1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="^Vector with ID 'zz' not found$"):
        db.update("zz", metadata={})
    with pytest.raises(RuntimeError, match="^Engine insert failed: Invalid vector: contains NaN or Inf$"):
        db.set("c", [float("nan"), 1.0])


def test_concurrent_batches_and_reads_stay_consistent(db):
    rng = np.random.default_rng(7)
    batches = [rng.random((200, 8), dtype=np.float32) for _ in range(4)]
    db.set("seed", batches[0][0])
    errors = []

    def writer(n):
        try:
            db.set(ids=[f"w{n}-{i}" for i in range(200)], vectors=batches[n])
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    def reader():
        try:
            for _ in range(20):
                for record in db.items():
                    assert len(record["vector"]) == 8
                db.get_batch(["seed", "w0-0"])
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len(db) == 801
    assert db.get("w3-199")["vector"] == batches[3][199].tolist()
