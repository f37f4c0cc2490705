"""What results with metadata cost: tavrin's search() and search_batch() returning dicts with four
small metadata fields per record, its array form (search_batch_arrays), against hnswlib's and
faiss's calls, which return arrays of integer labels; and the memory the metadata takes.

Each library is measured at the first ef of the sweep where it reaches recall@10 >= 0.95 (its
own), single queries on one thread and a batch of all queries on two. The timed passes of the
libraries are interleaved, round after round, and each keeps its best round, so that a busy
stretch of a shared machine falls on all of them rather than on whichever ran then. One query per
call, every library's answer is turned into a list of record numbers inside the timing (as a
caller would use it); a batch is timed as the library returns it, and turned into numbers for
the recall afterwards (tavrin's ids are strings, the peers' labels integer arrays). The data is
the cached real-embedding set (bench/embed.py) when present, else the synthetic 100,000 x 128 set.

    PYTHONPATH=build/dev python bench/bench_results.py
"""
import gc
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchdata  # noqa: E402
import procmem  # noqa: E402

K = benchdata.K
EFS = [10, 16, 24, 32, 48, 64, 100, 128]
ROUNDS = 8  # interleaved timed rounds per call; the best of each counts
M, EF_CONSTRUCTION = 16, 100
TARGET = 0.95


def dataset():
    import embed
    ds = benchdata.cached(embed.FOLDER)
    return ds if ds is not None else benchdata.load()


def metadatas(ds):
    """Four small fields: a keyword, a number, a second keyword and a boolean."""
    return [{"category": f"c{int(ds.category[i])}", "price": float(ds.price[i]),
             "lang": ("en", "de", "fr")[i % 3], "flag": bool(ds.flag[i])} for i in range(len(ds.base))]


def rss():
    gc.collect()
    procmem.trim_heap()
    return procmem.status_bytes()


def recall(rows, truth):
    return benchdata.recall(np.asarray(rows, dtype=np.int64), truth)


def first_at_target(single, queries, truth):
    """(ef, single-query QPS) at the first ef reaching the target, else at the best recall."""
    best = None
    for ef in EFS:
        search = single(ef)
        start = time.perf_counter()
        rows = [search(q) for q in queries]
        qps = len(queries) / (time.perf_counter() - start)
        r = recall(rows, truth)
        if r >= TARGET:
            return ef, qps, r
        if best is None or r > best[2]:
            best = (ef, qps, r)
    return best


def interleaved_best(calls, rounds=ROUNDS):
    """{name: the shortest of `rounds` timings of calls[name]()}, the calls taking turns. Each round
    starts one call further on, so that no call always follows the same one (a library whose
    threads spin on after their work would otherwise always slow the same neighbour)."""
    names = list(calls)
    best = {name: float("inf") for name in names}
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            start = time.perf_counter()
            calls[name]()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def pad(ids):
    return [[int(i) for i in row] + [-1] * (K - len(row)) for row in ids]


