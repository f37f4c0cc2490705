"""A tavrin collection split over several Ray actors, searched by exact scatter-gather.

``ShardedCollection(path, schema, shards=N)`` starts N Ray actors. Each owns one ordinary tavrin
store in ``path/shard-NNNN/`` on its node's local disk. A record lives on the shard chosen by a
fixed 64-bit hash of its id's UTF-8 bytes (FNV-1a with a splitmix64 finaliser) modulo N, so the
same id lands on the same shard in every process and after every restart. The shard count, the
schema and where each shard lives are kept in ``path/tavrin-shards.json``; reopening with another
count is refused, since the records would then be looked for on the wrong shards.

Writes go to the shard that owns the id (a batch is split by shard with NumPy index arrays and
the parts are sent in parallel). Reads scatter to every shard and merge: the best k of the union
of every shard's best k is the best k overall, as long as scores compare across shards, which
they do for vector distances and sparse dot products. Full-text scores do not (see
``search_text``).

A shard whose process dies is restarted by Ray and reopens its store from its files (log replay);
reads and idempotent writes caught by the failure are retried. A shard that does not answer in
time fails the call with ``ShardUnavailableError`` naming it, or, with ``allow_partial=True``,
the call returns what the other shards found and says which are missing.

Importing ``tavrin`` does not import Ray; importing this module needs it
(``pip install "tavrin[ray]"``).
"""
from __future__ import annotations

import json
import os
import site
import sysconfig
import time
import warnings

import numpy as np

try:
    import ray
    from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy
except ImportError as exc:  # the optional extra is missing
    raise ImportError(
        'tavrin.distributed needs Ray, an optional dependency: pip install "tavrin[ray]"'
    ) from exc

import tavrin

__all__ = [
    "ShardedCollection",
    "ShardUnavailableError",
    "ShardedResults",
    "ShardedCount",
    "shard_for_id",
    "shards_for_ids",
]

META_FILE = "tavrin-shards.json"
META_FORMAT = 1
HASH_NAME = "fnv1a64-splitmix64"

# Each shard's store has the base name "store" in its own directory, so its files are
# path/shard-0003/store.kest, store.wal and so on.
STORE_NAME = "store"

# Fusion constants of the stores' own hybrid searches (they are reproduced after the merge).
_SPARSE_FUSION_OFFSET = np.float32(60.0)
_DEFAULT_ALPHA = 0.5
_DEFAULT_RRF_K = 60


class ShardUnavailableError(RuntimeError):
    """One or more shards did not answer (too slow, or their actor is gone).

    ``shards`` lists the shard numbers, ``reasons`` maps each to what happened.
    """

    def __init__(self, message, shards, reasons):
        super().__init__(message)
        self.shards = tuple(shards)
        self.reasons = dict(reasons)


class ShardedResults(list):
    """A result list that also says which shards did not contribute to it.

    ``missing_shards`` is empty unless the call was made with ``allow_partial=True`` and some
    shard did not answer; then the list is the merge of the shards that did.
    """

    def __init__(self, items=(), missing_shards=()):
        super().__init__(items)
        self.missing_shards = tuple(missing_shards)


class ShardedCount(int):
    """A count with ``missing_shards``, as for ``ShardedResults``."""

    def __new__(cls, value, missing_shards=()):
        obj = super().__new__(cls, value)
        obj.missing_shards = tuple(missing_shards)
        return obj


# --- Routing -----------------------------------------------------------------------------------

_FNV_OFFSET = 0xCBF29CE484222325
_FNV_PRIME = 0x100000001B3
_MASK64 = (1 << 64) - 1


def _finalise(h):
    """splitmix64's finaliser. FNV-1a's hash modulo 2^m depends only on the low m bits of each
    byte, so ids differing in a byte's high bits would share a shard; this spreads every bit."""
    h ^= h >> 30
    h = (h * 0xBF58476D1CE4E5B9) & _MASK64
    h ^= h >> 27
    h = (h * 0x94D049BB133111EB) & _MASK64
    h ^= h >> 31
    return h


def id_hash(record_id: str) -> int:
    """The 64-bit routing hash of an id: FNV-1a over its UTF-8 bytes, then splitmix64's finaliser."""
    if not isinstance(record_id, str):
        raise TypeError(f"record ids are strings, got {type(record_id).__name__}")
    h = _FNV_OFFSET
    for byte in record_id.encode("utf-8"):
        h = ((h ^ byte) * _FNV_PRIME) & _MASK64
    return _finalise(h)


def shard_for_id(record_id: str, shards: int) -> int:
    """The shard (0 to shards - 1) that holds this id."""
    return id_hash(record_id) % shards


