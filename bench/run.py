"""tavrin against index libraries (hnswlib, faiss, usearch) and embedded databases (chromadb,
lancedb, qdrant, sqlite-vec) on the same data.

Each scenario of SCENARIOS prints tables; ratios are tavrin / peer of the quantity named. The
index libraries run in this process, one after another; the databases scenario runs every
database and scenario in a fresh process of its own (db_suite.py), so memory figures are
clean.

Profiles: the quick one (default) runs 100,000 x 128 synthetic vectors and, when it is cached,
the real-embedding set (50,000 x 384, embed.py); --full adds 768 dimensions, sets ten times
larger (1,000,000 vectors, the 768-dimension one for the databases only), qdrant, and builds
the real-embedding set when it is missing. Results go to docs/benchmarks.md and docs/img/ unless
--no-docs is given.
"""
import argparse
import gc
import json
import math
import os
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_graph  # noqa: E402
import bench_multi  # noqa: E402
import bench_sparse  # noqa: E402
import bench_text  # noqa: E402
import benchdata  # noqa: E402
import db_suite  # noqa: E402
import embed  # noqa: E402
import engines  # noqa: E402
import peers_db  # noqa: E402
import procmem  # noqa: E402
import report  # noqa: E402
from compare import TARGET_RECALL, Summary, qps_at_recall, target_or_best  # noqa: E402
from report import Table, frac, micros, rate, ratio, seconds  # noqa: E402

K = benchdata.K
THREADS = 2
DEFAULT_EF = 100
QUICK_EFS = [10, 16, 24, 32, 48, 64, 100, 128, 192, 256, 400]
FULL_EFS = [10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 100, 128, 160, 192, 256, 320, 400, 600]
FILTER_EFS = [10, 40, 100, 200, 400]
SCENARIOS = {  # in the order they run: inserts grow the graphs, so they come after searches
    "build": "bulk load with 2 threads: time, memory held afterwards, recall@10 at ef = 100",
    "search": "one query per call from Python over an ef sweep: recall@10 and queries per "
              "second, and the throughput where each library first reaches recall@10 >= 0.95",
    "batch": "tavrin search_batch against its own one-query loop and the peers' batch calls, "
             "2 threads",
    "filtered": "metadata-filtered search at 50 %, 10 % and 1 % selectivity, against exact "
                "filtered answers: tavrin, faiss with an id bitmap, and an exhaustive NumPy "
                "scan of the matching rows",
    "inserts": "one-record inserts (10,000 by default) into a 1,000-node graph and into the "
               "full graph",
    "databases": "tavrin on disk against chromadb, lancedb, qdrant (local mode, --full only) "
                 "and sqlite-vec, one process per database and scenario: bulk load through the "
                 "batch API (records/s, bytes on disk after close), durable single inserts, "
                 "search over an ef sweep and batched, filtered search at 50 %, 10 % and 1 %, "
                 "reopen (open to first answer, memory after) and each run's peak memory",
    "exhaustive": "exact top-10 over the base at 768 dimensions: NumPy, faiss IndexFlatL2, "
                  "usearch exact search, and the engine's own scan when its C++ program is "
                  "built",
    "durability": "tavrin on disk: reopening a flushed store against rebuilding its graph, "
                  "memory right after open, durable single set() against SQLite (WAL, "
                  "synchronous=FULL), flush after 1,000 writes against a full checkpoint",
    "sparse": bench_sparse.SUMMARY,
    "text": bench_text.SUMMARY,
    "multi": bench_multi.SUMMARY,
    "graph": "typed edges, ten per record (1,000,000 over 100,000 records at the default n): "
             "add_edges throughput and memory per edge, durable single add_edge against SQLite, "
             "traverse to depth 3, neighbors and shortest_path from Python against NetworkX, "
             "python-igraph and kuzu, reopen against rebuilding the edge store",
}


def rss_bytes():
    """Resident set size, after handing freed heap pages back to the system.

    Without the trim, an index built after others were freed reuses their pages and seems to
    cost nothing.
    """
    gc.collect()
    procmem.trim_heap()
    return procmem.status_bytes()


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


# Queries timed for the unindexed filtered scan, which reads every row per query.
FULL_SCAN_QUERIES = 200


def run_single(search, rows, repeat=1):
    """Time one call per query; return (best seconds of `repeat` passes, raw results).

    The best pass is the one least disturbed by other work on a shared machine.
    """
    raw = [None] * len(rows)
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        for i, q in enumerate(rows):
            raw[i] = search(q)
        best = min(best, time.perf_counter() - start)
    return best, raw


