"""Sparse vectors: the argument forms, exact top-k by dot product, filters, fusion with dense
search, and the sparse index across replacement, deletion, compaction, flush and reopen."""
import gc
import json
from pathlib import Path

import numpy as np
import pytest

import tavrin

scipy_sparse = pytest.importorskip("scipy.sparse")


def ids_of(hits):
    return [hit["id"] for hit in hits]


def exact_top(vectors, query, k):
    """(id, score) of the k highest dot products, from id -> {dimension: weight} dicts."""
    scores = {i: sum(w * query.get(d, 0.0) for d, w in v.items()) for i, v in vectors.items()}
    scores = {i: s for i, s in scores.items() if any(d in query for d in vectors[i])}
    return sorted(scores.items(), key=lambda item: -item[1])[:k]


def random_vectors(n, dims=200, nonzeros=12, seed=0):
    rng = np.random.default_rng(seed)
    out = {}
    for i in range(n):
        chosen = rng.choice(dims, size=nonzeros, replace=False)
        out[f"r{i}"] = {int(d): float(w) for d, w in zip(chosen, rng.random(nonzeros).astype(np.float32))}
    return out


@pytest.mark.parametrize("given", [
    lambda: ({5: 1.0, 2: 0.5}, None),
    lambda: ([5, 2, 5], [1.0, 0.5, 9.0]),          # duplicates: the first pair of an index is kept
    lambda: (np.array([2, 5]), np.array([0.5, 1.0], dtype=np.float64)),
    lambda: (scipy_sparse.csr_matrix(([1.0, 0.5], ([0, 0], [5, 2])), shape=(1, 8)), None),
], ids=["dict", "lists with duplicates", "arrays", "scipy row"])
def test_argument_forms_give_the_same_vector(given):
    db = tavrin.open(":memory:")
    indices, values = given()
    db.set_sparse("a", indices, values)
    assert db.sparse_search({2: 2.0, 5: 1.0}, k=1) == [{"id": "a", "score": 2.0, "metadata": {}}]


@pytest.mark.parametrize("call, error, message", [
    (lambda db: db.set_sparse("a", [1, 2], [0.5]), ValueError,
     "^indices and values must have the same length: 2 vs 1$"),
    (lambda db: db.set_sparse("a", [1, 2]), ValueError, "^values required when indices is a list"),
    (lambda db: db.set_sparse("a", {1: float("inf")}), RuntimeError,
     "^sparse vector weights must be finite, found inf$"),
    (lambda db: db.sparse_search({1: float("nan")}), RuntimeError, "^sparse vector weights must be finite, found nan$"),
    (lambda db: db.set_sparse("a", "12"), TypeError, "indices_or_dict"),
    (lambda db: db.set_sparse("a", [-1], [1.0]), OverflowError, "indices_or_dict"),
    (lambda db: db.set_sparse("a", {1: 1.0}, metadata=[1]), TypeError, "metadata"),
    (lambda db: db.sparse_search({1: 1.0}, k=0), ValueError, "^k must be greater than 0$"),
    # Metadata passed by position would be taken for the weights a dict already holds.
    (lambda db: db.set_sparse("a", {1: 1.0}, {"tag": "x"}), ValueError,
     r"^values must be None when indices_or_dict holds the weights \(a dict or a sparse row\)$"),
    (lambda db: db.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, [2.0]), ValueError,
     "^sparse_values must be None when sparse_indices_or_dict holds the weights"),
    (lambda db: db.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, k=0), ValueError, "^k must be greater than 0$"),
    (lambda db: db.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, alpha=1.5), ValueError,
     r"^alpha must be between 0.0 and 1.0, got 1.5$"),
    (lambda db: db.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, alpha=float("nan")), ValueError,
     r"^alpha must be between 0.0 and 1.0, got nan$"),
    (lambda db: db.sparse_search(scipy_sparse.csr_matrix(np.ones((2, 3)))), ValueError, "got 2 rows"),
    (lambda db: db.set_sparse(["a", "b"], scipy_sparse.csr_matrix(np.ones((3, 3)))), ValueError,
     "^ids and matrix rows must have same length: 2 vs 3$"),
])
def test_argument_errors_change_nothing(call, error, message):
    db = tavrin.open(":memory:")
    db.set_sparse("kept", {1: 1.0}, metadata={"n": 1})
    with pytest.raises(error, match=message):
        call(db)
    assert len(db) == 1 and db.sparse_search({1: 1.0}) == [{"id": "kept", "score": 1.0, "metadata": {"n": 1}}]


def test_search_without_an_index_says_how_to_get_one():
    db = tavrin.open(":memory:")
    assert not db.has_sparse()
    with pytest.raises(RuntimeError, match=r"^sparse_search requires sparse vectors in the collection schema "
                                           r"\(dense=true, sparse=false, multi=false, text=false\)$"):
        db.sparse_search({1: 1.0})
    db.enable_sparse()
    assert db.has_sparse() and db.sparse_search({1: 1.0}) == []
    assert db.schema()["sparse"] is not None


