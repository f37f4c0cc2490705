"""Synthetic benchmark data: clustered Gaussian mixtures with metadata and exact ground truth.

Each cluster has a low-rank covariance (a random basis with decaying scales) plus a little
isotropic noise, so neighbourhoods have a modest intrinsic dimension the way real embeddings do;
isotropic noise alone would make every point nearly equidistant from every other one.

Everything is drawn from fixed seeds, and the arrays are cached as .npy files under bench/data/,
so repeated runs and every library see exactly the same vectors, queries and answers.
"""
import os
from dataclasses import dataclass
from typing import Callable

import numpy as np

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
K = 10
N_CATEGORIES = 100
FORMAT_VERSION = 1  # bump when generation changes, so stale caches are not reused


@dataclass(frozen=True)
class Filter:
    """A metadata filter as tavrin takes it, and the same predicate over the metadata arrays."""
    name: str
    where: dict
    mask: Callable  # Dataset -> bool array over the base records


FILTERS = [
    Filter("flag (50 %)", {"flag": True}, lambda ds: ds.flag),
    Filter("10 categories (10 %)", {"category": {"$in": [f"c{i}" for i in range(10)]}},
           lambda ds: ds.category < 10),
    Filter("1 category (1 %)", {"category": "c17"}, lambda ds: ds.category == 17),
]


@dataclass
class Dataset:
    name: str
    base: np.ndarray        # (n, dim) float32, C-contiguous
    queries: np.ndarray     # (n_queries, dim) float32
    extra: np.ndarray       # vectors kept out of the base, for single-insert runs
    gt: np.ndarray          # (n_queries, K) int64 ids of the exact nearest base vectors
    category: np.ndarray    # (n,) int16 in [0, N_CATEGORIES)
    price: np.ndarray       # (n,) float64 in [0, 100)
    flag: np.ndarray        # (n,) bool, true for about half of the records
    filtered_gt: dict       # filter name -> (n_queries, K) int64, -1 where fewer than K match

    @property
    def dim(self):
        return self.base.shape[1]

    def ids(self):
        return [str(i) for i in range(len(self.base))]

    def metadata(self, i):
        return {"category": f"c{int(self.category[i])}", "price": float(self.price[i]),
                "flag": bool(self.flag[i])}

    def metadatas(self):
        return [self.metadata(i) for i in range(len(self.base))]


def _mixture(rng, dim, n_clusters, rank):
    centers = rng.standard_normal((n_clusters, dim), dtype=np.float32)
    bases = rng.standard_normal((n_clusters, rank, dim), dtype=np.float32) / np.sqrt(rank)
    scales = (1.0 / np.sqrt(np.arange(1, rank + 1))).astype(np.float32)
    return centers, bases, scales


def _sample(rng, mixture, count, noise=0.05):
    centers, bases, scales = mixture
    n_clusters, rank, dim = bases.shape
    labels = rng.integers(0, n_clusters, count)
    out = np.empty((count, dim), dtype=np.float32)
    for c in range(n_clusters):
        rows = np.flatnonzero(labels == c)
        z = rng.standard_normal((len(rows), rank), dtype=np.float32) * scales
        out[rows] = centers[c] + 2.0 * (z @ bases[c])
    out += noise * rng.standard_normal((count, dim), dtype=np.float32)
    return out


def exact_knn(base, queries, k=K, block=256):
    """Exact k nearest base rows (squared Euclidean) for every query.

    Distances come from one float32 matmul per block of queries; the few best candidates of each
    query are then re-ranked in float64, so rounding in the expanded form cannot swap near ties.
    Returns (n_queries, k) int64 indices, -1 where the base has fewer than k rows.
    """
    n = len(base)
    out = np.full((len(queries), k), -1, dtype=np.int64)
    if n == 0:
        return out
    take = min(n, k + 32)
    norms = np.einsum("ij,ij->i", base, base)
    for start in range(0, len(queries), block):
        q = queries[start:start + block]
        d = norms[None, :] - 2.0 * (q @ base.T)
        cand = np.argpartition(d, take - 1, axis=1)[:, :take] if take < n else \
            np.broadcast_to(np.arange(n), (len(q), n))
        diff = base[cand].astype(np.float64) - q[:, None, :].astype(np.float64)
        exact = np.einsum("qcd,qcd->qc", diff, diff)
        order = np.argsort(exact, axis=1, kind="stable")[:, :k]
        out[start:start + len(q), :order.shape[1]] = np.take_along_axis(cand, order, axis=1)
    return out