def _hash_ids(ids) -> np.ndarray:
    """id_hash of every id, as uint64, computed column by column over all ids at once."""
    n = len(ids)
    if n == 0:
        return np.zeros(0, dtype=np.uint64)
    try:
        joined = "".join(ids)
    except TypeError:
        bad = next(i for i in ids if not isinstance(i, str))
        raise TypeError(f"record ids are strings, got {type(bad).__name__}") from None
    blob = joined.encode("utf-8")
    if len(blob) == len(joined):  # all ASCII: a character is a byte
        lengths = np.fromiter(map(len, ids), dtype=np.int64, count=n)
    else:
        encoded = [i.encode("utf-8") for i in ids]
        lengths = np.fromiter(map(len, encoded), dtype=np.int64, count=n)
        blob = b"".join(encoded)
    data = np.frombuffer(blob, dtype=np.uint8)
    starts = np.zeros(n, dtype=np.int64)
    np.cumsum(lengths[:-1], out=starts[1:])
    # Longest ids first, so that the ids still running at byte j are a prefix of the arrays.
    order = np.argsort(-lengths, kind="stable")
    lengths_sorted = lengths[order]
    starts_sorted = starts[order]
    running = np.full(n, _FNV_OFFSET, dtype=np.uint64)
    prime = np.uint64(_FNV_PRIME)
    longest = int(lengths_sorted[0])
    # The number of ids longer than j, for every j.
    alive = np.searchsorted(-lengths_sorted, -np.arange(longest), side="left")
    with np.errstate(over="ignore"):
        for j in range(longest):
            m = int(alive[j])
            part = running[:m]
            part ^= data[starts_sorted[:m] + j].astype(np.uint64)
            part *= prime  # wraps modulo 2^64, like the scalar form's mask
        h = np.empty(n, dtype=np.uint64)
        h[order] = running
        h ^= h >> np.uint64(30)
        h *= np.uint64(0xBF58476D1CE4E5B9)
        h ^= h >> np.uint64(27)
        h *= np.uint64(0x94D049BB133111EB)
        h ^= h >> np.uint64(31)
    return h


def shards_for_ids(ids, shards: int) -> np.ndarray:
    """shard_for_id of every id, as an int64 array (vectorised)."""
    return (_hash_ids(ids) % np.uint64(shards)).astype(np.int64)


def _group(route: np.ndarray, shards: int):
    """{shard: ascending positions of its ids}, for the shards that get any."""
    order = np.argsort(route, kind="stable")
    bounds = np.searchsorted(route[order], np.arange(shards + 1))
    return {s: order[bounds[s]:bounds[s + 1]] for s in range(shards) if bounds[s + 1] > bounds[s]}


# --- Ordering of merged hits --------------------------------------------------------------------

def _distance_key(hit):
    # Ascending distance, a NaN (a zero vector under cosine) after every number, ties by id.
    d = hit["distance"]
    return (d != d, d, hit["id"])


def _score_key(hit):
    s = hit["score"]
    return (s != s, -s if s == s else 0.0, hit["id"])


def _merge(lists, key, k):
    merged = [hit for hits in lists for hit in hits]
    merged.sort(key=key)
    return merged[:k]


# --- The shard actor ----------------------------------------------------------------------------

