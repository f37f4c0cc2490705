"""The sharded collection on Ray against one tavrin store, on the same records and queries.

For one store and for a ShardedCollection of each shard count (default 1, 2 and 4), all on disk
under one temporary directory and built one after another:
  - build: one batch write of the whole base (split by shard and written in parallel) and the
    flush that makes it durable, wall-clock;
  - batch search: search_batch of every query, k = 10, default search width, queries per second;
  - one query per call: mean latency over the first --single queries, and its excess over the
    one store's own search() (the scatter-gather path: Ray calls to every shard, the merge);
  - recall@10 against the exact answers, and the overlap of each top-10 with the one store's.

Data: the clustered synthetic set of bench/benchdata.py (128 dimensions, cached under
bench/data/); no real 128-dimension embedding set is used.

Ray runs as a local cluster on this machine (ray.init()), so the shards share its cores: the
figures show what the distribution costs, not what a cluster of machines would gain.

Usage: PYTHONPATH=<build> python bench/bench_distributed.py [--n 100000] [--shards 1 2 4]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import benchdata  # noqa: E402

import tavrin  # noqa: E402

K = benchdata.K


def overlap(found, reference):
    """Mean fraction of each reference top-k present in the found top-k."""
    total = 0.0
    for f, r in zip(found, reference):
        total += len(set(f) & set(r)) / max(len(r), 1)
    return total / max(len(reference), 1)


def ids_of(result_lists):
    return [[int(h["id"]) for h in hits] for hits in result_lists]


def padded(lists):
    out = np.full((len(lists), K), -1, dtype=np.int64)
    for i, ids in enumerate(lists):
        out[i, :len(ids)] = ids[:K]
    return out


def measure(target, ds, n_single, log):
    """Batch throughput, one-query latency and the answers of a built store or collection."""
    queries = np.ascontiguousarray(ds.queries)
    target.search_batch(queries[:50], K)  # warm up (the first search of a reopened store maps it)
    start = time.perf_counter()
    batch = target.search_batch(queries, K)
    batch_seconds = time.perf_counter() - start
    start = time.perf_counter()
    for q in queries[:n_single]:
        target.search(q, K)
    single_seconds = time.perf_counter() - start
    found = ids_of(batch)
    result = {
        "batch_qps": len(queries) / batch_seconds,
        "latency_ms": 1000.0 * single_seconds / n_single,
        "recall": benchdata.recall(padded(found), ds.gt),
        "found": found,
    }
    log(f"    batch {result['batch_qps']:.0f} q/s, one query {result['latency_ms']:.3f} ms, "
        f"recall@10 {result['recall']:.4f}")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=100_000, help="base vectors (default 100,000)")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--shards", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--single", type=int, default=300,
                        help="queries timed one per call (default 300)")
    parser.add_argument("--json", help="also write the figures to this JSON file")
    parser.add_argument("--workdir", help="where the stores go (default: a temporary directory)")
    args = parser.parse_args()

    def log(msg):
        print(msg, flush=True)

    import ray
    from tavrin.distributed import ShardedCollection, shards_for_ids

    ds = benchdata.load(dim=args.dim, n=args.n, log=log)
    ids = ds.ids()
    base = np.ascontiguousarray(ds.base)
    schema = {"dense": {"dim": ds.dim}, "metric": "l2"}
    workdir = tempfile.mkdtemp(prefix="tavrin-dist-", dir=args.workdir)
    rows = []
    try:
        start = time.perf_counter()
        shards_for_ids(ids, 4)
        routing_seconds = time.perf_counter() - start
        log(f"routing {len(ids):,} ids: {routing_seconds * 1000:.0f} ms")

        log(f"one store, {args.n:,} x {ds.dim}")
        start = time.perf_counter()
        db = tavrin.create(os.path.join(workdir, "single"), schema)
        db.set(ids=ids, vectors=base)
        db.flush()
        build = time.perf_counter() - start
        log(f"    build {build:.1f} s")
        single = measure(db, ds, args.single, log)
        single["build_s"] = build
        db.close()
        rows.append(("one store", single))

        ray.init(include_dashboard=False, log_to_driver=False)
        for shards in args.shards:
            log(f"{shards} shard(s)")
            path = os.path.join(workdir, f"sharded-{shards}")
            start = time.perf_counter()
            coll = ShardedCollection(path, schema, shards=shards)
            coll.set(ids=ids, vectors=base, durable=False)
            coll.flush()
            build = time.perf_counter() - start
            log(f"    build {build:.1f} s")
            result = measure(coll, ds, args.single, log)
            result["build_s"] = build
            coll.close()
            shutil.rmtree(path, ignore_errors=True)
            rows.append((f"{shards} shard{'s' if shards > 1 else ''}", result))
        ray.shutdown()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    reference = single["found"]
    print()
    print(f"### {args.n:,} x {ds.dim} (synthetic clustered), k = {K}, default search width")
    print()
    print("| | build (write + flush) | batch search | one query per call | overhead per query "
          "| recall@10 (exact) | top-10 overlap with one store |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    figures = {"n": args.n, "dim": ds.dim, "routing_ms": routing_seconds * 1000, "rows": []}
    for name, r in rows:
        excess = r["latency_ms"] - single["latency_ms"]
        agree = overlap(r["found"], reference)
        print(f"| {name} | {r['build_s']:.1f} s | {r['batch_qps']:,.0f} q/s | "
              f"{r['latency_ms']:.3f} ms | {'' if r is single else f'{excess:+.3f} ms'} | "
              f"{r['recall']:.4f} | {agree:.4f} |")
        figures["rows"].append({"name": name, "build_s": r["build_s"], "batch_qps": r["batch_qps"],
                                "latency_ms": r["latency_ms"], "overhead_ms": excess,
                                "recall": r["recall"], "overlap_with_single": agree})
    print()
    print(f"Routing {args.n:,} ids to shards (vectorised hash): {routing_seconds * 1000:.0f} ms.")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(figures, f, indent=2)


if __name__ == "__main__":
    main()
