"""The LlamaIndex vector store: an index built and queried through llama-index-core, the filter
translation table checked against LlamaIndex's own filter semantics, the query modes, node
reads and deletes, persistence and the import guard."""
import subprocess
import sys

import pytest

pytest.importorskip("llama_index.core")

from llama_index.core import Document, StorageContext, VectorStoreIndex  # noqa: E402
from llama_index.core.embeddings import MockEmbedding  # noqa: E402
from llama_index.core.schema import TextNode  # noqa: E402
from llama_index.core.vector_stores.types import (  # noqa: E402
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
    VectorStoreQueryMode,
)
from llama_index.core.vector_stores.utils import build_metadata_filter_fn  # noqa: E402

from tavrin.integrations.llama_index import TavrinVectorStore, text_query, to_tavrin_filter  # noqa: E402

DIM = 8


def index_over(store, documents):
    return VectorStoreIndex.from_documents(documents, storage_context=StorageContext.from_defaults(vector_store=store),
                                           embed_model=MockEmbedding(embed_dim=DIM))


def ids(result):
    return sorted(result.ids)


# --- through VectorStoreIndex ----------------------------------------------------------------------

def test_index_from_documents_retrieves_filters_and_deletes_documents():
    store = TavrinVectorStore()
    docs = [Document(text="cats purr on warm laps", metadata={"kind": "cat", "year": 2021}, doc_id="d1"),
            Document(text="dogs bark at the mail", metadata={"kind": "dog", "year": 2023}, doc_id="d2")]
    index = index_over(store, docs)
    assert len(store.client) == 2
    nodes = index.as_retriever(similarity_top_k=5).retrieve("pets")
    assert sorted((n.node.get_content(), n.node.metadata["kind"], n.node.ref_doc_id) for n in nodes) == [
        ("cats purr on warm laps", "cat", "d1"), ("dogs bark at the mail", "dog", "d2")]
    assert all(n.score == pytest.approx(1.0) for n in nodes)  # MockEmbedding gives every text one vector
    recent = MetadataFilters(filters=[MetadataFilter(key="year", operator=FilterOperator.GTE, value=2022)])
    assert [n.node.ref_doc_id for n in index.as_retriever(filters=recent).retrieve("pets")] == ["d2"]
    index.delete_ref_doc("d1")
    assert [n.node.ref_doc_id for n in index.as_retriever(similarity_top_k=5).retrieve("pets")] == ["d2"]


def test_index_reopened_from_disk_answers_queries(tmp_path):
    path = str(tmp_path / "li")
    store = TavrinVectorStore(path, metric="dot", text_search=True)
    index_over(store, [Document(text="the tavrin store keeps nodes", doc_id="d1", metadata={"deep": {"a": [1, 2]}})])
    store.close()
    reopened = TavrinVectorStore(path)
    assert reopened.metric == "dot" and reopened.client.has_text_search()
    index = VectorStoreIndex.from_vector_store(reopened, embed_model=MockEmbedding(embed_dim=DIM))
    (hit,) = index.as_retriever().retrieve("nodes")
    assert hit.node.get_content() == "the tavrin store keeps nodes"
    assert hit.node.metadata == {"deep": {"a": [1, 2]}}
    found = reopened.query(VectorStoreQuery(query_str="keeps", mode=VectorStoreQueryMode.TEXT_SEARCH))
    assert [n.get_content() for n in found.nodes] == ["the tavrin store keeps nodes"]


# --- filter translation: each operator, what it becomes in tavrin, what it matches -------------------

META = {
    "n1": {"kind": "cat", "n": 1, "src": "alpha.txt"},
    "n2": {"kind": "dog", "n": 2, "src": "beta.md"},
    "n3": {"kind": "cat", "n": 3},
    "n4": {"kind": "fox", "n": 4.5},
}


def node(node_id, vector, metadata=None, text=None, ref=None):
    n = TextNode(id_=node_id, text=text or f"text of {node_id}", metadata=metadata or {}, embedding=vector)
    if ref:
        from llama_index.core.schema import NodeRelationship, RelatedNodeInfo
        n.relationships[NodeRelationship.SOURCE] = RelatedNodeInfo(node_id=ref)
    return n


@pytest.fixture(scope="module")
def meta_store():
    store = TavrinVectorStore(metric="l2")
    store.add([node(k, [float(i), 1.0], m) for i, (k, m) in enumerate(META.items())])
    return store


def f(key, op, value):
    return MetadataFilter(key=key, operator=op, value=value)


def cat_and(*filters, condition=FilterCondition.AND):
    return MetadataFilters(filters=list(filters), condition=condition)


