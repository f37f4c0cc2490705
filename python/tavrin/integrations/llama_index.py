"""A LlamaIndex vector store over a tavrin database.

    from llama_index.core import StorageContext, VectorStoreIndex
    from tavrin.integrations.llama_index import TavrinVectorStore
    store = TavrinVectorStore("./index", text_search=True)
    index = VectorStoreIndex.from_documents(documents, storage_context=StorageContext.from_defaults(vector_store=store))

Each node is one tavrin record: the node id, its embedding, and as metadata the node's own
metadata fields (top level, so that filters reach them) plus LlamaIndex's node record
(`_node_content`, `_node_type`, `ref_doc_id`, ...), the node id under `_node_id` and the node
text under "text" (the full-text index's key). Query results rebuild the nodes from that.

Similarities, higher is closer: cosine similarity (1 - cosine distance) under "cosine", the
inner product under "dot", 1 / (1 + Euclidean distance) under "l2"; the BM25 score in
text-search mode; the fused reciprocal-rank score in hybrid mode.
"""
from __future__ import annotations

import re
from typing import Any, List, Optional, Sequence

try:
    from llama_index.core.bridge.pydantic import PrivateAttr
    from llama_index.core.indices.query.embedding_utils import get_top_k_mmr_embeddings
    from llama_index.core.schema import BaseNode, MetadataMode
    from llama_index.core.vector_stores.types import (
        BasePydanticVectorStore,
        FilterCondition,
        FilterOperator,
        MetadataFilter,
        MetadataFilters,
        VectorStoreQuery,
        VectorStoreQueryMode,
        VectorStoreQueryResult,
    )
    from llama_index.core.vector_stores.utils import metadata_dict_to_node, node_to_metadata_dict
except ImportError as exc:  # pragma: no cover - exercised in a subprocess by the tests
    raise ImportError(
        'tavrin.integrations.llama_index needs llama-index-core: pip install "tavrin[llamaindex]"'
    ) from exc

import numpy as np

from ._common import TEXT_INDEX_KEY, Database, check_reserved_keys

__all__ = ["TavrinVectorStore", "to_tavrin_filter"]

NODE_ID_KEY = "_node_id"
_RESERVED = (TEXT_INDEX_KEY, NODE_ID_KEY)
_WORD = re.compile(r"[^\W_]+")

# How each LlamaIndex operator is written in tavrin's filter language; `key` is the metadata
# field, `value` the operand. Operators missing here have no tavrin equivalent.
_COMPARISONS = {FilterOperator.GT: "$gt", FilterOperator.GTE: "$gte", FilterOperator.LT: "$lt",
                FilterOperator.LTE: "$lte"}
_UNSUPPORTED = {
    FilterOperator.ANY: "tavrin has no 'list field holds one of' test (its $in tests a scalar field)",
    FilterOperator.ALL: "tavrin has no 'list field holds all of' test",
    FilterOperator.CONTAINS: "tavrin has no 'list field holds a value' test ($contains there is a substring test: "
                             "use FilterOperator.TEXT_MATCH for that)",
    FilterOperator.TEXT_MATCH_INSENSITIVE: "tavrin's substring test is case-sensitive (use TEXT_MATCH)",
    FilterOperator.IS_EMPTY: "tavrin cannot test that a field is missing",
}


def _condition(f: MetadataFilter) -> dict:
    op, key, value = f.operator, f.key, f.value
    if op in _UNSUPPORTED:
        raise ValueError(f"filter on {key!r}: operator {op.value!r} cannot be evaluated by tavrin: {_UNSUPPORTED[op]}")
    if op == FilterOperator.EQ:
        return {key: {"$eq": value}}
    if op == FilterOperator.NE:
        return {key: {"$ne": value}}
    if op in _COMPARISONS:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValueError(f"filter on {key!r}: {op.value!r} compares numbers only in tavrin, got {value!r}")
        return {key: {_COMPARISONS[op]: value}}
    if op in (FilterOperator.IN, FilterOperator.NIN):
        if not isinstance(value, list):
            raise ValueError(f"filter on {key!r}: {op.value!r} needs a list of values, got {value!r}")
        return {key: {"$in": value}} if op == FilterOperator.IN else {"$not": {key: {"$in": value}}}
    if op == FilterOperator.TEXT_MATCH:
        if not isinstance(value, str):
            raise ValueError(f"filter on {key!r}: 'text_match' takes a substring, got {value!r}")
        return {key: {"$contains": value}}
    raise ValueError(f"filter on {key!r}: unknown operator {op!r}")