def test_top_k_is_the_exact_dot_product_order():
    vectors = random_vectors(500)
    db = tavrin.open(":memory:")
    for i, v in vectors.items():
        db.set_sparse(i, v)
    rng = np.random.default_rng(1)
    for _ in range(20):
        query = {int(d): float(w) for d, w in zip(rng.choice(200, 8, replace=False), rng.random(8))}
        hits = db.sparse_search(query, k=10)
        expected = exact_top(vectors, query, 10)
        assert [h["score"] for h in hits] == pytest.approx([s for _, s in expected], rel=1e-5)
        assert set(ids_of(hits)) <= {i for i, _ in exact_top(vectors, query, 11)}
    # A k beyond every candidate answers with all of them.
    assert len(db.sparse_search({0: 1.0}, k=10**12)) == sum(0 in v for v in vectors.values())


def test_equal_scores_keep_the_later_records_and_replacement_replaces_every_posting():
    db = tavrin.open(":memory:")
    for i in ("a", "b", "c"):
        db.set_sparse(i, {3: 1.0})
    assert sorted(ids_of(db.sparse_search({3: 1.0}, k=2))) == ["b", "c"]
    db.set_sparse("a", {4: 2.0}, metadata={"m": 1})
    assert "a" not in ids_of(db.sparse_search({3: 1.0}))
    assert db.sparse_search({4: 1.0}) == [{"id": "a", "score": 2.0, "metadata": {"m": 1}}]
    # Without metadata the record's metadata becomes an empty dict; its dense vector stays.
    db.set("d", [1.0, 0.0], {"m": 2})
    db.set_sparse("d", {4: 1.0})
    assert db.get("d") == {"id": "d", "vector": [1.0, 0.0], "metadata": {}}
    db.delete("a")
    assert ids_of(db.sparse_search({4: 1.0})) == ["d"]


@pytest.mark.parametrize("flt", [{"tag": "rare"}, {"tag": {"$ne": "common"}}], ids=["bitmap", "per-record"])
def test_filters_are_exact(flt):
    vectors = random_vectors(1000, dims=50)
    db = tavrin.open(":memory:")
    rare = {"r3", "r500", "r999"}
    for i, v in vectors.items():
        db.set_sparse(i, v, metadata={"tag": "rare" if i in rare else "common"})
    query = {d: 1.0 for d in range(50)}
    hits = db.sparse_search(query, k=10, filter=flt)
    assert sorted(ids_of(hits)) == sorted(rare)
    assert all(h["metadata"] == {"tag": "rare"} for h in hits)


def test_hybrid_search_fuses_by_rank_and_alpha_picks_one_side():
    db = tavrin.open(":memory:")
    db.set_hybrid_sparse("both", [1.0, 0.0], {1: 1.0})
    db.set("dense_only", [0.9, 0.1])
    db.set_sparse("sparse_only", {1: 2.0})
    fused = db.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, k=3, alpha=0.5)
    # "both" is first in the dense list and second in the sparse one.
    assert fused[0]["id"] == "both"
    assert fused[0]["score"] == pytest.approx(0.5 / 61 + 0.5 / 62, rel=1e-6)
    assert set(ids_of(fused)) == {"both", "dense_only", "sparse_only"}
    assert "sparse_only" not in ids_of(db.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, k=3, alpha=1.0))
    assert "dense_only" not in ids_of(db.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, k=3, alpha=0.0))


def test_a_csr_batch_writes_one_record_per_row():
    rng = np.random.default_rng(2)
    matrix = scipy_sparse.random(300, 1000, density=0.02, format="csr", random_state=3, dtype=np.float32)
    ids = [f"p{i}" for i in range(300)]
    db = tavrin.open(":memory:")
    db.set_sparse(ids, matrix, metadata=[{"i": i} for i in range(300)])
    assert len(db) == 300
    query_row = int(rng.integers(300))
    query = matrix.getrow(query_row)
    hits = db.sparse_search(query, k=5)
    scores = (matrix @ query.T).toarray().ravel()
    assert [h["score"] for h in hits] == pytest.approx(sorted(scores, reverse=True)[:5], rel=1e-5)
    assert db.count({"i": 7}) == 1


def test_max_nonzero_and_log_limits_refuse_before_anything_changes(tmp_path):
    db = tavrin.create(str(tmp_path / "db"), {"sparse": {"max_nonzero": 3}})
    db.set_sparse("a", {1: 1.0})
    with pytest.raises((ValueError, RuntimeError), match="3"):
        db.set_sparse("b", {1: 1.0, 2: 1.0, 3: 1.0, 4: 1.0})
    with pytest.raises(RuntimeError, match="exceeds maximum 65536"):
        db.set_sparse("i" * 70_000, {1: 1.0})
    assert ids_of(db.sparse_search({1: 1.0})) == ["a"] and len(db) == 1
    db.close()
    assert ids_of(tavrin.open(str(tmp_path / "db")).sparse_search({1: 1.0})) == ["a"]


