"""A LangChain vector store over a tavrin database.

    from tavrin.integrations.langchain import TavrinVectorStore
    store = TavrinVectorStore.from_texts(["a cat", "a dog"], embeddings, metadatas=[{"k": 1}, {"k": 2}])
    store.similarity_search("kitten", k=1, filter={"k": {"$gte": 1}})

Each document is one tavrin record: its id, the embedding of its text, and its metadata with
the text added under `text_key` (the full-text index's own key, "text", when the database has
that index). The text comes back as `page_content`, the rest as `metadata`.

Scores. `similarity_search_with_score` returns tavrin's distance (smaller is closer): cosine
distance 1 - cos, Euclidean distance, or the negated inner product. The relevance scores of
`similarity_search_with_relevance_scores` (and of the "similarity_score_threshold" retriever)
map that distance to "higher is more relevant": cosine 1 - d (the cosine similarity),
Euclidean 1 - d / sqrt(2) (LangChain's function for unit-length embeddings) and dot -d (the
inner product itself, which equals the cosine relevance on unit-length embeddings).
"""
from __future__ import annotations

import asyncio
import math
import uuid
from typing import Any, Callable, Iterable, Optional, Sequence

try:
    from langchain_core.documents import Document
    from langchain_core.embeddings import Embeddings
    from langchain_core.vectorstores import VectorStore
    from langchain_core.vectorstores.utils import maximal_marginal_relevance
except ImportError as exc:  # pragma: no cover - exercised in a subprocess by the tests
    raise ImportError(
        'tavrin.integrations.langchain needs langchain-core: pip install "tavrin[langchain]"'
    ) from exc

import numpy as np

from ._common import TEXT_INDEX_KEY, Database, check_reserved_keys

__all__ = ["TavrinVectorStore", "to_tavrin_filter"]

_COMPARISONS = ("$gt", "$gte", "$lt", "$lte")
_OPERATORS = ("$eq", "$ne", *_COMPARISONS, "$in", "$nin", "$contains", "$not")
_SEARCH_OPTIONS = ("filter", "ef")


def _value(value: Any) -> Any:
    """A filter operand as tavrin takes it: tuples are lists, as they would be in JSON."""
    if isinstance(value, tuple):
        return [_value(v) for v in value]
    if isinstance(value, list):
        return [_value(v) for v in value]
    if isinstance(value, dict):
        return {k: _value(v) for k, v in value.items()}
    return value


def _field_conditions(field: str, condition: Any) -> list:
    """One tavrin condition per operator of a field's condition (a value or an operator dict)."""
    if not (isinstance(condition, dict) and condition and all(str(k).startswith("$") for k in condition)):
        if isinstance(condition, dict) and any(str(k).startswith("$") for k in condition):
            raise ValueError(f"filter on {field!r} mixes operators and plain keys: {condition!r}")
        # A plain value, a dict or a list included, is an equality with that whole value.
        return [{field: {"$eq": _value(condition)}}]
    out = []
    for op, operand in condition.items():
        if op in ("$eq", "$ne"):
            out.append({field: {op: _value(operand)}})
        elif op in _COMPARISONS:
            if isinstance(operand, bool) or not isinstance(operand, (int, float)):
                raise ValueError(f"filter on {field!r}: {op} compares numbers only in tavrin, got {operand!r}")
            out.append({field: {op: operand}})
        elif op in ("$in", "$nin"):
            if not isinstance(operand, (list, tuple, set, frozenset)):
                raise ValueError(f"filter on {field!r}: {op} needs a list of values, got {operand!r}")
            values = [_value(v) for v in operand]
            out.append({field: {"$in": values}} if op == "$in" else {"$not": {field: {"$in": values}}})
        elif op == "$contains":
            if not isinstance(operand, str):
                raise ValueError(f"filter on {field!r}: $contains takes a substring, got {operand!r}")
            out.append({field: {"$contains": operand}})
        elif op == "$not":
            inner = _field_conditions(field, operand)
            out.append({"$not": inner[0] if len(inner) == 1 else {"$and": inner}})
        else:
            raise ValueError(f"filter on {field!r}: operator {op} is not supported by tavrin "
                             f"(supported: {', '.join(_OPERATORS)}, and $and, $or, $not across fields)")
    return out


