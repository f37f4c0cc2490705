"""Exact nearest neighbours for checking search results."""
import numpy as np


def exact_top(records, query, k):
    """The ids of the k records (id -> vector) nearest to `query` under L2, ties in id order of `records`."""
    ids = list(records)
    vectors = np.array([records[i] for i in ids])
    order = np.argsort(np.linalg.norm(vectors - query, axis=1), kind="stable")[:k]
    return [ids[i] for i in order]
