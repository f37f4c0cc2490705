import array
import gc
import math
import threading

import numpy as np
import pytest

import tavrin
from neighbours import exact_distances


def random_db(n, dim, seed=0, **open_args):
    vectors = np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)
    db = tavrin.open(":memory:", **open_args)
    db.set(ids=[str(i) for i in range(n)], vectors=vectors)
    return db, vectors


# --- argument checks, in the order they are made -------------------------------------------

@pytest.mark.parametrize("call, error, message", [
    # k is checked before anything else, even a malformed query or filter
    (lambda db: db.search("not a vector", 0), ValueError, "k must be greater than 0"),
    (lambda db: db.search(None, 0, ef=1, filter={"$and": 1}), ValueError, "k must be greater than 0"),
    (lambda db: db.search([1, 2], 10, ef=5), ValueError, r"^ef \(5\) must be >= k \(10\)$"),
    (lambda db: db.search([1, 2], 10, ef=5, max_distance=-1), ValueError, r"ef \(5\) must be >= k \(10\)"),
    (lambda db: db.search([1, 2], 1, max_distance=-1), ValueError, "^max_distance must be non-negative$"),
    (lambda db: db.search([1, 2], 1, max_distance=-1e-30), ValueError, "max_distance must be non-negative"),
    # the filter is parsed before the query is looked at
    (lambda db: db.search(None, 1, filter={"a": {"$regex": "x"}}), ValueError, "Unknown filter operator: \\$regex"),
    (lambda db: db.search("text", 1), ValueError,
     r"^String query requires an embedding function\. Pass embedding_fn to open\(\) or provide a vector query\.$"),
    (lambda db: db.search(None, 1), ValueError,
     r"^query must be a list of floats or 1D numpy array \(dtype=float32\)$"),
    (lambda db: db.search([1.0, "x"], 1), ValueError, "query must be a list of floats"),
    (lambda db: db.search({"a": 1}, 1), ValueError, "query must be a list of floats"),
    (lambda db: db.search(b"ab", 1), ValueError, "query must be a list of floats"),
    (lambda db: db.search(np.ones((1, 2), np.float32), 1), ValueError,
     "Cannot query regular store with token embeddings"),
    (lambda db: db.search(np.ones(4, np.float32)[::2], 1), ValueError, "^Invalid numpy array: "),
    (lambda db: db.search([1, 2, 3], 1), ValueError,
     r"^Query vector dimension \(3\) does not match database dimension \(2\)$"),
    (lambda db: db.search(np.ones(1, np.float32), 1), ValueError,
     r"Query vector dimension \(1\) does not match database dimension \(2\)"),
    # what the store checks
    (lambda db: db.search([1, math.nan], 1), ValueError, r"^Query vector contains invalid values \(NaN or Infinity\)$"),
    (lambda db: db.search([1, math.inf], 1, filter={"a": 1}), ValueError, "NaN or Infinity"),
    # wrong Python types and out-of-range integers
    (lambda db: db.search([1, 2], "3"), TypeError, "'k'"),
    (lambda db: db.search([1, 2], -1), OverflowError, "'k'"),
    (lambda db: db.search([1, 2], 1, ef=1.5), TypeError, "'ef'"),
    (lambda db: db.search([1, 2], 1, max_distance="far"), TypeError, "'max_distance'"),
    (lambda db: db.search([1, 2], 1, filter=[("a", 1)]), TypeError, "'filter'"),
    (lambda db: db.search([1, 2], 1, rerank=1), TypeError, "'rerank'"),
    (lambda db: db.search([1, 2], 1, rerank_factor=-2), OverflowError, "'rerank_factor'"),
    # search_batch: the same argument checks, then the shape of the batch
    (lambda db: db.search_batch("junk", 0), ValueError, "k must be greater than 0"),
    (lambda db: db.search_batch([[1, 2]], 3, ef=2), ValueError, r"ef \(2\) must be >= k \(3\)"),
    (lambda db: db.search_batch([[1, 2]], 3, max_distance=-0.5), ValueError, "max_distance must be non-negative"),
    (lambda db: db.search_batch(np.ones((4, 4), np.float32)[:, :2], 1), ValueError, "^2D array must be contiguous$"),
    (lambda db: db.search_batch([1.0, 2.0], 1), ValueError, "^queries must be a 2D numpy array or list of lists$"),
    (lambda db: db.search_batch(None, 1), ValueError, "queries must be a 2D numpy array or list of lists"),
    (lambda db: db.search_batch([[1, 2], ["a", 2]], 1), ValueError, "queries must be a 2D numpy array"),
    (lambda db: db.search_batch([[1, 2]], 1, filter={"$not": []}), ValueError, "^\\$not must be a filter dict$"),
])
def test_argument_errors(abc, call, error, message):
    with pytest.raises(error, match=message):
        call(abc)


