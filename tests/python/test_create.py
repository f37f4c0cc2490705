from collections import OrderedDict

import pytest

import tavrin

DENSE_4 = {"dim": 4, "quantization": "none", "mutable_index": "hnsw", "frozen_index": "hnsw"}
MULTI_DEFAULTS = {"token_dim": 128, "encoder": "muvera", "repetitions": 8, "partition_bits": 4, "d_proj": None,
                  "seed": 42, "max_tokens": None, "pool_factor": None}
GRAPH_DEFAULTS = {"enabled": True, "temporal": "none", "provenance": False}


def reported(**sections):
    """The schema() dict of a store: every section absent unless given."""
    schema = {"name": "", "metric": "l2", "dense": None, "sparse": None, "multi": None, "text": None, "graph": None}
    schema.update(sections)
    return schema


# (schema dict, the schema() it reports)
ACCEPTED = [
    ({"dense": {"dim": 768}}, reported(dense=dict(DENSE_4, dim=768))),
    ({"dense": {"dim": 4, "quantization": "scalar"}}, reported(dense=dict(DENSE_4, quantization="sq8"))),
    ({"dense": {"dim": 4, "quantization": "sq8"}}, reported(dense=dict(DENSE_4, quantization="sq8"))),
    ({"dense": {"dim": 4, "quantization": None}, "metric": None, "name": None}, reported(dense=DENSE_4)),
    ({"dense": {"dim": 4}, "metric": "COSINE"}, reported(metric="cosine", dense=DENSE_4)),
    ({"dense": {"dim": 4}, "metric": "Euclidean"}, reported(dense=DENSE_4)),
    ({"dense": {"dim": 4}, "metric": "cos"}, reported(metric="cosine", dense=DENSE_4)),
    ({"dense": {"dim": 4}, "metric": "inner_product"}, reported(metric="dot", dense=DENSE_4)),
    ({"dense": {"dim": 4}, "metric": "IP"}, reported(metric="dot", dense=DENSE_4)),
    ({"dense": {"dim": 4}, "name": "docs", "unknown": 1}, reported(name="docs", dense=DENSE_4)),
    ({"dense": None, "sparse": {}}, reported(sparse={"index_kind": "inverted_exact", "max_nonzero": None})),
    ({"sparse": {"index_kind": "inverted_exact", "max_nonzero": 64}},
     reported(sparse={"index_kind": "inverted_exact", "max_nonzero": 64})),
    ({"multi": {"token_dim": 128}}, reported(metric="dot", multi=MULTI_DEFAULTS)),
    ({"multi": {"token_dim": 128, "encoder": "muvera", "repetitions": 2, "partition_bits": 3, "d_proj": 16,
                "seed": 2**64 - 1, "max_tokens": 512, "pool_factor": 2}, "metric": "dot"},
     reported(metric="dot", multi={"token_dim": 128, "encoder": "muvera", "repetitions": 2, "partition_bits": 3,
                                   "d_proj": 16, "seed": 2**64 - 1, "max_tokens": 512, "pool_factor": 2})),
    ({"text": {"buffer_mb": 100}}, reported(text={"tokenizer": "default", "writer_buffer_mb": 100})),
    ({"text": {}}, reported(text={"tokenizer": "default", "writer_buffer_mb": 50})),
    ({"text": {"writer_buffer_mb": 20, "buffer_mb": 100, "tokenizer": "code"}},
     reported(text={"tokenizer": "code", "writer_buffer_mb": 20})),
    ({"dense": {"dim": 4}, "graph": {}}, reported(dense=DENSE_4, graph=GRAPH_DEFAULTS)),
    ({"dense": {"dim": 4}, "graph": {"temporal": "bitemporal", "provenance": True, "enabled": None}},
     reported(dense=DENSE_4, graph=dict(GRAPH_DEFAULTS, temporal="bi_temporal", provenance=True))),
    ({"dense": {"dim": 4}, "graph": {"temporal": "valid_at", "enabled": False}},
     reported(dense=DENSE_4, graph=dict(GRAPH_DEFAULTS, temporal="valid_at", enabled=False))),
    (OrderedDict(dense=OrderedDict(dim=4)), reported(dense=DENSE_4)),
]


@pytest.mark.parametrize("schema, expected", ACCEPTED)
def test_schema_is_reported_back_in_memory_and_after_reopen(tmp_path, schema, expected):
    in_memory = tavrin.create(":memory:", schema)
    assert in_memory.schema() == expected
    assert list(in_memory.schema()) == list(expected)

    path = str(tmp_path / "db")
    tavrin.create(path, schema).close()
    reopened = tavrin.open(path)
    assert reopened.schema() == expected
    reopened.close()


def test_dense_schema_makes_a_plain_single_vector_store():
    db = tavrin.create(":memory:", {"dense": {"dim": 768}})
    assert db.dimensions == 768 and not db.is_multi_vector
    info = db.info()
    assert info["metric"] == "l2" and info["quantization"] is False and info["is_persistent"] is False
    assert tavrin.create(":memory:", {"dense": {"dim": 4, "quantization": "scalar"}}).info()["quantization"] is True


def test_multi_schema_makes_a_multi_vector_store():
    db = tavrin.create(":memory:", {"multi": {"token_dim": 128}})
    assert db.is_multi_vector and db.dimensions == 128 and db.info()["metric"] == "dot"