def to_tavrin_filter(filter: Optional[dict]) -> Optional[dict]:
    """The tavrin filter equal to a LangChain metadata filter, or None for no filter.

    The filter is a dict in the MongoDB style most LangChain stores accept: {field: value} for
    equality, {field: {"$op": operand}} with $eq, $ne, $gt, $gte, $lt, $lte (numbers), $in,
    $nin, $contains (substring of a string field) and $not, and {"$and": [...]}, {"$or": [...]},
    {"$not": {...}} to combine filters. Several entries in one dict must all hold. Anything
    tavrin cannot evaluate raises ValueError rather than being dropped."""
    if filter is None:
        return None
    if callable(filter) and not isinstance(filter, dict):
        raise TypeError("tavrin filters are metadata dicts evaluated by the database, not Python callables")
    if not isinstance(filter, dict):
        raise TypeError(f"filter must be a dict, got {type(filter).__name__}")
    parts = []
    for key, value in filter.items():
        if key in ("$and", "$or"):
            if not isinstance(value, (list, tuple)):
                raise ValueError(f"{key} takes a list of filters, got {value!r}")
            parts.append({key: [to_tavrin_filter(sub) or {} for sub in value]})
        elif key == "$not":
            parts.append({"$not": to_tavrin_filter(value) or {}})
        elif not isinstance(key, str):
            raise TypeError(f"filter keys are metadata field names (str), got {key!r}")
        elif key.startswith("$"):
            raise ValueError(f"unknown filter operator {key} (use $and, $or or $not to combine filters)")
        else:
            parts.extend(_field_conditions(key, value))
    if not parts:
        return None
    # tavrin reads a dict that holds "$and", "$or" or "$not" as that one operator, so several
    # conditions always go into an explicit "$and".
    return parts[0] if len(parts) == 1 else {"$and": parts}