class Run:
    """One dataset: builds every index once and runs the scenarios on it in order."""

    def __init__(self, ds, engine_names, args, summary, tag):
        self.ds, self.args, self.summary = ds, args, summary
        self.engine_names = engine_names
        self.built = {}          # library -> adapter holding the index over the whole base
        self.tavrin_meta = None  # tavrin store with metadata, for filters and inserts
        self.rows = list(ds.queries)
        self.curves = {}
        self.build_times = {}
        self.tag = tag
        self.efs = FULL_EFS if args.full else QUICK_EFS

    def log(self, msg):
        print(msg, flush=True)

    def peers(self):
        return [n for n in self.built if n != "tavrin"]

    def ratio_line(self, values, higher_is_better, what, words=("faster", "slower")):
        return self.summary.ratio_line(self.tag, values, higher_is_better, what, words)

    def compare(self, what, tavrin_value, peer, peer_value, higher_is_better,
                words=("faster", "slower")):
        return self.summary.compare(self.tag, what, tavrin_value, peer, peer_value,
                                    higher_is_better, words)

    # -- build -----------------------------------------------------------------------------

    def build(self):
        ds = self.ds
        ids = ds.ids()
        capacity = len(ds.base) + len(ds.extra)
        table = Table(f"Build: bulk load of {len(ds.base):,} x {ds.dim}, {THREADS} threads",
                      ["library", "build time", "tavrin / peer (time)", "memory held",
                       f"recall@{K} (ef={DEFAULT_EF})"])
        results = {}
        for name in self.engine_names:
            engine = engines.ENGINES[name]()
            results[name] = self.timed_build(engine, name, ids=ids, capacity=capacity)
            self.built[name] = engine
        if "tavrin" in self.engine_names:
            engine = engines.Tavrin()
            results["tavrin + metadata"] = self.timed_build(engine, "tavrin + metadata", ids=ids,
                                                            metadatas=ds.metadatas())
            self.tavrin_meta = engine
        base_time = results.get("tavrin", (None,))[0]
        for name, (took, held, rec) in results.items():
            r = base_time / took if base_time and not name.startswith("tavrin") else None
            table.add(name, seconds(took), ratio(r) if r else "", f"{held / 2**20:,.0f} MiB",
                      frac(rec))
        table.notes += self.ratio_line({n: results[n][0] for n in self.built}, False,
                                       "build time")
        table.notes += self.ratio_line({n: results[n][1] for n in self.built}, False,
                                       "memory held after build", ("smaller", "larger"))
        table.notes.append("memory held = growth of the process's resident set across the build "
                           "(the input array is shared, so this is the index and its copies)")
        table.notes.append("tavrin + metadata also stores one metadata dict per record "
                           "(category, price, flag) and indexes it; it serves the filtered and "
                           "insert scenarios")
        return [table] + self.cpp_engine_tables(table)

    def timed_build(self, engine, label, **inputs):
        """Bulk load the base; return (seconds, resident memory growth, recall at ef 100)."""
        before = rss_bytes()
        self.log(f"[{self.tag}] building {label} ...")
        took, _ = timed(lambda: engine.build(self.ds.base, THREADS, **inputs))
        held = rss_bytes() - before
        found = engine.batch_ids(engine.batch(self.ds.queries, K, DEFAULT_EF, THREADS), K)
        self.build_times[label] = took
        return took, held, benchdata.recall(found, self.ds.gt)

    def cpp_engine_tables(self, build_table):
        """Optional: the engine's own C++ benchmark on the same files, without Python: a build
        row, and its one-thread search sweep beside hnswlib's batch call on one thread (both
        loops in compiled code)."""
        binary = cpp_binary(self.args, "bench_hnsw")
        if binary is None:
            return []
        ds = self.ds
        efs = [DEFAULT_EF] + [ef for ef in self.efs if ef != DEFAULT_EF]
        with tempfile.TemporaryDirectory() as tmp:
            paths = [os.path.join(tmp, f) for f in ("base.f32", "queries.f32", "truth.u32")]
            ds.base.tofile(paths[0])
            ds.queries.tofile(paths[1])
            ds.gt.astype(np.uint32).tofile(paths[2])
            sweep = ",".join(str(ef) for ef in efs * self.args.repeat)
            cmd = [binary, *paths, str(ds.dim), str(K), sweep,
                   str(engines.M), str(engines.EF_CONSTRUCTION), str(THREADS)]
            self.log(f"[{self.tag}] running {binary} ...")
            out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
        lines = [dict(kv.split("=", 1) for kv in line.split()) for line in out.splitlines() if "=" in line]
        build_s = float(lines[0]["build_s"])
        engine = {}  # ef -> (recall, best QPS)
        for line in lines[1:]:
            ef, qps = int(line["ef"]), float(line["qps"])
            engine[ef] = (float(line[f"recall@{K}"]), max(qps, engine.get(ef, (0, 0))[1]))
        build_table.add("tavrin engine alone (C++)", seconds(build_s), "", "",
                        frac(engine[DEFAULT_EF][0]))
        self.build_times["tavrin engine (C++)"] = build_s
        build_table.notes.append("tavrin engine alone (C++): bench/cpp/bench_hnsw on the same files, "
                                 "no Python")
        if "hnswlib" not in self.built:
            return []
        hnsw = self.built["hnswlib"]
        peer = {}
        for _ in range(self.args.repeat):
            for ef in self.efs:
                took, raw = timed(lambda: hnsw.batch(ds.queries, K, ef, 1))
                rec = benchdata.recall(hnsw.batch_ids(raw, K), ds.gt)
                peer[ef] = (rec, max(len(ds.queries) / took, peer.get(ef, (0, 0))[1]))
        table = Table(f"Engine alone, one thread: compiled query loops ({len(ds.queries):,} "
                      f"queries, {ds.dim}d)",
                      ["ef", f"tavrin recall@{K}", "tavrin QPS", f"hnswlib recall@{K}", "hnswlib QPS"])
        curves = {"tavrin engine": [], "hnswlib engine": []}
        for ef in self.efs:
            table.add(ef, frac(engine[ef][0]), rate(engine[ef][1]), frac(peer[ef][0]), rate(peer[ef][1]))
            curves["tavrin engine"].append((ef, *engine[ef]))
            curves["hnswlib engine"].append((ef, *peer[ef]))
        at = {n: qps_at_recall(c) for n, c in curves.items()}
        table.notes.append(f"first reaching recall@{K} {TARGET_RECALL}: " + "; ".join(
            f"{n} " + (f"ef {a[0]}, {rate(a[1])} QPS" if a else "never") for n, a in at.items()))
        if all(at.values()):
            table.notes.append(f"QPS at recall {TARGET_RECALL}, engine alone, tavrin / hnswlib: "
                               f"{at['tavrin engine'][1] / at['hnswlib engine'][1]:.2f}x")
        table.notes.append("tavrin: bench/cpp/bench_hnsw's loop over HNSWIndex::search on its own "
                           "build of the same files; hnswlib: one knn_query call with all queries "
                           f"and num_threads=1; best of {self.args.repeat} passes per ef")
        return [table]

    # -- one query per call ----------------------------------------------------------------

    def search(self):
        ds = self.ds
        names = list(self.built)
        for name in names:  # warm caches and any lazy setup before timing
            run_single(self.built[name].single(K, DEFAULT_EF), self.rows[:100])
        self.curves = self.sweep(self.built, self.efs, ds.gt, "search")
        headers = ["ef"] + [f"{n} {m}" for n in names for m in (f"recall@{K}", "QPS")]
        sweep = Table(f"Search, one query per call: ef sweep ({len(self.rows):,} queries, "
                      f"{ds.dim}d)", headers)
        for i, ef in enumerate(self.efs):
            cells = [ef]
            for n in names:
                _, r, q, _ = self.curves[n][i]
                cells += [frac(r), rate(q)]
            sweep.add(*cells)
        target = Table(f"Search: throughput at recall@{K} >= {TARGET_RECALL} ({ds.dim}d)",
                       ["library", "first ef reaching it", "QPS (interpolated)",
                        "best recall in the sweep"])
        for n in names:
            at = qps_at_recall(self.curves[n])
            best = max(p[1] for p in self.curves[n])
            target.add(n, at[0] if at else "never", rate(at[1]) if at else "n/a", frac(best))
        points = {n: self.target_or_best(self.curves[n]) for n in names}
        target.notes += self.compare_at_target(points, f"QPS at recall {TARGET_RECALL}")
        target.notes.append("every library is called from Python once per query (tavrin "
                            "returns result dicts with metadata; the peers return arrays), "
                            "single-threaded")
        tables = [sweep, target]
        if "tavrin" in self.built:
            tables.append(self.tavrin_breakdown())
        return tables

    def sweep(self, contenders, efs, truth, label, where=None, mask=None):
        """library -> [(ef, recall@K, queries/s, mean results returned)], one query per call.

        Whole passes over the grid repeat, libraries interleaved within each ef, and each point
        keeps its best pass: a burst of other work on a shared machine then spoils one pass of
        a few points, not one library's whole curve.
        """
        best = {(n, ef): math.inf for n in contenders for ef in efs}
        found = {}
        for p in range(self.args.repeat):
            for ef in efs:
                self.log(f"[{self.tag}] {label} ef={ef} (pass {p + 1}/{self.args.repeat})")
                for n, engine in contenders.items():
                    took, raw = run_single(engine.single(K, ef, where=where, mask=mask),
                                           self.rows)
                    best[n, ef] = min(best[n, ef], took)
                    if p == 0:
                        found[n, ef] = engine.ids(raw, K)
        return {n: [(ef, benchdata.recall(found[n, ef], truth), len(self.rows) / best[n, ef],
                     float((found[n, ef] >= 0).sum(axis=1).mean())) for ef in efs]
                for n in contenders}

    def tavrin_breakdown(self):
        """Where one tavrin query's time goes, from its own timing diagnostic.

        The diagnostic runs once per distinct query: repeating one query would time a walk
        whose vectors are already in cache, which no real query stream gets.
        """
        db = self.built["tavrin"].db
        sample = self.rows[:200]
        took, _ = run_single(lambda q: db.search(q, K), sample)
        total = 1e6 * took / len(sample)
        timings = [db._debug_search_timing(q, K, 1) for q in sample]
        store = float(np.mean([t["search_per_call_us"] for t in timings]))
        warm = float(np.mean([t["hnsw_per_call_us"] for t in timings]))
        table = Table(f"tavrin: where one query's time goes (ef = store default, "
                      f"{db.ef_search}; {self.ds.dim}d)", ["part", "µs per query"])
        table.add("search() called from Python, results as dicts", f"{total:,.1f}")
        table.add("store search alone (validation, graph walk, result assembly)",
                  f"{store:,.1f}")
        table.add("binding: argument conversion and result dicts (difference)",
                  f"{total - store:,.1f}")
        table.add("graph walk repeated at once on the same query (vectors in cache)",
                  f"{warm:,.1f}")
        if "hnswlib" in self.built:
            took, _ = run_single(self.built["hnswlib"].single(K, db.ef_search), sample)
            table.add("for comparison: hnswlib knn_query from Python",
                      f"{1e6 * took / len(sample):,.1f}")
        table.notes.append(f"first {len(sample)} queries, one pass; the store and walk figures "
                           "come from tavrin's _debug_search_timing diagnostic, one iteration "
                           "per query, in whole microseconds")
        return table

    # -- batch ---------------------------------------------------------------------------

    def batch(self):
        ds = self.ds
        table = Table(f"Batch search: {len(self.rows):,} queries at ef={DEFAULT_EF}, "
                      f"{THREADS} threads ({ds.dim}d)",
                      ["library", "batch QPS", f"recall@{K}", "one-query loop QPS",
                       "batch / loop", "tavrin / peer (batch QPS)"])
        results = {}
        for name, engine in self.built.items():
            self.log(f"[{self.tag}] batch {name}")
            engine.batch(ds.queries[:100], K, DEFAULT_EF, THREADS)
            took = math.inf
            for _ in range(self.args.repeat):
                once, raw = timed(lambda: engine.batch(ds.queries, K, DEFAULT_EF, THREADS))
                took = min(took, once)
            found = engine.batch_ids(raw, K)
            loop, _ = run_single(engine.single(K, DEFAULT_EF), self.rows, self.args.repeat)
            results[name] = (len(self.rows) / took, benchdata.recall(found, ds.gt),
                             len(self.rows) / loop)
        for name, (bq, rec, lq) in results.items():
            r = results["tavrin"][0] / bq if "tavrin" in results and name != "tavrin" else None
            table.add(name, rate(bq), frac(rec), rate(lq), ratio(bq / lq), ratio(r) if r else "")
        if "tavrin" in results:
            bq, _, lq = results["tavrin"]
            table.notes.append(f"tavrin search_batch / its own one-query loop: {ratio(bq / lq)}")
            self.summary.add(self.tag, "search_batch QPS / own single loop", "itself", bq / lq,
                             True, gap=False)
        table.notes += self.ratio_line({n: v[0] for n, v in results.items()}, True,
                                       "batch QPS")
        return [table]

    # -- filtered ------------------------------------------------------------------------

    def filtered(self):
        ds = self.ds
        filtered_engines = {n: e for n, e in self.built.items() if e.filtered and n != "tavrin"}
        if self.tavrin_meta is not None:
            filtered_engines = {"tavrin": self.tavrin_meta, **filtered_engines}
        tables = []
        names = list(filtered_engines)
        for flt in benchdata.FILTERS:
            mask = flt.mask(ds)
            truth = ds.filtered_gt[flt.name]
            curves = self.sweep(filtered_engines, FILTER_EFS, truth, f"filtered {flt.name}",
                                where=flt.where, mask=mask)
            scan_qps, scan_recall = self.numpy_filtered_scan(mask, truth)
            full_qps, full_recall = self.numpy_full_filtered_scan(mask, truth)
            headers = ["ef"] + [f"{n} {m}" for n in names
                                for m in (f"recall@{K}", "QPS", "results")]
            table = Table(f"Filtered search, {flt.name}: {int(mask.sum()):,} of "
                          f"{len(mask):,} records match ({ds.dim}d)", headers)
            for i, ef in enumerate(FILTER_EFS):
                cells = [ef]
                for n in names:
                    _, r, q, hits = curves[n][i]
                    cells += [frac(r), rate(q), f"{hits:.1f}"]
                table.add(*cells)
            table.add("exhaustive NumPy scan", frac(scan_recall), rate(scan_qps), f"{K:.1f}",
                      *[""] * (len(headers) - 4))
            table.add("exhaustive filtered scan", frac(full_recall), rate(full_qps), f"{K:.1f}",
                      *[""] * (len(headers) - 4))
            table.notes.append(f"filter: `{flt.where}`; results = mean number of hits returned "
                               f"for k = {K}; exhaustive NumPy scan = one query at a time over "
                               "the matching rows only (gathered once beforehand), float32 "
                               "matmul + argpartition, its recall measured against the float64 "
                               "answers; exhaustive filtered scan = the same over every row, "
                               f"the rows outside the filter masked out per query (first "
                               f"{FULL_SCAN_QUERIES} queries)")
            at = {n: qps_at_recall(curves[n]) for n in names}
            table.notes.append(f"first reaching recall@{K} {TARGET_RECALL}: " + "; ".join(
                f"{n} " + (f"ef {a[0]}, {rate(a[1])} QPS" if a else "never")
                for n, a in at.items()))
            points = {n: self.target_or_best(curves[n]) for n in names}
            points["NumPy scan"] = (scan_qps, scan_recall, True)
            points["exhaustive filtered scan"] = (full_qps, full_recall, True)
            table.notes += self.compare_at_target(points, f"QPS at recall {TARGET_RECALL}, "
                                                          f"{flt.name}")
            tables.append(table)
        return tables

    def compare_at_target(self, points, what):
        return self.summary.compare_at_target(self.tag, points, what)

    target_or_best = staticmethod(target_or_best)

    def numpy_filtered_scan(self, mask, truth):
        rows = np.flatnonzero(mask)
        sub = np.ascontiguousarray(self.ds.base[rows])
        norms = np.einsum("ij,ij->i", sub, sub)
        kk = min(K, len(rows))

        def search(q):
            d = norms - 2.0 * (sub @ q)
            top = np.argpartition(d, kk - 1)[:kk] if kk < len(rows) else np.arange(len(rows))
            return rows[top[np.argsort(d[top])]]

        with threadpool_limits(1):  # one query per call runs on one thread, like the others
            took, raw = run_single(search, self.rows, self.args.repeat)
        return len(self.rows) / took, benchdata.recall(engines._pad(raw, K), truth)

    def numpy_full_filtered_scan(self, mask, truth):
        """The filter answered without an index: distances to every row, non-matching rows
        masked out, top k."""
        base = self.ds.base
        norms = np.einsum("ij,ij->i", base, base)
        outside = np.where(mask, 0.0, np.inf).astype(np.float32)
        kk = min(K, int(mask.sum()))
        rows = self.rows[:FULL_SCAN_QUERIES]

        def search(q):
            d = norms - 2.0 * (base @ q) + outside
            top = np.argpartition(d, kk - 1)[:kk]
            return top[np.argsort(d[top])]

        with threadpool_limits(1):
            took, raw = run_single(search, rows, 1)
        return len(rows) / took, benchdata.recall(engines._pad(raw, K), truth[:len(rows)])

    # -- single inserts ------------------------------------------------------------------

    def inserts(self):
        ds = self.ds
        count = min(self.args.inserts, len(ds.extra))
        small = 1_000
        vectors = ds.extra[:count]
        metadatas = [ds.metadata(j % len(ds.base)) for j in range(count)]
        table = Table(f"Single inserts: {count:,} one-record calls ({ds.dim}d)",
                      ["library", f"per insert into {small:,} nodes",
                       f"per insert into {len(ds.base):,} nodes", "large / small"])
        big_graphs = {}
        if self.tavrin_meta is not None:
            big_graphs["tavrin"] = self.tavrin_meta
        big_graphs.update({n: e for n, e in self.built.items()
                           if e.single_inserts and n != "tavrin"})
        per = {}
        for name, big in big_graphs.items():
            engine = engines.ENGINES[name]()
            few = ds.base[:small]
            engine.build(few, THREADS, [str(i) for i in range(small)],
                         metadatas=[ds.metadata(i) for i in range(small)],
                         capacity=small + count)
            costs = []
            for target, first_id in ((engine, small), (big, len(ds.base))):
                self.log(f"[{self.tag}] {count:,} single inserts into {name} "
                         f"({first_id:,} nodes)")
                insert = target.inserter(first_id, vectors, metadatas)
                took, _ = timed(lambda: [insert(j) for j in range(count)])
                costs.append(took / count)
            per[name] = costs
            table.add(name, micros(costs[0]), micros(costs[1]), ratio(costs[1] / costs[0]))
        if "tavrin" in per:
            t_small, t_big = per["tavrin"]
            self.summary.add(self.tag, f"insert cost {len(ds.base):,} / {small:,} nodes",
                             "itself", t_big / t_small, False, gap=False)
        table.notes += self.ratio_line({n: c[1] for n, c in per.items()}, False,
                                       f"per-insert time into {len(ds.base):,} nodes")
        table.notes.append("tavrin: in-memory store, each call `db.set(id, vector, metadata)` "
                           "with a metadata dict; hnswlib: `add_items` of one vector, 1 thread. "
                           f"The small graph grows from {small:,} to {small + count:,} nodes "
                           "during the run")
        return [table]