def main():
    import faiss
    import hnswlib
    import tavrin

    ds = dataset()
    n, dim = ds.base.shape
    queries, truth = ds.queries, ds.gt
    print(f"{ds.name}: {n:,} x {dim}, {len(queries):,} queries, k = {K}")
    metas = metadatas(ds)
    ids = ds.ids()

    before = rss()
    plain = tavrin.open(":memory:", m=M, ef_construction=EF_CONSTRUCTION)
    plain.set(ids=ids, vectors=ds.base)
    plain_bytes = rss() - before
    before = rss()
    db = tavrin.open(":memory:", m=M, ef_construction=EF_CONSTRUCTION)
    db.set(ids=ids, vectors=ds.base, metadatas=metas)
    meta_bytes = rss() - before
    del plain
    print(f"memory: {plain_bytes / n:,.0f} B/record without metadata, {meta_bytes / n:,.0f} B/record with "
          f"four fields: metadata {(meta_bytes - plain_bytes) / n:,.0f} B/record (values and index)")

    hnsw = hnswlib.Index(space="l2", dim=dim)
    hnsw.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION)
    hnsw.add_items(ds.base, np.arange(n), num_threads=2)
    flat = faiss.IndexHNSWFlat(dim, M)
    flat.hnsw.efConstruction = EF_CONSTRUCTION
    faiss.omp_set_num_threads(2)
    flat.add(ds.base)

    def tavrin_dicts(ef):
        return lambda q: [int(h["id"]) for h in db.search(q, K, ef=ef)]

    def tavrin_arrays(ef):
        return lambda q: [int(i) for i in db.search_batch_arrays(q[None, :], K, ef=ef)[0][0]]

    def hnswlib_single(ef):
        hnsw.set_ef(ef)
        return lambda q: hnsw.knn_query(q, K, num_threads=1)[0][0].tolist()

    def faiss_single(ef):
        params = faiss.SearchParametersHNSW()
        params.efSearch = ef
        faiss.omp_set_num_threads(1)
        return lambda q: flat.search(q[None, :], K, params=params)[1][0].tolist()

    singles = {"tavrin search() (dicts with metadata)": tavrin_dicts,
               "tavrin search_batch_arrays() of one query": tavrin_arrays,
               "hnswlib knn_query": hnswlib_single, "faiss search": faiss_single}
    print("\n| one query per call | ef at recall 0.95 | recall@10 | QPS |")
    print("|---|---:|---:|---:|")
    found = {name: first_at_target(make, queries, truth) for name, make in singles.items()}
    loops = {}
    for name, make in singles.items():
        search = make(found[name][0])  # hnswlib's width stays set in its index until the batches
        loops[name] = lambda search=search: [search(q) for q in queries]
    took = interleaved_best(loops)
    single_qps = {}
    for name in singles:
        ef, _, r = found[name]
        single_qps[name] = len(queries) / took[name]
        print(f"| {name} | {ef} | {r:.4f} | {single_qps[name]:,.0f} |")
    base = single_qps["hnswlib knn_query"]
    for name in list(singles)[:2]:
        print(f"- {name} / hnswlib knn_query: {single_qps[name] / base:.2f}x")

    ef = first_at_target(tavrin_dicts, queries, truth)[0]
    print(f"\n| batch of {len(queries):,} queries, 2 threads, ef {ef} | recall@10 | QPS |")
    print("|---|---:|---:|")
    hnsw.set_ef(ef)
    params = faiss.SearchParametersHNSW()
    params.efSearch = ef
    # Each call is timed as the library hands its answer over; turning the answer into record
    # numbers for the recall (tavrin's ids are strings) happens outside the clock.
    batches = {
        "tavrin search_batch() (dicts with metadata)": lambda: db.search_batch(queries, K, ef=ef),
        "tavrin search_batch_arrays()": lambda: db.search_batch_arrays(queries, K, ef=ef),
        "hnswlib knn_query": lambda: hnsw.knn_query(queries, K, num_threads=2),
        "faiss search": lambda: flat.search(queries, K, params=params),
    }
    numbers = {
        "tavrin search_batch() (dicts with metadata)":
            lambda out: [[int(h["id"]) for h in hits] for hits in out],
        "tavrin search_batch_arrays()": lambda out: pad(out[0]),
        "hnswlib knn_query": lambda out: out[0],
        "faiss search": lambda out: out[1],
    }
    faiss.omp_set_num_threads(2)
    took = interleaved_best(batches)
    batch_qps = {}
    for name, fn in batches.items():
        batch_qps[name] = len(queries) / took[name]
        print(f"| {name} | {recall(numbers[name](fn()), truth):.4f} | {batch_qps[name]:,.0f} |")
    for name in list(batches)[:2]:
        for peer in list(batches)[2:]:
            print(f"- {name} / {peer}: {batch_qps[name] / batch_qps[peer]:.2f}x")


if __name__ == "__main__":
    main()
