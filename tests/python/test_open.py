import pytest

import tavrin

# (keyword arguments, exception, message fragment); ":memory:" unless a path is given.
REJECTED = [
    # wrong Python types name the argument; negative integers overflow
    ({"path": 1}, TypeError, "'path'"),
    ({"dimensions": None}, TypeError, "'dimensions'"),
    ({"dimensions": "3"}, TypeError, "'dimensions'"),
    ({"dimensions": -1}, OverflowError, "'dimensions'"),
    ({"dimensions": 2**32}, OverflowError, "'dimensions'"),
    ({"m": "16"}, TypeError, "'m'"),
    ({"m": -1}, OverflowError, "'m'"),
    ({"ef_construction": 1.5}, TypeError, "'ef_construction'"),
    ({"ef_search": -5}, OverflowError, "'ef_search'"),
    ({"metric": 3}, TypeError, "'metric'"),
    ({"rescore": 1}, TypeError, "'rescore'"),
    ({"oversample": "x"}, TypeError, "'oversample'"),
    # value checks, in the order open() makes them
    ({"m": 3}, ValueError, "m must be between 4 and 64, got 3"),
    ({"m": 65}, ValueError, "m must be between 4 and 64, got 65"),
    ({"quantization": 1}, ValueError, "quantization must be True, False, or 'sq8'"),
    ({"quantization": "Int8"}, ValueError, "Unknown quantization mode: 'Int8'. Valid: True, 'sq8'"),
    ({"m": 16, "ef_construction": 8}, ValueError, "ef_construction (8) must be >= m (16)"),
    ({"metric": "cos"}, ValueError, "Unknown metric: 'cos'. Valid: l2, euclidean, cosine, dot, ip"),
    ({"multi_vector": "yes"}, ValueError,
     "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, pool_factor}"),
    ({"dimensions": 8, "multi_vector": {"repetitions": 256}}, OverflowError, "repetitions"),
    ({"dimensions": 8, "multi_vector": {"seed": "x"}}, TypeError, "seed"),
    ({"dimensions": 8, "multi_vector": {"d_proj": -1}}, OverflowError, "d_proj"),
    ({"text_search": "yes"}, ValueError, "text_search must be bool or dict"),
    ({"text_search": {"tokenizer": "klingon"}}, RuntimeError,
     "unknown tokenizer preset 'klingon'; expected default, code, or raw"),
    ({"text_search": {"buffer_mb": -1}}, OverflowError, "buffer_mb"),
    ({"multi_vector": True}, ValueError, "dimensions must be greater than 0 for multi-vector stores"),
    ({"multi_vector": {}, "dimensions": 128, "quantization": True}, ValueError,
     "Multi-vector stores don't support quantization yet"),
    ({"quantization": True, "metric": "cosine"}, ValueError,
     "Quantization only supports L2 distance, got metric='cosine'"),
    ({"quantization": "sq8", "metric": "DOT"}, ValueError, "Quantization only supports L2 distance, got metric='DOT'"),
    # the first failing check wins
    ({"m": 3, "quantization": 1, "metric": "bad"}, ValueError, "m must be between 4 and 64, got 3"),
    ({"m": "x", "dimensions": -1}, OverflowError, "'dimensions'"),
    ({"metric": "bad", "multi_vector": "bad"}, ValueError, "Unknown metric: 'bad'"),
]


@pytest.mark.parametrize("kwargs, error, message", REJECTED)
def test_open_rejects_bad_arguments(kwargs, error, message):
    kwargs = {"path": ":memory:", **kwargs}
    with pytest.raises(error) as raised:
        tavrin.open(**kwargs)
    assert message in str(raised.value)


def test_open_memory_with_no_other_argument_fixes_dimension_on_first_insert():
    db = tavrin.open(":memory:")
    assert db.dimensions == 0 and len(db) == 0 and not db.is_multi_vector
    db.set("a", [1.0, 2.0, 3.0])
    assert db.dimensions == 3


@pytest.mark.parametrize("kwargs", [
    {"m": 4}, {"m": 64}, {"ef_construction": 8}, {"metric": "COSINE"}, {"metric": "Euclidean"},
    {"quantization": "SQ8"}, {"quantization": "scalar"}, {"quantization": False},
    {"quantization": True, "metric": "L2"}, {"quantization": True, "metric": "euclidean"},
    {"rescore": True, "oversample": 2}, {"multi_vector": False}, {"text_search": False},
    {"dimensions": 16, "multi_vector": {"unknown_key": object()}},
])
def test_open_accepts(kwargs):
    assert tavrin.open(":memory:", **kwargs).is_empty()


def test_open_parameters_reach_the_store():
    db = tavrin.open(":memory:", dimensions=4, m=8, ef_construction=50, ef_search=20, metric="ip")
    info = db.info()
    assert (info["hnsw_m"], info["hnsw_ef_construction"], info["hnsw_ef_search"]) == (8, 50, 20)
    assert info["metric"] == "dot" and db.dimensions == 4 and db.ef_search == 20
    assert db.schema()["dense"]["dim"] == 4


