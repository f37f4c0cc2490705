"""tavrin on disk against embedded databases: load, durable inserts, search, filters, reopen, memory.

Every (database, scenario) pair runs in a fresh Python process, started by this module with
`--worker`, so resident memory is that database's alone: each child reports its peak resident
set (the kernel's VmHWM) when its scenario ends, and the reopen scenario also reads the
resident set right after the first answer. Stores are built once by the load scenario in a folder on the
same disk as bench/data and reopened by the later scenarios; the child that searches only maps
the base vectors it never reads.

Scenarios, in the order they run:
  load      create a store, write the base through the batch API with its metadata, close it
  search    one query per call over an ef sweep (one point for a database without an ef knob),
            then one batch call at ef 100 where the database has one
  filtered  the three metadata filters, against exact filtered answers
  reopen    open the closed store and answer one query; resident memory after that
  singles   durable one-record inserts into a new store
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import benchdata  # noqa: E402
import peers_db  # noqa: E402
from procmem import status_bytes  # noqa: E402
from compare import TARGET_RECALL, qps_at_recall, target_or_best  # noqa: E402
from report import Table, frac, rate, seconds  # noqa: E402

K = benchdata.K
SCENARIOS = ["load", "search", "filtered", "reopen", "singles"]
QUICK_EFS = [10, 20, 40, 80, 160, 320]
FULL_EFS = [10, 16, 24, 32, 48, 64, 100, 128, 192, 256, 400]
FILTER_EFS = [10, 40, 100, 400]


# -- child side -----------------------------------------------------------------------------

def _columns(ds, rows):
    return {"category": ds.category[rows], "price": ds.price[rows], "flag": ds.flag[rows]}


def _pad(found):
    out = np.full((len(found), K), -1, dtype=np.int64)
    for i, ids in enumerate(found):
        out[i, :min(K, len(ids))] = ids[:K]
    return out


def _timed_loop(search, queries, repeat, budget=math.inf):
    """Time one call per query: (queries/s, raw answers of the queries answered).

    The best of `repeat` passes counts. A pass that would outlast `budget` seconds stops at the
    query where it crosses it and is the only pass: a database that takes half a second per
    query is measured on the queries it answers in that time, not on the whole set.
    """
    best, raw = 0.0, []
    for _ in range(repeat):
        raw = []
        start = time.perf_counter()
        for q in queries:
            raw.append(search(q))
            if time.perf_counter() - start > budget:
                return len(raw) / (time.perf_counter() - start), raw
        best = max(best, len(raw) / (time.perf_counter() - start))
    return best, raw


def _sweep(db, queries, truth, efs, repeat, budget, where=None):
    """[(ef, recall@K, queries/s, queries answered)] over the ef grid (one point at the
    default without a knob); recall over the queries answered."""
    points = []
    for ef in (efs if db.ef_knob else [None]):
        qps, raw = _timed_loop(db.searcher(K, ef, where), queries, repeat, budget)
        found = _pad([db.ids(r) for r in raw])
        points.append((ef or peers_db.DEFAULT_EF, benchdata.recall(found, truth[:len(raw)]),
                       qps, len(raw)))
    return points


def worker(engine, scenario, folder, store, params):
    ds = benchdata.cached(folder, map_base=True)
    os.makedirs(store, exist_ok=True)
    db = peers_db.ENGINES[engine](store)
    n = len(ds.base)
    if scenario == "load":
        prepared = db.prepare(0, np.ascontiguousarray(ds.base), _columns(ds, slice(None)))
        start = time.perf_counter()
        db.create(ds.dim)
        db.load(prepared)
        db.close()
        return {"seconds": time.perf_counter() - start, "records": n,
                "disk_bytes": peers_db.disk_bytes(store)}
    if scenario == "singles":
        count = min(params["singles"], len(ds.extra))
        rows = np.arange(count) % n
        prepared = db.prepare(n, ds.extra[:count], _columns(ds, rows))
        db.create(ds.dim)
        start = time.perf_counter()
        for j in range(count):
            db.insert_one(prepared, j)
        took = time.perf_counter() - start
        db.close()
        return {"seconds": took, "records": count, "disk_bytes": peers_db.disk_bytes(store)}
    if scenario == "reopen":
        query = np.ascontiguousarray(ds.queries[0])
        before = status_bytes()
        start = time.perf_counter()
        db.open()
        db.searcher(K, None)(query)
        took = time.perf_counter() - start
        return {"seconds": took, "rss_after": status_bytes(), "rss_growth": status_bytes() - before}

    count = min(params["queries"], db.max_queries or params["queries"])
    queries = [np.ascontiguousarray(q) for q in ds.queries[:count]]
    db.open()
    _timed_loop(db.searcher(K, None), queries[:20], 1, params["budget"])  # warm caches
    if scenario == "search":
        out = {"queries": count, "curve": _sweep(db, queries, ds.gt, params["efs"],
                                                 params["repeat"], params["budget"])}
        if db.batch_call:
            block = np.ascontiguousarray(ds.queries[:count])
            db.batch(block[:10], K, None)
            took = math.inf
            for _ in range(params["repeat"]):
                start = time.perf_counter()
                raw = db.batch(block, K, None)
                took = min(took, time.perf_counter() - start)
            found = _pad(db.batch_ids(raw))
            out["batch"] = (count / took, benchdata.recall(found, ds.gt[:count]))
        return out
    if scenario == "filtered":
        return {"queries": count, "filters": {
            f.name: _sweep(db, queries, ds.filtered_gt[f.name], params["filter_efs"],
                           params["repeat"], params["budget"], where=db.where(f.where))
            for f in benchdata.FILTERS}}
    raise ValueError(f"unknown scenario {scenario}")


# -- parent side ----------------------------------------------------------------------------

def run_child(engine, scenario, folder, store, params, log):
    """Run one scenario in a fresh process: its result dict, or None when it failed.

    The result carries "peak_rss", the child's own high-water mark (VmHWM): the rusage figure
    a parent gets from wait4 would include the parent's size copied at fork.
    """
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", engine, scenario, folder,
           store, json.dumps(params)]
    log(f"  {engine}: {scenario} ...")
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err)
        out, _ = proc.communicate()
        if proc.returncode != 0:
            err.seek(0)
            tail = err.read().decode(errors="replace").strip().splitlines()[-5:]
            log(f"  {engine} {scenario} failed (exit {proc.returncode}): " + " | ".join(tail))
            return None
    return json.loads(out.decode().strip().splitlines()[-1])


def available(names, log):
    """The databases of `names` whose Python package imports here."""
    out = []
    for name in names:
        try:
            peers_db.ENGINES[name](tempfile.gettempdir())
        except ImportError as e:
            log(f"  {name}: not installed ({e}); left out")
            continue
        out.append(name)
    return out


class DbRun:
    """The database scenarios on one cached dataset; tables, curves and bar-chart figures."""

    def __init__(self, ds, folder, names, args, summary, tag, log=print):
        self.ds, self.folder, self.args, self.summary, self.tag = ds, folder, args, summary, tag
        self.log = log
        self.names = available(names, log)
        self.params = {"queries": args.db_queries, "singles": args.db_singles,
                       "repeat": args.repeat, "efs": FULL_EFS if args.full else QUICK_EFS,
                       "filter_efs": FILTER_EFS, "budget": args.db_budget}
        self.results = {s: {} for s in SCENARIOS}  # scenario -> engine -> result
        self.peak = {s: {} for s in SCENARIOS}     # scenario -> engine -> peak RSS bytes

    def run(self):
        work = tempfile.mkdtemp(prefix="db-stores-", dir=benchdata.DATA_DIR)
        try:
            for scenario in SCENARIOS:
                for name in self.names:
                    if scenario != "load" and name not in self.results["load"]:
                        continue  # nothing to search without a loaded store
                    store = os.path.join(work, name, "singles" if scenario == "singles"
                                         else "base")
                    res = run_child(name, scenario, self.folder, store, self.params, self.log)
                    if res is not None:
                        self.results[scenario][name] = res
                        self.peak[scenario][name] = res["peak_rss"]
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return self.tables()

    def ratios(self, what, values, higher_is_better, words=("faster", "slower")):
        return self.summary.ratio_line(self.tag, values, higher_is_better, what, words)

    def tables(self):
        return (self.load_table() + self.singles_table() + self.search_tables() +
                self.filtered_tables() + self.reopen_table() + self.memory_table())

    def load_table(self):
        res = self.results["load"]
        if not res:
            return []
        t = Table(f"Databases: bulk load of {len(self.ds.base):,} x {self.ds.dim} through the "
                  "batch API, then close", ["database", "time", "records/s", "on disk",
                                            "peak memory"])
        for name, r in res.items():
            t.add(name, seconds(r["seconds"]), rate(r["records"] / r["seconds"]),
                  _mib(r["disk_bytes"]), _mib(self.peak["load"][name]))
        t.notes += self.ratios("bulk load records/s",
                               {n: r["records"] / r["seconds"] for n, r in res.items()}, True)
        t.notes += self.ratios("bytes on disk after close",
                               {n: r["disk_bytes"] for n, r in res.items()}, False,
                               ("smaller", "larger"))
        t.notes.append("time runs from creating the store to closing it, index build included; "
                       "the records are prepared in each library's own input form beforehand")
        return [t]

    def singles_table(self):
        res = self.results["singles"]
        if not res:
            return []
        count = next(iter(res.values()))["records"]
        t = Table(f"Databases: {count:,} durable single inserts into a new store "
                  f"({self.ds.dim}d)", ["database", "per insert", "records/s", "on disk"])
        for name, r in res.items():
            t.add(name, f"{1e3 * r['seconds'] / r['records']:,.2f} ms",
                  rate(r["records"] / r["seconds"]), _mib(r["disk_bytes"]))
        t.notes += self.ratios("durable single inserts/s",
                               {n: r["records"] / r["seconds"] for n, r in res.items()}, True)
        t.notes.append("one call per record with its metadata; what each library does to make a "
                       "write durable is its own (see the settings)")
        return [t]

    def curves(self):
        return {n: r["curve"] for n, r in self.results["search"].items()}

    def search_tables(self):
        res = self.results["search"]
        if not res:
            return []
        t = Table(f"Databases: search, one query per call ({self.ds.dim}d)",
                  ["database", "ef", f"recall@{K}", "QPS", "queries"], text_columns=2)
        for name, r in res.items():
            for ef, rec, qps, answered in r["curve"]:
                t.add(name, ef if peers_db.ENGINES[name].ef_knob else "default", frac(rec),
                      rate(qps), f"{answered:,}")
        points = {n: target_or_best(r["curve"]) for n, r in res.items()}
        t.notes += self.summary.compare_at_target(self.tag, points,
                                                  f"database QPS at recall {TARGET_RECALL}")
        t.notes.append(self._query_note(res))
        b = Table(f"Databases: one batch call of all queries at ef {peers_db.DEFAULT_EF} "
                  f"({self.ds.dim}d)", ["database", "batch QPS", f"recall@{K}"])
        batches = {n: r["batch"] for n, r in res.items() if "batch" in r}
        for name, (qps, rec) in batches.items():
            b.add(name, rate(qps), frac(rec))
        b.notes += self.ratios("database batch QPS", {n: v[0] for n, v in batches.items()},
                               True)
        b.notes.append("sqlite-vec has no batch call and is left out")
        return [t, b]

    def filtered_tables(self):
        res = self.results["filtered"]
        if not res:
            return []
        tables = []
        for flt in benchdata.FILTERS:
            matching = int(flt.mask(self.ds).sum())
            t = Table(f"Databases: filtered search, {flt.name}: {matching:,} of "
                      f"{len(self.ds.base):,} match ({self.ds.dim}d)",
                      ["database", "ef", f"recall@{K}", "QPS", "queries"], text_columns=2)
            curves = {n: r["filters"][flt.name] for n, r in res.items()}
            for name, curve in curves.items():
                for ef, rec, qps, answered in curve:
                    t.add(name, ef if peers_db.ENGINES[name].ef_knob else "default",
                          frac(rec), rate(qps), f"{answered:,}")
            at = {n: qps_at_recall(c) for n, c in curves.items()}
            t.notes.append(f"first reaching recall@{K} {TARGET_RECALL}: " + "; ".join(
                f"{n} " + (f"ef {a[0]}, {rate(a[1])} QPS" if a else "never")
                for n, a in at.items()))
            t.notes += self.summary.compare_at_target(
                self.tag, {n: target_or_best(c) for n, c in curves.items()},
                f"database QPS at recall {TARGET_RECALL}, {flt.name}")
            t.notes.append(f"filter `{flt.where}`, in each library's own filter language; "
                           + self._query_note(res))
            tables.append(t)
        return tables

    def reopen_table(self):
        res = self.results["reopen"]
        if not res:
            return []
        t = Table(f"Databases: reopen, from open to the first answer ({self.ds.dim}d, "
                  f"{len(self.ds.base):,} records)",
                  ["database", "open + first query", "memory after", "growth over the "
                   "process before open"])
        for name, r in res.items():
            t.add(name, f"{1e3 * r['seconds']:,.1f} ms", _mib(r["rss_after"]),
                  _mib(r["rss_growth"]))
        t.notes += self.ratios("reopen: open to first answer",
                               {n: r["seconds"] for n, r in res.items()}, False)
        t.notes += self.ratios("reopen: memory growth after open",
                               {n: r["rss_growth"] for n, r in res.items()}, False,
                               ("smaller", "larger"))
        t.notes.append("a fresh process per database: its library is imported (not timed), "
                       "then the store opened and one query answered; memory after = the "
                       "process's resident set at that point, interpreter and NumPy included")
        return [t]

    def memory_table(self):
        names = [n for n in self.names if any(n in self.peak[s] for s in SCENARIOS)]
        if not names:
            return []
        t = Table(f"Databases: peak resident memory of each run ({self.ds.dim}d, "
                  f"{len(self.ds.base):,} records)", ["database"] + SCENARIOS)
        for name in names:
            t.add(name, *[_mib(self.peak[s].get(name)) for s in SCENARIOS])
        for s in ("load", "search"):  # the other runs' peaks are in the table only
            t.notes += self.ratios(f"peak memory, {s}", self.peak[s], False,
                                   ("smaller", "larger"))
        t.notes.append("peak resident set of the child process that ran the scenario (the "
                       "kernel's VmHWM); every child holds the interpreter and NumPy, and the "
                       "load child holds the base vectors and their prepared input form")
        return [t]

    def _query_note(self, res):
        counts = {n: r["queries"] for n, r in res.items()}
        most = max(counts.values())
        fewer = [f"{n} the first {c:,}" for n, c in counts.items() if c < most]
        note = (f"up to {most:,} queries, one call each, best of {self.args.repeat} passes; a "
                f"point that would take over {self.args.db_budget:g} s stops at the queries "
                "answered by then (column queries), recall over those")
        if fewer:
            note += (f"; {', '.join(fewer)} (each query compares the query with every record, "
                     "so fewer queries keep the run short)")
        return note

    def bars(self):
        """Figures for the bar charts: label -> {database: value}."""
        load, reopen = self.results["load"], self.results["reopen"]
        return {
            f"search QPS at recall@{K} {TARGET_RECALL} (best point if never)": {
                n: target_or_best(r["curve"])[0] for n, r in self.results["search"].items()},
            "bulk load (records/s)": {n: r["records"] / r["seconds"] for n, r in load.items()},
            "durable single inserts (records/s)": {
                n: r["records"] / r["seconds"] for n, r in self.results["singles"].items()},
            "reopen: open to first answer (ms)": {n: 1e3 * r["seconds"]
                                                  for n, r in reopen.items()},
            "memory after reopen (MiB)": {n: r["rss_after"] / 2**20 for n, r in reopen.items()},
            "peak memory while searching (MiB)": {n: v / 2**20
                                                  for n, v in self.peak["search"].items()},
            "on disk after load (MiB)": {n: r["disk_bytes"] / 2**20 for n, r in load.items()},
        }


def _mib(b):
    return "" if b is None else f"{b / 2**20:,.0f} MiB"


def settings():
    """What each database was asked to do, for the settings table of the report."""
    return [(name, cls.settings) for name, cls in peers_db.ENGINES.items()]


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--worker", nargs=5, metavar=("ENGINE", "SCENARIO", "DATA", "STORE", "PARAMS"),
                    required=True, help="run one scenario in this process and print its result")
    a = ap.parse_args()
    engine, scenario, data, store, params = a.worker
    result = worker(engine, scenario, data, store, json.loads(params))
    result["peak_rss"] = status_bytes("VmHWM")
    print(json.dumps(result), flush=True)
