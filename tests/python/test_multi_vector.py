"""Multi-vector documents: writes with pooling and limits, MaxSim ranking against a reference,
the search modes' rules and messages, and persistence through flush, reopen and the log."""
import gc
import subprocess
import sys

import numpy as np
import pytest

import tavrin
from store_state import child_env

DIM = 32


def maxsim(query, doc):
    return float(np.sum(np.max(np.asarray(query, np.float64) @ np.asarray(doc, np.float64).T, axis=1)))


def documents(count, seed=0, tokens=(3, 12)):
    rng = np.random.default_rng(seed)
    return {f"d{i}": rng.standard_normal((int(rng.integers(*tokens)), DIM)).astype(np.float32) for i in range(count)}


def fill(db, docs, as_lists=False):
    items = [{"id": key, "vectors": value.tolist() if as_lists else value, "metadata": {"n": int(key[1:])}}
             for key, value in docs.items()]
    assert db.set(items) == len(items)


@pytest.fixture
def db():
    return tavrin.open(":memory:", dimensions=DIM, multi_vector=True)


def test_exhaustive_search_ranks_by_exact_maxsim(db):
    docs = documents(300)
    fill(db, dict(list(docs.items())[:150]), as_lists=True)
    fill(db, dict(list(docs.items())[150:]))
    assert db.is_multi_vector and db.dimensions == DIM and len(db) == 300
    rng = np.random.default_rng(9)
    for _ in range(5):
        query = rng.standard_normal((4, DIM)).astype(np.float32)
        hits = db.search(query, k=10)
        expected = sorted(docs, key=lambda key: -maxsim(query, docs[key]))[:10]
        assert [h["id"] for h in hits] == expected
        for hit in hits:
            assert hit["distance"] == pytest.approx(-maxsim(query, docs[hit["id"]]), rel=1e-4, abs=1e-4)
            assert hit["metadata"] == {"n": int(hit["id"][1:])}
        assert [h["id"] for h in db.search(query.tolist(), k=10)] == expected


def test_index_only_search_reports_encoding_distances(db):
    docs = documents(200, seed=3)
    fill(db, docs)
    query = next(iter(docs.values()))
    approx = db.search(query, k=5, rerank=False)
    exact = db.search(query, k=5)
    assert len(approx) == 5 and len(exact) == 5
    # Index distances are those of the encodings, not MaxSim.
    assert [h["distance"] for h in approx] != [h["distance"] for h in exact]
    assert exact[0]["id"] == "d0"


def test_replacing_a_document_keeps_one_record(db):
    docs = documents(20, seed=4)
    fill(db, docs)
    new_tokens = np.ones((2, DIM), np.float32)
    db.set([{"id": "d3", "vectors": new_tokens}])
    assert len(db) == 20
    hits = db.search(new_tokens, k=1)
    assert hits[0]["id"] == "d3" and hits[0]["distance"] == pytest.approx(-2.0 * DIM)


def test_pooling_and_max_tokens():
    def store(**settings):
        return tavrin.create(":memory:", {"multi": {"token_dim": DIM, "d_proj": 16, **settings}})

    pooled = store(pool_factor=4, max_tokens=3)
    tokens = np.random.default_rng(5).standard_normal((10, DIM)).astype(np.float32)
    pooled.set([{"id": "ten", "vectors": tokens}])  # pooled to at most ceil(10 / 4) = 3 tokens
    limited = store(pool_factor=4, max_tokens=2)
    with pytest.raises(RuntimeError, match="Token count 3 exceeds max_tokens 2"):
        limited.set([{"id": "ten", "vectors": tokens}])
    assert len(limited) == 0
    unpooled = store(pool_factor=1)
    unpooled.set([{"id": "ten", "vectors": tokens}])
    query = tokens[:2]
    assert -unpooled.search(query, 1)[0]["distance"] == pytest.approx(maxsim(query, tokens), rel=1e-5)
    assert -pooled.search(query, 1)[0]["distance"] < maxsim(query, tokens)


@pytest.mark.parametrize("call, message", [
    (lambda db: db.search(np.ones(DIM, np.float32), 3), "Cannot query multi-vector store with single vector"),
    (lambda db: db.search([], 3), "Cannot search with empty query tokens"),
    (lambda db: db.search(np.ones((2, DIM), np.float32), 3, filter={"n": 1}),
     "Metadata filters are not yet supported for multi-vector search"),
    (lambda db: db.search(np.ones((2, DIM), np.float32), 3, max_distance=1.0),
     "max_distance is not yet supported for multi-vector search"),
    (lambda db: db.search(np.ones((2, DIM + 1), np.float32), 3), "Query token 0 has dimension 33 but expected 32"),
    (lambda db: db.search(np.ones((4, DIM), np.float32)[:, ::2], 3), "2D array must be contiguous|dimension"),
    (lambda db: db.search([[1.0] * DIM, "x"], 3), "multi-vector query must be a 2D numpy array or list of lists"),
    (lambda db: db.set([{"id": "a", "vectors": [[1.0] * DIM, [1.0] * 5]}]), "Token 1 has dimension 5 but expected 32"),
    (lambda db: db.set([{"id": "a", "vectors": []}]), "'vectors' must not be empty"),
    (lambda db: db.set([{"id": "a"}]), "missing 'vectors' field"),
])
def test_multi_vector_errors(db, call, message):
    fill(db, documents(3))
    with pytest.raises(ValueError, match=message):
        call(db)
    assert len(db) == 3


