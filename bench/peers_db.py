"""Embedded databases driven the same way: tavrin on disk, chromadb, lancedb, qdrant, sqlite-vec.

Each adapter keeps its files in one folder and exposes:

- `create(dim)` a new empty store, `open()` an existing one, `close()`;
- `prepare(first_id, vectors, columns)`: the records in the library's own input form (ids,
  dicts, an Arrow table, SQL rows), built outside any timing; `columns` holds the metadata
  arrays category, price and flag. `load(prepared)` writes them through the batch API and leaves
  them searchable; `insert_one(prepared, j)` writes record j alone, durably where the library
  offers that;
- `where(flt)`: the library's form of a filter given as a tavrin filter dict (equality or
  `$in` on one field);
- `searcher(k, ef, where)`: q -> raw answer for one query, so the timed loop calls the library
  directly; `ids(raw)` the record ids of an answer (a list of ints), outside the timing;
- `batch(queries, k, ef)`: raw answers of one batch call where the library has one
  (`batch_call`), `batch_ids(raw)` their id lists.

Every search returns ids, distances and the metadata, as tavrin's result dicts do. `ef_knob`
says whether the library lets a caller set the search width; the others answer at their
defaults. `scans` marks libraries that compare the query with every record (no index), and
`max_queries` caps how many queries such a library answers per measurement, so a run stays
within minutes.
"""
import os

import numpy as np

M = 16
EF_CONSTRUCTION = 100
DEFAULT_EF = 100
NAME = "bench"  # collection / table name


def metadata(columns, i):
    return {"category": f"c{int(columns['category'][i])}", "price": float(columns["price"][i]),
            "flag": bool(columns["flag"][i])}


def ids_vectors_metadatas(first_id, vectors, columns):
    """Records in the form of a database whose batch call takes ids, vectors and metadata dicts."""
    n = len(vectors)
    return ([str(first_id + i) for i in range(n)], np.ascontiguousarray(vectors),
            [metadata(columns, i) for i in range(n)])


def _single(where):
    """(field, values) of a one-field filter dict: equality or $in."""
    (field, cond), = where.items()
    if isinstance(cond, dict):
        (op, values), = cond.items()
        if op != "$in":
            raise ValueError(f"unsupported filter operator {op}")
        return field, list(values)
    return field, [cond]


def _sql_condition(where, boolean):
    """A one-field filter dict as an SQL condition; `boolean` spells a flag value in the dialect."""
    field, values = _single(where)
    if values == [True] or values == [False]:
        return f"{field} = {boolean(values[0])}"
    quoted = ", ".join(f"'{v}'" for v in values)
    return f"{field} = {quoted}" if len(values) == 1 else f"{field} IN ({quoted})"


def disk_bytes(folder):
    """Bytes the folder's files occupy on disk (allocated blocks, so sparse files count right)."""
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


class Tavrin:
    name = "tavrin"
    ef_knob = True
    batch_call = True
    scans = False
    max_queries = None
    settings = (f"`tavrin.create(path, {{'dense': {{'dim': d}}, 'metric': 'l2'}})`: HNSW, "
                f"M = {M}, ef_construction = {EF_CONSTRUCTION} (its defaults); batch "
                "`set(ids=, vectors=, metadatas=)` then `close()`; single `set(id, vector, "
                "metadata)` is logged and synced before it returns")

    def __init__(self, folder):
        import tavrin
        self.module = tavrin
        self.path = os.path.join(folder, "store")
        self.db = None

    def create(self, dim):
        self.db = self.module.create(self.path, {"dense": {"dim": dim}, "metric": "l2"})

    def open(self):
        self.db = self.module.open(self.path)

    def close(self):
        self.db.close()

    prepare = staticmethod(ids_vectors_metadatas)

    def load(self, prepared):
        ids, vectors, metas = prepared
        self.db.set(ids=ids, vectors=vectors, metadatas=metas)

    def insert_one(self, prepared, j):
        ids, vectors, metas = prepared
        self.db.set(ids[j], vectors[j], metas[j])

    @staticmethod
    def where(flt):
        return flt

    def searcher(self, k, ef, where=None):
        search, ef = self.db.search, ef or DEFAULT_EF
        if where is None:
            return lambda q: search(q, k, ef=ef)
        return lambda q: search(q, k, ef=ef, filter=where)

    @staticmethod
    def ids(raw):
        return [int(hit["id"]) for hit in raw]

    def batch(self, queries, k, ef):
        return self.db.search_batch(queries, k, ef=ef or DEFAULT_EF)

    def batch_ids(self, raw):
        return [self.ids(r) for r in raw]


