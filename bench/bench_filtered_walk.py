"""Filtered search where the matches are scattered: recall@10 and queries per second over an ef
sweep, tavrin against hnswlib (its filter-function walk) and faiss (HNSW flat with an id bitmap).

The data is hard for a filtered graph walk: clustered vectors (200 clusters) whose label is drawn
at random, so every cluster holds a few matches and the nearest nodes of a query are mostly
non-matching. tavrin answers filters matching few records with an exact scan; the selectivity
here (10 % by default) is above that, so the graph walk is what is measured.

    PYTHONPATH=build/dev python bench/bench_filtered_walk.py [--n 50000] [--dim 384] [--match 0.1]
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

K = 10
EFS = [10, 40, 100, 200, 400]
M = 16
EF_CONSTRUCTION = 100


def make_data(n, dim, queries, match, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(200, dim)).astype(np.float32) * 2
    base = (centres[rng.integers(0, 200, n)] + rng.normal(size=(n, dim))).astype(np.float32)
    rows = (centres[rng.integers(0, 200, queries)] + rng.normal(size=(queries, dim))).astype(np.float32)
    mask = rng.random(n) < match
    return base, rows, mask


def exact_filtered(base, rows, mask):
    ids = np.flatnonzero(mask)
    sub = base[ids]
    norms = np.einsum("ij,ij->i", sub, sub)
    truth = []
    for q in rows:
        d = norms - 2.0 * (sub @ q)
        top = np.argpartition(d, K)[:K]
        truth.append(set(ids[top[np.argsort(d[top])]].tolist()))
    return truth


def timed_search(search, rows, truth):
    found = 0
    start = time.perf_counter()
    hits = [search(q) for q in rows]
    took = time.perf_counter() - start
    for got, want in zip(hits, truth):
        found += len(set(got) & want)
    return found / (K * len(rows)), len(rows) / took


def tavrin_engine(base, mask):
    import tavrin
    db = tavrin.open(":memory:", m=M, ef_construction=EF_CONSTRUCTION)
    db.set(ids=[str(i) for i in range(len(base))], vectors=base,
           metadatas=[{"tag": bool(t)} for t in mask])
    flt = {"tag": True}
    return lambda ef: (lambda q: [int(h["id"]) for h in db.search(q, K, ef=ef, filter=flt)])


def hnswlib_engine(base, mask):
    import hnswlib
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION)
    index.add_items(base, np.arange(len(base)), num_threads=2)
    allowed = mask.tolist()

    def at(ef):
        index.set_ef(ef)
        return lambda q: index.knn_query(q, K, num_threads=1, filter=lambda i: allowed[i])[0][0].tolist()
    return at


def faiss_engine(base, mask):
    import faiss
    faiss.omp_set_num_threads(2)
    index = faiss.IndexHNSWFlat(base.shape[1], M)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    index.add(base)
    faiss.omp_set_num_threads(1)
    bits = np.packbits(mask, bitorder="little")
    selector = faiss.IDSelectorBitmap(len(mask), faiss.swig_ptr(bits))

    def at(ef):
        params = faiss.SearchParametersHNSW()
        params.efSearch = ef
        params.sel = selector
        return lambda q: [i for i in index.search(q[None, :], K, params=params)[1][0].tolist() if i >= 0]
    return at


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=50000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--queries", type=int, default=500)
    parser.add_argument("--match", type=float, default=0.1)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    base, rows, mask = make_data(args.n, args.dim, args.queries, args.match, args.seed)
    truth = exact_filtered(base, rows, mask)
    print(f"{args.n:,} x {args.dim}, 200 clusters, {mask.sum():,} records match ({mask.mean():.1%}) "
          f"at random; {args.queries} queries, k = {K}, M = {M}, ef_construction = {EF_CONSTRUCTION}")
    results = {}
    for name, make in (("tavrin", tavrin_engine), ("hnswlib", hnswlib_engine), ("faiss", faiss_engine)):
        start = time.perf_counter()
        at = make(base, mask)
        print(f"{name}: built in {time.perf_counter() - start:.1f} s", flush=True)
        results[name] = {ef: timed_search(at(ef), rows, truth) for ef in EFS}
    names = list(results)
    print("\n| ef | " + " | ".join(f"{n} recall@10 | {n} QPS" for n in names) + " |")
    print("|---:|" + "---:|---:|" * len(names))
    for ef in EFS:
        cells = " | ".join(f"{results[n][ef][0]:.3f} | {results[n][ef][1]:,.0f}" for n in names)
        print(f"| {ef} | {cells} |")
    def first_at(name, target=0.95):
        return next(((ef, results[name][ef][1]) for ef in EFS if results[name][ef][0] >= target), None)

    for peer in names[1:]:
        mine, theirs = first_at("tavrin"), first_at(peer)
        if mine and theirs:
            print(f"QPS at recall 0.95: tavrin (ef {mine[0]}) / {peer} (ef {theirs[0]}): {mine[1] / theirs[1]:.2f}x")
        else:
            print(f"QPS at recall 0.95: tavrin {mine}, {peer} {theirs} (one never reaches it)")
        print(f"recall at ef 100: tavrin {results['tavrin'][100][0]:.3f}, {peer} {results[peer][100][0]:.3f}")

if __name__ == "__main__":
    main()