class TavrinVectorStore(VectorStore):
    """A LangChain vector store whose documents live in a tavrin database.

    Args:
        embedding: the LangChain embeddings that turn texts and queries into vectors.
        path: where the database lives on disk; None (or ":memory:") keeps it in memory. An
            existing database at the path is opened (its data, metric and dimension kept), a
            missing one is created.
        metric: "cosine" (the default for a new database), "l2" or "dot". For an existing
            database, None takes the stored metric; another one raises ValueError.
        dimensions: the embedding size; None fixes it at the first add.
        text_search: also build tavrin's full-text (BM25) index over the texts. A database
            that has the index keeps it current whatever this says.
        text_key: the metadata key that holds a document's text; it must be "text" when the
            database has a full-text index, whose key that is.
        database: an open tavrin handle (a collection, say) to use instead of `path`; the
            store then leaves closing it to the caller.
        ef_search: the default HNSW search width of the handle.
        relevance_score_fn: overrides the metric's distance-to-relevance function.
    """

    def __init__(self, embedding: Embeddings, path: Optional[str] = None, *, metric: Optional[str] = None,
                 dimensions: Optional[int] = None, text_search: bool = False, text_key: str = TEXT_INDEX_KEY,
                 database: Any = None, ef_search: Optional[int] = None,
                 relevance_score_fn: Optional[Callable[[float], float]] = None) -> None:
        self._embedding = embedding
        self._store = Database(path, database=database, metric=metric, dimensions=dimensions,
                               text_search=text_search, ef_search=ef_search)
        if self._store.text_indexed and text_key != TEXT_INDEX_KEY:
            self._store.close()
            raise ValueError(f"with the full-text index the text lives under {TEXT_INDEX_KEY!r}; "
                             f"text_key={text_key!r} cannot be used")
        self._text_key = text_key
        self.override_relevance_score_fn = relevance_score_fn

    # --- properties and lifecycle --------------------------------------------------------------

    @property
    def embeddings(self) -> Embeddings:
        return self._embedding

    @property
    def database(self) -> Any:
        """The tavrin handle underneath (tavrin.VectorDatabase)."""
        return self._store.db

    @property
    def metric(self) -> str:
        return self._store.metric

    def close(self) -> None:
        """Flush and, when the store opened the database itself, close it."""
        self._store.close()

    def __enter__(self) -> "TavrinVectorStore":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __len__(self) -> int:
        return len(self._store.db)

    # --- writes ----------------------------------------------------------------------------------

    def _prepare(self, texts: Sequence[str], metadatas: Optional[Sequence[dict]],
                 ids: Optional[Sequence[Optional[str]]]) -> tuple:
        if metadatas is not None and len(metadatas) != len(texts):
            raise ValueError(f"got {len(metadatas)} metadatas for {len(texts)} texts")
        if ids is not None and len(ids) != len(texts):
            raise ValueError(f"got {len(ids)} ids for {len(texts)} texts")
        out_ids = []
        for i in ids if ids is not None else [None] * len(texts):
            if i is None or i == "":
                i = str(uuid.uuid4())
            elif not isinstance(i, str):
                raise TypeError(f"document ids must be strings, got {i!r}")
            out_ids.append(i)
        out_metadatas = []
        for n, metadata in enumerate(metadatas if metadatas is not None else [None] * len(texts)):
            metadata = dict(metadata or {})
            check_reserved_keys(metadata, (self._text_key,), f"document {out_ids[n]!r}")
            out_metadatas.append(metadata)
        return out_ids, out_metadatas

    def _write(self, texts: list, vectors: Any, metadatas: list, ids: list) -> list:
        vectors = np.asarray(vectors, dtype=np.float32)
        if vectors.ndim != 2 or len(vectors) != len(texts):
            raise ValueError(f"the embeddings gave {vectors.shape} for {len(texts)} texts")
        self._store.write(ids, vectors, metadatas, texts, self._text_key)
        return ids

    def add_texts(self, texts: Iterable[str], metadatas: Optional[list] = None, *,
                  ids: Optional[list] = None, **kwargs: Any) -> list[str]:
        """Embed and store the texts; returns their ids (uuid4 strings where none was given).
        An id that is already stored is replaced."""
        _no_options(kwargs)
        texts = list(texts)
        ids, metadatas = self._prepare(texts, metadatas, ids)
        if not texts:
            return []
        return self._write(texts, self._embedding.embed_documents(texts), metadatas, ids)

    async def aadd_texts(self, texts: Iterable[str], metadatas: Optional[list] = None, *,
                         ids: Optional[list] = None, **kwargs: Any) -> list[str]:
        _no_options(kwargs)
        texts = list(texts)
        ids, metadatas = self._prepare(texts, metadatas, ids)
        if not texts:
            return []
        vectors = await self._embedding.aembed_documents(texts)
        return await asyncio.get_running_loop().run_in_executor(None, self._write, texts, vectors, metadatas, ids)

    def delete(self, ids: Optional[list] = None, **kwargs: Any) -> Optional[bool]:
        """Delete the documents with these ids (unknown ids are skipped), or, with
        `filter=...`, every document whose metadata matches. No ids and no filter: delete all."""
        tavrin_filter = to_tavrin_filter(kwargs.pop("filter", None))
        _no_options(kwargs)
        db = self._store.db
        if ids is not None and tavrin_filter is not None:
            raise ValueError("delete takes ids or a filter, not both")
        if tavrin_filter is not None:
            db.delete_by_filter(tavrin_filter)
        else:
            db.delete(list(ids) if ids is not None else list(db.ids()))
        return True

    async def adelete(self, ids: Optional[list] = None, **kwargs: Any) -> Optional[bool]:
        return await asyncio.get_running_loop().run_in_executor(None, lambda: self.delete(ids, **kwargs))

    # --- reads -----------------------------------------------------------------------------------

    def _document(self, record_id: str, metadata: Any) -> Document:
        metadata = dict(metadata) if isinstance(metadata, dict) else {"metadata": metadata}
        text = metadata.pop(self._text_key, "")
        return Document(id=record_id, page_content=text if isinstance(text, str) else str(text),
                        metadata=metadata)

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        """The stored documents among `ids`, in the order asked, each once; unknown ids are
        skipped."""
        wanted = list(dict.fromkeys(ids))
        return [self._document(r["id"], r["metadata"]) for r in self._store.db.get_batch(wanted) if r is not None]

    async def aget_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        return await asyncio.get_running_loop().run_in_executor(None, self.get_by_ids, ids)

    def _hits(self, embedding: Sequence[float], k: int, kwargs: dict) -> list:
        _no_options(kwargs, allowed=_SEARCH_OPTIONS)
        db = self._store.db
        if len(db) == 0:
            return []
        return db.search(np.asarray(embedding, dtype=np.float32), k, ef=kwargs.get("ef"),
                         filter=to_tavrin_filter(kwargs.get("filter")))

    def similarity_search_by_vector_with_score(self, embedding: Sequence[float], k: int = 4,
                                               **kwargs: Any) -> list[tuple[Document, float]]:
        """(document, distance) of the k nearest documents, nearest first."""
        return [(self._document(h["id"], h["metadata"]), h["distance"]) for h in self._hits(embedding, k, kwargs)]

    def similarity_search_by_vector(self, embedding: list[float], k: int = 4, **kwargs: Any) -> list[Document]:
        """The k nearest documents, nearest first. Options: `filter` (a metadata filter, see
        to_tavrin_filter) and `ef` (the search width)."""
        return [doc for doc, _ in self.similarity_search_by_vector_with_score(embedding, k, **kwargs)]

    def similarity_search_with_score(self, query: str, k: int = 4, **kwargs: Any) -> list[tuple[Document, float]]:
        return self.similarity_search_by_vector_with_score(self._embedding.embed_query(query), k, **kwargs)

    def similarity_search(self, query: str, k: int = 4, **kwargs: Any) -> list[Document]:
        return self.similarity_search_by_vector(self._embedding.embed_query(query), k, **kwargs)

    async def asimilarity_search_with_score(self, query: str, k: int = 4,
                                            **kwargs: Any) -> list[tuple[Document, float]]:
        embedding = await self._embedding.aembed_query(query)
        return await asyncio.get_running_loop().run_in_executor(
            None, lambda: self.similarity_search_by_vector_with_score(embedding, k, **kwargs))

    async def asimilarity_search(self, query: str, k: int = 4, **kwargs: Any) -> list[Document]:
        return [doc for doc, _ in await self.asimilarity_search_with_score(query, k, **kwargs)]

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        if self.override_relevance_score_fn is not None:
            return self.override_relevance_score_fn
        if self._store.metric == "cosine":
            return self._cosine_relevance_score_fn
        if self._store.metric == "l2":
            return self._euclidean_relevance_score_fn
        return _inner_product_relevance

    def max_marginal_relevance_search_by_vector(self, embedding: list[float], k: int = 4, fetch_k: int = 20,
                                                lambda_mult: float = 0.5, **kwargs: Any) -> list[Document]:
        """k documents picked among the fetch_k nearest for relevance to the query and
        diversity among themselves (lambda_mult 1: relevance only, 0: diversity only)."""
        hits = self._hits(embedding, max(fetch_k, k), kwargs)
        if not hits:
            return []
        records = self._store.db.get_batch([h["id"] for h in hits])
        vectors = np.asarray([r["vector"] for r in records], dtype=np.float32)
        picked = maximal_marginal_relevance(np.asarray(embedding, dtype=np.float32), vectors,
                                            lambda_mult=lambda_mult, k=min(k, len(hits)))
        return [self._document(hits[i]["id"], hits[i]["metadata"]) for i in picked]

    def max_marginal_relevance_search(self, query: str, k: int = 4, fetch_k: int = 20, lambda_mult: float = 0.5,
                                      **kwargs: Any) -> list[Document]:
        return self.max_marginal_relevance_search_by_vector(self._embedding.embed_query(query), k, fetch_k,
                                                            lambda_mult, **kwargs)

    async def amax_marginal_relevance_search(self, query: str, k: int = 4, fetch_k: int = 20,
                                             lambda_mult: float = 0.5, **kwargs: Any) -> list[Document]:
        embedding = await self._embedding.aembed_query(query)
        return await asyncio.get_running_loop().run_in_executor(
            None, lambda: self.max_marginal_relevance_search_by_vector(embedding, k, fetch_k, lambda_mult, **kwargs))

    # --- construction ----------------------------------------------------------------------------

    @classmethod
    def from_texts(cls, texts: list[str], embedding: Embeddings, metadatas: Optional[list] = None, *,
                   ids: Optional[list] = None, **kwargs: Any) -> "TavrinVectorStore":
        """A new store (the keyword arguments are the constructor's) holding these texts."""
        store = cls(embedding, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store


def _inner_product_relevance(distance: float) -> float:
    # The distance is the negated inner product. LangChain's _max_inner_product_relevance_score_fn
    # folds negative products into the upper range (1 + ip), which would rank an opposed
    # document above a weakly related one, so the product itself is the relevance here.
    return -distance if math.isfinite(distance) else 0.0


def _no_options(kwargs: dict, allowed: Sequence[str] = ()) -> None:
    unknown = [k for k in kwargs if k not in allowed]
    if unknown:
        raise TypeError(f"unexpected argument(s) {', '.join(map(repr, unknown))}"
                        + (f"; the search options are {', '.join(allowed)}" if allowed else ""))
