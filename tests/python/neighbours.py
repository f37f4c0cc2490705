"""Exact nearest neighbours for checking search results."""
import numpy as np


def exact_top(records, query, k):
    """The ids of the k records (id -> vector) nearest to `query` under L2, ties in id order of `records`."""
    ids = list(records)
    vectors = np.array([records[i] for i in ids])
    order = np.argsort(np.linalg.norm(vectors - query, axis=1), kind="stable")[:k]
    return [ids[i] for i in order]


def exact_distances(vectors, query, metric="l2"):
    """Distances in float64, as the engine reports them (Euclidean, 1 - cosine, -dot)."""
    vectors = np.asarray(vectors, dtype=np.float64)
    query = np.asarray(query, dtype=np.float64)
    if metric == "l2":
        return np.sqrt(((vectors - query) ** 2).sum(axis=1))
    if metric == "cosine":
        return 1 - vectors @ query / (np.linalg.norm(vectors, axis=1) * np.linalg.norm(query))
    return -(vectors @ query)