FILTER_TABLE = [
    (f("kind", FilterOperator.EQ, "cat"), {"kind": {"$eq": "cat"}}, ["n1", "n3"]),
    (f("kind", FilterOperator.NE, "cat"), {"kind": {"$ne": "cat"}}, ["n2", "n4"]),
    (f("n", FilterOperator.GT, 2), {"n": {"$gt": 2}}, ["n3", "n4"]),
    (f("n", FilterOperator.GTE, 2), {"n": {"$gte": 2}}, ["n2", "n3", "n4"]),
    (f("n", FilterOperator.LT, 2), {"n": {"$lt": 2}}, ["n1"]),
    (f("n", FilterOperator.LTE, 2.0), {"n": {"$lte": 2.0}}, ["n1", "n2"]),
    (f("kind", FilterOperator.IN, ["dog", "fox"]), {"kind": {"$in": ["dog", "fox"]}}, ["n2", "n4"]),
    (f("kind", FilterOperator.NIN, ["cat"]), {"$not": {"kind": {"$in": ["cat"]}}}, ["n2", "n4"]),
    (f("src", FilterOperator.TEXT_MATCH, ".txt"), {"src": {"$contains": ".txt"}}, ["n1"]),
]


@pytest.mark.parametrize("flt, tavrin_filter, matched", FILTER_TABLE)
def test_each_operator_translates_and_matches_as_llama_index_defines_it(meta_store, flt, tavrin_filter, matched):
    filters = MetadataFilters(filters=[flt])
    assert to_tavrin_filter(filters) == tavrin_filter
    reference = build_metadata_filter_fn(META.__getitem__, filters)
    assert [k for k in META if reference(k)] == matched
    assert ids(meta_store.query(VectorStoreQuery(query_embedding=[0.0, 1.0], similarity_top_k=10,
                                                 filters=filters))) == matched
    assert sorted(n.node_id for n in meta_store.get_nodes(filters=filters)) == matched


@pytest.mark.parametrize("filters, tavrin_filter, matched", [
    (cat_and(f("kind", FilterOperator.EQ, "cat"), f("n", FilterOperator.GT, 1)),
     {"$and": [{"kind": {"$eq": "cat"}}, {"n": {"$gt": 1}}]}, ["n3"]),
    (cat_and(f("kind", FilterOperator.EQ, "dog"), f("n", FilterOperator.LT, 2), condition=FilterCondition.OR),
     {"$or": [{"kind": {"$eq": "dog"}}, {"n": {"$lt": 2}}]}, ["n1", "n2"]),
    (cat_and(f("kind", FilterOperator.EQ, "cat"), f("kind", FilterOperator.EQ, "dog"), condition=FilterCondition.NOT),
     {"$not": {"$or": [{"kind": {"$eq": "cat"}}, {"kind": {"$eq": "dog"}}]}}, ["n4"]),
    (cat_and(cat_and(f("kind", FilterOperator.EQ, "dog"), f("kind", FilterOperator.EQ, "fox"),
                     condition=FilterCondition.OR),
             cat_and(f("n", FilterOperator.GT, 4), condition=FilterCondition.NOT)),
     {"$and": [{"$or": [{"kind": {"$eq": "dog"}}, {"kind": {"$eq": "fox"}}]}, {"$not": {"n": {"$gt": 4}}}]}, ["n2"]),
    (cat_and(), None, ["n1", "n2", "n3", "n4"]),
])
def test_conditions_nest(meta_store, filters, tavrin_filter, matched):
    assert to_tavrin_filter(filters) == tavrin_filter
    assert ids(meta_store.query(VectorStoreQuery(query_embedding=[0.0, 1.0], similarity_top_k=10,
                                                 filters=filters))) == matched


@pytest.mark.parametrize("flt, message", [
    (f("tags", FilterOperator.ANY, ["a"]), "'any' cannot be evaluated by tavrin"),
    (f("tags", FilterOperator.ALL, ["a"]), "'all' cannot be evaluated by tavrin"),
    (f("tags", FilterOperator.CONTAINS, "a"), "'contains' cannot be evaluated by tavrin"),
    (f("src", FilterOperator.TEXT_MATCH_INSENSITIVE, "TXT"), "'text_match_insensitive' cannot be evaluated"),
    (f("src", FilterOperator.IS_EMPTY, None), "'is_empty' cannot be evaluated"),
    (f("src", FilterOperator.GT, "b"), "compares numbers only"),
])
def test_operators_tavrin_cannot_express_raise(meta_store, flt, message):
    query = VectorStoreQuery(query_embedding=[0.0, 1.0], filters=cat_and(flt, f("kind", FilterOperator.EQ, "cat")))
    with pytest.raises(ValueError, match=message):
        meta_store.query(query)
    with pytest.raises(ValueError, match=message):
        meta_store.delete_nodes(filters=query.filters)
    assert len(meta_store.client) == len(META)