def test_open_quantization_is_recorded_in_the_schema():
    schema = tavrin.open(":memory:", quantization="SQ8").schema()
    assert schema["dense"]["quantization"] == "sq8" and schema["metric"] == "l2"
    assert tavrin.open(":memory:", quantization=None).schema()["dense"]["quantization"] == "none"


@pytest.mark.parametrize("config, expected", [
    (True, {"tokenizer": "default", "writer_buffer_mb": 100}),
    ({}, {"tokenizer": "default", "writer_buffer_mb": 100}),
    ({"buffer_mb": 10, "tokenizer": "code"}, {"tokenizer": "code", "writer_buffer_mb": 10}),
    ({"writer_buffer_mb": 30, "tokenizer": "raw"}, {"tokenizer": "raw", "writer_buffer_mb": 30}),
    ({"buffer_mb": 7, "writer_buffer_mb": 30}, {"tokenizer": "default", "writer_buffer_mb": 7}),
    (None, None),
])
def test_open_text_search_settings(config, expected):
    assert tavrin.open(":memory:", text_search=config).schema()["text"] == expected


@pytest.mark.parametrize("config, expected", [
    (True, {"repetitions": 8, "partition_bits": 4, "d_proj": 16, "seed": 42, "pool_factor": None}),
    ({"repetitions": 2, "partition_bits": 3, "seed": 2**64 - 1},
     {"repetitions": 2, "partition_bits": 3, "d_proj": 16, "seed": 2**64 - 1, "pool_factor": None}),
    ({"d_proj": None, "pool_factor": 2},
     {"repetitions": 8, "partition_bits": 4, "d_proj": None, "seed": 42, "pool_factor": 2}),
    ({"d_proj": 4, "pool_factor": None},
     {"repetitions": 8, "partition_bits": 4, "d_proj": 4, "seed": 42, "pool_factor": None}),
])
def test_open_multi_vector_settings(config, expected):
    db = tavrin.open(":memory:", dimensions=32, multi_vector=config, metric="l2", m=8)
    assert db.is_multi_vector and db.dimensions == 32
    schema = db.schema()
    assert schema["metric"] == "dot" and schema["dense"] is None
    multi = schema["multi"]
    assert multi["token_dim"] == 32 and multi["encoder"] == "muvera"
    assert {key: multi[key] for key in expected} == expected


def test_open_missing_path_names_it(tmp_path):
    path = str(tmp_path / "nothing")
    with pytest.raises(ValueError) as raised:
        tavrin.open(path)
    assert str(raised.value) == (
        f"No database found at '{path}'. Use tavrin.create(path, schema=...) to create one.")
    assert list(tmp_path.iterdir()) == []


def test_open_refuses_an_existing_file_without_storage(tmp_path):
    # Handing back an in-memory database for it would silently lose every write.
    path = tmp_path / "notes.txt"
    path.write_text("keep me")
    with pytest.raises(ValueError, match="No database found at"):
        tavrin.open(str(path))
    assert path.read_text() == "keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes.txt"]


@pytest.mark.parametrize("name, storage", [
    ("db", "db.kest"), ("db.kest", "db.kest"), ("x.y", "x.y.kest"),
    (".kest", ".kest.kest"),  # a hidden name has no extension
])
def test_open_finds_the_storage_file_beside_the_path(tmp_path, name, storage):
    tavrin.create(str(tmp_path / name), {"dense": {"dim": 2}}).close()
    assert (tmp_path / storage).exists()
    db = tavrin.open(str(tmp_path / name), dimensions=7, m=8)  # saved parameters win
    assert db.dimensions == 2 and db.info()["hnsw_m"] == 16 and db.stats()["path"] == str(tmp_path / name)


@pytest.mark.parametrize("content", [b"", b"garbage" * 100])
def test_open_damaged_storage_file_raises(tmp_path, content):
    (tmp_path / "db.kest").write_bytes(content)
    with pytest.raises(RuntimeError):
        tavrin.open(str(tmp_path / "db"))


def test_open_keeps_the_embedding_function():
    def embed(documents):
        return [[0.0] for _ in documents]

    assert tavrin.open(":memory:", embedding_fn=embed).embedding_fn is embed
    assert tavrin.open(":memory:").embedding_fn is None


def test_module_contents():
    assert callable(tavrin.open)
    assert isinstance(tavrin.VectorDatabase, type) and isinstance(tavrin.VectorDatabaseIdIterator, type)
    assert not hasattr(tavrin, "VectorDatabaseIterator")
    assert type(iter(tavrin.open(":memory:"))).__name__ == "VectorDatabaseIterator"
    assert issubclass(tavrin.PanicException, BaseException)
    assert not issubclass(tavrin.PanicException, Exception)
    with pytest.raises(TypeError):
        tavrin.VectorDatabase()