# (schema, exception, exact message or None where only the type is fixed)
REJECTED = [
    (None, ValueError, "schema must be a dict"),
    ([("dense", {"dim": 4})], ValueError, "schema must be a dict"),
    ({"dense": 4}, ValueError, "schema['dense'] must be a dict"),
    ({"dense": {}}, ValueError, "schema['dense']['dim'] is required"),
    ({"dense": {"dim": None}}, TypeError, None),
    ({"dense": {"dim": "4"}}, TypeError, None),
    ({"dense": {"dim": -1}}, OverflowError, None),
    ({"dense": {"dim": 2**32}}, OverflowError, None),
    ({"dense": {"dim": 4, "quantization": "SQ8"}}, ValueError, "Unknown dense quantization: 'SQ8'"),
    ({"dense": {"dim": 4, "quantization": True}}, TypeError, None),
    ({"sparse": []}, ValueError, "schema['sparse'] must be a dict"),
    ({"sparse": {"index_kind": "hnsw"}}, ValueError, "Unknown sparse index kind: 'hnsw'"),
    ({"sparse": {"max_nonzero": -1}}, OverflowError, None),
    ({"multi": "yes"}, ValueError, "schema['multi'] must be a dict"),
    ({"multi": {"d_proj": 8}}, ValueError, "schema['multi']['token_dim'] is required"),
    ({"multi": {"token_dim": 8, "encoder": "colbert"}}, ValueError, "Unknown multi encoder: 'colbert'"),
    ({"multi": {"token_dim": 8, "repetitions": 256}}, OverflowError, None),
    ({"multi": {"token_dim": 8, "seed": 2**64}}, OverflowError, None),
    ({"text": True}, ValueError, "schema['text'] must be a dict"),
    ({"text": {"tokenizer": "klingon"}}, RuntimeError,
     "unknown tokenizer preset 'klingon'; expected default, code, or raw"),
    ({"text": {"buffer_mb": "big"}}, TypeError, None),
    ({"graph": 1}, ValueError, "schema['graph'] must be a dict"),
    ({"dense": {"dim": 4}, "graph": {"temporal": "Bitemporal"}}, ValueError,
     "Unknown graph temporal mode: 'Bitemporal'"),
    ({"dense": {"dim": 4}, "graph": {"enabled": 1}}, TypeError, None),
    ({"dense": {"dim": 4}, "metric": "manhattan"}, ValueError, "Unknown metric: manhattan"),
    ({"dense": {"dim": 4}, "metric": 2}, TypeError, None),
    ({"dense": {"dim": 4}, "name": b"docs"}, TypeError, None),
    # sections are parsed in a fixed order and the first failure wins
    ({"metric": "manhattan", "graph": 1, "dense": {}}, ValueError, "schema['dense']['dim'] is required"),
    ({"metric": "manhattan", "graph": 1}, ValueError, "schema['graph'] must be a dict"),
    # the store refuses combinations the dict language can express
    ({}, RuntimeError, "collection schema must enable at least one modality"),
    ({"graph": {}}, RuntimeError, "collection schema must enable at least one modality"),
    ({"dense": {"dim": 4}, "multi": {"token_dim": 8}}, RuntimeError,
     "dense and multi-vector primary schemas cannot both be enabled"),
    ({"multi": {"token_dim": 8}, "sparse": {}}, RuntimeError,
     "multi-vector + sparse schema creation is not supported yet"),
    ({"multi": {"token_dim": 8}, "metric": "l2"}, RuntimeError, "multi-vector schemas require metric='dot'"),
    ({"multi": {"token_dim": 8, "d_proj": 16}}, RuntimeError, "multi-vector d_proj cannot exceed token_dim"),
]


@pytest.mark.parametrize("schema, error, message", REJECTED)
@pytest.mark.parametrize("where", ["memory", "disk"])
def test_rejected_schemas_create_nothing(tmp_path, where, schema, error, message):
    path = ":memory:" if where == "memory" else str(tmp_path / "db")
    with pytest.raises(error) as raised:
        tavrin.create(path, schema)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message
    assert list(tmp_path.iterdir()) == []


def test_create_argument_types():
    with pytest.raises(TypeError, match="'path'"):
        tavrin.create(None, {"dense": {"dim": 4}})
    with pytest.raises(TypeError):
        tavrin.create(":memory:")


@pytest.mark.parametrize("name, storage", [("db", "db.kest"), ("db.kest", "db.kest")])
def test_create_never_replaces_an_existing_store(tmp_path, name, storage):
    path = str(tmp_path / name)
    db = tavrin.create(path, {"dense": {"dim": 2}})
    db.set("a", [1.0, 2.0])
    db.close()
    with pytest.raises(RuntimeError) as raised:
        tavrin.create(path, {"dense": {"dim": 3}})
    assert str(raised.value) == f"store already exists at {tmp_path / storage}"
    kept = tavrin.open(path)
    assert kept.dimensions == 2 and kept.get("a")["vector"] == [1.0, 2.0]


def test_created_store_is_persistent_and_keeps_the_embedding_function(tmp_path):
    def embed(documents):
        return [[1.0, 0.0] for _ in documents]

    path = str(tmp_path / "db")
    db = tavrin.create(path, {"dense": {"dim": 2}}, embedding_fn=embed)
    assert db.embedding_fn is embed
    assert db.info()["is_persistent"] is True and db.stats()["path"] == path
    assert sorted(p.name for p in tmp_path.iterdir())[0] == "db.kest"
    db.set("a", document="hello")
    assert db.get("a")["vector"] == [1.0, 0.0]
