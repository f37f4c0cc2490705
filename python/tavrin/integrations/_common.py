"""What the LangChain and LlamaIndex stores share: opening the database they sit on, writing
records together with their text, and reading every record that a filter matches."""
from __future__ import annotations

import os
from typing import Any, Optional, Sequence

import tavrin

# The spellings tavrin.open() accepts, each mapped to the name the store's schema() reports.
_METRICS = {"cosine": "cosine", "l2": "l2", "euclidean": "l2", "dot": "dot", "ip": "dot"}

# The metadata key under which tavrin's full-text index keeps a record's text: a batch write
# whose items carry "text" indexes it and stores it under this key of the record's metadata.
TEXT_INDEX_KEY = "text"


def normalize_metric(metric: str) -> str:
    if not isinstance(metric, str) or metric.lower() not in _METRICS:
        raise ValueError(f"unknown metric {metric!r}: use 'cosine', 'l2' (or 'euclidean') or 'dot' (or 'ip')")
    return _METRICS[metric.lower()]


def storage_file(path: str) -> str:
    """The main file of the store at `path`, named as tavrin names it."""
    return path if os.path.splitext(path)[1] == ".kest" else path + ".kest"


class Database:
    """A tavrin handle as a vector store uses it: the handle, its metric, whether its records'
    texts go through the full-text index, whether writes must be flushed to be durable, and
    whether closing the store closes the handle."""

    def __init__(self, path: Optional[str] = None, *, database: Any = None, metric: Optional[str] = None,
                 dimensions: Optional[int] = None, text_search: bool = False,
                 ef_search: Optional[int] = None, default_metric: str = "cosine") -> None:
        if database is not None and path is not None:
            raise ValueError("give either a path or an open tavrin database, not both")
        if dimensions is not None and (not isinstance(dimensions, int) or dimensions <= 0):
            raise ValueError(f"dimensions must be a positive integer, got {dimensions!r}")
        wanted = normalize_metric(metric) if metric is not None else None
        self.owned = database is None
        if database is not None:
            db = database
            where = "the given database"
        elif path is None or path == ":memory:":
            db = tavrin.open(":memory:", dimensions=dimensions or 0, metric=wanted or default_metric,
                             text_search=True if text_search else None)
            where = "':memory:'"
        else:
            path = os.fspath(path)
            where = repr(path)
            if os.path.exists(storage_file(path)):
                db = tavrin.open(path)
            else:
                schema = {"dense": {"dim": dimensions or 0}, "metric": wanted or default_metric}
                if text_search:
                    schema["text"] = {}
                db = tavrin.create(path, schema)
        try:
            if db.is_multi_vector:
                raise ValueError(f"{where} is a multi-vector database; these stores need one vector per record")
            self.metric = db.schema()["metric"]
            if wanted is not None and wanted != self.metric:
                raise ValueError(f"{where} was created with metric {self.metric!r}; it cannot be searched "
                                 f"with {metric!r} (omit metric to use the stored one)")
            if dimensions is not None and db.dimensions not in (0, dimensions):
                raise ValueError(f"{where} holds vectors of dimension {db.dimensions}, not {dimensions}")
            if text_search and not db.has_text_search():
                db.enable_text_search()
            if ef_search is not None:
                db.ef_search = ef_search
            self.persistent = bool(db.info()["is_persistent"])
        except BaseException:
            if self.owned:
                db.close()
            raise
        self.db = db

    @property
    def text_indexed(self) -> bool:
        """Whether record texts go through the full-text index. Decided by the database, not
        by the caller: once a database has the index, every write must keep it current, or a
        replaced record would still be found by its old text."""
        return self.db.has_text_search()

    def write(self, ids: Sequence[str], vectors: Any, metadatas: list, texts: Sequence[str],
              text_key: str) -> None:
        """Insert or replace the records, each text stored with its record (under `text_key`,
        which is the text index's own key when the database has one), durable on return."""
        if not ids:
            return
        if self.text_indexed:
            self.db.set([{"id": i, "vector": v, "metadata": m, "text": t}
                         for i, v, m, t in zip(ids, vectors, metadatas, texts)])
        else:
            for metadata, text in zip(metadatas, texts):
                metadata[text_key] = text
            self.db.set(ids=list(ids), vectors=vectors, metadatas=metadatas)
        if self.persistent:
            # A batch skips the write-ahead log; the checkpoint makes it durable now rather
            # than at close.
            self.db.flush()

    def matching(self, tavrin_filter: Optional[dict]) -> list:
        """(id, metadata) of every record that `tavrin_filter` matches (all records for None).

        tavrin reads records by filter only through a search, so this asks a filtered search
        for as many hits as count() reports matches, and refuses to return a partial answer."""
        if tavrin_filter is None:
            return [(r["id"], r["metadata"]) for r in self.db.items()]
        n = self.db.count(tavrin_filter)
        if n == 0:
            return []
        probe = [1.0] + [0.0] * (self.db.dimensions - 1)
        hits = self.db.search(probe, n, filter=tavrin_filter)
        if len(hits) != n:
            raise RuntimeError(f"the filtered read found {len(hits)} of the {n} matching records")
        return [(h["id"], h["metadata"]) for h in hits]

    def close(self) -> None:
        if self.owned:
            self.db.close()
        elif self.persistent:
            self.db.flush()


def check_reserved_keys(metadata: dict, reserved: Sequence[str], where: str) -> None:
    for key in reserved:
        if key in metadata:
            raise ValueError(f"{where}: metadata key {key!r} is reserved by the store (it holds the "
                             "record's text); rename it")