@pytest.mark.parametrize("flush", [True, False], ids=["flushed", "log replay"])
def test_sparse_search_survives_reopen_and_compaction(tmp_path, flush):
    path = str(tmp_path / "db")
    vectors = random_vectors(200, dims=40, nonzeros=5)
    db = tavrin.create(path, {"dense": {"dim": 2}, "sparse": {}})
    for n, (i, v) in enumerate(vectors.items()):
        db.set_hybrid_sparse(i, [float(n), 1.0], v, metadata={"n": n})
    deleted = [f"r{i}" for i in range(0, 200, 2)]
    db.delete(deleted)
    for i in deleted:
        del vectors[i]
    query = {d: 1.0 for d in range(0, 40, 3)}
    before = db.sparse_search(query, k=20)
    if flush:
        db.close()  # compacts: half the slots are tombstones
    else:
        del db
        gc.collect()
    db = tavrin.open(path)
    after = db.sparse_search(query, k=20)
    assert after == before
    assert [h["score"] for h in after] == pytest.approx([s for _, s in exact_top(vectors, query, 20)], rel=1e-5)
    db.compact()
    assert db.sparse_search(query, k=20) == before
    assert all(h["metadata"] == {"n": int(h["id"][1:])} for h in before)


SPARSE_WRITER = """
import json, os, random, sys
import tavrin

path, seed = sys.argv[1], int(sys.argv[2])
db = tavrin.open(path)
rng = random.Random(seed)
out = sys.stdout
for n in range(1_000_000):
    record_id = f"s{rng.randrange(300)}"
    roll = rng.random()
    sparse = {rng.randrange(40): float(rng.randrange(1, 64)) for _ in range(rng.randrange(1, 5))}
    tag = f"{seed}-{n}"
    if roll < 0.5:
        op, call = "sparse", lambda: db.set_sparse(record_id, sparse, metadata={"tag": tag})
    elif roll < 0.8:
        op = "hybrid"
        call = lambda: db.set_hybrid_sparse(record_id, [float(n % 97), 1.0], sparse, metadata={"tag": tag})
    elif roll < 0.97:
        op, call = "delete", lambda: db.delete(record_id)
    else:
        op, call = "flush", db.flush
    state = None if op == "delete" else [tag, sum(sparse.values())]
    out.write(json.dumps(["begin", op, record_id, state]) + "\\n")
    out.flush()
    call()
    out.write(json.dumps(["done"]) + "\\n")
    out.flush()
"""


def test_a_killed_writer_loses_no_acknowledged_sparse_write(tmp_path):
    """SIGKILL at random points of a stream of sparse writes, deletes and flushes: every
    acknowledged write is found after reopen, the one in flight either whole or not at all."""
    import random
    import signal
    import subprocess
    import sys
    import time

    path = str(tmp_path / "db")
    tavrin.create(path, {"dense": {"dim": 2}, "sparse": {}}).close()
    expected = {}  # id -> (tag, weight sum) or None; what every acknowledged write left
    rng = random.Random(7)
    module_dir = str(Path(tavrin.__file__).resolve().parent.parent)
    for generation in range(6):
        child = subprocess.Popen([sys.executable, "-c", SPARSE_WRITER, path, str(generation)], stdout=subprocess.PIPE,
                                 text=True, env={"PYTHONPATH": module_dir, "PATH": "/usr/bin:/bin"})
        time.sleep(rng.uniform(0.3, 1.5))
        child.send_signal(signal.SIGKILL)
        lines = child.communicate()[0].splitlines()
        assert child.returncode == -signal.SIGKILL, lines[-3:]
        in_flight = None
        for line in lines:
            try:
                event = json.loads(line)
            except json.JSONDecodeError:
                break  # a line cut by the kill
            if event[0] == "begin":
                in_flight = event
            else:
                _, op, record_id, state = in_flight
                if op != "flush":
                    expected[record_id] = None if state is None else tuple(state)
                in_flight = None
        db = tavrin.open(path)
        hits = db.sparse_search({d: 1.0 for d in range(40)}, k=1000)
        assert all("tag" in hit["metadata"] for hit in hits), [hit for hit in hits if "tag" not in hit["metadata"]][:3]
        found = {hit["id"]: (hit["metadata"]["tag"], hit["score"]) for hit in hits}
        for record_id in set(expected) | set(found):
            allowed = {expected.get(record_id)}
            if in_flight and in_flight[2] == record_id and in_flight[1] != "flush":
                allowed.add(None if in_flight[3] is None else tuple(in_flight[3]))
            assert found.get(record_id) in allowed, (generation, record_id, found.get(record_id), allowed)
            if in_flight and in_flight[2] == record_id:
                expected[record_id] = found.get(record_id)
        del db
        gc.collect()


def test_enable_sparse_is_durable_when_it_returns(tmp_path):
    base = str(tmp_path / "db")
    db = tavrin.create(base, {"dense": {"dim": 2}})
    db.enable_sparse()
    del db  # no close: nothing but enable_sparse itself made the setting durable
    gc.collect()
    db = tavrin.open(base)
    assert db.has_sparse()
    assert db.sparse_search({1: 1.0}) == []
