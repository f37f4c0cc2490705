"""The LangChain vector store: LangChain's own standard suite (in memory, and on disk with the
full-text index), filter translation, scores per metric, MMR, retrievers, persistence and the
import guard."""
import gc
import math
import re
import subprocess
import sys
import uuid

import pytest

pytest.importorskip("langchain_core")
tests_base = pytest.importorskip("langchain_tests.integration_tests")

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import Embeddings  # noqa: E402

from tavrin.integrations.langchain import TavrinVectorStore, to_tavrin_filter  # noqa: E402

Suite = tests_base.VectorStoreIntegrationTests

# The suite's async tests run under pytest-asyncio (a dependency of langchain-tests), which
# needs them marked; the suite refuses subclasses that override its tests, so the mark is
# module-wide and the sync tests' warning about carrying it is silenced.
pytestmark = [
    pytest.mark.asyncio,
    pytest.mark.filterwarnings("ignore:The test <Function .*> is marked with '@pytest.mark.asyncio' but it is not "
                               "an async function"),
]


class TestStandardInMemory(Suite):
    """The whole suite, sync and async, with texts in a metadata key of an in-memory store."""

    @pytest.fixture()
    def vectorstore(self):
        store = TavrinVectorStore(self.get_embeddings())
        yield store
        store.close()


class TestStandardOnDiskWithTextIndex(Suite):
    """The whole suite again on a database file whose texts go through the BM25 index."""

    @pytest.fixture()
    def vectorstore(self, tmp_path):
        store = TavrinVectorStore(self.get_embeddings(), str(tmp_path / "lc"), text_search=True)
        yield store
        store.close()


class Table(Embeddings):
    """Fixed vectors per text; unknown texts fail loudly."""

    def __init__(self, vectors):
        self.vectors = vectors

    def embed_documents(self, texts):
        return [list(self.vectors[t]) for t in texts]

    def embed_query(self, text):
        return list(self.vectors[text])


def ids_of(docs):
    return sorted(d.id for d in docs)


# --- filters ----------------------------------------------------------------------------------

RECORDS = {
    "a": ({"kind": "cat", "n": 1, "tags": ["x", "y"], "src": "alpha.txt"}, "the quick cat"),
    "b": ({"kind": "dog", "n": 2, "src": "beta.md"}, "a slow dog"),
    "c": ({"kind": "cat", "n": 3, "nested": {"k": 1}}, "another cat"),
    "d": ({"kind": "fox", "n": 4.5}, "the quick fox"),
    "e": ({}, "nothing at all"),
}


@pytest.fixture(scope="module")
def records():
    vectors = {text: [1.0, float(i)] for i, (_, text) in enumerate(RECORDS.values())}
    vectors["q"] = [1.0, 0.0]
    store = TavrinVectorStore(Table(vectors))
    store.add_texts([t for _, t in RECORDS.values()], [m for m, _ in RECORDS.values()], ids=list(RECORDS))
    yield store
    store.close()


