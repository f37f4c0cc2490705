"""Durability costs: reopen vs rebuild, durable single writes vs SQLite, incremental flush.

Each figure is a ratio measured in the same run on the same disk:
  reopen   open + first query of a flushed store (graph file present) / rebuilding its graph;
           resident memory growth right after open / the vector data size (vectors are mapped,
           not read), with its private part, and the same after the first query (which maps in
           the file pages it reads)
  set      durable single set() per second / SQLite (WAL journal, synchronous=FULL) inserting
           the same id, vector blob and metadata, one row per transaction; the two take turns in
           blocks of 100 writes
  flush    flush() after 1,000 single writes / a full checkpoint of the same store
"""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import numpy as np

import tavrin


def clustered(n, dim, seed=1):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((64, dim), dtype=np.float32) * 4
    labels = rng.integers(0, 64, n)
    return (centers[labels] + rng.standard_normal((n, dim), dtype=np.float32)).astype(np.float32)


OPEN_IN_CHILD = """
import json, sys, time
import numpy as np
sys.path.insert(0, %r)
from procmem import status_bytes, trim_heap
import tavrin
trim_heap()
before, before_anon = status_bytes(), status_bytes("RssAnon")
t = time.perf_counter()
db = tavrin.open(sys.argv[1])
open_s = time.perf_counter() - t
rss, anon = status_bytes() - before, status_bytes("RssAnon") - before_anon
db.search(np.ones(db.dimensions, np.float32), 10)
first_answer_s = time.perf_counter() - t
print(json.dumps({"open_s": open_s, "first_answer_s": first_answer_s, "rss": rss, "anon": anon,
                  "rss_after_query": status_bytes() - before}))
""" % os.path.dirname(os.path.abspath(__file__))


def reopen_vs_rebuild(workdir, n, dim):
    data = clustered(n, dim)
    ids = [f"r{i}" for i in range(n)]
    path = os.path.join(workdir, "reopen")
    db = tavrin.create(path, {"dense": {"dim": dim}})
    t = time.perf_counter()
    db.set(ids=ids, vectors=data)
    build_s = time.perf_counter() - t
    db.close()

    # A fresh process opens the store, as an application starting up would: the memory it
    # holds after open is then the store's alone, not what building it left on this heap.
    opened = json.loads(subprocess.run([sys.executable, "-c", OPEN_IN_CHILD, path], capture_output=True,
                                       text=True, check=True).stdout)
    opened_s, reopen_s = opened["open_s"], opened["first_answer_s"]
    grown, grown_anon, grown_after_query = opened["rss"], opened["anon"], opened["rss_after_query"]
    return {
        "n": n,
        "dim": dim,
        "rebuild_s": build_s,
        "reopen_s": reopen_s,
        "reopen_over_rebuild": reopen_s / build_s,
        "open_s": opened_s,
        "rss_growth_over_vector_bytes": grown / (n * dim * 4),
        "anon_growth_over_vector_bytes": grown_anon / (n * dim * 4),
        "rss_growth_after_query_over_vector_bytes": grown_after_query / (n * dim * 4),
    }


def durable_sets_vs_sqlite(workdir, count, dim, block=100):
    """Both take turns in blocks of `block` writes, so that drifts in the disk's flush latency
    over the run fall on both alike. The disk is settled first: the stores written before still
    have data on its way to disk, which would slow whichever syncs first."""
    data = clustered(count, dim, seed=2)
    os.sync()
    meta = {"category": "c7", "price": 12.5, "flag": True}
    text = json.dumps(meta)

    db = tavrin.create(os.path.join(workdir, "singles"), {"dense": {"dim": dim}})
    conn = sqlite3.connect(os.path.join(workdir, "singles.sqlite"), isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    conn.execute("CREATE TABLE records (id TEXT PRIMARY KEY, vector BLOB, metadata TEXT)")
    tavrin_s = sqlite_s = 0.0
    for first in range(0, count, block):
        rows = range(first, min(first + block, count))
        t = time.perf_counter()
        for i in rows:
            db.set(f"id{i}", data[i], meta)
        tavrin_s += time.perf_counter() - t
        t = time.perf_counter()
        for i in rows:
            conn.execute("BEGIN")
            conn.execute("INSERT OR REPLACE INTO records VALUES (?, ?, ?)", (f"id{i}", data[i].tobytes(), text))
            conn.execute("COMMIT")
        sqlite_s += time.perf_counter() - t
    db.close()
    conn.close()
    return {
        "count": count,
        "tavrin_per_s": count / tavrin_s,
        "sqlite_per_s": count / sqlite_s,
        "tavrin_over_sqlite": sqlite_s / tavrin_s,
    }


def incremental_flush_vs_full(workdir, n, dim):
    data = clustered(n, dim, seed=3)
    path = os.path.join(workdir, "flush")
    db = tavrin.create(path, {"dense": {"dim": dim}})
    db.set(ids=[f"r{i}" for i in range(n)], vectors=data)
    t = time.perf_counter()
    db.flush()  # the first checkpoint writes every vector and the graph
    full_s = time.perf_counter() - t
    extra = clustered(1000, dim, seed=4)
    for i in range(1000):
        db.set(f"new{i}", extra[i])
    t = time.perf_counter()
    db.flush()
    incremental_s = time.perf_counter() - t
    db.close()
    return {"n": n, "full_s": full_s, "incremental_s": incremental_s, "incremental_over_full": incremental_s / full_s}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=200_000, help="vectors in the reopen and flush stores")
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--singles", type=int, default=2_000)
    ap.add_argument("--dir", default=None, help="where the stores go (default: a temporary folder)")
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="tavrin-durability-", dir=args.dir)
    try:
        results = {
            "reopen": reopen_vs_rebuild(workdir, args.n, args.dim),
            "set": durable_sets_vs_sqlite(workdir, args.singles, args.dim),
            "flush": incremental_flush_vs_full(workdir, args.n, args.dim),
        }
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    r, s, f = results["reopen"], results["set"], results["flush"]
    print(f"reopen {r['n']:,} x {r['dim']}: {r['reopen_s']:.2f} s vs rebuild {r['rebuild_s']:.2f} s "
          f"= {r['reopen_over_rebuild']:.3f} (target <= 0.10); "
          f"RSS growth / vector bytes = {r['rss_growth_over_vector_bytes']:.2f} after open "
          f"({r['anon_growth_over_vector_bytes']:.2f} private, the rest mapped file pages), "
          f"{r['rss_growth_after_query_over_vector_bytes']:.2f} after the first query")
    print(f"durable set: tavrin {s['tavrin_per_s']:,.0f}/s vs SQLite {s['sqlite_per_s']:,.0f}/s "
          f"= {s['tavrin_over_sqlite']:.2f}x (target >= 1.0)")
    print(f"flush after 1,000 writes into {f['n']:,}: {f['incremental_s']:.3f} s vs full {f['full_s']:.3f} s "
          f"= {f['incremental_over_full']:.3f} (target <= 0.10)")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
