"""The graph reads the record store's own copy of each vector (or the vector file's bytes after a
reopen). These tests follow the paths where the graph could come to read another slot's vector,
or a vector that is gone: replacements while searches run, compaction, and writes after a reopen
of a checkpointed store, quantized stores with rescoring included."""
import threading

import numpy as np
import pytest

import tavrin
from neighbours import exact_distances, exact_top


@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_searches_during_replacements_see_each_record_s_own_vector(metric):
    # Every hit's distance must be the distance to a vector its id has held: a node reading
    # another slot's row would report another record's distance.
    rng = np.random.default_rng(3)
    dim = 12
    db = tavrin.open(":memory:", metric=metric)
    versions = {f"r{i}": [v] for i, v in enumerate(rng.standard_normal((400, dim)).astype(np.float32))}
    db.set(ids=list(versions), vectors=np.array([v[0] for v in versions.values()]))
    queries = rng.standard_normal((6, dim)).astype(np.float32)
    errors = []
    stop = threading.Event()

    def searcher():
        try:
            while not stop.is_set():
                for query, hits in zip(queries, db.search_batch(queries, 8)):
                    assert len(hits) == 8
                    for hit in hits:
                        held = exact_distances(list(versions[hit["id"]]), query, metric)
                        assert np.isclose(held, hit["distance"], rtol=1e-4, atol=1e-4).any(), hit
        except Exception as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=searcher) for _ in range(2)]
    for t in threads:
        t.start()
    for round in range(15):
        ids = [f"r{i}" for i in range(round, 400, 7)]
        fresh = rng.standard_normal((len(ids), dim)).astype(np.float32)
        for id, v in zip(ids, fresh):
            versions[id].append(v)  # known before the write, so a searcher can match it
        if round % 2:
            db.set(ids=ids, vectors=fresh)
        else:
            for id, v in zip(ids, fresh):
                db.set(id, v)
        new_id = f"n{round}"
        versions[new_id] = [rng.standard_normal(dim).astype(np.float32)]
        db.set(new_id, versions[new_id][0])
    stop.set()
    for t in threads:
        t.join()
    assert errors == []


def test_compaction_while_a_search_holds_the_old_graph():
    rng = np.random.default_rng(8)
    vectors = rng.standard_normal((600, 10)).astype(np.float32)
    records = {str(i): v for i, v in enumerate(vectors)}
    db = tavrin.open(":memory:")
    db.set(ids=list(records), vectors=vectors)
    gone = [str(i) for i in range(0, 600, 2)]
    db.delete(gone)
    for id in gone:
        del records[id]
    errors = []
    stop = threading.Event()

    def searcher():
        try:
            while not stop.is_set():
                [hit] = db.search(vectors[301], 1)
                assert hit["id"] == "301" and hit["distance"] == pytest.approx(0, abs=1e-5)
        except Exception as e:
            errors.append(e)

    thread = threading.Thread(target=searcher)
    thread.start()
    for round in range(3):
        db.compact()
        records[f"x{round}"] = vectors[round] + 100
        db.set(ids=[f"x{round}"], vectors=records[f"x{round}"][None])  # a new slot after the renumbering
    stop.set()
    thread.join()
    assert errors == []
    for query in rng.standard_normal((5, 10)).astype(np.float32):
        assert [hit["id"] for hit in db.search(query, 5, ef=200)] == exact_top(records, query, 5)


@pytest.mark.parametrize("schema", [{"dim": 8}, {"dim": 8, "quantization": "sq8"}], ids=["plain", "sq8"])
def test_writes_after_reopening_a_checkpointed_store(tmp_path, schema):
    # After a reopen, the graph reads the first nodes from the vector file, and nodes added
    # since from the record store's memory; replacements and deletes meet both kinds.
    path = str(tmp_path / "db")
    rng = np.random.default_rng(21)
    records = {f"r{i}": v for i, v in enumerate(rng.random((300, 8), dtype=np.float32))}
    db = tavrin.create(path, {"dense": schema})
    db.set(ids=list(records), vectors=np.array(list(records.values())))
    db.close()

    def check(db):
        for query in rng.random((6, 8), dtype=np.float32):
            hits = db.search(query, 5, ef=300)
            assert [hit["id"] for hit in hits] == exact_top(records, query, 5)
            expected = exact_distances([records[hit["id"]] for hit in hits], query)
            assert [hit["distance"] for hit in hits] == pytest.approx(expected, rel=1e-5, abs=1e-6)

    for round in range(3):
        db = tavrin.open(path)
        check(db)
        for i in range(20):
            id = f"n{round}_{i}"
            records[id] = rng.random(8, dtype=np.float32)
            db.set(id, records[id])  # logged single writes
        replaced = [f"r{i}" for i in range(round, 300, 11)]
        fresh = rng.random((len(replaced), 8), dtype=np.float32)
        db.set(ids=replaced, vectors=fresh)  # a batch of replacements
        records.update(zip(replaced, fresh))
        db.delete([f"r{i}" for i in range(round + 5, 300, 13) if f"r{i}" in records])
        for i in range(round + 5, 300, 13):
            records.pop(f"r{i}", None)
        check(db)
        if round == 1:
            db.compact()
            check(db)
        if round < 2:
            db.close()
    db.flush()  # a checkpoint under the open handle: the graph keeps the vectors it reads
    check(db)
    db.close()
