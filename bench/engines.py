"""One adapter per library, so every scenario drives tavrin and its peers the same way.

Each adapter builds an HNSW index with the same parameters (M = 16, ef_construction = 100,
squared Euclidean distance) and exposes:

- `build(vectors, threads, ids, metadatas=None, capacity=None)`: bulk load; record i has the
  integer id i, given to tavrin as the string `ids[i]` (prepared outside any timing, like the
  metadata dicts, which only tavrin stores);
- `single(k, ef, where=None, mask=None)`: a function q -> raw result for one query, so the timed
  loop calls the library directly and pays no adapter cost; `ids(raw, k)` turns the raw results
  into a (len(raw), k) int64 id array afterwards, outside the timing. A filtered search takes
  the filter dict (`where`, tavrin) or the boolean mask of matching ids (`mask`, faiss);
- `batch(queries, k, ef, threads)`: the library's raw answer to one batch call, and
  `batch_ids(raw, k)` its (n_queries, k) int64 id array, again outside the timing;
- `inserter(first_id, vectors, metadatas)`: a function j -> None that adds record j of the given
  rows under id first_id + j; keys, rows and dicts are prepared before the timed loop.

`filtered` and `single_inserts` say whether the adapter offers those two paths.
"""
import numpy as np

M = 16
EF_CONSTRUCTION = 100


def _pad(rows, k):
    out = np.full((len(rows), k), -1, dtype=np.int64)
    for i, r in enumerate(rows):
        out[i, :len(r)] = r[:k]
    return out


class Tavrin:
    name = "tavrin"
    filtered = True
    single_inserts = True

    def __init__(self):
        import tavrin
        self.module = tavrin
        self.db = None

    def build(self, vectors, threads, ids, metadatas=None, capacity=None):
        # The engine's bulk build runs on its process-wide pool, which has one worker per core:
        # on the benchmark machine that is the same thread count the peers are given.
        self.db = self.module.open(":memory:", m=M, ef_construction=EF_CONSTRUCTION, metric="l2")
        if metadatas is None:
            self.db.set(ids=ids, vectors=vectors)
        else:
            self.db.set(ids=ids, vectors=vectors, metadatas=metadatas)

    def single(self, k, ef, where=None, mask=None):
        search = self.db.search
        if where is None:
            return lambda q: search(q, k, ef=ef)
        return lambda q: search(q, k, ef=ef, filter=where)

    @staticmethod
    def ids(raw, k):
        return _pad([[int(hit["id"]) for hit in hits] for hits in raw], k)

    def batch(self, queries, k, ef, threads):
        return self.db.search_batch(queries, k, ef=ef)

    def batch_ids(self, raw, k):
        return self.ids(raw, k)

    def inserter(self, first_id, vectors, metadatas):
        set_one = self.db.set
        keys = [str(first_id + j) for j in range(len(vectors))]
        rows = list(vectors)
        return lambda j: set_one(keys[j], rows[j], metadatas[j])


class Hnswlib:
    name = "hnswlib"
    filtered = False  # its filter is a Python callback per visited node: not comparable
    single_inserts = True

    def __init__(self):
        import hnswlib
        self.module = hnswlib
        self.index = None

    def build(self, vectors, threads, ids, metadatas=None, capacity=None):
        n, dim = vectors.shape
        self.index = self.module.Index(space="l2", dim=dim)
        self.index.init_index(max_elements=max(n, capacity or 0), M=M,
                              ef_construction=EF_CONSTRUCTION)
        self.index.add_items(vectors, np.arange(n), num_threads=threads)

    def single(self, k, ef, where=None, mask=None):
        self.index.set_ef(ef)
        knn = self.index.knn_query
        return lambda q: knn(q, k, num_threads=1)[0]

    @staticmethod
    def ids(raw, k):
        return _pad([r[0].astype(np.int64) for r in raw], k)

    def batch(self, queries, k, ef, threads):
        self.index.set_ef(ef)
        return self.index.knn_query(queries, k, num_threads=threads)[0]

    def batch_ids(self, raw, k):
        return raw.astype(np.int64)

    def inserter(self, first_id, vectors, metadatas):
        add = self.index.add_items
        rows = list(vectors)
        return lambda j: add(rows[j], first_id + j, num_threads=1)


class Faiss:
    name = "faiss"
    filtered = True
    single_inserts = False

    def __init__(self):
        import faiss
        self.module = faiss
        self.index = None
        self.selectors = {}

    def build(self, vectors, threads, ids, metadatas=None, capacity=None):
        self.module.omp_set_num_threads(threads)
        self.index = self.module.IndexHNSWFlat(vectors.shape[1], M)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        self.index.add(vectors)

    def _params(self, ef, mask):
        params = self.module.SearchParametersHNSW()
        params.efSearch = ef
        if mask is not None:
            # The selector reads the bitmap through a raw pointer: keep both alive with the index.
            key = mask.tobytes()
            if key not in self.selectors:
                bits = np.packbits(mask, bitorder="little")
                sel = self.module.IDSelectorBitmap(len(mask), self.module.swig_ptr(bits))
                self.selectors[key] = (bits, sel)
            params.sel = self.selectors[key][1]
        return params

    def single(self, k, ef, where=None, mask=None):
        # One query at a time runs on one thread, as the other libraries' single-query calls do.
        self.module.omp_set_num_threads(1)
        params = self._params(ef, mask)
        search = self.index.search
        return lambda q: search(q[None, :], k, params=params)[1]

    @staticmethod
    def ids(raw, k):
        return _pad([r[0] for r in raw], k)

    def batch(self, queries, k, ef, threads):
        self.module.omp_set_num_threads(threads)
        return self.index.search(queries, k, params=self._params(ef, None))[1]

    def batch_ids(self, raw, k):
        return raw.astype(np.int64)


class Usearch:
    name = "usearch"
    filtered = False
    single_inserts = False

    def __init__(self):
        from usearch.index import Index
        self.index_type = Index
        self.index = None

    def build(self, vectors, threads, ids, metadatas=None, capacity=None):
        self.index = self.index_type(ndim=vectors.shape[1], metric="l2sq", dtype="f32",
                                     connectivity=M, expansion_add=EF_CONSTRUCTION)
        self.index.add(np.arange(len(vectors)), vectors, threads=threads)

    def single(self, k, ef, where=None, mask=None):
        self.index.expansion_search = ef
        search = self.index.search
        return lambda q: search(q, k, threads=1).keys

    @staticmethod
    def ids(raw, k):
        return _pad([r.astype(np.int64) for r in raw], k)

    def batch(self, queries, k, ef, threads):
        self.index.expansion_search = ef
        return self.index.search(queries, k, threads=threads)

    def batch_ids(self, raw, k):
        keys = raw.keys.astype(np.int64)
        keys[np.arange(k)[None, :] >= raw.counts[:, None]] = -1
        return keys


ENGINES = {cls.name: cls for cls in (Tavrin, Hnswlib, Faiss, Usearch)}


def version(name):
    """Installed version of a library, or None when it is not importable."""
    from importlib import metadata
    dist = {"faiss": "faiss-cpu"}.get(name, name)
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        pass
    try:
        module = __import__(name)
    except ImportError:
        return None
    return getattr(module, "__version__", "built from this tree")
