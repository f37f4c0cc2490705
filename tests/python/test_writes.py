import math

import numpy as np
import pytest

import tavrin

NO_EMBEDDING_FN = "No embedding function configured. Pass embedding_fn to open() or provide vectors directly."

# (set() arguments, exception, exact message or fragment); nothing may be written by any of them.
SET_REJECTED = [
    ((), {}, ValueError, "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
    (("a",), {}, ValueError, "vector or document required when id is a string"),
    (("a", [1.0, 2.0]), {"document": "d"}, ValueError, "Cannot provide both vector and document"),
    ((5,), {}, ValueError, "First argument must be a string (id) or list of dicts"),
    (((("a", [1.0]),),), {}, ValueError, "First argument must be a string (id) or list of dicts"),
    ((), {"ids": ["a"], "vectors": [[1.0, 2.0], [3.0, 4.0]]}, ValueError,
     "ids and vectors must have same length: 1 vs 2"),
    ((), {"ids": ["a"], "documents": ["x", "y"]}, ValueError, "ids and documents must have same length: 1 vs 2"),
    ((), {"ids": ["a"], "documents": ["x"], "vectors": [[1.0, 2.0]]}, ValueError,
     "Cannot provide both vectors and documents"),
    ((), {"ids": ["a"], "documents": ["x"]}, ValueError, NO_EMBEDDING_FN),
    (("a",), {"document": "x"}, ValueError, NO_EMBEDDING_FN),
    (([{"id": "a", "document": "x"}],), {}, ValueError, NO_EMBEDDING_FN),
    (([{"id": "a", "vector": [1.0, 2.0]}, 7],), {}, ValueError, "Item at index 1 must be a dict"),
    (([{"vector": [1.0, 2.0]}],), {}, ValueError, "Item at index 0 missing 'id' field"),
    (([{"id": "a", "vector": [1.0, 2.0], "document": "x"}],), {}, ValueError,
     "Item 'a': cannot have both 'vector' and 'document' - use one or the other"),
    (([{"id": "a"}],), {}, ValueError, "Item 'a' must have either 'vector' or 'document' field"),
    (([{"id": "a", "document": 5}],), {}, ValueError, "Item 'a': 'document' must be a string"),
    (([{"id": "a", "vector": [1.0, 2.0], "text": 5}],), {}, ValueError, "Item 'a': 'text' must be a string"),
    (([{"id": "a", "vector": [1.0, 2.0], "text": "t", "metadata": {"text": "u"}}],), {}, ValueError,
     "Item 'a': cannot have both 'text' field and 'metadata.text' - use one or the other"),
    (([{"id": "a", "vector": [1.0, 2.0], "metadata": {"t": (1,)}}],), {}, ValueError, "Unsupported type 'tuple'"),
    # wrong argument types name the argument, whatever shape the call has
    (("a", [1.0, 2.0], [1]), {}, TypeError, "'metadata'"),
    (("a", "12"), {}, TypeError, "'vector'"),
    (("a", [1.0, "2"]), {}, TypeError, "'vector'"),
    ((), {"ids": "a", "vectors": [[1.0, 2.0]]}, TypeError, "'ids'"),
    ((), {"ids": ["a", 2], "vectors": [[1.0, 2.0]] * 2}, TypeError, "'ids[1]'"),
    ((), {"ids": ["a"], "vectors": 5}, TypeError, "'vectors'"),
    ((), {"ids": ["a"], "vectors": [[1.0], "xy"]}, TypeError, "'vectors[1]'"),
    ((), {"ids": ["a"], "vectors": [[1.0, 2.0]], "metadatas": {}}, TypeError, "'metadatas'"),
    (("a",), {"document": 5}, TypeError, "'document'"),
    ((), {"ids": ["a"], "documents": "x"}, TypeError, "'documents'"),
    (([{"id": 1, "vector": [1.0, 2.0]}],), {}, TypeError, "'id'"),
    (([{"id": "a", "vector": "12"}],), {}, TypeError, "vector"),
    # an empty vector cannot fix the dimension of a new store, alone or first in a batch
    (("a", []), {}, ValueError, "dimensions must be greater than 0"),
    (([{"id": "a", "vector": []}, {"id": "b", "vector": [1.0]}],), {}, ValueError, "dimensions must be greater than 0"),
    ((), {"ids": ["a"], "vectors": [[]]}, ValueError, "dimensions must be greater than 0"),
]


@pytest.mark.parametrize("args, kwargs, error, message", SET_REJECTED)
def test_set_rejects_before_writing(db, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        db.set(*args, **kwargs)
    assert message in str(raised.value)
    assert len(db) == 0


def test_set_single_and_list_and_keywords(db):
    assert db.set("a", [1.0, 2.0], {"k": 1}) == 1
    assert db.set([{"id": "b", "vector": [3.0, 4.0]}, {"id": "c", "vector": (5, 6), "metadata": {"k": 3}}]) == 2
    assert db.set(ids=["d", "e"], vectors=[[7.0, 8.0], [9.0, 10.0]], metadatas=[{"k": 4}]) == 2
    assert db.set([]) == 0
    assert db.set(ids=[], vectors=[]) == 0
    assert [r["id"] for r in db.items()] == ["a", "b", "c", "d", "e"]
    assert db.get("a") == {"id": "a", "vector": [1.0, 2.0], "metadata": {"k": 1}}
    assert db.get("b")["metadata"] == {}
    assert db.get("c") == {"id": "c", "vector": [5.0, 6.0], "metadata": {"k": 3}}
    # metadatas shorter than ids: the rest get empty metadata
    assert (db.get("d")["metadata"], db.get("e")["metadata"]) == ({"k": 4}, {})


def test_set_replaces_and_moves_the_record_to_the_end(abc):
    assert abc.set("a", [5.0, 5.0]) == 1
    assert list(abc.ids()) == ["b", "c", "a"]
    assert abc.get("a") == {"id": "a", "vector": [5.0, 5.0], "metadata": {}}
    assert len(abc) == 3 and abc.info()["deleted_count"] == 1


def test_keyword_shape_wins_over_the_first_argument(db):
    assert db.set("ignored", [9.0], {"x": 1}, ids=["a", "b"], vectors=[[1.0, 2.0], [3.0, 4.0]]) == 2
    assert not db.exists("ignored") and db.dimensions == 2


def test_metadatas_entry_none_stores_null_metadata(db):
    db.set(ids=["a"], vectors=[[1.0]], metadatas=[None])
    assert db.get("a")["metadata"] is None


def test_batch_item_text_is_kept_in_metadata(db):
    db.set([
        {"id": "a", "vector": [1.0, 0.0], "text": "hello world", "metadata": {"z": 1}},
        {"id": "b", "vector": [0.0, 1.0]},
        {"id": "c", "vector": [1.0, 1.0], "text": "no object metadata", "metadata": None},
    ])
    a = db.get("a")["metadata"]
    assert a == {"text": "hello world", "z": 1} and list(a) == ["text", "z"]
    assert db.get("b")["metadata"] == {}
    assert db.get("c")["metadata"] is None


def test_a_failing_item_in_a_batch_with_texts_writes_none_of_it(db):
    db.set("x", [1.0, 1.0])
    with pytest.raises(ValueError, match="dimension"):
        db.set([{"id": "a", "vector": [1.0, 0.0], "text": "t"}, {"id": "b", "vector": [1.0, 0.0, 0.0]}])
    assert not db.exists("a") and not db.exists("b")
    assert db.search_text("t", 5) == []


class Recorder:
    """An embedding function that records its calls and maps a document to [len, first letter]."""

    def __init__(self):
        self.calls = []

    def __call__(self, documents):
        self.calls.append(documents)
        return [[float(len(d)), float(ord(d[0]))] for d in documents]


def test_embedding_function_single_document():
    embed = Recorder()
    db = tavrin.open(":memory:", embedding_fn=embed)
    assert db.set("a", document="hello", metadata={"m": 1}) == 1
    assert embed.calls == [["hello"]]
    assert db.get("a") == {"id": "a", "vector": [5.0, 104.0], "metadata": {"m": 1}}


def test_embedding_function_keyword_documents_called_once_with_a_new_list():
    embed = Recorder()
    db = tavrin.open(":memory:", embedding_fn=embed)
    documents = ["ab", "xyz"]
    assert db.set(ids=["a", "b"], documents=documents, metadatas=[{"n": 0}]) == 2
    assert embed.calls == [documents] and embed.calls[0] is not documents
    assert db.get("b") == {"id": "b", "vector": [3.0, 120.0], "metadata": {}}
    assert db.get("a")["metadata"] == {"n": 0}


def test_embedding_function_list_shape_embeds_only_documents_in_item_order():
    embed = Recorder()
    db = tavrin.open(":memory:", embedding_fn=embed)
    db.set([
        {"id": "a", "document": "cat"},
        {"id": "b", "vector": [0.5, 0.5]},
        {"id": "c", "document": "zebra"},
    ])
    assert embed.calls == [["cat", "zebra"]]
    assert [r["vector"] for r in db.items()] == [[3.0, 99.0], [0.5, 0.5], [5.0, 122.0]]


def non_contiguous(documents):
    return np.ones((len(documents), 4), dtype=np.float32)[:, ::2]


def raises_key_error(documents):
    raise KeyError("model offline")


@pytest.mark.parametrize("embed, error, message", [
    (lambda docs: [[1.0, 2.0], [3.0, 4.0]], ValueError, "embedding_fn returned 2 vectors for 1 documents"),
    (lambda docs: np.zeros((0, 2), dtype=np.float32), ValueError, "embedding_fn returned 0 vectors for 1 documents"),
    (lambda docs: "vectors", ValueError, "embedding_fn must return a 2D numpy array or list of lists of floats"),
    (lambda docs: 5, ValueError, "embedding_fn must return a 2D numpy array or list of lists of floats"),
    (lambda docs: [["x", "y"]], ValueError, "embedding_fn must return a 2D numpy array or list of lists of floats"),
    (non_contiguous, ValueError, "embedding_fn returned non-contiguous array"),
    (raises_key_error, KeyError, "model offline"),
])
def test_embedding_function_failures_write_nothing(embed, error, message):
    db = tavrin.open(":memory:", embedding_fn=embed)
    for call in (lambda: db.set("a", document="doc"),
                 lambda: db.set(ids=["a"], documents=["doc"]),
                 lambda: db.set([{"id": "a", "document": "doc"}])):
        with pytest.raises(error, match=message):
            call()
    assert len(db) == 0


@pytest.mark.parametrize("result", [
    np.array([[1.0, 2.0]], dtype=np.float32),
    np.array([[1.0, 2.0]], dtype=np.float64),
    [np.array([1.0, 2.0])],
    ((1, 2),),
])
def test_embedding_function_result_forms(result):
    db = tavrin.open(":memory:", embedding_fn=lambda docs: result)
    db.set("a", document="doc")
    assert db.get("a")["vector"] == [1.0, 2.0]


# Python value -> value read back; None marks a rejected value (ValueError naming its type).
METADATA = [
    (None, None),
    (True, True),
    ("text", "text"),
    (7, 7),
    (-7, -7),
    (2**63 - 1, 2**63 - 1),
    (-(2**63), -(2**63)),
    (2**63, float(2**63)),
    (2**70, float(2**70)),
    (1.5, 1.5),
    (-0.0, -0.0),
    (float("nan"), None),
    (float("inf"), None),
    (float("-inf"), None),
    ([1, "a", [None, 2.5]], [1, "a", [None, 2.5]]),
    ({"in": {"deep": [True]}}, {"in": {"deep": [True]}}),
    (np.float64(0.25), 0.25),
]


@pytest.mark.parametrize("value, expected", METADATA)
def test_metadata_conversion(db, value, expected):
    db.set("a", [1.0], {"v": value})
    # get() and a search hit convert the stored value apart: both give it back alike
    for stored in (db.get("a")["metadata"]["v"], db.search([1.0], 1)[0]["metadata"]["v"]):
        assert stored == expected and type(stored) is type(expected)
        if type(expected) is float:
            assert math.copysign(1, stored) == math.copysign(1, expected)


@pytest.mark.parametrize("value, name", [((1, 2), "tuple"), ({1, 2}, "set"), (b"x", "bytes"), (object(), "object"),
                                         (np.int64(3), "int64")])
def test_metadata_rejects_unsupported_types(db, value, name):
    with pytest.raises(ValueError) as raised:
        db.set("a", [1.0], {"v": [value]})
    assert str(raised.value) == (
        f"Unsupported type '{name}' for metadata. Supported: str, int, float, bool, None, list, dict")
    assert len(db) == 0


def test_metadata_keys_must_be_str_and_come_back_sorted(db):
    with pytest.raises(TypeError):
        db.set("a", [1.0], {1: "one"})
    db.set("a", [1.0], {"b": 1, "a": {"z": 0, "y": 1}, "c": 2})
    metadata = db.get("a")["metadata"]
    assert list(metadata) == ["a", "b", "c"] and list(metadata["a"]) == ["y", "z"]


def test_metadata_subclasses_and_self_reference(db):
    class Tags(list):
        pass

    class Doc(dict):
        pass

    db.set("a", [1.0], Doc(tags=Tags(["x"])))
    assert db.get("a")["metadata"] == {"tags": ["x"]}
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="metadata nests deeper than 128 levels"):
        db.set("b", [1.0], {"loop": loop})
    assert not db.exists("b")


@pytest.mark.parametrize("vector", [
    [float("nan"), 1.0], [1.0, float("inf")], [float("-inf"), 0.0], [1e39, 0.0],
    np.array([np.nan, 1.0], dtype=np.float32),
])
def test_non_finite_vectors_change_nothing(abc, vector):
    before = abc.items()
    refused = "^Engine insert failed: Invalid vector: contains NaN or Inf$"
    with pytest.raises(RuntimeError, match=refused):
        abc.set("a", vector)
    with pytest.raises(RuntimeError, match=refused):
        abc.set([{"id": "d", "vector": [0.0, 0.0]}, {"id": "a", "vector": vector}])
    with pytest.raises(RuntimeError, match=refused):
        abc.set(ids=["d", "b"], vectors=[[0.0, 0.0], vector])
    with pytest.raises(RuntimeError, match=refused):
        abc.update("a", vector=vector)
    assert len(abc) == 3 and abc.items() == before and abc.info()["deleted_count"] == 0


def test_update_requires_something(abc):
    with pytest.raises(ValueError, match=r"^update\(\) requires at least one of vector, metadata, or text$"):
        abc.update("a")


@pytest.mark.parametrize("kwargs, error", [
    ({"metadata": {"k": 1}}, ValueError),
    ({"vector": [1.0, 2.0]}, ValueError),
    ({"vector": [1.0, 2.0], "metadata": {}}, ValueError),
    ({"text": "t"}, RuntimeError),
])
def test_update_unknown_or_deleted_id(abc, kwargs, error):
    abc.delete("c")
    for missing in ("zz", "c"):
        with pytest.raises(error, match=f"^Vector with ID '{missing}' not found$"):
            abc.update(missing, **kwargs)
    assert len(abc) == 2


def test_update_metadata_only_keeps_the_slot(abc):
    abc.update("a", metadata={"name": "A", "n": 1})
    assert list(abc.ids()) == ["a", "b", "c"]
    assert abc.get("a") == {"id": "a", "vector": [1.0, 0.0], "metadata": {"n": 1, "name": "A"}}
    assert abc.info()["deleted_count"] == 0


def test_update_vector_moves_the_record_and_keeps_metadata(abc):
    abc.update("a", vector=np.array([2.0, 2.0], dtype=np.float32))
    assert list(abc.ids()) == ["b", "c", "a"]
    assert abc.get("a") == {"id": "a", "vector": [2.0, 2.0], "metadata": {"name": "a"}}
    abc.update("b", vector=[3.0, 3.0], metadata={"new": True})
    assert abc.get("b") == {"id": "b", "vector": [3.0, 3.0], "metadata": {"new": True}}


def test_update_text_without_text_index_goes_into_metadata(abc):
    abc.update("a", text="first")
    assert list(abc.ids()) == ["b", "c", "a"]
    assert abc.get("a") == {"id": "a", "vector": [1.0, 0.0], "metadata": {"name": "a", "text": "first"}}
    abc.update("a", text="second", vector=[0.5, 0.5], metadata={"k": 1})
    assert abc.get("a") == {"id": "a", "vector": [0.5, 0.5], "metadata": {"k": 1, "text": "second"}}
    with pytest.raises(ValueError, match="^Cannot provide both 'text' parameter and 'metadata.text' - use one or the "
                                         "other$"):
        abc.update("b", text="x", metadata={"text": "y"})
    assert abc.get("b")["metadata"] == {"name": "b"}


@pytest.mark.parametrize("kwargs, name", [
    ({"metadata": [1]}, "'metadata'"), ({"vector": "xy"}, "'vector'"), ({"text": 5}, "'text'"),
])
def test_update_argument_types(abc, kwargs, name):
    with pytest.raises(TypeError, match=name):
        abc.update("a", **kwargs)
    with pytest.raises(TypeError, match="'id'"):
        abc.update(5, metadata={})


def test_delete(abc):
    assert abc.delete(["a", "a", "zz"]) == 1
    assert abc.delete("b") == 1
    assert abc.delete("b") == 0
    assert abc.delete([]) == 0
    assert list(abc.ids()) == ["c"] and abc.info()["deleted_count"] == 2
    with pytest.raises(TypeError, match="'ids'"):
        abc.delete(5)
    with pytest.raises(TypeError):
        abc.delete(["c", 5])
    assert abc.exists("c")


def test_numpy_vectors(db):
    matrix = np.arange(12, dtype=np.float32).reshape(3, 4)
    db.set("one", matrix[0])
    db.set("strided", np.arange(8, dtype=np.float32)[::2])
    db.set("float64", np.array([0.1, 0.2, 0.3, 0.4]))
    db.set(ids=["r0", "r1", "r2"], vectors=matrix)
    db.set(ids=["f0", "f1", "f2"], vectors=np.asfortranarray(matrix))
    db.set(ids=["c0", "c1"], vectors=matrix[:, ::-1][:2])
    db.set(ids=["l0"], vectors=[matrix[2]])
    db.set([{"id": "item", "vector": matrix[1]}])
    assert db.get("one")["vector"] == [0.0, 1.0, 2.0, 3.0]
    assert db.get("strided")["vector"] == [0.0, 2.0, 4.0, 6.0]
    assert db.get("float64")["vector"] == np.array([0.1, 0.2, 0.3, 0.4], dtype=np.float32).tolist()
    for prefix in ("r", "f"):
        assert [db.get(f"{prefix}{i}")["vector"] for i in range(3)] == matrix.tolist()
    assert db.get("c1")["vector"] == [7.0, 6.0, 5.0, 4.0]
    assert db.get("l0")["vector"] == [8.0, 9.0, 10.0, 11.0]
    assert db.get("item")["vector"] == [4.0, 5.0, 6.0, 7.0]
    with pytest.raises(TypeError, match="'vector'"):
        db.set("two-d", matrix)


@pytest.mark.parametrize("items, message", [
    ([{"id": "a", "vector": [1.0] * 4}], "Item 'a' missing 'vectors' field (multi-vector store)"),
    ([{"id": "a", "vectors": []}], "Item 'a': 'vectors' must not be empty"),
    ([{"vectors": [[1.0] * 4]}], "Item at index 0 missing 'id' field"),
    (["a"], "Item at index 0 must be a dict"),
])
def test_multi_vector_items_are_checked(items, message):
    db = tavrin.open(":memory:", dimensions=16, multi_vector=True)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        db.set(items)
    assert len(db) == 0