# --- query modes and scores -------------------------------------------------------------------

@pytest.mark.parametrize("metric, similarities", [
    ("cosine", [1.0, 0.6, 0.0]),          # cosine similarity
    ("dot", [2.0, 1.2, 0.0]),             # inner product
    ("l2", [1 / 2, 1 / (1 + 2.6 ** 0.5), 1 / (1 + 5 ** 0.5)]),  # 1 / (1 + distance)
])
def test_default_mode_similarities_follow_the_metric(metric, similarities):
    store = TavrinVectorStore(metric=metric)
    store.add([node("same", [1.0, 0.0]), node("near", [0.6, 0.8]), node("orth", [0.0, 1.0])])
    result = store.query(VectorStoreQuery(query_embedding=[2.0, 0.0], similarity_top_k=3))
    assert result.ids == ["same", "near", "orth"]
    assert [n.node_id for n in result.nodes] == result.ids
    assert result.similarities == pytest.approx(similarities, abs=1e-6)


@pytest.fixture()
def text_store():
    store = TavrinVectorStore(text_search=True)
    store.add([node("fox", [1.0, 0.0], {"g": 1}, "the quick brown fox"),
               node("dog", [0.0, 1.0], {"g": 2}, "the lazy dog sleeps"),
               node("cat", [0.7, 0.7], {"g": 2}, "a quick cat naps")])
    return store


def test_text_search_mode_with_and_without_filters(text_store):
    text = VectorStoreQueryMode.TEXT_SEARCH
    found = text_store.query(VectorStoreQuery(query_str="quick naps?", mode=text, similarity_top_k=5))
    assert found.ids == ["cat", "fox"]  # any word; the cat matches two
    assert found.similarities[0] > found.similarities[1] > 0
    g2 = MetadataFilters(filters=[f("g", FilterOperator.EQ, 2)])
    filtered = text_store.query(VectorStoreQuery(query_str="quick", mode=text, similarity_top_k=5, filters=g2))
    assert filtered.ids == ["cat"] and filtered.nodes[0].get_content() == "a quick cat naps"
    bm25 = {h["id"]: h["score"] for h in text_store.client.search_text("quick", 5)}
    assert filtered.similarities == pytest.approx([bm25["cat"]])  # the BM25 score, as without a filter


def test_text_query_forms():
    assert text_query("What is a Fox? OR not", "any") == "what OR is OR a OR fox OR or OR not"
    assert text_query("quick  Fox quick", "all") == "quick fox"
    assert text_query('"quick fox" -dog', "raw") == '"quick fox" -dog'
    store = TavrinVectorStore(text_search=True, text_query="all")
    store.add([node("a", [1.0, 0.0], text="quick fox"), node("b", [0.0, 1.0], text="quick dog")])
    q = VectorStoreQuery(query_str="quick fox", mode=VectorStoreQueryMode.TEXT_SEARCH, similarity_top_k=5)
    assert store.query(q).ids == ["a"]


def test_hybrid_mode_weighs_vector_and_text(text_store):
    def hybrid(alpha):
        return text_store.query(VectorStoreQuery(query_embedding=[0.0, 1.0], query_str="quick fox", alpha=alpha,
                                                 mode=VectorStoreQueryMode.HYBRID, similarity_top_k=3))
    assert hybrid(1.0).ids[0] == "dog"      # vector side only: nearest to [0, 1]
    assert hybrid(0.0).ids[0] == "fox"      # text side only: both words
    both = hybrid(None)
    assert both.similarities[0] == pytest.approx(max(both.similarities)) and set(both.ids) == {"dog", "fox", "cat"}


def test_mmr_mode_prefers_a_diverse_second_node():
    store = TavrinVectorStore()
    store.add([node("a", [1.0, 0.0]), node("a twin", [0.99, 0.141]), node("b", [0.6, 0.8])])
    plain = store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=2))
    mmr = store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=2, mode=VectorStoreQueryMode.MMR,
                                       mmr_threshold=0.25))
    assert plain.ids == ["a", "a twin"] and mmr.ids == ["a", "b"]


@pytest.mark.parametrize("kwargs, message", [
    (dict(mode=VectorStoreQueryMode.SVM, query_embedding=[1.0, 0.0]), "'svm' is not supported"),
    (dict(mode=VectorStoreQueryMode.SPARSE, query_embedding=[1.0, 0.0]), "'sparse' is not supported"),
    (dict(mode=VectorStoreQueryMode.TEXT_SEARCH), "needs query_str"),
    (dict(mode=VectorStoreQueryMode.HYBRID, query_str="fox"), "needs query_embedding"),
    (dict(mode=VectorStoreQueryMode.DEFAULT), "needs query_embedding"),
])
def test_queries_that_cannot_be_answered_raise(text_store, kwargs, message):
    with pytest.raises(ValueError, match=message):
        text_store.query(VectorStoreQuery(**kwargs))