class Chroma:
    name = "chromadb"
    ef_knob = False  # ef_search is fixed at creation: `modify` stores a new value, but the
                     # index a client has loaded keeps searching with the old one (measured:
                     # recall did not move over ef 10..320)
    batch_call = True
    scans = False
    max_queries = None
    settings = (f"`PersistentClient`, collection configured with space l2, max_neighbors = {M}, "
                f"ef_construction = {EF_CONSTRUCTION}, ef_search = {DEFAULT_EF} (one search "
                "point: a changed ef_search does not reach an index already loaded); batch "
                "`add` in chunks of `get_max_batch_size()`; single `add` of one record")

    def __init__(self, folder):
        import chromadb
        self.module = chromadb
        self.folder = folder
        self.client = self.collection = None

    def create(self, dim):
        self.client = self.module.PersistentClient(path=self.folder)
        self.collection = self.client.create_collection(
            NAME, embedding_function=None,
            configuration={"hnsw": {"space": "l2", "max_neighbors": M,
                                    "ef_construction": EF_CONSTRUCTION,
                                    "ef_search": DEFAULT_EF}})

    def open(self):
        self.client = self.module.PersistentClient(path=self.folder)
        self.collection = self.client.get_collection(NAME, embedding_function=None)

    def close(self):
        self.client.close()

    prepare = staticmethod(ids_vectors_metadatas)

    def load(self, prepared):
        ids, vectors, metas = prepared
        step = self.client.get_max_batch_size()
        for s in range(0, len(ids), step):
            self.collection.add(ids=ids[s:s + step], embeddings=vectors[s:s + step],
                                metadatas=metas[s:s + step])

    def insert_one(self, prepared, j):
        ids, vectors, metas = prepared
        self.collection.add(ids=[ids[j]], embeddings=vectors[j:j + 1], metadatas=[metas[j]])

    @staticmethod
    def where(flt):
        return flt  # the same dict language

    def searcher(self, k, ef, where=None):
        query = self.collection.query
        include = ["metadatas", "distances"]
        return lambda q: query(query_embeddings=q[None, :], n_results=k, where=where,
                               include=include)

    @staticmethod
    def ids(raw):
        return [int(i) for i in raw["ids"][0]]

    def batch(self, queries, k, ef):
        return self.collection.query(query_embeddings=queries, n_results=k,
                                     include=["metadatas", "distances"])

    @staticmethod
    def batch_ids(raw):
        return [[int(i) for i in row] for row in raw["ids"]]