@pytest.mark.parametrize("lc_filter, tavrin_filter, matched", [
    ({"kind": "cat"}, {"kind": {"$eq": "cat"}}, "ac"),
    ({"kind": "cat", "n": {"$gt": 1}}, {"$and": [{"kind": {"$eq": "cat"}}, {"n": {"$gt": 1}}]}, "c"),
    ({"n": {"$gte": 2, "$lt": 4}}, {"$and": [{"n": {"$gte": 2}}, {"n": {"$lt": 4}}]}, "bc"),
    ({"n": {"$lte": 1}}, {"n": {"$lte": 1}}, "a"),
    ({"n": 4.5}, {"n": {"$eq": 4.5}}, "d"),
    ({"kind": {"$in": ("dog", "fox")}}, {"kind": {"$in": ["dog", "fox"]}}, "bd"),
    ({"kind": {"$nin": ["cat"]}}, {"$not": {"kind": {"$in": ["cat"]}}}, "bde"),
    ({"kind": {"$ne": "cat"}}, {"kind": {"$ne": "cat"}}, "bde"),
    ({"src": {"$contains": ".txt"}}, {"src": {"$contains": ".txt"}}, "a"),
    ({"text": {"$contains": "quick"}}, {"text": {"$contains": "quick"}}, "ad"),  # the document text
    ({"$or": [{"kind": "dog"}, {"n": {"$lte": 1}}]},
     {"$or": [{"kind": {"$eq": "dog"}}, {"n": {"$lte": 1}}]}, "ab"),
    ({"$not": {"kind": "cat"}}, {"$not": {"kind": {"$eq": "cat"}}}, "bde"),
    ({"kind": {"$not": {"$in": ["cat", "dog"]}}}, {"$not": {"kind": {"$in": ["cat", "dog"]}}}, "de"),
    ({"nested": {"k": 1}}, {"nested": {"$eq": {"k": 1}}}, "c"),
    ({"tags": ["x", "y"]}, {"tags": {"$eq": ["x", "y"]}}, "a"),
    # tavrin reads a dict holding "$or" as that "$or" alone: the translation keeps the sibling.
    ({"$or": [{"n": 1}, {"n": 2}], "kind": "cat"},
     {"$and": [{"$or": [{"n": {"$eq": 1}}, {"n": {"$eq": 2}}]}, {"kind": {"$eq": "cat"}}]}, "a"),
    ({"$and": []}, {"$and": []}, "abcde"),
    ({}, None, "abcde"),
])
def test_filter_translation_and_matches(records, lc_filter, tavrin_filter, matched):
    assert to_tavrin_filter(lc_filter) == tavrin_filter
    assert ids_of(records.similarity_search("q", k=10, filter=lc_filter)) == list(matched)


@pytest.mark.parametrize("lc_filter, error, message", [
    ({"n": {"$exists": True}}, ValueError, "operator $exists is not supported"),
    ({"kind": {"$like": "c%"}}, ValueError, "operator $like is not supported"),
    ({"kind": {"$gt": "b"}}, ValueError, "compares numbers only"),
    ({"n": {"$gt": True}}, ValueError, "compares numbers only"),
    ({"n": {"$in": 3}}, ValueError, "needs a list"),
    ({"kind": {"$eq": "cat", "other": 1}}, ValueError, "mixes operators and plain keys"),
    ({"$nor": [{"kind": "cat"}]}, ValueError, "unknown filter operator $nor"),
    ({"$and": {"kind": "cat"}}, ValueError, "takes a list"),
    (lambda doc: True, TypeError, "not Python callables"),
])
def test_filters_tavrin_cannot_evaluate_raise(records, lc_filter, error, message):
    with pytest.raises(error, match=re.escape(message)):
        records.similarity_search("q", k=2, filter=lc_filter)


# --- scores -------------------------------------------------------------------------------------

@pytest.mark.parametrize("metric, distances, relevances", [
    ("cosine", [0.0, 0.4, 1.0], [1.0, 0.6, 0.0]),
    ("l2", [0.0, math.sqrt(0.8), math.sqrt(2)], [1.0, 1 - math.sqrt(0.8) / math.sqrt(2), 0.0]),
    ("dot", [-1.0, -0.6, 0.0], [1.0, 0.6, 0.0]),
])
def test_scores_are_distances_and_relevance_follows_the_metric(metric, distances, relevances):
    store = TavrinVectorStore(Table({"same": [1.0, 0.0], "near": [0.6, 0.8], "orth": [0.0, 1.0], "q": [1.0, 0.0]}),
                              metric=metric)
    store.add_texts(["orth", "same", "near"])
    scored = store.similarity_search_with_score("q", k=3)
    assert [d.page_content for d, _ in scored] == ["same", "near", "orth"]
    assert [s for _, s in scored] == pytest.approx(distances, abs=1e-6)
    relevance = store.similarity_search_with_relevance_scores("q", k=3)
    assert [s for _, s in relevance] == pytest.approx(relevances, abs=1e-6)
    kept = store.as_retriever(search_type="similarity_score_threshold",
                              search_kwargs={"score_threshold": 0.3, "k": 3}).invoke("q")
    assert [d.page_content for d in kept] == ["same", "near"]


def test_relevance_function_can_be_overridden():
    store = TavrinVectorStore(Table({"a": [1.0, 0.0], "q": [0.0, 1.0]}), relevance_score_fn=lambda d: 0.5 + d / 10)
    store.add_texts(["a"])
    assert store.similarity_search_with_relevance_scores("q", k=1)[0][1] == pytest.approx(0.6)