class _Shard:
    """One shard: an ordinary tavrin store in its own directory, opened by a Ray actor.

    Ray builds the actor again with the same arguments after its process dies, which reopens the
    store from its files. Methods return plain values; errors raised by the store reach the
    caller as the store raised them.
    """

    def __init__(self, index, directory, schema, create, ef_search=None):
        self.index = index
        self.directory = directory
        self.store_path = os.path.join(directory, STORE_NAME)
        self.delay = 0.0
        exists = os.path.exists(self.store_path + ".kest")
        if exists:
            with warnings.catch_warnings():  # Ray's property reads a deprecated one of its own
                warnings.simplefilter("ignore", DeprecationWarning)
                restarted = ray.get_runtime_context().was_current_actor_reconstructed
            if create and not restarted:
                raise RuntimeError(
                    f"shard {index}: a store already exists at {self.store_path}, but the collection "
                    "is new; remove it or open the collection it belongs to")
            self.db = tavrin.open(self.store_path)
        elif create:
            os.makedirs(directory, exist_ok=True)
            self.db = tavrin.create(self.store_path, schema)
        else:
            raise FileNotFoundError(
                f"shard {index}: no store at {self.store_path} on this node; the collection's "
                "shards live on the node each was created on")
        if ef_search is not None:
            self.db.ef_search = ef_search

    def call(self, request):
        """Run one of the methods below: (name, args) travels as one argument, which Ray
        serialises once rather than argument by argument."""
        name, args = request
        # Large arrays come as references into Ray's object store (read without a copy).
        args = [ray.get(a) if isinstance(a, ray.ObjectRef) else a for a in args]
        return getattr(self, name)(*args)

    def _read(self):
        if self.delay:
            time.sleep(self.delay)

    # Diagnostics and test hooks.
    def describe(self):
        return {"shard": self.index, "pid": os.getpid(), "path": self.store_path,
                "node_id": ray.get_runtime_context().get_node_id()}

    def pid(self):
        return os.getpid()

    def _set_read_delay(self, seconds):
        """Test hook: make every read of this shard sleep first, as a shard that hangs would."""
        self.delay = float(seconds)

    def info(self):
        return self.db.info()

    # Writes.
    def set_one(self, record_id, vector, metadata):
        return self.db.set(record_id, vector, metadata)

    def set_keyword(self, ids, vectors, metadatas, durable):
        written = self.db.set(ids=ids, vectors=vectors, metadatas=metadatas)
        if durable:  # a keyword batch is not logged: it is durable after a flush
            self.db.flush()
        return written

    def set_items(self, items, durable):
        written = self.db.set(items)
        # A list in which some item carries a text is logged and synced; others are not.
        if durable and not any(isinstance(i, dict) and i.get("text") is not None for i in items):
            self.db.flush()
        return written

    def update(self, record_id, vector, metadata, text):
        self.db.update(record_id, vector=vector, metadata=metadata, text=text)

    def delete(self, ids):
        return self.db.delete(ids)

    def delete_by_filter(self, where):
        return self.db.delete_by_filter(where)

    def set_sparse(self, ids, indices_or_dict, values, metadata):
        self.db.set_sparse(ids, indices_or_dict, values, metadata)

    def set_hybrid_sparse(self, record_id, vector, indices_or_dict, values, metadata):
        self.db.set_hybrid_sparse(record_id, vector, indices_or_dict, values, metadata)

    def flush(self):
        self.db.flush()

    def close(self):
        self.db.close()

    # Reads.
    def get(self, record_id):
        self._read()
        return self.db.get(record_id)

    def get_batch(self, ids):
        self._read()
        return self.db.get_batch(ids)

    def exists(self, record_id):
        self._read()
        return self.db.exists(record_id)

    def count(self, where):
        self._read()
        return self.db.count(where) if where is not None else len(self.db)

    def search(self, query, k, ef, where, max_distance):
        self._read()
        return self.db.search(query, k, ef=ef, filter=where, max_distance=max_distance)

    def search_batch(self, queries, k, ef, where, max_distance):
        self._read()
        return self.db.search_batch(queries, k, ef=ef, filter=where, max_distance=max_distance)

    def search_text(self, query, k, lenient):
        self._read()
        if lenient and not self.db.has_text_search():
            return None
        return self.db.search_text(query, k)

    def sparse_search(self, indices_or_dict, values, k, where, lenient):
        self._read()
        if lenient and not self.db.has_sparse():
            return None
        return self.db.sparse_search(indices_or_dict, values, k=k, filter=where)

    def hybrid_sparse_sides(self, dense_query, indices_or_dict, values, k, alpha, where):
        """Each side's candidate list as the store's hybrid_sparse_search would fetch them."""
        self._read()
        fetch = 4 * k
        dense_weight = np.float32(alpha)
        sparse_weight = np.float32(1.0) - dense_weight
        live = len(self.db)
        dense, sparse = [], None
        if dense_weight > 0 and live > 0:
            dense = self.db.search(dense_query, max(1, min(fetch, live)), filter=where)
        if sparse_weight > 0 and self.db.has_sparse():
            sparse = self.db.sparse_search(indices_or_dict, values, k=fetch, filter=where)
        return live, dense, sparse

    def hybrid_text_sides(self, query_vector, query_text, k, where):
        """Each side's candidate list as the store's search_hybrid would fetch them, the text side
        unfiltered with the ids that pass the filter, so the filter is applied after the merge."""
        self._read()
        wanted = k * (4 if where else 2)
        live = len(self.db)
        dense = []
        dense_count = min(wanted, live)
        if dense_count > 0:
            ef = max(self.db.ef_search, 2 * dense_count)
            dense = self.db.search(query_vector, dense_count, ef=ef, filter=where)
        if not self.db.has_text_search():
            return live, dense, None, None
        text = self.db.search_text(query_text, wanted)
        passing = None
        if where and text:
            # The store filters the text side after its search, and this API has no filtered text
            # search: the store's own hybrid search at alpha 0 fetches 4 x k text hits, filters
            # them and ranks every text hit before every vector-only one, so with k = wanted its
            # hits that carry a keyword score are exactly the wanted text hits that pass.
            fused = self.db.search_hybrid(query_vector, query_text, k=wanted, filter=where,
                                          alpha=0.0, subscores=True)
            passing = [h["id"] for h in fused if h["keyword_score"] is not None]
        return live, dense, text, passing


# --- The collection -----------------------------------------------------------------------------

def _default_runtime_env():
    """A PYTHONPATH for the workers when tavrin is not installed where they look on their own
    (a build tree on this process's path); an installed tavrin needs nothing."""
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(tavrin.__file__)))
    installed = set()
    for p in [sysconfig.get_paths().get("purelib"), sysconfig.get_paths().get("platlib"),
              *getattr(site, "getsitepackages", lambda: [])()]:
        if p:
            installed.add(os.path.realpath(p))
    if os.path.realpath(package_parent) in installed:
        return None
    existing = os.environ.get("PYTHONPATH")
    value = package_parent if not existing else package_parent + os.pathsep + existing
    return {"env_vars": {"PYTHONPATH": value}}


def _unwrap(exc):
    """The store's own exception out of Ray's wrapper, so callers catch ValueError and friends."""
    cause = getattr(exc, "cause", None)
    if isinstance(exc, ray.exceptions.RayTaskError) and isinstance(cause, Exception):
        return cause
    return exc