class Lance:
    name = "lancedb"
    ef_knob = True
    batch_call = True
    scans = False
    max_queries = None
    settings = (f"`lancedb.connect(path)`, table from an Arrow table, then an HNSW index "
                f"(`HnswFlat`, m = {M}, ef_construction = {EF_CONSTRUCTION}, l2; partitions "
                "and nprobes at their defaults), `.ef(ef)` per query; single `table.add` of a "
                "one-row table (a new table version each)")
    COLUMNS = ["id", "category", "price", "flag", "_distance"]

    def __init__(self, folder):
        import lancedb
        import pyarrow
        self.module, self.pa = lancedb, pyarrow
        self.folder = folder
        self.db = self.table = None

    def create(self, dim):
        self.db = self.module.connect(self.folder)
        self.dim = dim

    def open(self):
        self.db = self.module.connect(self.folder)
        self.table = self.db.open_table(NAME)

    def close(self):
        self.table = self.db = None

    def prepare(self, first_id, vectors, columns):
        pa = self.pa
        n, dim = vectors.shape
        flat = pa.array(np.ascontiguousarray(vectors, dtype=np.float32).ravel())
        table = pa.table({
            "id": pa.array(np.arange(first_id, first_id + n, dtype=np.int64)),
            "vector": pa.FixedSizeListArray.from_arrays(flat, dim),
            "category": pa.array([f"c{int(c)}" for c in columns["category"][:n]]),
            "price": pa.array(np.asarray(columns["price"][:n], dtype=np.float64)),
            "flag": pa.array(np.asarray(columns["flag"][:n], dtype=bool)),
        })
        return table

    def load(self, prepared):
        from lancedb.index import HnswFlat
        self.table = self.db.create_table(NAME, data=prepared)
        self.table.create_index("vector", config=HnswFlat(distance_type="l2", m=M,
                                                          ef_construction=EF_CONSTRUCTION))

    def insert_one(self, prepared, j):
        if self.table is None:
            self.table = self.db.create_table(NAME, data=prepared.slice(j, 1))
        else:
            self.table.add(prepared.slice(j, 1))

    @staticmethod
    def where(flt):
        return _sql_condition(flt, lambda flag: str(flag).lower())

    def searcher(self, k, ef, where=None):
        table, columns, ef = self.table, self.COLUMNS, ef or DEFAULT_EF
        if where is None:
            return lambda q: table.search(q).limit(k).ef(ef).select(columns).to_arrow()
        return lambda q: (table.search(q).where(where, prefilter=True).limit(k).ef(ef)
                          .select(columns).to_arrow())

    @staticmethod
    def ids(raw):
        return raw["id"].to_pylist()

    def batch(self, queries, k, ef):
        return (self.table.search(queries).limit(k).ef(ef or DEFAULT_EF)
                .select(self.COLUMNS).to_arrow())

    @staticmethod
    def batch_ids(raw):
        out = {}
        for q, i in zip(raw["query_index"].to_pylist(), raw["id"].to_pylist()):
            out.setdefault(q, []).append(i)
        return [out.get(q, []) for q in range(max(out) + 1 if out else 0)]


class Qdrant:
    name = "qdrant"
    ef_knob = False  # the local mode scans every vector; it has no index to tune
    batch_call = True
    scans = True
    max_queries = 50
    settings = ("`QdrantClient(path=...)` (local mode: exact NumPy scan, points kept in "
                "SQLite), Euclid distance; batch `upsert` of a `Batch`; single `upsert` of one "
                "point; `query_batch_points` for batches")

    def __init__(self, folder):
        from qdrant_client import QdrantClient, models
        self.client_type, self.models = QdrantClient, models
        self.folder = folder
        self.client = None

    def create(self, dim):
        self.client = self.client_type(path=self.folder)
        self.client.create_collection(NAME, vectors_config=self.models.VectorParams(
            size=dim, distance=self.models.Distance.EUCLID))

    def open(self):
        self.client = self.client_type(path=self.folder)

    def close(self):
        self.client.close()

    @staticmethod
    def prepare(first_id, vectors, columns):
        n = len(vectors)
        return (list(range(first_id, first_id + n)), np.asarray(vectors).tolist(),
                [metadata(columns, i) for i in range(n)])

    def load(self, prepared):
        ids, vectors, payloads = prepared
        self.client.upsert(NAME, points=self.models.Batch(ids=ids, vectors=vectors,
                                                          payloads=payloads))

    def insert_one(self, prepared, j):
        ids, vectors, payloads = prepared
        self.client.upsert(NAME, points=[self.models.PointStruct(
            id=ids[j], vector=vectors[j], payload=payloads[j])])

    def where(self, flt):
        m = self.models
        field, values = _single(flt)
        match = m.MatchValue(value=values[0]) if len(values) == 1 else m.MatchAny(any=values)
        return m.Filter(must=[m.FieldCondition(key=field, match=match)])

    def searcher(self, k, ef, where=None):
        query = self.client.query_points
        return lambda q: query(NAME, query=q, limit=k, query_filter=where, with_payload=True)

    @staticmethod
    def ids(raw):
        return [p.id for p in raw.points]

    def batch(self, queries, k, ef):
        requests = [self.models.QueryRequest(query=q.tolist(), limit=k, with_payload=True)
                    for q in queries]
        return self.client.query_batch_points(NAME, requests=requests)

    @staticmethod
    def batch_ids(raw):
        return [[p.id for p in r.points] for r in raw]