# --- search options, MMR and retrievers -----------------------------------------------------------

def test_mmr_trades_a_near_duplicate_for_a_diverse_document():
    vectors = {"a": [1.0, 0.0], "a twin": [0.99, 0.141], "b": [0.6, 0.8], "q": [1.0, 0.0]}
    store = TavrinVectorStore(Table(vectors))
    store.add_texts(["a", "a twin", "b"], [{"g": 1}, {"g": 1}, {"g": 2}])
    assert [d.page_content for d in store.similarity_search("q", k=2)] == ["a", "a twin"]
    assert [d.page_content for d in store.max_marginal_relevance_search("q", k=2, fetch_k=3, lambda_mult=0.25)] \
        == ["a", "b"]
    assert [d.page_content for d in store.max_marginal_relevance_search("q", k=2, lambda_mult=1.0)] == ["a", "a twin"]
    mmr = store.as_retriever(search_type="mmr", search_kwargs={"k": 2, "fetch_k": 3, "filter": {"g": 1}})
    assert [d.page_content for d in mmr.invoke("q")] == ["a", "a twin"]


def test_retriever_passes_k_and_filter(records):
    retriever = records.as_retriever(search_kwargs={"k": 1, "filter": {"kind": "dog"}})
    assert [(d.id, d.page_content, d.metadata) for d in retriever.invoke("q")] == \
        [("b", "a slow dog", {"kind": "dog", "n": 2, "src": "beta.md"})]


def test_unknown_search_options_are_refused(records):
    with pytest.raises(TypeError, match="'fliter'"):
        records.similarity_search("q", k=1, fliter={"kind": "cat"})
    assert len(records.similarity_search("q", k=2, ef=50)) == 2


# --- writes and reads --------------------------------------------------------------------------

def test_generated_ids_are_uuid4_and_nested_metadata_round_trips():
    store = TavrinVectorStore(Table({"x": [1.0, 0.0], "y": [0.0, 1.0]}))
    meta = {"a": {"b": [1, {"c": None}], "d": 2.5}, "flag": True}
    ids = store.add_texts(["x", "y"], [meta, None])
    assert [uuid.UUID(i).version for i in ids] == [4, 4] and ids[0] != ids[1]
    assert store.get_by_ids([ids[1], "missing", ids[0], ids[1]]) == [
        Document(id=ids[1], page_content="y", metadata={}), Document(id=ids[0], page_content="x", metadata=meta)]
    assert store.add_texts([]) == []


def test_add_rejects_mismatched_lengths_reserved_key_and_non_string_ids():
    store = TavrinVectorStore(Table({"x": [1.0, 0.0], "y": [0.0, 1.0]}))
    with pytest.raises(ValueError, match="1 metadatas for 2 texts"):
        store.add_texts(["x", "y"], [{}])
    with pytest.raises(ValueError, match="1 ids for 2 texts"):
        store.add_texts(["x", "y"], ids=["1"])
    with pytest.raises(ValueError, match="metadata key 'text' is reserved"):
        store.add_texts(["x"], [{"text": "clash"}])
    with pytest.raises(TypeError, match="ids must be strings"):
        store.add_texts(["x"], ids=[7])
    assert len(store) == 0


def test_custom_text_key_and_its_limit_with_the_text_index():
    store = TavrinVectorStore(Table({"x": [1.0, 0.0]}), text_key="body")
    store.add_texts(["x"], [{"text": "a field of the user's"}], ids=["1"])
    assert store.database.get("1")["metadata"] == {"body": "x", "text": "a field of the user's"}
    assert store.get_by_ids(["1"])[0].page_content == "x"
    with pytest.raises(ValueError, match="text_key='body' cannot be used"):
        TavrinVectorStore(Table({}), text_key="body", text_search=True)


