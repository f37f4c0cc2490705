"""Search answers at the edges: cosine distances of vectors whose norms do not fit a float, and
complete answers when the graph walk cannot reach every record."""
import numpy as np
import pytest

import tavrin
from neighbours import exact_distances


def assert_exact_answer(hits, vectors, query, metric, ids=None, rel=1e-5, nothing_closer_left_out=True):
    """Hits are distinct records closest first, each at its true distance."""
    ids = list(ids) if ids is not None else [str(i) for i in range(len(vectors))]
    expected = dict(zip(ids, exact_distances(vectors, query, metric)))
    got = [hit["id"] for hit in hits]
    assert len(set(got)) == len(got)
    distances = np.array([hit["distance"] for hit in hits], dtype=np.float64)
    assert np.all(np.isfinite(distances))
    assert np.all(np.diff(distances) >= 0)
    scale = max(1.0, float(np.max(np.abs(list(expected.values())))))
    for hit in hits:
        assert hit["distance"] == pytest.approx(expected[hit["id"]], abs=rel * scale)
    # Nothing closer was left out: the k-th distance bounds every record not returned.
    left_out = [d for i, d in expected.items() if i not in set(got)]
    if nothing_closer_left_out and hits and left_out:
        assert min(left_out) >= distances[-1] - rel * scale


# --- cosine with norms beyond the float range -----------------------------------------------

# (query scale, stored scale): a float sum of squares overflows from about 1.8e19 and vanishes
# below about 1e-19; 3e38 is close to the largest float.
SCALES = [(3e38, 1.0), (1.0, 3e38), (3e38, 3e38), (1e-30, 1.0), (1.0, 1e-30), (3e38, 1e-30), (1.0, 1.0)]


@pytest.mark.parametrize("n", [50, 300], ids=["exhaustive", "graph"])
@pytest.mark.parametrize("query_scale, stored_scale", SCALES)
def test_cosine_distances_stay_finite_and_ordered_at_any_scale(n, query_scale, stored_scale):
    rng = np.random.default_rng(7)
    vectors = (rng.uniform(-1, 1, (n, 8)) * stored_scale).astype(np.float32)
    query = (rng.uniform(-1, 1, 8) * query_scale).astype(np.float32)
    db = tavrin.open(":memory:", metric="cosine")
    db.set(ids=[str(i) for i in range(n)], vectors=vectors)
    hits = db.search(query, n, ef=4 * n)
    assert len(hits) == n
    assert_exact_answer(hits, vectors, query, "cosine")


def test_cosine_query_of_huge_equal_elements_ranks_ordinary_vectors():
    rng = np.random.default_rng(0)
    vectors = rng.standard_normal((200, 8)).astype(np.float32)
    db = tavrin.open(":memory:", metric="cosine")
    db.set(ids=[str(i) for i in range(200)], vectors=vectors)
    query = np.full(8, 3e38, dtype=np.float32)
    hits = db.search(query, 10)
    order = np.argsort(exact_distances(vectors, query, "cosine"))[:10]
    assert [hit["id"] for hit in hits] == [str(i) for i in order]
    assert_exact_answer(hits, vectors, query, "cosine")
    # The same direction at an ordinary scale gives the same distances.
    same_direction = db.search(np.ones(8, dtype=np.float32), 10)
    assert [hit["distance"] for hit in hits] == pytest.approx([hit["distance"] for hit in same_direction], abs=1e-6)


def test_a_tiny_cosine_query_is_not_taken_for_a_zero_vector():
    db = tavrin.open(":memory:", metric="cosine")
    db.set(ids=["x", "y"], vectors=[[1.0, 0.0], [0.0, 1.0]])
    assert [hit["id"] for hit in db.search([1e-30, 0.0], 2)] == ["x", "y"]
    with pytest.raises(ValueError, match="zero vector"):
        db.search([0.0, 0.0], 1)


# --- complete answers ---------------------------------------------------------------------------

# All-positive data is where Dot's graph falls apart: a few vectors have the largest inner
# product with nearly every other one, take the links, and most nodes are linked to by none.
def uniform_db(n, metric, dim=32, seed=0, metadata=None):
    rng = np.random.default_rng(seed)
    vectors = rng.random((n, dim), dtype=np.float32)
    db = tavrin.open(":memory:", metric=metric)
    db.set(ids=[str(i) for i in range(n)], vectors=vectors,
           metadatas=metadata(n) if metadata else None)
    return db, vectors, rng.random(dim, dtype=np.float32)


@pytest.mark.parametrize("metric", ["l2", "cosine", "dot"])
@pytest.mark.parametrize("n", [150, 500, 2000])
def test_search_for_every_record_returns_every_record(n, metric):
    db, vectors, query = uniform_db(n, metric)
    for ef in (None, 4 * n):
        hits = db.search(query, n, ef=ef)
        assert len(hits) == n
        assert_exact_answer(hits, vectors, query, metric)
    # A k short of the whole collection is filled too, each hit at its true distance (which
    # records the walk finds is its own approximation).
    hits = db.search(query, n // 2, ef=n)
    assert len(hits) == n // 2
    assert_exact_answer(hits, vectors, query, metric, nothing_closer_left_out=metric != "dot")


@pytest.mark.parametrize("metric", ["l2", "cosine", "dot"])
def test_search_after_deletions_returns_every_live_record(metric):
    db, vectors, query = uniform_db(500, metric)
    deleted = {str(i) for i in range(0, 500, 10)}
    db.delete(sorted(deleted))
    live = [i for i in range(500) if str(i) not in deleted]
    hits = db.search(query, 500)
    assert len(hits) == len(live)
    assert_exact_answer(hits, vectors[live], query, metric, ids=[str(i) for i in live])


def tags(n):
    return [{"tag": "a" if i % 3 else "b", "n": i} for i in range(n)]


# "$ne" is answered record by record during the walk, "$gte" by the index's bitmap.
@pytest.mark.parametrize("metric", ["l2", "cosine", "dot"])
@pytest.mark.parametrize("n", [150, 500, 2000])
@pytest.mark.parametrize("filter, matches", [
    ({"tag": {"$ne": "b"}}, lambda i: i % 3 != 0),
    ({"n": {"$gte": 20}}, lambda i: i >= 20),
], ids=["per-record", "bitmap"])
def test_filtered_search_for_every_record_returns_every_match(n, metric, filter, matches):
    db, vectors, query = uniform_db(n, metric, metadata=tags)
    matching = [i for i in range(n) if matches(i)]
    hits = db.search(query, n, ef=4 * n, filter=filter)
    assert len(hits) == len(matching)
    assert_exact_answer(hits, vectors[matching], query, metric, ids=[str(i) for i in matching])
    hits = db.search(query, 10, filter=filter)
    assert len(hits) == 10
    assert_exact_answer(hits, vectors[matching], query, metric, ids=[str(i) for i in matching])


def test_max_distance_still_cuts_a_completed_answer():
    # Half the records point away from the query: their dot distances are positive, and a bound
    # of 0 keeps exactly the other half.
    rng = np.random.default_rng(3)
    vectors = rng.random((500, 32), dtype=np.float32)
    vectors[250:] *= -1
    query = rng.random(32, dtype=np.float32)
    db = tavrin.open(":memory:", metric="dot")
    db.set(ids=[str(i) for i in range(500)], vectors=vectors)
    hits = db.search(query, 500, max_distance=0.0)
    assert len(hits) == 250
    assert_exact_answer(hits, vectors[:250], query, "dot", ids=[str(i) for i in range(250)])