def test_a_token_that_is_not_finite_is_refused(db):
    with pytest.raises(RuntimeError, match="NaN or Inf"):  # as for a dense vector
        db.set([{"id": "a", "vectors": [[0.0] * DIM, [float("nan")] * DIM]}])
    assert len(db) == 0


def test_token_queries_are_refused_by_a_regular_store():
    regular = tavrin.open(":memory:", dimensions=DIM)
    regular.set("a", np.ones(DIM, np.float32))
    with pytest.raises(ValueError, match="Cannot query regular store with token embeddings"):
        regular.search(np.ones((2, DIM), np.float32), 1)


ENCODE = """
import sys, numpy as np, tavrin
db = tavrin.open(":memory:", dimensions=32, multi_vector={"seed": int(sys.argv[1])})
db.set([{"id": "a", "vectors": np.arange(96, dtype=np.float32).reshape(3, 32) / 50}])
print(np.asarray(db.get("a")["vector"], np.float32).tobytes().hex())
"""


def test_the_encoding_is_the_same_in_every_process():
    def encoding(seed):
        return subprocess.run([sys.executable, "-c", ENCODE, str(seed)], env=child_env(), check=True,
                              capture_output=True, text=True).stdout.strip()
    first = encoding(42)
    assert first == encoding(42)
    assert first != encoding(43)
    assert len(first) == 2 * 4 * 8 * 16 * 16  # the default encoding: 2,048 floats


def test_persistence_through_flush_reopen_and_the_log(tmp_path):
    path = str(tmp_path / "docs")
    db = tavrin.create(path, {"multi": {"token_dim": DIM, "d_proj": 16}})
    del db
    gc.collect()
    db = tavrin.open(path)  # the schema was durable before any close
    assert db.is_multi_vector and db.dimensions == DIM
    docs = documents(60, seed=6)
    fill(db, docs)
    db.flush()
    db.update("d7", metadata={"changed": True})  # logged with its tokens
    db.delete("d59")  # the newest document
    del db
    gc.collect()

    db = tavrin.open(path)
    assert len(db) == 59
    query = docs["d7"][:3]
    hits = db.search(query, k=3)
    assert hits[0]["id"] == "d7" and hits[0]["metadata"] == {"changed": True}
    assert hits[0]["distance"] == pytest.approx(-maxsim(query, docs["d7"]), rel=1e-4)
    assert db.search(query, k=3, rerank=False)[0]["id"] == "d7"  # the replayed record is in the index once
    db.set([{"id": "late", "vectors": docs["d59"]}])  # writes go on after the newest slot was deleted
    db.close()

    db = tavrin.open(path)
    assert db.search(docs["d59"], k=1)[0]["id"] == "late"
    assert db.compact() == 2
    db.close()
    db = tavrin.open(path)
    assert len(db) == 60
    assert [h["id"] for h in db.search(query, k=3)] == [h["id"] for h in hits]


def test_merge_brings_tokens_and_reencodes_for_other_settings():
    source = tavrin.open(":memory:", dimensions=DIM, multi_vector={"seed": 1})
    docs = documents(30, seed=8)
    fill(source, docs)
    target = tavrin.open(":memory:", dimensions=DIM, multi_vector={"seed": 2})
    assert target.merge_from(source, key_prefix="m/") == 30
    query = docs["d4"][:2]
    assert target.search(query, k=1)[0]["id"] == "m/d4"
    assert target.search(query, k=1, rerank=False)[0]["id"] == "m/d4"
    with pytest.raises(Exception, match="multi-vector store with a single-vector store"):
        tavrin.open(":memory:", dimensions=2048).merge_from(source)


WRITER = """
import sys, numpy as np, tavrin
db = tavrin.open(sys.argv[1])
rng = np.random.default_rng(int(sys.argv[2]))
for batch in range(1000):
    docs = [{"id": f"b{batch}-{i}", "vectors": rng.standard_normal((5, 32)).astype(np.float32)} for i in range(20)]
    db.set(docs)
    db.flush()
    print("flushed", batch, flush=True)
    db.update(f"b{batch}-0", metadata={"updated": batch})  # logged: durable on return
    print("updated", batch, flush=True)
"""


@pytest.mark.parametrize("lines", [3, 8, 15])
def test_a_killed_writer_loses_no_flushed_document_or_logged_update(tmp_path, lines):
    path = str(tmp_path / "docs")
    tavrin.create(path, {"multi": {"token_dim": DIM, "d_proj": 16}}).close()
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path, "11"], env=child_env(), stdout=subprocess.PIPE,
                              text=True)
    confirmed = [writer.stdout.readline().split() for _ in range(lines)]
    writer.kill()
    writer.wait()
    flushed = [int(n) for word, n in confirmed if word == "flushed"]
    updated = [int(n) for word, n in confirmed if word == "updated"]
    db = tavrin.open(path)
    rng = np.random.default_rng(11)
    for batch in range(max(flushed) + 1):
        tokens = [rng.standard_normal((5, DIM)).astype(np.float32) for _ in range(20)]
        for i in (0, 7, 19):
            hit = db.search(tokens[i], k=1)[0]
            assert hit["id"] == f"b{batch}-{i}"
            assert hit["distance"] == pytest.approx(-maxsim(tokens[i], tokens[i]), rel=1e-4)
        # An update not yet confirmed may have been logged before the kill, or not.
        allowed = [{"updated": batch}] if batch in updated else [{}, {"updated": batch}]
        assert db.search(tokens[0], k=1)[0]["metadata"] in allowed