def test_delete_by_ids_filter_or_everything(records):
    store = TavrinVectorStore(records.embeddings)
    store.add_texts([t for _, t in RECORDS.values()], [m for m, _ in RECORDS.values()], ids=list(RECORDS))
    store.delete(filter={"kind": "cat"})
    assert ids_of(store.similarity_search("q", k=10)) == ["b", "d", "e"]
    store.delete(["b", "zzz"])
    assert ids_of(store.similarity_search("q", k=10)) == ["d", "e"]
    with pytest.raises(ValueError, match="ids or a filter"):
        store.delete(["d"], filter={"kind": "fox"})
    store.delete()
    assert len(store) == 0 and store.similarity_search("q", k=3) == []


def test_text_index_is_kept_current_on_replace_and_delete(tmp_path):
    vectors = {"the quick fox": [1.0, 0.0], "a lazy dog": [0.0, 1.0], "q": [1.0, 0.0]}
    store = TavrinVectorStore(Table(vectors), str(tmp_path / "t"), text_search=True)
    store.add_texts(["the quick fox"], ids=["1"])
    db = store.database
    assert [h["id"] for h in db.search_text("quick", 5)] == ["1"]
    store.add_texts(["a lazy dog"], ids=["1"])
    assert db.search_text("quick", 5) == [] and [h["id"] for h in db.search_text("lazy", 5)] == ["1"]
    store.delete(["1"])
    assert db.search_text("lazy", 5) == []


# --- persistence -------------------------------------------------------------------------------

def test_reopen_sees_the_data_metric_and_dimension(tmp_path):
    path = str(tmp_path / "store")
    emb = Table({"x": [1.0, 0.0, 0.0], "y": [0.0, 1.0, 0.0], "q": [0.9, 0.1, 0.0]})
    with TavrinVectorStore.from_texts(["x", "y"], emb, [{"n": 1}, {"n": 2}], ids=["1", "2"], path=path,
                                      metric="l2") as store:
        assert store.metric == "l2"
    reopened = TavrinVectorStore(emb, path)
    assert reopened.metric == "l2" and reopened.database.dimensions == 3
    assert [(d.id, d.page_content, d.metadata) for d in reopened.similarity_search("q", k=2, filter={"n": 1})] == \
        [("1", "x", {"n": 1})]
    reopened.close()
    with pytest.raises(ValueError, match="created with metric 'l2'"):
        TavrinVectorStore(emb, path, metric="cosine")
    with pytest.raises(ValueError, match="dimension 3, not 4"):
        TavrinVectorStore(emb, path, dimensions=4)


def test_adds_are_durable_without_close(tmp_path):
    path = str(tmp_path / "store")
    emb = Table({"x": [1.0, 0.0], "y": [0.0, 1.0]})
    store = TavrinVectorStore(emb, path)
    store.add_texts(["x", "y"], ids=["1", "2"])
    del store  # dropped without close(): batch writes not yet checkpointed would be lost
    gc.collect()
    assert ids_of(TavrinVectorStore(emb, path).get_by_ids(["1", "2"])) == ["1", "2"]


def test_dimension_given_up_front_is_enforced():
    store = TavrinVectorStore(Table({"x": [1.0, 0.0]}), dimensions=3)
    with pytest.raises(ValueError, match="dimension"):
        store.add_texts(["x"])


def test_an_open_handle_can_be_shared_and_is_left_open(tmp_path):
    import tavrin

    db = tavrin.create(str(tmp_path / "root"), {"dense": {"dim": 2}})
    coll = db.collection("docs")
    store = TavrinVectorStore(Table({"x": [1.0, 0.0]}), database=coll)
    assert store.metric == "l2"
    store.add_texts(["x"], ids=["1"])
    store.close()
    assert coll.get("1")["metadata"] == {"text": "x"}


# --- packaging -------------------------------------------------------------------------------------

def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_importing_tavrin_imports_no_framework():
    done = run_python("import sys, tavrin, tavrin.integrations\n"
                      "print(sorted(m for m in sys.modules if m.startswith(('langchain', 'llama_index'))))")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


def test_missing_langchain_core_names_the_extra():
    done = run_python("import sys\nsys.modules['langchain_core'] = None\n"
                      "import tavrin.integrations.langchain")
    assert done.returncode != 0
    assert 'ImportError: tavrin.integrations.langchain needs langchain-core: pip install "tavrin[langchain]"' \
        in done.stderr