def _filtered_knn(base, queries, mask):
    rows = np.flatnonzero(mask)
    local = exact_knn(base[rows], queries)
    return np.where(local >= 0, rows[np.maximum(local, 0)], -1)


def _generate(dim, n, n_queries, n_extra, seed):
    streams = [np.random.default_rng(s) for s in np.random.SeedSequence(seed).spawn(5)]
    mixture = _mixture(streams[0], dim, n_clusters=64, rank=max(8, dim // 8))
    base = _sample(streams[1], mixture, n)
    queries = _sample(streams[2], mixture, n_queries)
    extra = _sample(streams[3], mixture, n_extra)
    return dict(base=base, queries=queries, extra=extra, **metadata_columns(streams[4], n))


ARRAYS = ["base", "queries", "extra", "category", "price", "flag", "gt"]
FILTER_FILES = {f.name: f"gt_filter{i}" for i, f in enumerate(FILTERS)}


def cached(folder, map_base=False):
    """The dataset stored in `folder`, or None when any of its arrays is missing.

    map_base: memory-map the base instead of reading it, for a process that only searches.
    """
    name = os.path.basename(folder.rstrip("/"))
    paths = {a: os.path.join(folder, a + ".npy") for a in ARRAYS + list(FILTER_FILES.values())}
    if not all(os.path.exists(p) for p in paths.values()):
        return None
    data = {a: np.load(paths[a], mmap_mode="r" if map_base and a == "base" else None)
            for a in ARRAYS}
    filtered = {f: np.load(paths[stem]) for f, stem in FILTER_FILES.items()}
    return Dataset(name=name, filtered_gt=filtered, **data)


def store(folder, base, queries, extra, category, price, flag):
    """Compute the exact answers (plain and filtered) for these arrays and cache them all."""
    data = dict(base=base, queries=queries, extra=extra, category=category, price=price,
                flag=flag)
    data["gt"] = exact_knn(base, queries)
    ds = Dataset(name=os.path.basename(folder), filtered_gt={}, **data)
    for f in FILTERS:
        ds.filtered_gt[f.name] = _filtered_knn(ds.base, ds.queries, f.mask(ds))
    os.makedirs(folder, exist_ok=True)
    for a in ARRAYS:
        _save(os.path.join(folder, a + ".npy"), data[a])
    for f, stem in FILTER_FILES.items():
        _save(os.path.join(folder, stem + ".npy"), ds.filtered_gt[f])
    return ds


def metadata_columns(rng, n):
    """category (N_CATEGORIES values), price and flag for n records."""
    category = rng.integers(0, N_CATEGORIES, n).astype(np.int16)
    price = np.round(rng.uniform(0.0, 100.0, n), 2)
    flag = rng.random(n) < 0.5
    return dict(category=category, price=price, flag=flag)


def folder_for(dim, n, n_queries=1_000, n_extra=10_000, seed=42):
    return os.path.join(DATA_DIR, f"mix-d{dim}-n{n}-q{n_queries}-x{n_extra}-s{seed}"
                                  f"-v{FORMAT_VERSION}")


def load(dim=128, n=100_000, n_queries=1_000, n_extra=10_000, seed=42, log=print):
    """The dataset for these settings, generated on first use and cached under bench/data/."""
    folder = folder_for(dim, n, n_queries, n_extra, seed)
    ds = cached(folder)
    if ds is not None:
        return ds
    log(f"generating {os.path.basename(folder)} (cached under {os.path.relpath(folder)}) ...")
    return store(folder, **_generate(dim, n, n_queries, n_extra, seed))


def _save(path, array):
    tmp = path + ".tmp.npy"
    np.save(tmp, array)
    os.replace(tmp, path)


def recall(found, truth):
    """Mean fraction of each query's true neighbours present in its found list (-1 = padding)."""
    found = np.asarray(found)
    hits = (found[:, :, None] == truth[:, None, :]) & (truth[:, None, :] >= 0)
    expected = np.maximum((truth >= 0).sum(axis=1), 1)
    return float(np.mean(hits.any(axis=1).sum(axis=1) / expected))