def test_cosine_zero_query_and_closed_handle():
    db = tavrin.open(":memory:", metric="cosine")
    db.set("a", [1.0, 0.0])
    with pytest.raises(ValueError, match="^Cannot search cosine index with zero vector query$"):
        db.search([0.0, 0.0], 1)
    db.close()
    for call in (lambda: db.search([1.0, 0.0], 1), lambda: db.search_batch([[1.0, 0.0]], 1),
                 lambda: db._debug_search_timing([1.0, 0.0], 1)):
        with pytest.raises(RuntimeError, match="^database is closed$"):
            call()


# --- results -------------------------------------------------------------------------------

@pytest.mark.parametrize("metric, stored, query, distance, score", [
    ("l2", [3.0, 4.0], [0.0, 0.0], 5.0, 1 / 6),
    ("l2", [1.0, 1.0], [1.0, 1.0], 0.0, 1.0),
    ("cosine", [1.0, 0.0], [1.0, 1.0], 1 - math.sqrt(0.5), math.sqrt(0.5)),
    ("cosine", [0.0, 2.0], [0.0, 5.0], 0.0, 1.0),
    ("dot", [1.0, 2.0], [1.0, 1.0], -3.0, 3.0),
    ("ip", [-1.0, 0.5], [2.0, 2.0], 1.0, -1.0),
])
def test_result_dicts_and_scores(metric, stored, query, distance, score):
    db = tavrin.open(":memory:", metric=metric)
    db.set("r", stored, {"z": 1, "a": [True, None]})
    [hit] = db.search(query, 1)
    assert list(hit) == ["id", "distance", "score", "metadata"]
    assert hit["id"] == "r" and hit["metadata"] == {"a": [True, None], "z": 1}
    assert hit["distance"] == pytest.approx(distance, abs=1e-6)
    assert hit["score"] == pytest.approx(score, abs=1e-6)
    # the score is the formula applied to the reported distance, exactly
    d = hit["distance"]
    expected = {"l2": 1 / (1 + d), "cosine": 1 - d}.get(metric, -d)
    assert hit["score"] == expected


def test_hits_carry_their_own_metadata():
    # hits share key strings while converting; each must still get exactly its record's metadata,
    # past the shared key cache's capacity and through nested objects
    db = tavrin.open(":memory:")
    stored = {
        "wide": {f"k{i}": i for i in range(40)},
        "nested": {"k1": {"k1": [{"k2": "x"}], "k0": None}, "é": 1.5},
        "empty": {},
        "plain": {"k1": "y"},
    }
    for i, (name, metadata) in enumerate(stored.items()):
        db.set(name, [float(i), 0.0], metadata)
    db.set("none", [9.0, 0.0])
    hits = db.search([0.0, 0.0], 5)
    assert {h["id"]: h["metadata"] for h in hits} == {**stored, "none": {}}
    db.update("plain", metadata={"k1": "z"})
    assert hits[3]["metadata"] == {"k1": "y"}
    assert db.search([3.0, 0.0], 1)[0]["metadata"] == {"k1": "z"}