def _write_json_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, sort_keys=True)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fd = os.open(os.path.dirname(path) or ".", os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class ShardedCollection:
    """A tavrin collection split over ``shards`` Ray actors, one store per shard.

    ``ShardedCollection(path, schema, shards=N)`` creates the collection when ``path`` holds none
    (``schema`` as for ``tavrin.create``, ``shards`` required) and reopens it otherwise
    (``schema`` and ``shards`` may be left out; given, they must match what was stored).

    Ray is initialised with ``ray.init()`` when it is not already (call ``ray.init(address=...)``
    first to use a cluster). Shards are placed round-robin over the cluster's alive nodes with CPUs
    and pinned there, since each store lives on its node's local disk; ``shared_storage=True``
    says ``path`` is the same shared file system on every node, and lets Ray place shards
    anywhere.

    Options: ``timeout`` (seconds a read waits for its shards, ``None`` for ever),
    ``write_timeout`` (the same for writes, flushes and opening the stores; by default they wait
    as long as they take, since a bulk write builds an index); every call also takes
    ``timeout=`` for itself. ``max_restarts`` (how often Ray restarts a dead shard, -1 without
    limit), ``read_retries`` (how often a read or an idempotent write caught by a shard's death is
    sent again), ``max_concurrency`` (calls one shard serves at once: the store searches in
    parallel and releases the interpreter lock), ``ef_search`` (each store's default search
    width), ``actor_options`` (more options for the actors, e.g. ``num_cpus``).

    Consistency: each shard is as durable as a tavrin store (a single write is logged and synced
    before its shard answers); there is no transaction across shards, so a batch that fails on
    one shard may have been written on others (the error names the shards that failed).
    """

    def __init__(self, path, schema=None, shards=None, *, timeout=60.0, write_timeout=None,
                 max_restarts=-1,
                 read_retries=3, max_concurrency=4, ef_search=None, shared_storage=False,
                 actor_options=None):
        if shards is not None and (isinstance(shards, bool) or not isinstance(shards, int)
                                   or shards < 1):
            raise ValueError(f"shards must be a positive integer, got {shards!r}")
        self.path = os.path.abspath(os.fspath(path))
        self.timeout = timeout
        self.write_timeout = write_timeout
        self.read_retries = read_retries
        self._closed = False
        meta_path = os.path.join(self.path, META_FILE)
        create = not os.path.exists(meta_path)
        if create:
            if shards is None:
                raise ValueError(f"{self.path} holds no sharded collection: creating one needs "
                                 "shards=N (and a schema)")
            if schema is None:
                raise ValueError(f"{self.path} holds no sharded collection: creating one needs a "
                                 "schema")
            if os.path.isdir(self.path) and any(n.startswith("shard-") for n in os.listdir(self.path)):
                raise RuntimeError(f"{self.path} holds shard directories but no {META_FILE}; "
                                   "it is not a collection this can open or create")
            schema = json.loads(json.dumps(schema))  # plain JSON types, as stored
            tavrin.create(":memory:", schema).close()  # a bad schema fails here, before any shard
        else:
            with open(meta_path, encoding="utf-8") as f:
                meta = json.load(f)
            if meta.get("format") != META_FORMAT or meta.get("hash") != HASH_NAME:
                raise RuntimeError(f"{meta_path}: unknown collection format "
                                   f"{meta.get('format')!r} / hash {meta.get('hash')!r}")
            stored = int(meta["shards"])
            if shards is not None and shards != stored:
                raise ValueError(
                    f"{self.path} holds a collection of {stored} shards and cannot be opened with "
                    f"shards={shards}: records are placed by their id's hash modulo the shard "
                    "count, so another count would look for them on the wrong shards")
            if schema is not None and json.loads(json.dumps(schema)) != meta["schema"]:
                raise ValueError(f"{self.path} holds a collection with the schema "
                                 f"{meta['schema']!r}, not {schema!r}")
            shards = stored
            schema = meta["schema"]
            shared_storage = bool(meta.get("shared_storage", False))
        self.shards = shards
        self.schema = schema

        if not ray.is_initialized():
            ray.init()
        nodes = self._place(create, shared_storage, None if create else meta.get("placement"))

        options = {"max_restarts": max_restarts, "max_task_retries": 0,
                   "max_concurrency": max_concurrency}
        runtime_env = _default_runtime_env()
        if runtime_env:
            options["runtime_env"] = runtime_env
        options.update(actor_options or {})
        remote_shard = ray.remote(_Shard)
        self._actors = []
        for i in range(shards):
            per_shard = dict(options)
            if "scheduling_strategy" not in per_shard:
                per_shard["scheduling_strategy"] = (
                    "SPREAD" if shared_storage
                    else NodeAffinitySchedulingStrategy(node_id=nodes[i]["NodeID"], soft=False))
            self._actors.append(remote_shard.options(**per_shard).remote(
                i, self._shard_directory(i), schema, create, ef_search))
        # Wait until every store is open, so that a store that cannot open fails here.
        try:
            self._call_all("describe", write=True)
        except BaseException:
            for actor in self._actors:
                ray.kill(actor, no_restart=True)
            self._closed = True
            raise
        if create:
            # Written last: a collection whose file exists has all its shards.
            os.makedirs(self.path, exist_ok=True)
            _write_json_atomically(meta_path, {
                "format": META_FORMAT, "hash": HASH_NAME, "shards": shards, "schema": schema,
                "shared_storage": shared_storage,
                "placement": None if shared_storage else [n["NodeManagerAddress"] for n in nodes],
            })

    def _shard_directory(self, i):
        return os.path.join(self.path, f"shard-{i:04d}")

    def _place(self, create, shared_storage, placement):
        """The node of each shard: round-robin over the alive nodes with CPUs for a new
        collection, the node recorded at creation for an existing one."""
        alive = sorted((n for n in ray.nodes() if n.get("Alive") and n["Resources"].get("CPU", 0) > 0),
                       key=lambda n: (n["NodeManagerAddress"], n["NodeID"]))
        if shared_storage:
            return None
        if not alive:
            raise RuntimeError("the Ray cluster has no alive node with CPUs to place shards on")
        if create:
            return [alive[i % len(alive)] for i in range(self.shards)]
        by_address = {}
        for n in alive:
            by_address.setdefault(n["NodeManagerAddress"], n)
        if placement is None or len(placement) != self.shards:
            raise RuntimeError(f"{self.path}: the collection file records no placement of its shards")
        # A collection made on one machine stays usable when that machine's address changes.
        if len(alive) == 1 and len(set(placement)) == 1:
            return [alive[0]] * self.shards
        missing = [i for i, a in enumerate(placement) if a not in by_address]
        if missing:
            raise ShardUnavailableError(
                "; ".join(f"shard {i} lives on node {placement[i]}, which is not in the cluster"
                          for i in missing), missing, {i: "node not in the cluster" for i in missing})
        return [by_address[a] for a in placement]

    # --- Scatter and gather ------------------------------------------------------------------

    def _submit(self, shard, method, args, retries):
        if self._closed:
            raise RuntimeError("the collection is closed")
        call = self._actors[shard].call
        if retries:
            call = call.options(max_task_retries=self.read_retries)
        return call.remote((method, args))

    def _gather(self, refs, timeout, allow_partial, what, write=False):
        """{shard: result} for every shard of `refs` ({shard: ObjectRef}) and the missing ones.

        An error raised by a store is raised here (the lowest shard's when several fail); a shard
        that is too slow or whose actor is gone is missing: an error naming it unless the call
        allows partial results.
        """
        if timeout is None:
            timeout = self.write_timeout if write else self.timeout
        if timeout is not None and timeout < 0:
            raise ValueError(f"timeout must be non-negative, got {timeout}")
        shard_of = {ref: s for s, ref in refs.items()}
        ready, pending = ray.wait(list(refs.values()), num_returns=len(refs), timeout=timeout)
        results, reasons, failures = {}, {}, {}
        for ref in ready:
            s = shard_of[ref]
            try:
                results[s] = ray.get(ref)
            except ray.exceptions.RayTaskError as exc:
                failures[s] = _unwrap(exc)
            except (ray.exceptions.RayActorError, ray.exceptions.ActorUnavailableError) as exc:
                reasons[s] = f"its actor is unavailable ({type(exc).__name__}: {exc})"
        for ref in pending:
            reasons[shard_of[ref]] = f"no answer within {timeout:g} s"
            try:
                ray.cancel(ref)  # a queued call need not run; a running one finishes unheard
            except Exception:  # cancelling is best effort
                pass
        if failures:
            raise failures[min(failures)]
        missing = sorted(reasons)
        if missing and not allow_partial:
            detail = "; ".join(f"shard {s} ({self._shard_directory(s)}): {reasons[s]}"
                               for s in missing)
            raise ShardUnavailableError(f"{what} failed: {detail}", missing, reasons)
        return results, missing

    def _call_all(self, method, *args, timeout=None, allow_partial=False, retries=True,
                  write=False):
        refs = {s: self._submit(s, method, args, retries) for s in range(self.shards)}
        return self._gather(refs, timeout, allow_partial, method, write)

    def _call_one(self, shard, method, *args, timeout=None, retries=True, write=False):
        results, _ = self._gather({shard: self._submit(shard, method, args, retries)},
                                  timeout, False, method, write)
        return results[shard]

    def shard_of(self, record_id):
        """The shard that holds (or would hold) this id."""
        return shard_for_id(record_id, self.shards)

    # --- Writes ----------------------------------------------------------------------------------

    def set(self, id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None,
            metadatas=None, durable=True, timeout=None):
        """Insert or replace records: ``set(id, vector, metadata)``, ``set([{...}, ...])`` or
        ``set(ids=[...], vectors=array, metadatas=[...])``. Returns the number written.

        A single write returns once its shard has logged and synced it. A batch is split by shard
        and the parts are written in parallel; with ``durable=True`` (the default) each shard
        flushes before it answers, so the batch survives a shard's restart as single writes do.
        ``durable=False`` leaves that to ``flush()`` (much faster for bulk loads of many batches:
        a flush rewrites the shard's main file). A batch is not atomic across shards.
        Embedding functions (``document=``) are not supported: embed before calling.
        """
        if ids is not None or vectors is not None:
            if id_or_items is not None or vector is not None or metadata is not None:
                raise ValueError("set() takes either (id, vector, metadata), a list of items, or "
                                 "ids=/vectors=/metadatas=")
            return self._set_keyword(ids, vectors, metadatas, durable, timeout)
        if isinstance(id_or_items, str):
            if vector is None:
                raise ValueError("vector required when id is a string (ShardedCollection takes "
                                 "no documents: embed them first)")
            return self._call_one(self.shard_of(id_or_items), "set_one", id_or_items, vector,
                                  metadata, timeout=timeout, write=True)
        if isinstance(id_or_items, list):
            return self._set_items(id_or_items, durable, timeout)
        raise ValueError("set() requires either (id, vector) or a list of items or (ids=, vectors=)")

    def _scatter_writes(self, parts, method, timeout, what):
        """Send {shard: args} in parallel; every part must succeed."""
        refs = {s: self._submit(s, method, args, retries=True) for s, args in parts.items()}
        results, _ = self._gather(refs, timeout, False, what, write=True)
        return results

    def _set_keyword(self, ids, vectors, metadatas, durable, timeout):
        if ids is None or vectors is None:
            raise ValueError("ids and vectors must be given together")
        if not isinstance(ids, list):
            raise TypeError("ids must be a list of str")
        array = np.asarray(vectors, dtype=np.float32)
        if array.ndim != 2:
            raise ValueError("vectors must be a 2-D array or a list of equal-length lists")
        if len(ids) != len(array):
            raise ValueError(f"ids and vectors must have same length: {len(ids)} vs {len(array)}")
        if metadatas is not None and not isinstance(metadatas, list):
            raise TypeError("metadatas must be a list")
        if not ids:
            return 0
        groups = _group(shards_for_ids(ids, self.shards), self.shards)
        id_column = np.array(ids, dtype=object)
        meta_column = np.array(metadatas + [None], dtype=object)[:-1] if metadatas else None
        parts = {}
        for s, rows in groups.items():
            sub_meta = None
            if meta_column is not None:
                # A shorter metadatas list leaves the last records without metadata; the rows are
                # ascending, so the ones it covers are a prefix of this shard's rows.
                covered = rows[:np.searchsorted(rows, len(metadatas))]
                sub_meta = meta_column[covered].tolist()
            # The rows go as one contiguous array through Ray's object store.
            parts[s] = (id_column[rows].tolist(), ray.put(np.ascontiguousarray(array[rows])),
                        sub_meta, durable)
        return sum(self._scatter_writes(parts, "set_keyword", timeout, "set").values())

    def _set_items(self, items, durable, timeout):
        if not items:
            return 0
        keys = []
        for i, item in enumerate(items):
            if not isinstance(item, dict):
                raise ValueError(f"Item at index {i} must be a dict")
            if "id" not in item:
                raise ValueError(f"Item at index {i} missing 'id' field")
            keys.append(item["id"])
        groups = _group(shards_for_ids(keys, self.shards), self.shards)
        column = np.empty(len(items), dtype=object)
        column[:] = items
        parts = {s: (column[rows].tolist(), durable) for s, rows in groups.items()}
        return sum(self._scatter_writes(parts, "set_items", timeout, "set").values())

    def update(self, record_id, vector=None, metadata=None, text=None, *, timeout=None):
        """Change the vector, metadata or text of an existing record (on its shard)."""
        self._call_one(self.shard_of(record_id), "update", record_id, vector, metadata, text,
                       timeout=timeout, write=True)

    def delete(self, ids, *, timeout=None):
        """Delete records by id; unknown ids are skipped. Returns the number deleted."""
        if isinstance(ids, str):
            return self._call_one(self.shard_of(ids), "delete", ids, timeout=timeout,
                                  retries=False, write=True)
        ids = list(ids)
        if not ids:
            return 0
        groups = _group(shards_for_ids(ids, self.shards), self.shards)
        column = np.array(ids, dtype=object)
        # Not retried after a shard's death: the count of a second attempt would be wrong.
        refs = {s: self._submit(s, "delete", (column[rows].tolist(),), retries=False)
                for s, rows in groups.items()}
        results, _ = self._gather(refs, timeout, False, "delete", write=True)
        return sum(results.values())

    def delete_by_filter(self, where, *, timeout=None):
        """Delete every record whose metadata matches the filter, on every shard."""
        results, _ = self._call_all("delete_by_filter", where, timeout=timeout, retries=False,
                                    write=True)
        return sum(results.values())

    def set_sparse(self, ids, indices_or_dict, values=None, metadata=None, *, timeout=None):
        """Give a record a sparse vector (as the store's ``set_sparse``); with a list of ids and a
        SciPy CSR matrix, one record per row (and a list of metadata, if any, one per row)."""
        if isinstance(ids, str):
            self._call_one(self.shard_of(ids), "set_sparse", ids, indices_or_dict, values,
                           metadata, timeout=timeout, write=True)
            return
        ids = list(ids)
        groups = _group(shards_for_ids(ids, self.shards), self.shards)
        column = np.array(ids, dtype=object)
        parts = {}
        for s, rows in groups.items():
            sub_meta = [metadata[i] for i in rows] if isinstance(metadata, list) else metadata
            parts[s] = (column[rows].tolist(), indices_or_dict[rows], values, sub_meta)
        self._scatter_writes(parts, "set_sparse", timeout, "set_sparse")

    def set_hybrid_sparse(self, record_id, vector, indices_or_dict, values=None, metadata=None, *,
                          timeout=None):
        """Insert or replace a record with a dense and a sparse vector."""
        self._call_one(self.shard_of(record_id), "set_hybrid_sparse", record_id, vector,
                       indices_or_dict, values, metadata, timeout=timeout, write=True)

    def flush(self, *, timeout=None):
        """Make every shard's batch writes durable (each flushes its store)."""
        self._call_all("flush", timeout=timeout, write=True)

    def close(self, *, timeout=None):
        """Close every store and stop the actors. Further calls raise RuntimeError."""
        if self._closed:
            return
        try:
            # A shard whose process is gone has nothing left to close.
            self._call_all("close", timeout=timeout, allow_partial=True, retries=False,
                           write=True)
        finally:
            self._closed = True
            for actor in self._actors:
                ray.kill(actor, no_restart=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # --- Reads -----------------------------------------------------------------------------------

    def get(self, record_id, *, timeout=None):
        """The record ``{"id", "vector", "metadata"}`` stored under the id, or None."""
        return self._call_one(self.shard_of(record_id), "get", record_id, timeout=timeout)

    def get_batch(self, ids, *, timeout=None):
        """One record dict or None per id, in the order given."""
        ids = list(ids)
        if not ids:
            return []
        groups = _group(shards_for_ids(ids, self.shards), self.shards)
        column = np.array(ids, dtype=object)
        refs = {s: self._submit(s, "get_batch", (column[rows].tolist(),), True)
                for s, rows in groups.items()}
        results, _ = self._gather(refs, timeout, False, "get_batch")
        out = [None] * len(ids)
        for s, rows in groups.items():
            for row, record in zip(rows.tolist(), results[s]):
                out[row] = record
        return out

    def exists(self, record_id, *, timeout=None):
        return self._call_one(self.shard_of(record_id), "exists", record_id, timeout=timeout)

    def __contains__(self, record_id):
        return self.exists(record_id)

    def count(self, filter=None, *, allow_partial=False, timeout=None):
        """The number of records, or of those whose metadata matches the filter, over all shards."""
        results, missing = self._call_all("count", filter, timeout=timeout,
                                          allow_partial=allow_partial)
        return ShardedCount(sum(results.values()), missing)

    def __len__(self):
        return int(self.count())

    def search(self, query, k, ef=None, filter=None, max_distance=None, *,
               allow_partial=False, timeout=None):
        """The k records nearest to the query over all shards, closest first, as dicts
        ``{"id", "distance", "score", "metadata"}`` (a ``ShardedResults``).

        Every shard returns its own k nearest (filter and max_distance applied there); the merge
        keeps the k of smallest distance, ties broken by id. Distances of every metric compare
        across shards, so the result is the one store's over the same records, up to the
        approximation of each shard's graph search.
        """
        results, missing = self._call_all("search", query, k, ef, filter, max_distance,
                                          timeout=timeout, allow_partial=allow_partial)
        return ShardedResults(_merge(results.values(), _distance_key, k), missing)

    def search_batch(self, queries, k, ef=None, filter=None, max_distance=None, *,
                     allow_partial=False, timeout=None):
        """``search`` for many queries (a 2-D float32 array or a list of vectors): one merged list
        per query, in query order. The queries travel once, through Ray's object store."""
        shared = ray.put(queries)
        results, missing = self._call_all("search_batch", shared, k, ef, filter, max_distance,
                                          timeout=timeout, allow_partial=allow_partial)
        per_shard = list(results.values())
        n = len(queries)
        merged = []
        for q in range(n):
            hits = [hit for shard in per_shard for hit in shard[q]]
            hits.sort(key=_distance_key)
            merged.append(hits[:k])
        return ShardedResults(merged, missing)

    def _lenient(self, method, args, timeout, allow_partial, strict_args):
        """Run a search that a shard without the needed index answers with None; when no shard
        has the index, ask shard 0 strictly, to raise the store's own error."""
        results, missing = self._call_all(method, *args, timeout=timeout,
                                          allow_partial=allow_partial)
        answered = [r for r in results.values() if r is not None]
        if results and not answered:
            self._call_one(0, method, *strict_args, timeout=timeout)
        return answered, missing

    def search_text(self, query, k=10, *, allow_partial=False, timeout=None):
        """The k best records by BM25 over all shards, as dicts ``{"id", "score", "metadata"}``.

        Not equal to one store's answer: BM25 weighs a term by how rare it is in the store that
        scores it and by the store's average text length, so each shard scores with its own
        statistics. The merge takes the highest scores (ties by id); with many records spread
        evenly the statistics converge and the ranking comes close to one store's.
        """
        answered, missing = self._lenient("search_text", (query, k, True), timeout, allow_partial,
                                          (query, k, False))
        return ShardedResults(_merge(answered, _score_key, k), missing)

    def sparse_search(self, indices_or_dict, values=None, k=10, filter=None, *,
                      allow_partial=False, timeout=None):
        """The k records of highest sparse dot product over all shards (exact, like the store's),
        as dicts ``{"id", "score", "metadata"}``; equal scores are ordered by id."""
        answered, missing = self._lenient(
            "sparse_search", (indices_or_dict, values, k, filter, True), timeout, allow_partial,
            (indices_or_dict, values, k, filter, False))
        return ShardedResults(_merge(answered, _score_key, k), missing)

    def hybrid_sparse_search(self, query_vector, sparse_indices_or_dict, sparse_values=None, k=10,
                             alpha=0.5, filter=None, *, allow_partial=False,
                             timeout=None):
        """Dense and sparse search fused by reciprocal rank, as the store's own
        ``hybrid_sparse_search`` (weight ``alpha`` for dense, ``1 - alpha`` for sparse).

        Each shard returns its candidates for both sides (4 x k each); the sides are merged over
        all shards first and fused afterwards with the store's arithmetic (32-bit floats, rank
        offset 60, equal fused scores in first-seen order: dense candidates, then sparse), so the
        result is one store's over the same records whenever the merged sides are. A side's
        ties are ordered by id, where a single store orders them by storage position.
        """
        if not (alpha >= 0.0 and alpha <= 1.0):
            raise ValueError(f"alpha must be between 0.0 and 1.0, got {float(alpha)!r}")
        if k == 0:
            return ShardedResults([], ())
        results, missing = self._call_all(
            "hybrid_sparse_sides", query_vector, sparse_indices_or_dict, sparse_values, k, alpha,
            filter, timeout=timeout, allow_partial=allow_partial)
        fetch = 4 * k
        dense_weight = np.float32(alpha)
        sparse_weight = np.float32(1.0) - dense_weight
        live = sum(r[0] for r in results.values())
        dense = _merge([r[1] for r in results.values()], _distance_key, max(1, min(fetch, live)))
        sparse_lists = [r[2] for r in results.values() if r[2] is not None]
        if sparse_weight > 0 and results and not sparse_lists:
            # No shard has a sparse index: the store's own error.
            self._call_one(0, "sparse_search", sparse_indices_or_dict, sparse_values, fetch, filter,
                           False, timeout=timeout)
        sparse = _merge(sparse_lists, _score_key, fetch) if sparse_weight > 0 else []

        fused = {}  # id -> [distance (the negated fused score, float32), metadata]; insertion order
        for hits, weight in ((dense, dense_weight), (sparse, sparse_weight)):
            for rank, hit in enumerate(hits):
                contribution = weight / (np.float32(rank) + _SPARSE_FUSION_OFFSET + np.float32(1.0))
                entry = fused.setdefault(hit["id"], [np.float32(0.0), hit["metadata"]])
                entry[0] = np.float32(entry[0] - contribution)
        ordered = sorted(fused.items(), key=lambda item: item[1][0])  # stable: first-seen order
        return ShardedResults([{"id": i, "score": -float(d), "metadata": m}
                               for i, (d, m) in ordered[:k]], missing)

    def search_hybrid(self, query_vector, query_text, k=10, filter=None, alpha=None,
                      rrf_k=None, subscores=None, *, allow_partial=False, timeout=None):
        """Dense and BM25 search fused by reciprocal rank, as the store's ``search_hybrid``
        (``alpha`` weighs the dense side, default 0.5; ``rrf_k`` default 60).

        Each shard returns its candidates for both sides (2 x k each, 4 x k under a filter, the
        text side with the ids that pass the filter); the sides are merged over all shards, the
        filter is applied to the merged text side as the store applies it to its own, and the
        fusion runs afterwards with the store's arithmetic. The dense side and the fusion are
        exact; the text side carries the approximation of ``search_text`` (each shard's BM25
        statistics), so the result equals one store's only where the text rankings agree.
        Embedding functions (a string query) are not supported.
        """
        if isinstance(query_vector, str):
            raise ValueError("ShardedCollection takes no string queries: embed the query first")
        if query_text is None:
            raise ValueError("query_text is required when query_vector is provided")
        if k == 0:
            raise ValueError("k must be greater than 0")
        if alpha is not None and not (alpha >= 0.0 and alpha <= 1.0):
            raise ValueError(f"alpha must be between 0.0 and 1.0, got {float(alpha)!r}")
        if rrf_k is not None and rrf_k == 0:
            raise ValueError("rrf_k must be greater than 0")
        where = filter or None  # an empty filter matches everything: no filter
        results, missing = self._call_all("hybrid_text_sides", query_vector, query_text, k, where,
                                          timeout=timeout, allow_partial=allow_partial)
        wanted = k * (4 if where else 2)
        live = sum(r[0] for r in results.values())
        dense = _merge([r[1] for r in results.values()], _distance_key, min(wanted, live))
        text_lists = [r[2] for r in results.values() if r[2] is not None]
        if results and not text_lists:
            self._call_one(0, "search_text", query_text, wanted, False, timeout=timeout)
        text = _merge(text_lists, _score_key, wanted)
        if where:
            passing = set()
            for r in results.values():
                passing.update(r[3] or ())
            text = [hit for hit in text if hit["id"] in passing]

        alpha32 = np.float32(min(max(_DEFAULT_ALPHA if alpha is None else alpha, 0.0), 1.0))
        rrf = _DEFAULT_RRF_K if rrf_k is None else int(rrf_k)
        fused = {}  # id -> [score (float32), keyword, semantic, metadata]; insertion order
        for hits, weight, slot in ((dense, alpha32, 2), (text, np.float32(1.0) - alpha32, 1)):
            for rank, hit in enumerate(hits):
                reciprocal = np.float32(1.0) / np.float32(rrf + 1 + rank)
                entry = fused.setdefault(hit["id"], [np.float32(0.0), None, None, hit["metadata"]])
                entry[0] = np.float32(entry[0] + reciprocal * weight)
                entry[slot] = hit["distance"] if slot == 2 else hit["score"]
        ordered = sorted(fused.items(), key=lambda item: -item[1][0])  # stable: first-seen order
        out = []
        for record_id, (score, keyword, semantic, metadata) in ordered[:k]:
            hit = {"id": record_id, "score": float(score), "metadata": metadata}
            if subscores:
                hit["keyword_score"] = keyword
                hit["semantic_score"] = semantic
            out.append(hit)
        return ShardedResults(out, missing)

    # --- Diagnostics -------------------------------------------------------------------------------

    def shard_info(self, *, timeout=None):
        """Each shard's ``info()``, by shard number."""
        results, _ = self._call_all("info", timeout=timeout)
        return [results[s] for s in range(self.shards)]

    def _shard_call(self, shard, method, *args, timeout=None):
        """Call a method of one shard's actor directly (diagnostics and tests)."""
        return self._call_one(shard, method, *args, timeout=timeout)

    def __repr__(self):
        state = "closed" if self._closed else "open"
        return f"<ShardedCollection {self.path!r} shards={self.shards} {state}>"