def _sqlite():
    """An sqlite3 module that can load extensions (the interpreter's own may be built without)."""
    import sqlite3
    if hasattr(sqlite3.Connection, "enable_load_extension"):
        return sqlite3
    import pysqlite3.dbapi2
    return pysqlite3.dbapi2


class SqliteVec:
    name = "sqlite-vec"
    ef_knob = False  # vec0 tables are scanned exactly
    batch_call = False
    scans = True
    max_queries = 200
    settings = ("a `vec0` virtual table (float vector, l2, metadata columns category, price, "
                "flag), WAL journal, synchronous=FULL; batch = `executemany` in one "
                "transaction; single = one autocommitted INSERT; KNN by `MATCH ... AND k = 10`")

    def __init__(self, folder):
        import sqlite_vec
        self.sqlite, self.vec = _sqlite(), sqlite_vec
        self.path = os.path.join(folder, "vectors.db")
        self.conn = None

    def _connect(self):
        self.conn = self.sqlite.connect(self.path, isolation_level=None)
        self.conn.enable_load_extension(True)
        self.vec.load(self.conn)
        self.conn.enable_load_extension(False)
        self.conn.execute("PRAGMA journal_mode=WAL")
        self.conn.execute("PRAGMA synchronous=FULL")

    def create(self, dim):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self._connect()
        self.conn.execute(f"CREATE VIRTUAL TABLE items USING vec0(id INTEGER PRIMARY KEY, "
                          f"embedding float[{dim}] distance_metric=l2, category TEXT, "
                          f"price FLOAT, flag BOOLEAN)")

    def open(self):
        self._connect()

    def close(self):
        self.conn.close()

    @staticmethod
    def prepare(first_id, vectors, columns):
        vectors = np.ascontiguousarray(vectors, dtype=np.float32)
        return [(first_id + i, vectors[i].tobytes(), f"c{int(columns['category'][i])}",
                 float(columns["price"][i]), int(bool(columns["flag"][i])))
                for i in range(len(vectors))]

    INSERT = "INSERT INTO items(id, embedding, category, price, flag) VALUES (?, ?, ?, ?, ?)"

    def load(self, prepared):
        self.conn.execute("BEGIN")
        self.conn.executemany(self.INSERT, prepared)
        self.conn.execute("COMMIT")

    def insert_one(self, prepared, j):
        self.conn.execute(self.INSERT, prepared[j])

    @staticmethod
    def where(flt):
        return " AND " + _sql_condition(flt, int)

    def searcher(self, k, ef, where=None):
        sql = (f"SELECT id, distance, category, price, flag FROM items "
               f"WHERE embedding MATCH ? AND k = {k}{where or ''}")
        execute = self.conn.execute
        return lambda q: execute(sql, (q.tobytes(),)).fetchall()

    @staticmethod
    def ids(raw):
        return [row[0] for row in raw]


ENGINES = {cls.name: cls for cls in (Tavrin, Chroma, Lance, Qdrant, SqliteVec)}
DISTRIBUTIONS = {"chromadb": "chromadb", "lancedb": "lancedb", "qdrant": "qdrant-client",
                 "sqlite-vec": "sqlite-vec"}


def version(name):
    from importlib import metadata
    try:
        return metadata.version(DISTRIBUTIONS.get(name, name))
    except metadata.PackageNotFoundError:
        return None