def tavrin_build():
    """Which tavrin module ran: its file, when it was built, and the tree's commit."""
    try:
        import tavrin
    except ImportError:
        return "not importable"
    built = time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(tavrin.__file__)))
    commit = subprocess.run(["git", "-C", report.ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    build_type = "unknown"
    cache = os.path.join(report.package_root(tavrin), "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    build_type = line.split("=", 1)[1].strip()
    return f"module built {built} ({build_type} build); tree at commit {commit}"


def cpp_binary(args, name):
    """Path of a built C++ benchmark program, or None when none was given or built."""
    if not args.cpp_bench_dir:
        return None
    path = os.path.join(args.cpp_bench_dir, name)
    return path if os.access(path, os.X_OK) else None


def durability(args):
    """bench_durability.py in a child process, so that memory after open is read in a process
    that has not built anything else."""
    n = 1_000_000 if args.full else 200_000
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_durability.py")
    print(f"[durability] {n:,} x 128 ...", flush=True)
    out = subprocess.run([sys.executable, script, "--n", str(n)], capture_output=True, text=True,
                         check=True).stdout
    results = json.loads(out.strip().splitlines()[-1])
    r, s, f = results["reopen"], results["set"], results["flush"]
    table = Table(f"Durability: a store of {n:,} x {r['dim']} on disk",
                  ["measure", "tavrin", "against", "ratio", "target"])
    table.add("reopen + first query, against rebuilding the graph", seconds(r["reopen_s"]),
              seconds(r["rebuild_s"]), f"{r['reopen_over_rebuild']:.3f}", "<= 0.10")
    table.add("private memory growth right after open / vector bytes", "", "",
              f"{r['anon_growth_over_vector_bytes']:.2f}", "well below 1")
    table.add("resident memory growth right after open / vector bytes", "", "",
              f"{r['rss_growth_over_vector_bytes']:.2f}", "")
    table.add("durable single set() per second, against SQLite", rate(s["tavrin_per_s"]),
              rate(s["sqlite_per_s"]), f"{s['tavrin_over_sqlite']:.2f}x", ">= 1.0x")
    table.add("flush after 1,000 single writes, against a full checkpoint",
              seconds(f["incremental_s"]), seconds(f["full_s"]), f"{f['incremental_over_full']:.3f}",
              "<= 0.10")
    table.notes.append("bench/bench_durability.py: the rebuild is the batch set() that builds the "
                       "graph; resident memory = growth of the process's resident set (the private "
                       "part excludes the vector file's mapped pages, which are the page cache's, "
                       "not copies); SQLite inserts the same id, vector blob and metadata one row "
                       f"per transaction ({s['count']:,} rows each, the two taking turns in blocks "
                       "of 100 writes on the same disk)")
    return [table]


def sparse(args, summary):
    """bench_sparse.py in a child process, so that memory per non-zero is read in a process that
    has not built anything else; its ratios join the summary."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_sparse.py")
    with tempfile.TemporaryDirectory(prefix="tavrin-sparse-") as folder:
        path = os.path.join(folder, "sparse.json")
        print(f"[sparse] {args.n:,} documents per set ...", flush=True)
        subprocess.run([sys.executable, script, "--n", str(args.n), "--queries",
                        str(args.queries), "--repeat", str(args.repeat), "--seed", str(args.seed),
                        "--json", path], check=True)
        with open(path) as f:
            results = json.load(f)
    for tag, what, tavrin_value, peer, peer_value, higher in bench_sparse.ratios(results):
        summary.compare(tag, what, tavrin_value, peer, peer_value, higher)
    return bench_sparse.tables(results)


def text(args, summary):
    """bench_text.py in a child process (it runs each load in a child of its own, so memory is
    read in processes that have built nothing else); its ratios join the summary. It indexes
    the whole passage set of the real embeddings, which it builds first when they are missing."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_text.py")
    with tempfile.TemporaryDirectory(prefix="tavrin-text-") as folder:
        path = os.path.join(folder, "text.json")
        print("[text] full-text and hybrid search over the documentation's passages ...",
              flush=True)
        subprocess.run([sys.executable, script, "--queries", str(args.queries), "--repeat",
                        str(args.repeat), "--seed", str(args.seed), "--json", path], check=True)
        with open(path) as f:
            results = json.load(f)
    for tag, what, tavrin_value, peer, peer_value, higher in bench_text.ratios(results):
        summary.compare(tag, what, tavrin_value, peer, peer_value, higher)
    return bench_text.tables(results)


def graph(args, summary):
    """bench_graph.py in a child process, so that memory per edge is read in a process that has
    not built anything else; its ratios join the summary. --n records, ten edges per record."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_graph.py")
    with tempfile.TemporaryDirectory(prefix="tavrin-graph-") as folder:
        path = os.path.join(folder, "graph.json")
        print(f"[graph] {10 * args.n:,} edges over {args.n:,} records ...", flush=True)
        subprocess.run([sys.executable, script, "--nodes", str(args.n), "--edges",
                        str(10 * args.n), "--repeat", str(args.repeat), "--seed", str(args.seed),
                        "--json", path], check=True)
        with open(path) as f:
            results = json.load(f)
    for tag, what, tavrin_value, peer, peer_value, higher in bench_graph.ratios(results):
        summary.compare(tag, what, tavrin_value, peer, peer_value, higher)
    return bench_graph.tables(results)


def multi(args, summary):
    """bench_multi.py in a child process, so that memory per token is read in a process that has
    not built anything else; its ratios join the summary. It keeps its own sizes (20,000
    documents, 500 queries), the ones its token embeddings are cached for."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_multi.py")
    with tempfile.TemporaryDirectory(prefix="tavrin-multi-") as folder:
        path = os.path.join(folder, "multi.json")
        print("[multi] multi-vector documents ...", flush=True)
        subprocess.run([sys.executable, script, "--repeat", str(args.repeat), "--seed",
                        str(args.seed), "--json", path], check=True)
        with open(path) as f:
            results = json.load(f)
    for tag, what, tavrin_value, peer, peer_value, higher in bench_multi.ratios(results):
        summary.compare(tag, what, tavrin_value, peer, peer_value, higher)
    return bench_multi.tables(results)


def exhaustive(args, engine_names):
    """Exact top-10 over 100,000 x 768: NumPy, faiss IndexFlatL2, usearch exact search."""
    ds = benchdata.load(768, args.n, args.queries, seed=args.seed)
    base, queries = ds.base, ds.queries
    table = Table(f"Exhaustive scan: exact top-{K} over {len(base):,} x {ds.dim}",
                  ["method", "batch of all queries (QPS)", "one query per call (QPS)",
                   f"recall@{K}"])
    norms = np.einsum("ij,ij->i", base, base)

    def numpy_batch(qs, block=250):
        out = np.empty((len(qs), K), dtype=np.int64)
        for s in range(0, len(qs), block):
            d = norms[None, :] - 2.0 * (qs[s:s + block] @ base.T)
            top = np.argpartition(d, K - 1, axis=1)[:, :K]
            order = np.argsort(np.take_along_axis(d, top, axis=1), axis=1)
            out[s:s + block] = np.take_along_axis(top, order, axis=1)
        return out

    def numpy_one(q):
        d = norms - 2.0 * (base @ q)
        top = np.argpartition(d, K - 1)[:K]
        return top[np.argsort(d[top])]

    few = list(queries[:200])
    print(f"[exhaustive {ds.dim}d] NumPy", flush=True)
    took, found = timed(lambda: numpy_batch(queries))
    with threadpool_limits(1):
        one, _ = run_single(numpy_one, few)
    table.add("NumPy (float32 matmul + argpartition)", rate(len(queries) / took), rate(len(few) / one),
              frac(benchdata.recall(found, ds.gt)))
    if "faiss" in engine_names:
        import faiss
        faiss.omp_set_num_threads(THREADS)
        flat = faiss.IndexFlatL2(ds.dim)
        flat.add(base)
        print(f"[exhaustive {ds.dim}d] faiss", flush=True)
        took, (_, found) = timed(lambda: flat.search(queries, K))
        faiss.omp_set_num_threads(1)
        one, _ = run_single(lambda q: flat.search(q[None, :], K), few)
        table.add("faiss IndexFlatL2", rate(len(queries) / took), rate(len(few) / one),
                  frac(benchdata.recall(found, ds.gt)))
    if "usearch" in engine_names:
        from usearch.index import MetricKind, search
        print(f"[exhaustive {ds.dim}d] usearch", flush=True)
        took, found = timed(lambda: search(base, queries, K, MetricKind.L2sq, exact=True,
                                           threads=THREADS))
        one, _ = run_single(lambda q: search(base, q, K, MetricKind.L2sq, exact=True,
                                             threads=1), few)
        table.add("usearch exact search", rate(len(queries) / took), rate(len(few) / one),
                  frac(benchdata.recall(found.keys.astype(np.int64), ds.gt)))
    table.notes.append(f"batch: {len(queries):,} queries, {THREADS} threads (NumPy through its "
                       f"BLAS); one query per call: {len(few)} queries, 1 thread each")
    binary = cpp_binary(args, "bench_brute_force")
    if binary is None:
        table.notes.append("tavrin: no figure (run with --cpp-bench-dir to add the engine's "
                           "own scan). From Python its exact scan only answers when a store has "
                           "no index yet or the index returns nothing")
        return [table]
    print(f"[exhaustive {ds.dim}d] {binary}", flush=True)
    out = subprocess.run([binary, str(len(base)), str(ds.dim), str(K), "50", "l2"],
                         capture_output=True, text=True, check=True).stdout
    fields = dict(kv.split("=", 1) for kv in out.split() if "=" in kv)
    table.add("tavrin engine scan (C++, no Python)", "", rate(1000 / float(fields["ms_per_query"])),
              "exact")
    table.notes.append("tavrin engine scan: bench/cpp/bench_brute_force over a record store of "
                       f"the same size (its own random vectors; a scan's cost does not depend on "
                       f"the data), 50 queries one at a time, each scan split over the engine's "
                       f"pool ({os.cpu_count()} threads here), so it is not a one-thread figure")
    return [table]


@dataclass
class DataRun:
    """One dataset of the run and what runs on it."""
    heading: str     # section heading of the report
    tag: str         # scenario column of the summary
    suffix: str      # file-name suffix of its plots
    load: Callable   # () -> Dataset
    folder: str      # where the dataset is cached (the database children read it there)
    libraries: bool  # run the in-process index libraries too (not for 1,000,000 x 768)


def data_runs(args, log=print):
    """The datasets of this profile, in the order they run."""
    def synthetic(dim, n, libraries=True):
        return DataRun(f"{dim} dimensions, {n:,} vectors (synthetic)", f"{dim}d, {n:,}",
                       f"{dim}" if n == args.n else f"{dim}_{n}",
                       lambda: benchdata.load(dim, n, args.queries, seed=args.seed),
                       benchdata.folder_for(dim, n, args.queries, seed=args.seed), libraries)

    runs = [synthetic(128, args.n)]
    if args.real != "skip":
        if args.real == "build" or args.full or embed.cached() is not None:
            runs.append(DataRun(f"Real embeddings: {embed.TITLE}", f"384d real, {embed.N_BASE:,}",
                                "real_384", lambda: embed.load(log), embed.FOLDER, True))
        else:
            log("real-embedding set not cached: this run leaves it out (build it once with "
                "`python bench/embed.py`, `--real build` or `--full`)")
    if args.full:
        runs += [synthetic(768, args.n), synthetic(128, 10 * args.n),
                 synthetic(768, 10 * args.n, libraries=False)]
    return runs


def main():
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="scenarios:\n" + "\n".join(f"  {k:<11} {v}" for k, v in SCENARIOS.items()))
    ap.add_argument("--full", action="store_true",
                    help="add 768 dimensions, 10x larger sets (1,000,000 at the default n), "
                         "qdrant, and build the real-embedding set if it is missing")
    ap.add_argument("--n", type=int, default=100_000, help="base vectors (default 100,000)")
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--inserts", type=int, default=10_000)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--repeat", type=int, default=3,
                    help="passes per search timing; the best one counts (default 3)")
    ap.add_argument("--engines", default=",".join(engines.ENGINES),
                    help="comma-separated subset of " + ", ".join(engines.ENGINES))
    ap.add_argument("--scenarios", default=",".join(SCENARIOS),
                    help="comma-separated subset of " + ", ".join(SCENARIOS))
    ap.add_argument("--real", choices=["auto", "build", "skip"], default="auto",
                    help="real-embedding set: auto = run it when cached (always with --full), "
                         "build = embed it first when missing (about 15 min on 2 cores), "
                         "skip = leave it out")
    ap.add_argument("--db-engines", default=None,
                    help="databases of the databases scenario, comma-separated subset of "
                         f"{', '.join(peers_db.ENGINES)} (default: all; qdrant only with "
                         "--full, its local mode loads about 150 records per second)")
    ap.add_argument("--db-queries", type=int, default=200,
                    help="queries per database measurement (default 200)")
    ap.add_argument("--db-budget", type=float, default=3.0,
                    help="seconds one database measurement point may take before it stops at "
                         "the queries answered so far (default 3)")
    ap.add_argument("--db-singles", type=int, default=500,
                    help="durable single inserts per database (default 500)")
    ap.add_argument("--cpp-bench-dir",
                    help="folder holding built bench/cpp programs (bench_hnsw, "
                         "bench_brute_force), to add the engine's own figures, without Python")
    ap.add_argument("--no-docs", action="store_true", help="print only; leave docs/ alone")
    ap.add_argument("--out", default=report.DOCS_DIR,
                    help="folder for benchmarks.md and img/ (default: the repository's docs/)")
    args = ap.parse_args()

    requested = [s for s in args.scenarios.split(",") if s]
    names = [n for n in args.engines.split(",") if n]
    for s in requested:
        if s not in SCENARIOS:
            ap.error(f"unknown scenario {s!r}")
    # Fixed order: the insert scenario grows the graphs, so it runs after every search.
    scenarios = [s for s in SCENARIOS if s in requested]
    library_scenarios = [s for s in scenarios
                         if s not in ("exhaustive", "databases", "durability", "sparse", "graph",
                                       "multi", "text")]
    for n in names:
        if n not in engines.ENGINES:
            ap.error(f"unknown library {n!r}")
    if args.db_engines is None:
        db_names = [n for n in peers_db.ENGINES if args.full or n != "qdrant"]
    else:
        db_names = [n for n in args.db_engines.split(",") if n]
    for n in db_names:
        if n not in peers_db.ENGINES:
            ap.error(f"unknown database {n!r}")
    load_start = os.getloadavg()[0]
    if load_start > 1.5:
        print(f"warning: load average {load_start:.2f} at start; timings will be noisy",
              flush=True)

    runs = data_runs(args)
    summary = Summary()
    sections, images = [], []
    data_lines = []
    started = time.perf_counter()
    img_dir = os.path.join(args.out, "img")
    for spec in runs:
        ds = spec.load()
        data_lines.append(spec.heading)
        tables, curves, db = [], {}, None
        if spec.libraries and library_scenarios:
            run = Run(ds, names, args, summary, spec.tag)
            for s in library_scenarios:
                if s != "build" and not run.built:
                    run.build()  # every other scenario needs the indexes
                for t in getattr(run, s)():
                    print(t.text() + "\n", flush=True)
                    tables.append(t)
            curves, build_times = run.curves, run.build_times
            del run
            gc.collect()
        else:
            build_times = {}
        if "databases" in scenarios and db_names:
            print(f"[{spec.tag}] databases, one process per database and scenario", flush=True)
            db = db_suite.DbRun(ds, spec.folder, db_names, args, summary, spec.tag)
            for t in db.run():
                print(t.text() + "\n", flush=True)
                tables.append(t)
        sections.append((spec.heading, tables))
        if not args.no_docs:
            os.makedirs(img_dir, exist_ok=True)
            title = f"{len(ds.base):,} x {ds.dim}" + (" (real)" if "real" in spec.tag else "")
            db_curves = db.curves() if db else {}
            if curves or db_curves:
                path = os.path.join(img_dir, f"recall_qps_{spec.suffix}.png")
                report.plot_recall_qps(curves, title, path, db_curves)
                images.append((f"recall vs QPS, {spec.tag}", path))
            if build_times:
                path = os.path.join(img_dir, f"build_times_{spec.suffix}.png")
                report.plot_build_times(build_times, title, path)
                images.append((f"build times, {spec.tag}", path))
            if db and db.results["load"]:
                path = os.path.join(img_dir, f"databases_{spec.suffix}.png")
                report.plot_bars(db.bars(), f"Embedded databases, {title}", path)
                images.append((f"databases: load, inserts, reopen, memory, {spec.tag}", path))
        del ds
        gc.collect()
    if "exhaustive" in scenarios:
        tables = exhaustive(args, names)
        for t in tables:
            print(t.text() + "\n", flush=True)
        sections.append(("Exhaustive scan", tables))

    if "durability" in scenarios:
        tables = durability(args)
        for t in tables:
            print(t.text() + "\n", flush=True)
        sections.append(("Durability", tables))

    if "sparse" in scenarios:
        tables = sparse(args, summary)
        for t in tables:
            print(t.text() + "\n", flush=True)
        sections.append((bench_sparse.SECTION, tables))

    if "text" in scenarios:
        tables = text(args, summary)
        for t in tables:
            print(t.text() + "\n", flush=True)
        sections.append((bench_text.SECTION, tables))

    if "multi" in scenarios:
        tables = multi(args, summary)
        for t in tables:
            print(t.text() + "\n", flush=True)
        sections.append((bench_multi.SECTION, tables))

    if "graph" in scenarios:
        tables = graph(args, summary)
        for t in tables:
            print(t.text() + "\n", flush=True)
        sections.append((bench_graph.SECTION, tables))

    summary.table.notes = summary.largest_gaps()
    print(summary.table.text() + "\n", flush=True)
    print(summary.by_peer().text(), flush=True)
    elapsed = time.perf_counter() - started
    print(f"\ntotal {elapsed / 60:.1f} min", flush=True)
    if args.no_docs:
        return
    real = embed.source()
    profile = ("full" if args.full else
               "quick (100,000 x 128 synthetic; the real-embedding set when it is cached, since "
               "embedding it takes 15-40 min on two shared cores: `python bench/embed.py`, "
               "`--real build` or `--full` builds it once)")
    settings = [
        ("Profile", profile + "; qdrant " + ("included" if "qdrant" in db_names else
                                              "left out (--full, or --db-engines)")),
        ("Libraries", ", ".join(f"{n} {engines.version(n)}" for n in names) +
         f"; numpy {np.__version__}"),
        ("Databases", ", ".join(f"{n} {peers_db.version(n) or 'this tree'}" for n in db_names)),
        ("Data", "; ".join(data_lines) + f"; synthetic: clustered Gaussian mixtures, "
                 f"{args.queries:,} queries from the same mixture, seed {args.seed}"),
        ("Real embeddings", embed.DESCRIPTION + (
            f" Cached set: {real['passages']:,} passages of {real['corpus']}, model package "
            f"{real['model']}, shuffle seed {real['seed']}." if real else
            " Not cached for this run.")),
        ("Metadata", "every record: category (100 values, c0..c99), price (0..100), flag "
                     "(about half true), drawn from a fixed seed"),
        ("tavrin build", tavrin_build()),
        ("Index", f"HNSW, M = {engines.M}, ef_construction = {engines.EF_CONSTRUCTION}, "
                  f"squared Euclidean; k = {K}"),
        ("Threads", f"{THREADS} for builds and batch searches; 1 for one-query calls"),
    ]
    settings += [(f"Database: {n}", text) for n, text in db_suite.settings() if n in db_names]
    settings += [
        ("Load average", f"{load_start:.2f} at start, {os.getloadavg()[0]:.2f} at end"),
        ("Run time", f"{elapsed / 60:.1f} min"),
    ]
    command = report.rerun_command("bench/run.py")
    doc = os.path.join(args.out, "benchmarks.md")
    report.write_markdown(doc, command, report.machine(), settings, SCENARIOS, sections,
                          summary.table, summary.by_peer(), images)
    print(f"wrote {os.path.relpath(doc)}", flush=True)


if __name__ == "__main__":
    main()