def test_empty_collections_give_empty_results(db):
    # before any vector fixed the dimension, and after every record is deleted
    assert db.search([1.0, 2.0], 5) == [] and db.search([1.0], 5, filter={"a": 1}) == []
    assert db.search_batch([[1.0, 2.0], [3.0]], 5) == [[], []]
    db.set("a", [1.0, 2.0], {"a": 1})
    db.delete("a")
    assert db.search([1.0, 2.0], 5) == [] and db.search([1.0, 2.0], 5, filter={"a": 1}) == []
    assert db.search_batch(np.zeros((0, 2), np.float32), 3) == []


def test_query_forms_agree(abc):
    expected = abc.search([0.9, 0.1], 3)
    assert [r["id"] for r in expected] == ["a", "c", "b"]
    for query in ((0.9, 0.1), np.array([0.9, 0.1], np.float32), np.array([0.9, 0.1]),
                  np.array([[0.9, 0.1], [0.0, 0.0]], np.float32)[0], array.array("f", [0.9, 0.1]),
                  memoryview(np.array([0.9, 0.1], np.float32))):
        assert abc.search(query, 3) == expected
    assert abc.search_batch(np.array([[0.9, 0.1], [0.0, 1.0]], np.float32), 3) == [expected, abc.search([0, 1], 3)]
    assert abc.search_batch([[0.9, 0.1], np.array([0.9, 0.1])], 3) == [expected, expected]


def test_string_query_goes_through_the_embedding_function():
    calls = []

    def embed(documents):
        calls.append(documents)
        return [[1.0, 0.0] if d == "east" else [0.0, 1.0, 0.0] for d in documents]

    db = tavrin.open(":memory:", embedding_fn=embed)
    db.set("e", [1.0, 0.0])
    db.set("n", [0.0, 1.0])
    assert [r["id"] for r in db.search("east", 2)] == ["e", "n"]
    assert calls == [["east"]]
    # an embedding of the wrong length is reported by the store, not by the binding's check
    with pytest.raises(ValueError, match=r"^Query dimension mismatch: expected 2, got 3$"):
        db.search("north", 1)


def test_max_distance_keeps_hits_within_it(abc):
    abc.set("a2", [1.0, 0.0])
    assert [r["id"] for r in abc.search([1.0, 0.0], 4, max_distance=0.0)] == ["a", "a2"]
    assert [r["id"] for r in abc.search([1.0, 0.0], 4, max_distance=1.0)] == ["a", "a2", "c"]
    assert [r["id"] for r in abc.search([1.0, 0.0], 4, max_distance=1.0, filter={"name": {"$ne": "a"}})] == ["a2", "c"]
    assert abc.search([1.0, 0.0], 4, max_distance=math.nan) == []
    assert [[r["id"] for r in hits] for hits in abc.search_batch([[1.0, 0.0], [0.0, 1.0]], 4, max_distance=0.5)] == \
        [["a", "a2"], ["b"]]


def test_ef_defaults_to_the_store_width_and_is_raised_to_k():
    db, vectors = random_db(300, 8)
    db.ef_search = 0
    assert len(db.search(vectors[0], 150)) == 150
    assert len(db.search(vectors[0], 150, ef=150)) == 150
    assert len(db.search(vectors[0], 300, filter={})) == 300


def test_small_collections_are_searched_exactly():
    for n in (1, 7, 100):
        db, vectors = random_db(n, 5, seed=n)
        query = np.random.default_rng(99).standard_normal(5).astype(np.float32)
        hits = db.search(query, n)
        order = np.argsort(exact_distances(vectors, query), kind="stable")
        assert [r["id"] for r in hits] == [str(i) for i in order]
        assert [r["distance"] for r in hits] == pytest.approx(exact_distances(vectors, query)[order], rel=1e-5)


