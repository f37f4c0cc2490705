"""The sharded collection on a local Ray cluster: routing, answers equal to one store holding the
same records, writes routed to the right shard, a killed shard coming back with its acknowledged
writes, slow shards (timeout and partial results), reopening, and the import guard."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tavrin

DIM = 16
N = 1200
EF = 400  # wide enough that every graph search over these few records is exact


@pytest.fixture(scope="module")
def ray_cluster():
    ray = pytest.importorskip("ray")
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
             configure_logging=False)
    yield ray
    ray.shutdown()


@pytest.fixture(scope="module")
def dist(ray_cluster):
    from tavrin import distributed
    return distributed


def records(n=N, seed=0):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, DIM), dtype=np.float32)
    ids = [f"doc-{i}" for i in range(n)]
    metas = [{"g": i % 7, "even": i % 2 == 0} for i in range(n)]
    return ids, vectors, metas


def summary(hits, field="distance"):
    return [(h["id"], h[field], h["metadata"]) for h in hits]


# --- Routing ---------------------------------------------------------------------------------

def test_routing_is_a_fixed_hash_the_same_for_one_id_and_for_batches(dist):
    ids = ["", "a", "abc", "doc-1", "doc-10", "é", "日本語", "a\x00b", "\x00", "x" * 300,
           *(f"user:{i}" for i in range(500))]
    for shards in (1, 3, 4, 16):
        batch = dist.shards_for_ids(ids, shards)
        assert batch.tolist() == [dist.shard_for_id(i, shards) for i in ids]
    # Fixed values: the placement of every stored record depends on them, across processes,
    # restarts and releases (Python's own hash() would change with PYTHONHASHSEED).
    # (FNV-1a of "a" alone is the published 0xaf63dc4c8601ec8c before the finaliser.)
    assert [dist.id_hash(i) for i in ("", "abc", "日本語")] == [
        0xF52A15E9A9B5E89B, 0x0DD490490804B508, 0x77E327B1B6755706]
    # Sequential ids spread evenly.
    counts = np.bincount(dist.shards_for_ids([f"doc-{i}" for i in range(40_000)], 4), minlength=4)
    assert counts.min() > 9_500 and counts.max() < 10_500
    with pytest.raises(TypeError, match="strings"):
        dist.shards_for_ids(["a", 7], 2)


# --- Answers equal to one store ------------------------------------------------------------------

def apply_writes(target, ids, vectors, metas):
    """The same sequence of every kind of write, for the sharded collection and for one store."""
    half = N // 2
    target.set(ids=ids[:half], vectors=vectors[:half], metadatas=metas[:half])
    # A batch that repeats an id (the later one wins) and whose metadata list is shorter.
    target.set(ids=ids[half:] + [ids[3]], vectors=np.vstack([vectors[half:], vectors[4:5]]),
               metadatas=metas[half:N - 10])
    target.set([{"id": "item-a", "vector": vectors[5] + 0.01, "metadata": {"g": 99}},
                {"id": "item-b", "vector": vectors[6] - 0.01}])
    target.set("single", vectors[7] * 0.5, {"g": 3, "even": True})
    target.update(ids[8], metadata={"g": 42})
    target.update(ids[9], vector=vectors[10] + 0.02)
    assert target.delete([ids[11], ids[12], "never-there"]) == 2
    assert target.delete_by_filter({"g": 5}) > 0


@pytest.fixture(scope="module", params=["l2", "cosine", "dot"])
def pair(request, dist, tmp_path_factory):
    """(sharded collection, one store) holding the same records under one metric."""
    ids, vectors, metas = records()
    schema = {"dense": {"dim": DIM}, "metric": request.param}
    sharded = dist.ShardedCollection(str(tmp_path_factory.mktemp("c") / "coll"), schema, shards=3)
    single = tavrin.create(":memory:", schema)
    apply_writes(sharded, ids, vectors, metas)
    apply_writes(single, ids, vectors, metas)
    yield sharded, single
    sharded.close()


def test_reads_and_searches_equal_one_store(pair):
    sharded, single = pair
    ids, vectors, _ = records()
    assert len(sharded) == len(single)
    for where in (None, {"g": 3}, {"$or": [{"g": 99}, {"even": False}]}):
        assert sharded.count(where) == single.count(where)
    probe = [ids[3], ids[8], ids[9], ids[11], "item-a", "single", "never-there"]
    assert sharded.get_batch(probe) == single.get_batch(probe)
    assert sharded.get(ids[8]) == single.get(ids[8])
    assert (ids[11] in sharded, ids[13] in sharded) == (False, True)

    queries = np.random.default_rng(7).standard_normal((12, DIM), dtype=np.float32)
    for where in (None, {"g": 3}, {"even": True, "g": {"$in": [1, 2, 99]}}):
        for q in queries[:4]:
            got = sharded.search(q, 10, ef=EF, filter=where)
            assert summary(got) == summary(single.search(q, 10, ef=EF, filter=where))
            assert got.missing_shards == ()
        got = sharded.search_batch(queries, 7, ef=EF, filter=where)
        want = single.search_batch(queries, 7, ef=EF, filter=where)
        assert [summary(g) for g in got] == [summary(w) for w in want]
    # max_distance cuts each shard's list the way it cuts the store's (dot distances are
    # negative, and a negative cut is refused).
    cut = max(single.search(queries[0], 10, ef=EF)[4]["distance"], 0.0)
    assert summary(sharded.search(queries[0], 10, ef=EF, max_distance=cut)) == \
        summary(single.search(queries[0], 10, ef=EF, max_distance=cut))
    # Scores come with the hits, as the store computes them from the distance.
    assert [h["score"] for h in sharded.search(queries[1], 5, ef=EF)] == \
        [h["score"] for h in single.search(queries[1], 5, ef=EF)]


def test_store_errors_reach_the_caller_as_the_store_raised_them(pair):
    sharded, single = pair
    calls = [
        lambda t: t.search(np.ones(DIM, dtype=np.float32), 0),
        lambda t: t.search(np.ones(DIM + 1, dtype=np.float32), 3),
        lambda t: t.search_batch(np.ones((2, DIM), dtype=np.float32), 3, ef=1),
        lambda t: t.update("no-such-id", metadata={"g": 1}),
        lambda t: t.set("short", [1.0, 2.0]),
        lambda t: t.count({"g": {"$bogus": 1}}),
    ]
    for call in calls:
        with pytest.raises(Exception) as want:
            call(single)
        with pytest.raises(type(want.value)) as got:
            call(sharded)
        assert str(got.value) == str(want.value)


def sparse_of(i, rng):
    dims = rng.choice(60, size=6, replace=False)
    return {int(d): float(w) for d, w in zip(dims, rng.random(6, dtype=np.float32) + 0.1)}


def test_sparse_and_dense_sparse_fusion_equal_one_store(dist, tmp_path):
    rng = np.random.default_rng(3)
    ids, vectors, metas = records(400, seed=3)
    schema = {"dense": {"dim": DIM}, "sparse": {}, "metric": "cosine"}
    sharded = dist.ShardedCollection(str(tmp_path / "coll"), schema, shards=3)
    single = tavrin.create(":memory:", schema)
    try:
        for i, key in enumerate(ids):
            sparse = sparse_of(i, rng)
            for target in (sharded, single):
                target.set_hybrid_sparse(key, vectors[i], sparse, metadata=metas[i])
        for target in (sharded, single):  # sparse-only records, routed as a list with a matrix
            scipy_sparse = pytest.importorskip("scipy.sparse")
            matrix = scipy_sparse.random(30, 60, density=0.1, format="csr", dtype=np.float32,
                                         random_state=5)
            target.set_sparse([f"sp-{i}" for i in range(30)], matrix)
        query_sparse = sparse_of(0, np.random.default_rng(11))
        query_dense = np.random.default_rng(12).standard_normal(DIM, dtype=np.float32)
        for where in (None, {"g": 2}):
            want = single.sparse_search(query_sparse, k=15, filter=where)
            assert len(want) == 15
            assert summary(sharded.sparse_search(query_sparse, k=15, filter=where), "score") == \
                summary(want, "score")
            for alpha in (0.0, 0.3, 0.5, 1.0):
                got = sharded.hybrid_sparse_search(query_dense, query_sparse, k=10, alpha=alpha,
                                                   filter=where)
                want = single.hybrid_sparse_search(query_dense, query_sparse, k=10, alpha=alpha,
                                                   filter=where)
                assert len(want) == 10 and summary(got, "score") == summary(want, "score"), \
                    (alpha, where)
        with pytest.raises(ValueError, match="alpha must be between 0.0 and 1.0"):
            sharded.hybrid_sparse_search(query_dense, query_sparse, alpha=1.5)
    finally:
        sharded.close()


def test_text_search_and_dense_text_fusion(dist, tmp_path):
    ids, vectors, _ = records(300, seed=4)
    words = ["alpha", "bravo", "charlie", "delta", "echo"]
    items = [{"id": key, "vector": vectors[i], "metadata": {"g": i % 3},
              "text": f"{words[i % 5]} {words[(i * 7) % 5]} item {i}"
                      + (" zebra" if i % 37 == 0 else "")}
             for i, key in enumerate(ids)]
    schema = {"dense": {"dim": DIM}, "text": {"tokenizer": "default"}}
    sharded = dist.ShardedCollection(str(tmp_path / "coll"), schema, shards=3)
    single = tavrin.create(":memory:", schema)
    try:
        sharded.set(items)
        single.set(items)
        # BM25 weighs terms by each shard's own statistics, so scores differ from one store's;
        # which records match does not.
        zebra = {h["id"] for h in single.search_text("zebra", k=50)}
        assert {h["id"] for h in sharded.search_text("zebra", k=50)} == zebra and len(zebra) == 9
        got = sharded.search_text("alpha", k=20)
        assert len(got) == 20 and all("alpha" in h["metadata"]["text"] for h in got)
        assert [h["score"] for h in got] == sorted((h["score"] for h in got), reverse=True)

        query = np.random.default_rng(5).standard_normal(DIM, dtype=np.float32)
        # With alpha = 1 the text side weighs nothing and the fused ranking is the dense one:
        # candidates, merge and fusion arithmetic equal one store's.
        for where in (None, {"g": 1}):
            got = sharded.search_hybrid(query, "alpha", k=8, alpha=1.0, filter=where,
                                        subscores=True)
            want = single.search_hybrid(query, "alpha", k=8, alpha=1.0, filter=where,
                                        subscores=True)
            assert [(h["id"], h["score"], h["semantic_score"]) for h in got] == \
                [(h["id"], h["score"], h["semantic_score"]) for h in want]
        # Under a filter the text side is filtered too.
        mixed = sharded.search_hybrid(query, "bravo", k=10, filter={"g": 2}, subscores=True)
        assert mixed and all(h["metadata"]["g"] == 2 for h in mixed)
        assert any(h["keyword_score"] is not None for h in mixed)
    finally:
        sharded.close()


# --- Faults ------------------------------------------------------------------------------------

def test_a_killed_shard_comes_back_with_every_acknowledged_write(dist, tmp_path):
    ids, vectors, metas = records(600, seed=6)
    path = str(tmp_path / "coll")
    coll = dist.ShardedCollection(path, {"dense": {"dim": DIM}}, shards=2)
    try:
        coll.set(ids=ids[:300], vectors=vectors[:300], metadatas=metas[:300])   # durable batch
        coll.set(ids=ids[300:500], vectors=vectors[300:500], durable=False)
        coll.flush()
        for i in range(500, 520):                                                 # logged singles
            coll.set(ids[i], vectors[i], metas[i])
        coll.update(ids[0], metadata={"changed": True})
        coll.delete(ids[1])
        before = {s: coll._shard_call(s, "pid") for s in range(2)}
        victim = coll.shard_of(ids[519])
        os.kill(before[victim], signal.SIGKILL)

        # The next calls wait for Ray to restart the shard, which replays its log.
        assert coll.count() == 519
        assert coll.get(ids[519])["metadata"] == metas[519]
        assert coll.get(ids[0])["metadata"] == {"changed": True} and coll.get(ids[1]) is None
        hits = coll.search(vectors[510], 1, ef=EF)
        assert hits[0]["id"] == ids[510]
        after = coll._shard_call(victim, "pid")
        assert after != before[victim]
        assert coll._shard_call(1 - victim, "pid") == before[1 - victim]
        coll.set(ids[599], vectors[599])  # and the restarted shard takes writes
        assert coll.count() == 520
    finally:
        coll.close()

    # Reopening: the same records; another shard count or schema is refused.
    with pytest.raises(ValueError, match="2 shards.*shards=3"):
        dist.ShardedCollection(path, shards=3)
    with pytest.raises(ValueError, match="schema"):
        dist.ShardedCollection(path, {"dense": {"dim": DIM + 1}})
    assert sorted(n for n in os.listdir(path) if n.startswith("shard-")) == ["shard-0000", "shard-0001"]
    with dist.ShardedCollection(path, {"dense": {"dim": DIM}}) as again:
        assert again.shards == 2 and again.count() == 520
        assert again.get(ids[0])["metadata"] == {"changed": True}


def test_a_slow_shard_fails_the_query_or_is_reported_missing(dist, tmp_path):
    ids, vectors, metas = records(300, seed=8)
    coll = dist.ShardedCollection(str(tmp_path / "coll"), {"dense": {"dim": DIM}}, shards=3,
                                  max_concurrency=8)
    single = tavrin.open(":memory:")
    try:
        coll.set(ids=ids, vectors=vectors, metadatas=metas)
        slow = 1
        others = [i for i, key in enumerate(ids) if coll.shard_of(key) != slow]
        single.set(ids=[ids[i] for i in others], vectors=vectors[others])
        coll._shard_call(slow, "_set_read_delay", 1.5)
        query = vectors[0] + 0.1

        started = time.monotonic()
        with pytest.raises(dist.ShardUnavailableError, match=r"shard 1 \(.*shard-0001\).*0.3 s") as err:
            coll.search(query, 10, ef=EF, timeout=0.3)
        assert err.value.shards == (1,) and time.monotonic() - started < 1.2
        with pytest.raises(dist.ShardUnavailableError, match="shard 1"):
            coll.count(timeout=0.3)

        partial = coll.search(query, 10, ef=EF, timeout=0.3, allow_partial=True)
        assert partial.missing_shards == (1,)
        assert [h["id"] for h in partial] == [h["id"] for h in single.search(query, 10, ef=EF)]
        batch = coll.search_batch(vectors[:3], 5, ef=EF, timeout=0.3, allow_partial=True)
        assert batch.missing_shards == (1,) and len(batch) == 3
        count = coll.count(timeout=0.3, allow_partial=True)
        assert count == len(others) and count.missing_shards == (1,)

        # Given time, the slow shard answers and nothing is missing.
        assert coll.count(timeout=10).missing_shards == () and coll.count(timeout=10) == 300
    finally:
        coll._shard_call(1, "_set_read_delay", 0.0)
        coll.close()


def test_a_shard_that_stays_dead_is_named_or_reported_missing(dist, tmp_path):
    ids, vectors, _ = records(200, seed=9)
    coll = dist.ShardedCollection(str(tmp_path / "coll"), {"dense": {"dim": DIM}}, shards=2,
                                  max_restarts=0)
    try:
        coll.set(ids=ids, vectors=vectors)
        os.kill(coll._shard_call(0, "pid"), signal.SIGKILL)
        with pytest.raises(dist.ShardUnavailableError, match="shard 0 .*unavailable") as err:
            coll.search(vectors[0], 5)
        assert err.value.shards == (0,)
        on_dead = next(i for i in ids if coll.shard_of(i) == 0)
        with pytest.raises(dist.ShardUnavailableError, match="shard 0"):
            coll.set(on_dead, vectors[0])
        alive = [i for i in ids if coll.shard_of(i) == 1]
        assert coll.count(allow_partial=True) == len(alive)
        hits = coll.search(vectors[0], 5, allow_partial=True)
        assert hits.missing_shards == (0,) and {h["id"] for h in hits} <= set(alive)
    finally:
        coll.close()


# --- Creating, and the optional dependency ---------------------------------------------------------

def test_creation_needs_a_shard_count_and_refuses_stray_shards(dist, tmp_path):
    with pytest.raises(ValueError, match="shards=N"):
        dist.ShardedCollection(str(tmp_path / "a"), {"dense": {"dim": 2}})
    with pytest.raises(ValueError, match="positive integer"):
        dist.ShardedCollection(str(tmp_path / "a"), {"dense": {"dim": 2}}, shards=0)
    with pytest.raises(ValueError, match=r"schema\['dense'\]\['dim'\] is required"):
        dist.ShardedCollection(str(tmp_path / "a"), {"dense": {}}, shards=2)
    assert not (tmp_path / "a").exists()
    (tmp_path / "b" / "shard-0000").mkdir(parents=True)
    with pytest.raises(RuntimeError, match="no tavrin-shards.json"):
        dist.ShardedCollection(str(tmp_path / "b"), {"dense": {"dim": 2}}, shards=1)


BLOCK_RAY = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "ray" or name.startswith("ray."):
            raise ImportError("No module named 'ray'")
sys.meta_path.insert(0, Block())
import tavrin
assert "ray" not in sys.modules
try:
    import tavrin.distributed
except ImportError as e:
    print(e)
"""


def test_tavrin_imports_without_ray_and_distributed_names_the_extra():
    # The first process blocks ray; the second shows plain `import tavrin` leaves it unloaded.
    out = subprocess.run([sys.executable, "-c", BLOCK_RAY], capture_output=True, text=True,
                         check=True).stdout
    assert 'pip install "tavrin[ray]"' in out
    subprocess.run([sys.executable, "-c", "import sys, tavrin; assert 'ray' not in sys.modules"],
                   check=True)
