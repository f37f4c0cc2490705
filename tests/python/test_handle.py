import subprocess
import sys
import textwrap
import threading
import time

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
        abc.__contains__(5)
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


def test_a_batch_sees_one_state_while_another_thread_writes():
    # Every query of a batch is the same vector, whose nearest record "x" another thread keeps
    # rewriting with a new version number: a write landing between two searches of one batch
    # would show as two versions in its answers.
    rng = np.random.default_rng(3)
    db = tavrin.open(":memory:")
    db.set(ids=[str(i) for i in range(400)], vectors=rng.standard_normal((400, 8), dtype=np.float32))
    target = rng.standard_normal(8, dtype=np.float32)
    db.set("x", target, {"version": 0})
    queries = np.repeat(target[None, :], 300, axis=0)
    stop = threading.Event()
    errors = []

    def rewrite():
        try:
            version = 0
            while not stop.is_set():
                version += 1
                db.set("x", target, {"version": version})
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        versions = set()
        for _ in range(40):
            answers = {(hits[0]["id"], hits[0]["metadata"]["version"]) for hits in db.search_batch(queries, 3)}
            assert len(answers) == 1
            versions.add(answers.pop())
            time.sleep(0.002)  # a pause with no search running, so that the writer gets its turn too
    finally:
        stop.set()
        writer.join()
    assert errors == []
    assert len(versions) > 1  # the writes did land between batches


def test_setter_and_optimize_wait_for_a_search_on_another_thread():
    rng = np.random.default_rng(0)
    db = tavrin.open(":memory:")
    db.set(ids=[str(i) for i in range(5000)], vectors=rng.standard_normal((5000, 32), dtype=np.float32))
    db.delete([str(i) for i in range(0, 5000, 3)])
    queries = rng.standard_normal((400, 32), dtype=np.float32)
    stop = threading.Event()
    errors = []

    def search_until_stopped():
        while not stop.is_set():
            try:
                assert len(db.search_batch(queries, 5)) == 400
            except Exception as e:  # noqa: BLE001 - any failure is reported by the main thread
                errors.append(e)

    searcher = threading.Thread(target=search_until_stopped)
    searcher.start()
    try:
        for width in range(40, 50):
            db.ef_search = width
            assert db.optimize() == 0
            assert db.ef_search == width
    finally:
        stop.set()
        searcher.join()
    assert errors == []
    assert len(db) == 5000 - len(range(0, 5000, 3))


FORKED_USES = """
    import gc, os, sys, threading
    import numpy as np
    import tavrin

    path = sys.argv[1]
    db = tavrin.create(path, {"dense": {"dim": 4}})
    db.set(ids=[f"p{i}" for i in range(100)], vectors=np.ones((100, 4), np.float32))
    db.flush()
    db.delete("p0")

    # A thread inside batch writes while the fork happens: the child must not wait on locks
    # that thread held.
    busy = threading.Event()
    stop = threading.Event()
    def write_batches():
        rows = np.ones((2000, 4), np.float32)
        while not stop.is_set():
            db.set(ids=[f"b{i}" for i in range(2000)], vectors=rows)
            busy.set()
    writer = threading.Thread(target=write_batches)
    writer.start()
    busy.wait()
    pid = os.fork()
    if pid == 0:
        uses = {
            "len": lambda: len(db), "get": lambda: db.get("p1"), "search": lambda: db.search([1, 1, 1, 1], 3),
            "set": lambda: db.set("child", [1, 2, 3, 4]), "delete": lambda: db.delete("p1"),
            "flush": db.flush, "compact": db.compact, "optimize": db.optimize, "ids": lambda: list(db.ids()),
            "ef_search": lambda: setattr(db, "ef_search", 5), "close": db.close,
        }
        for name, use in uses.items():
            try:
                use()
                print(name, "ALLOWED", flush=True)
            except RuntimeError as e:
                print(name, "refused" if "cannot be used in process" in str(e) else f"OTHER {e}", flush=True)
        del db, uses
        gc.collect()  # dropping the child's handle must not flush into the parent's files
        os._exit(0)
    os.waitpid(pid, 0)
    stop.set()
    writer.join()
    db.set("parent", [4, 3, 2, 1])
    db.close()
    db = tavrin.open(path)
    print("reopened", len(db), db.exists("p0"), db.exists("p1"), db.exists("parent"), db.exists("child"))
"""


def test_a_forked_child_cannot_use_the_parents_handle(tmp_path):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(FORKED_USES), str(tmp_path / "db")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    names = ["len", "get", "search", "set", "delete", "flush", "compact", "optimize", "ids", "ef_search", "close"]
    assert lines[:-1] == [f"{name} refused" for name in names]
    assert lines[-1] == "reopened 2100 False True True False"