def test_recall_against_brute_force():
    db, vectors = random_db(2000, 32, seed=7)
    queries = np.random.default_rng(8).standard_normal((50, 32)).astype(np.float32)
    truth = np.argsort(((vectors[None, :, :] - queries[:, None, :]) ** 2).sum(axis=2), axis=1)[:, :10]
    batch = db.search_batch(queries, 10)
    found = 0
    for q, hits in enumerate(batch):
        assert hits == db.search(queries[q], 10)
        assert [r["distance"] for r in hits] == sorted(r["distance"] for r in hits)
        found += len({int(r["id"]) for r in hits} & set(truth[q].tolist()))
    assert found / (50 * 10) >= 0.9


def test_euclidean_distance_on_the_graph_and_the_exhaustive_path():
    # One far record beside a cluster of 2,000 around the origin. Asked for everything, the
    # graph search finds it; filtered on its tag from the origin, the walk stays in the cluster
    # and the exhaustive scan answers. Both report the Euclidean distance, not its square.
    vectors = np.random.default_rng(3).standard_normal((2001, 6)).astype(np.float32)
    vectors[2000] = 9.0
    db = tavrin.open(":memory:")
    db.set(ids=[str(i) for i in range(2001)], vectors=vectors, metadatas=[{}] * 2000 + [{"tag": "far"}])
    query = np.zeros(6, np.float32)
    expected = float(np.sqrt(np.float32((vectors[2000].astype(np.float64) ** 2).sum())))

    graph_hit = db.search(query, 2001, ef=2001)[-1]
    [exhaustive_hit] = db.search(query, 1, filter={"tag": "far"})
    assert graph_hit["id"] == exhaustive_hit["id"] == "2000"
    assert graph_hit["distance"] == exhaustive_hit["distance"] == pytest.approx(expected, rel=1e-6)


def test_deleted_neighbours_do_not_crowd_out_live_results():
    # Every other one of the 20 records nearest the query is deleted; they stay in the graph
    # until compaction, yet a search for 10 still returns the 10 nearest live records.
    db, vectors = random_db(1000, 8, seed=4)
    query = vectors[0]
    order = [str(i) for i in np.argsort(exact_distances(vectors, query), kind="stable")]
    db.delete(order[:20:2])
    live = [i for i in order if i not in order[:20:2]]
    for hits in (db.search(query, 10), db.search_batch([query], 10)[0]):
        assert [r["id"] for r in hits] == live[:10]


def test_rescoring_asks_for_more_candidates_than_ef(tmp_path):
    # k=34 with oversample 3 wants 102 candidates while ef is 100: the search widens.
    vectors = np.random.default_rng(5).standard_normal((600, 8)).astype(np.float32)
    path = str(tmp_path / "q")
    db = tavrin.create(path, {"dense": {"dim": 8, "quantization": "sq8"}})
    db.set(ids=[str(i) for i in range(600)], vectors=vectors)
    db.close()
    db = tavrin.open(path)
    assert db.info()["quantization"] is True and db.ef_search == 100
    query = vectors[17] + 0.01
    exact = exact_distances(vectors, query)
    for k in (10, 34):
        hits = db.search(query, k)
        assert len(hits) == k
        ids = [int(r["id"]) for r in hits]
        # rescored results carry exact distances, in order
        assert [r["distance"] for r in hits] == pytest.approx(exact[ids], rel=1e-5)
        assert len(set(ids) & set(np.argsort(exact)[:k].tolist())) >= 0.9 * k
    db.close()


def test_search_batch_raises_the_first_failure_in_query_order(abc):
    good = [1.0, 0.0]
    with pytest.raises(ValueError, match=r"^Query dimension mismatch: expected 2, got 3$"):
        abc.search_batch([good, [1.0, 2.0, 3.0], good], 1)
    with pytest.raises(ValueError, match="NaN or Infinity"):
        abc.search_batch([good, [math.nan, 1.0], [1.0, 2.0, 3.0]], 1)
    with pytest.raises(ValueError, match="dimension mismatch"):
        abc.search_batch([[1.0, 2.0, 3.0], [math.nan, 1.0]], 1, filter={"name": "a"})
    hits = abc.search_batch([good, [0.0, 1.0]], 1, filter={"name": {"$in": ["b", "c"]}})
    assert [[r["id"] for r in h] for h in hits] == [["c"], ["b"]]