def to_tavrin_filter(filters: Optional[MetadataFilters]) -> Optional[dict]:
    """The tavrin filter equal to LlamaIndex MetadataFilters (None when there is nothing to
    filter). AND, OR and NOT (none of the filters holds) nest to any depth; an operator tavrin
    cannot evaluate raises ValueError."""
    if filters is None:
        return None
    if not isinstance(filters, MetadataFilters):
        raise TypeError(f"filters must be MetadataFilters, got {type(filters).__name__}")
    parts = [to_tavrin_filter(f) or {} if isinstance(f, MetadataFilters) else _condition(f) for f in filters.filters]
    condition = filters.condition or FilterCondition.AND
    if not parts:
        return None
    if condition == FilterCondition.AND:
        return parts[0] if len(parts) == 1 else {"$and": parts}
    if condition == FilterCondition.OR:
        return parts[0] if len(parts) == 1 else {"$or": parts}
    if condition == FilterCondition.NOT:
        return {"$not": parts[0] if len(parts) == 1 else {"$or": parts}}
    raise ValueError(f"unknown filter condition {condition!r}")


def _all_of(*filters: Optional[dict]) -> Optional[dict]:
    parts = [f for f in filters if f is not None]
    if not parts:
        return None
    return parts[0] if len(parts) == 1 else {"$and": parts}


def text_query(text: str, how: str) -> str:
    """A query for tavrin's text index. "any": the words of `text`, any of which may match
    (ranked by BM25); "all": every word must match; "raw": `text` as written, in the index's
    own syntax (quoted phrases, OR, -exclusion, groups)."""
    if how == "raw":
        return text
    words = [w.lower() for w in _WORD.findall(text)]  # lower case: OR and NOT stay plain words
    return (" OR " if how == "any" else " ").join(dict.fromkeys(words))


