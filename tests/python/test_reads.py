import pytest

import tavrin

INFO_KEYS = [
    "vector_count", "deleted_count", "dimensions", "metric", "frozen_segment_count", "mutable_segment_vectors",
    "vector_bytes", "graph_bytes", "total_memory_bytes", "wal_entries", "is_persistent", "hnsw_m",
    "hnsw_ef_construction", "hnsw_ef_search", "quantization", "segment_capacity", "schema",
]


def test_get(abc):
    assert abc.get("b") == {"id": "b", "vector": [0.0, 1.0], "metadata": {"name": "b"}}
    assert abc.get("zz") is None
    abc.delete("b")
    assert abc.get("b") is None
    with pytest.raises(TypeError, match="'id'"):
        abc.get(5)
    with pytest.raises(TypeError, match="'id'"):
        abc.get(None)


def test_vectors_come_back_as_stored_float32(db):
    db.set("a", [0.1, 1 / 3])
    assert db.get("a")["vector"] == [0.10000000149011612, 0.3333333432674408]


def test_get_batch_keeps_input_order_and_duplicates(abc):
    a = abc.get("a")
    assert abc.get_batch(["a", "zz", "a"]) == [a, None, a]
    assert abc.get_batch([]) == []
    with pytest.raises(TypeError, match="'ids'"):
        abc.get_batch("a")
    with pytest.raises(TypeError):
        abc.get_batch(["a", 1])


def test_ids_iterator_is_lazy_over_a_snapshot(abc):
    iterator = abc.ids()
    assert isinstance(iterator, tavrin.VectorDatabaseIdIterator) and iter(iterator) is iterator
    assert next(iterator) == "a"
    abc.delete("c")           # still ahead: skipped
    abc.set("b", [2.0, 2.0])  # replaced after the snapshot: yielded once, at its old position
    abc.set("d", [3.0, 3.0])  # new after the snapshot: not yielded
    assert list(iterator) == ["b"]
    assert list(abc.ids()) == ["a", "b", "d"]


def test_record_iterator(abc):
    iterator = iter(abc)
    assert iter(iterator) is iterator
    assert next(iterator) == {"id": "a", "vector": [1.0, 0.0], "metadata": {"name": "a"}}
    abc.delete("b")
    assert [record["id"] for record in iterator] == ["c"]
    assert [record["id"] for record in abc] == ["a", "c"]


@pytest.mark.parametrize("make", [lambda db: db.ids(), iter])
def test_iterators_fail_once_the_handle_is_closed(abc, make):
    iterator = make(abc)
    next(iterator)
    abc.close()
    with pytest.raises(RuntimeError, match="^database is closed$"):
        next(iterator)


def test_items_in_slot_order(abc):
    abc.set("a", [9.0, 9.0])
    abc.delete("b")
    assert abc.items() == [
        {"id": "c", "vector": [1.0, 1.0], "metadata": {"name": "c"}},
        {"id": "a", "vector": [9.0, 9.0], "metadata": {}},
    ]
    assert tavrin.open(":memory:").items() == []


def test_exists_count_is_empty(abc):
    assert abc.exists("a") and not abc.exists("zz")
    assert abc.count() == 3 and abc.count(None) == 3 and not abc.is_empty()
    with pytest.raises(TypeError, match="'filter'"):
        abc.count(5)
    with pytest.raises(TypeError, match="'id'"):
        abc.exists(b"a")
    abc.delete(["a", "b", "c"])
    assert not abc.exists("a") and abc.count() == 0 and abc.is_empty()


def test_stats(abc):
    stats = abc.stats()
    assert list(stats.items()) == [("dimensions", 2), ("count", 3), ("path", ":memory:")]


def test_info_of_a_fresh_database():
    info = tavrin.open(":memory:").info()
    assert list(info) == INFO_KEYS
    assert info["vector_count"] == 0 and info["deleted_count"] == 0 and info["dimensions"] == 0
    assert info["is_persistent"] is False and info["wal_entries"] == 0 and info["segment_capacity"] == 0
    assert info["frozen_segment_count"] == 0 and info["quantization"] is False
    assert info["total_memory_bytes"] == info["vector_bytes"] + info["graph_bytes"]


def test_info_counts_live_vectors(abc):
    abc.delete("a")
    abc.set("b", [4.0, 4.0])
    info = abc.info()
    assert (info["vector_count"], info["deleted_count"], info["dimensions"]) == (2, 2, 2)
    assert info["vector_bytes"] == 2 * 2 * 4
    assert info["total_memory_bytes"] == info["vector_bytes"] + info["graph_bytes"]
    assert info["metric"] == "l2" and info["schema"] == abc.schema()


def test_schema_dict_form():
    schema = tavrin.open(":memory:", metric="cosine", dimensions=3).schema()
    assert list(schema) == ["name", "metric", "dense", "sparse", "multi", "text", "graph"]
    assert schema == {
        "name": "", "metric": "cosine",
        "dense": {"dim": 3, "quantization": "none", "mutable_index": "hnsw", "frozen_index": "hnsw"},
        "sparse": None, "multi": None, "text": None, "graph": None,
    }
    assert list(schema["dense"]) == ["dim", "quantization", "mutable_index", "frozen_index"]


def test_schema_dense_dimension_follows_the_first_insert(db):
    assert db.schema()["dense"]["dim"] == 0
    db.set("a", [1.0, 2.0, 3.0])
    assert db.schema()["dense"]["dim"] == 3 and db.dimensions == 3


def test_multi_vector_schema_key_order():
    multi = tavrin.open(":memory:", dimensions=16, multi_vector=True).schema()["multi"]
    assert list(multi) == ["token_dim", "encoder", "repetitions", "partition_bits", "d_proj", "seed", "max_tokens",
                           "pool_factor"]