def test_debug_search_timing(abc):
    timing = abc._debug_search_timing(np.array([1.0, 0.0], np.float32), 2, n_iterations=5)
    assert list(timing) == ["search_per_call_us", "hnsw_per_call_us", "hnsw_tight_per_call_us",
                            "overhead_per_call_us", "gil_overhead_per_call_us", "n_iterations"]
    assert all(isinstance(v, float) for v in timing.values()) and timing["n_iterations"] == 5.0
    # The parts are never negative and add up to their wholes.
    assert all(v >= 0.0 for v in timing.values())
    assert timing["overhead_per_call_us"] == pytest.approx(timing["search_per_call_us"] - timing["hnsw_per_call_us"])
    assert timing["gil_overhead_per_call_us"] == pytest.approx(
        timing["hnsw_per_call_us"] - timing["hnsw_tight_per_call_us"])
    with pytest.raises(ValueError, match="n_iterations must be greater than 0"):
        abc._debug_search_timing([1.0, 0.0], 2, n_iterations=0)
    with pytest.raises(ValueError, match="k=0"):
        abc._debug_search_timing([1.0, 0.0], 0)


def test_searches_run_alongside_writes():
    db, vectors = random_db(500, 16, seed=11)
    errors = []
    stop = threading.Event()

    def searcher():
        try:
            while not stop.is_set():
                for i, hits in enumerate(db.search_batch(vectors[:8], 5)):
                    assert len(hits) == 5 and hits[0]["id"] == str(i)
                assert len(db.search(vectors[3], 5, filter={"g": {"$gte": 0}})) <= 5
        except Exception as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=searcher) for _ in range(3)]
    for t in threads:
        t.start()
    for round in range(20):
        db.set(ids=[f"w{round}_{i}" for i in range(20)], vectors=vectors[:20] + 0.5, metadatas=[{"g": round}] * 20)
        db.delete([f"w{round}_{i}" for i in range(0, 20, 2)])
    stop.set()
    for t in threads:
        t.join()
    assert errors == []
    assert db.count({"g": {"$gte": 0}}) == 200


@pytest.mark.parametrize("flt", [None, {"even": True}])
def test_search_batch_arrays_match_search_batch(flt):
    db, vectors = random_db(300, 8, seed=3)
    for i in range(300):
        db.update(str(i), metadata={"even": i % 2 == 0})
    queries = vectors[:20] + 0.01
    k = 200 if flt else 10  # past the 150 matching records: short rows are padded
    ids, distances = db.search_batch_arrays(queries, k, ef=256, filter=flt)
    expected = db.search_batch(queries, k, ef=256, filter=flt)
    assert distances.dtype == np.float32 and distances.shape == (20, k)
    for row_ids, row, hits in zip(ids, distances, expected):
        assert row_ids == [h["id"] for h in hits]
        assert row[:len(hits)].tolist() == pytest.approx([h["distance"] for h in hits], rel=1e-6)
        assert np.all(np.isinf(row[len(hits):]))
    with pytest.raises(ValueError, match="k=0|k must"):
        db.search_batch_arrays(queries, 0)


def test_hits_without_containers_are_left_to_reference_counting():
    # A hit whose metadata holds no list or dict can be in no cycle, so the cyclic collector is
    # spared it; a container stored into it later makes the collector follow it again.
    db = tavrin.open(":memory:")
    db.set("flat", [0.0, 1.0], {"a": 1, "b": "x", "c": 2.5, "d": None})
    db.set("nested", [0.0, 1.1], {"a": [1, 2]})
    for hits in (db.search([0.0, 1.0], 2), db.search_batch([[0.0, 1.0]], 2)[0]):
        by_id = {hit["id"]: hit for hit in hits}
        assert not gc.is_tracked(by_id["flat"])
        assert gc.is_tracked(by_id["nested"])
        flat = by_id["flat"]
        flat["cycle"] = [flat]
        assert gc.is_tracked(flat)