class TavrinVectorStore(BasePydanticVectorStore):
    """A LlamaIndex vector store whose nodes live in a tavrin database.

    Args:
        path: where the database lives on disk; None (or ":memory:") keeps it in memory. An
            existing database is opened with its data, metric and dimension; a missing one is
            created.
        metric: "cosine" (the default for a new database), "l2" or "dot"; None for an existing
            database takes the stored one, another one raises ValueError.
        dimensions: the embedding size; None fixes it at the first add.
        text_search: build tavrin's full-text (BM25) index over the node texts, needed by the
            text-search and hybrid query modes.
        text_query: how the query string of those modes becomes a text query: "any" (the
            default: any of its words, ranked by BM25), "all" (every word) or "raw" (tavrin's
            query syntax as written).
        database: an open tavrin handle to use instead of `path`; closing it is then the
            caller's business.
        ef_search: the default HNSW search width.
    """

    stores_text: bool = True
    flat_metadata: bool = False
    path: Optional[str] = None
    metric: str = "cosine"
    text_query: str = "any"

    _store: Database = PrivateAttr()

    def __init__(self, path: Optional[str] = None, *, metric: Optional[str] = None, dimensions: Optional[int] = None,
                 text_search: bool = False, text_query: str = "any", database: Any = None,
                 ef_search: Optional[int] = None, **kwargs: Any) -> None:
        if text_query not in ("any", "all", "raw"):
            raise ValueError(f"text_query must be 'any', 'all' or 'raw', got {text_query!r}")
        store = Database(path, database=database, metric=metric, dimensions=dimensions,
                         text_search=text_search, ef_search=ef_search)
        super().__init__(path=None if path is None else str(path), metric=store.metric, text_query=text_query,
                         **kwargs)
        self._store = store

    @classmethod
    def class_name(cls) -> str:
        return "TavrinVectorStore"

    @property
    def client(self) -> Any:
        """The tavrin handle underneath (tavrin.VectorDatabase)."""
        return self._store.db

    def close(self) -> None:
        """Flush and, when the store opened the database itself, close it."""
        self._store.close()

    # --- writes ----------------------------------------------------------------------------------

    def add(self, nodes: Sequence[BaseNode], **add_kwargs: Any) -> List[str]:
        """Insert or replace the nodes (each needs its embedding); returns their ids."""
        ids, vectors, metadatas, texts = [], [], [], []
        for node in nodes:
            check_reserved_keys(node.metadata, _RESERVED, f"node {node.node_id!r}")
            metadata = node_to_metadata_dict(node, remove_text=True, flat_metadata=self.flat_metadata)
            metadata[NODE_ID_KEY] = node.node_id
            ids.append(node.node_id)
            vectors.append(node.get_embedding())
            metadatas.append(metadata)
            texts.append(node.get_content(metadata_mode=MetadataMode.NONE))
        if ids:
            self._store.write(ids, np.asarray(vectors, dtype=np.float32), metadatas, texts, TEXT_INDEX_KEY)
        return ids

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        """Delete every node of the source document `ref_doc_id`."""
        self._store.db.delete_by_filter({"ref_doc_id": {"$eq": ref_doc_id}})

    def delete_nodes(self, node_ids: Optional[List[str]] = None, filters: Optional[MetadataFilters] = None,
                     **delete_kwargs: Any) -> None:
        """Delete the nodes with these ids that match the filters. Either may be left out; with
        neither, every node goes (as in LlamaIndex's own SimpleVectorStore)."""
        tavrin_filter = to_tavrin_filter(filters)
        db = self._store.db
        if tavrin_filter is None:
            db.delete(list(node_ids) if node_ids is not None else list(db.ids()))
        else:
            db.delete_by_filter(_all_of(self._ids_filter(node_ids), tavrin_filter))

    def clear(self) -> None:
        self._store.db.delete(list(self._store.db.ids()))

    # --- reads -----------------------------------------------------------------------------------

    @staticmethod
    def _ids_filter(node_ids: Optional[Sequence[str]]) -> Optional[dict]:
        return None if node_ids is None else {NODE_ID_KEY: {"$in": list(node_ids)}}

    @staticmethod
    def _restriction(key: str, values: Optional[Sequence[str]]) -> Optional[dict]:
        # LlamaIndex's retrievers pass an empty list for "no restriction".
        return {key: {"$in": list(values)}} if values else None

    @staticmethod
    def _node(metadata: dict) -> BaseNode:
        return metadata_dict_to_node(metadata, text=metadata.get(TEXT_INDEX_KEY, ""))

    def get_nodes(self, node_ids: Optional[List[str]] = None,
                  filters: Optional[MetadataFilters] = None) -> List[BaseNode]:
        """The stored nodes with these ids (in that order, unknown ids skipped) that match the
        filters; with neither, every node."""
        tavrin_filter = to_tavrin_filter(filters)
        if tavrin_filter is None and node_ids is not None:
            records = self._store.db.get_batch(list(dict.fromkeys(node_ids)))
            return [self._node(r["metadata"]) for r in records if r is not None]
        found = self._store.matching(_all_of(self._ids_filter(node_ids), tavrin_filter))
        if node_ids is not None:
            order = {node_id: n for n, node_id in enumerate(node_ids)}
            found.sort(key=lambda hit: order[hit[0]])
        return [self._node(metadata) for _, metadata in found]

    def _result(self, hits: list, similarities: list) -> VectorStoreQueryResult:
        return VectorStoreQueryResult(nodes=[self._node(h["metadata"]) for h in hits], similarities=similarities,
                                      ids=[h["id"] for h in hits])

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        """Answer a query in the default (vector), text_search, hybrid or mmr mode, restricted
        to query.filters, query.doc_ids and query.node_ids."""
        db = self._store.db
        mode = query.mode
        tavrin_filter = _all_of(to_tavrin_filter(query.filters), self._restriction("ref_doc_id", query.doc_ids),
                                self._restriction(NODE_ID_KEY, query.node_ids))
        k = query.similarity_top_k
        if mode not in (VectorStoreQueryMode.DEFAULT, VectorStoreQueryMode.TEXT_SEARCH, VectorStoreQueryMode.HYBRID,
                        VectorStoreQueryMode.MMR):
            raise ValueError(f"query mode {mode.value!r} is not supported by TavrinVectorStore "
                             "(default, text_search, hybrid and mmr are)")
        if mode in (VectorStoreQueryMode.TEXT_SEARCH, VectorStoreQueryMode.HYBRID):
            if not query.query_str:
                raise ValueError(f"the {mode.value} mode needs query_str")
            if not db.has_text_search():
                raise ValueError(f"the {mode.value} mode needs the full-text index: "
                                 "open the store with text_search=True")
        if mode != VectorStoreQueryMode.TEXT_SEARCH and query.query_embedding is None:
            raise ValueError(f"the {mode.value} mode needs query_embedding")
        if len(db) == 0:
            return VectorStoreQueryResult(nodes=[], similarities=[], ids=[])

        if mode == VectorStoreQueryMode.DEFAULT:
            hits = db.search(query.query_embedding, k, filter=tavrin_filter)
            return self._result(hits, [h["score"] for h in hits])
        if mode == VectorStoreQueryMode.MMR:
            return self._mmr(query, tavrin_filter, **kwargs)
        text = text_query(query.query_str, self.text_query)
        if not text.strip():
            return VectorStoreQueryResult(nodes=[], similarities=[], ids=[])
        if mode == VectorStoreQueryMode.HYBRID:
            hits = db.search_hybrid(query.query_embedding, text, k=query.hybrid_top_k or k, filter=tavrin_filter,
                                    alpha=0.5 if query.alpha is None else query.alpha)
            return self._result(hits, [h["score"] for h in hits])
        if tavrin_filter is None:
            hits = db.search_text(text, k)
            return self._result(hits, [h["score"] for h in hits])
        # search_text takes no filter; the hybrid search does, and with alpha 0 ranks by the
        # text side alone. Hits the text side did not find (keyword_score None) are dropped.
        probe = query.query_embedding or [1.0] + [0.0] * (db.dimensions - 1)
        hits = [h for h in db.search_hybrid(probe, text, k=k, filter=tavrin_filter, alpha=0.0, subscores=True)
                if h["keyword_score"] is not None]
        return self._result(hits, [h["keyword_score"] for h in hits])

    def _mmr(self, query: VectorStoreQuery, tavrin_filter: Optional[dict], mmr_prefetch_k: Optional[int] = None,
             mmr_prefetch_factor: float = 4.0, mmr_threshold: Optional[float] = None,
             **kwargs: Any) -> VectorStoreQueryResult:
        k = query.similarity_top_k
        fetch_k = mmr_prefetch_k or max(k, int(k * mmr_prefetch_factor))
        db = self._store.db
        hits = db.search(query.query_embedding, fetch_k, filter=tavrin_filter)
        if not hits:
            return VectorStoreQueryResult(nodes=[], similarities=[], ids=[])
        vectors = [r["vector"] for r in db.get_batch([h["id"] for h in hits])]
        scores, picked = get_top_k_mmr_embeddings(query.query_embedding, vectors, similarity_top_k=k,
                                                  embedding_ids=list(range(len(hits))),
                                                  mmr_threshold=query.mmr_threshold if query.mmr_threshold
                                                  is not None else mmr_threshold)
        return self._result([hits[i] for i in picked], list(scores))