def test_text_modes_need_the_text_index(meta_store):
    with pytest.raises(ValueError, match="text_search=True"):
        meta_store.query(VectorStoreQuery(query_str="fox", mode=VectorStoreQueryMode.TEXT_SEARCH))


# --- node reads and deletes -------------------------------------------------------------------

@pytest.fixture()
def docs_store():
    store = TavrinVectorStore()
    store.add([node("a1", [1.0, 0.0], {"g": 1}, ref="A"), node("a2", [0.9, 0.1], {"g": 2}, ref="A"),
               node("b1", [0.0, 1.0], {"g": 1}, ref="B")])
    return store


def test_query_restricted_to_doc_ids_and_node_ids(docs_store):
    q = VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=5, doc_ids=["B"])
    assert docs_store.query(q).ids == ["b1"]
    q = VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=5, node_ids=["a2", "b1"],
                         filters=MetadataFilters(filters=[f("g", FilterOperator.EQ, 1)]))
    assert docs_store.query(q).ids == ["b1"]


def test_get_nodes_by_ids_and_filters(docs_store):
    assert [n.node_id for n in docs_store.get_nodes(node_ids=["b1", "zz", "a1"])] == ["b1", "a1"]
    g1 = MetadataFilters(filters=[f("g", FilterOperator.EQ, 1)])
    assert [n.node_id for n in docs_store.get_nodes(node_ids=["b1", "a2", "a1"], filters=g1)] == ["b1", "a1"]
    assert sorted(n.node_id for n in docs_store.get_nodes()) == ["a1", "a2", "b1"]
    assert docs_store.get_nodes(node_ids=["a1"])[0].ref_doc_id == "A"


def test_delete_by_document_nodes_and_filters(docs_store):
    docs_store.delete("A")
    assert sorted(docs_store.client.ids()) == ["b1"]
    docs_store.add([node("a1", [1.0, 0.0], {"g": 1}, ref="A"), node("a2", [0.9, 0.1], {"g": 2}, ref="A")])
    docs_store.delete_nodes(node_ids=["a1", "b1"], filters=MetadataFilters(filters=[f("g", FilterOperator.EQ, 2)]))
    assert sorted(docs_store.client.ids()) == ["a1", "a2", "b1"]
    docs_store.delete_nodes(node_ids=["a1", "b1"], filters=MetadataFilters(filters=[f("g", FilterOperator.EQ, 1)]))
    assert sorted(docs_store.client.ids()) == ["a2"]
    docs_store.delete_nodes(node_ids=["a2"])
    assert len(docs_store.client) == 0


def test_clear_and_delete_nodes_without_arguments_empty_the_store(docs_store):
    docs_store.delete_nodes()
    assert len(docs_store.client) == 0
    docs_store.add([node("x", [1.0, 0.0])])
    docs_store.clear()
    assert docs_store.query(VectorStoreQuery(query_embedding=[1.0, 0.0])).ids == []


def test_add_rejects_reserved_metadata_and_missing_embeddings():
    store = TavrinVectorStore()
    with pytest.raises(ValueError, match="metadata key 'text' is reserved"):
        store.add([node("x", [1.0, 0.0], {"text": "clash"})])
    with pytest.raises(ValueError, match="embedding"):
        store.add([TextNode(id_="y", text="no vector")])
    assert len(store.client) == 0 and store.add([]) == []


def test_metric_and_dimension_checks_on_reopen(tmp_path):
    path = str(tmp_path / "li")
    store = TavrinVectorStore(path, dimensions=2)
    store.add([node("x", [1.0, 0.0])])  # durable on return: not closed before the reopen below
    del store
    reopened = TavrinVectorStore(path)
    assert reopened.metric == "cosine" and reopened.get_nodes(node_ids=["x"])[0].get_content() == "text of x"
    reopened.close()
    with pytest.raises(ValueError, match="created with metric 'cosine'"):
        TavrinVectorStore(path, metric="l2")


def test_missing_llama_index_names_the_extra():
    done = subprocess.run([sys.executable, "-c", "import sys\nsys.modules['llama_index'] = None\n"
                           "import tavrin.integrations.llama_index"], capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert ('ImportError: tavrin.integrations.llama_index needs llama-index-core: pip install "tavrin[llamaindex]"'
            in done.stderr)
