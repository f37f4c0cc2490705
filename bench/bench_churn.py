"""Memory under churn: set/search/get/delete with 50 to 250 live records.

Two loops, each in a fresh process so that the resident set it reports is its own:
  memory   an in-memory store, 200,000 iterations by default; target: the resident set after
           them at most 1.5 x the resident set after the first tenth
  disk     a store on disk, 20,000 iterations by default: durable single writes and the
           automatic checkpoints they trigger, no flush() by the loop
Each iteration sets a new record (128 dimensions, a small metadata dict), searches for its 10
nearest neighbours and gets a live record; once 250 records are live, all but 50 of them, chosen
at random, are deleted one call each. The resident set (VmRSS) is printed after every tenth of
the loop, with its ratio to the first.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from procmem import status_bytes  # noqa: E402

LIVE_LOW, LIVE_HIGH = 50, 250


def churn(db, iterations, dim, report):
    """Runs the loop on `db`, calling report(done, seconds) after every tenth of it."""
    rng = random.Random(0)
    vectors = np.random.default_rng(0).standard_normal((1000, dim), dtype=np.float32)
    live = []
    started = time.perf_counter()
    for i in range(iterations):
        record_id = f"r{i}"
        db.set(record_id, vectors[i % 1000], {"i": i, "tag": "churn"})
        live.append(record_id)
        db.search(vectors[(i * 7) % 1000], 10)
        db.get(rng.choice(live))
        if len(live) >= LIVE_HIGH:
            rng.shuffle(live)
            for victim in live[LIVE_LOW:]:
                db.delete(victim)
            del live[LIVE_LOW:]
        if (i + 1) % max(1, iterations // 10) == 0:
            report(i + 1, time.perf_counter() - started)


def run_child(kind, iterations, dim, path):
    """The loop in this process: one JSON line per tenth, then the store's deletion counts."""
    import tavrin

    def report(done, seconds):
        print(json.dumps({"done": done, "seconds": seconds, "rss": status_bytes()}), flush=True)

    report(0, 0.0)
    if kind == "memory":
        db = tavrin.open(":memory:")
    else:
        db = tavrin.create(path, {"dense": {"dim": dim}})
    churn(db, iterations, dim, report)
    print(json.dumps({"deleted_count": db.info()["deleted_count"], "live": len(db)}), flush=True)
    db.close()


def run_loop(kind, iterations, dim, workdir):
    """Runs one loop in a fresh process, printing its figures as they come; returns the
    resident set after the first tenth and at the end."""
    path = os.path.join(workdir, f"churn-{kind}")
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", kind, "--dim", str(dim),
                              "--iterations", str(iterations), "--path", path],
                             stdout=subprocess.PIPE, text=True)
    by_tenth = {}
    print(f"{kind}: {iterations:,} iterations x {dim} dimensions")
    for line in child.stdout:
        figures = json.loads(line)
        if "done" in figures:
            by_tenth[figures["done"]] = figures["rss"]
            print(f"  {figures['done']:>9,}  {figures['seconds']:8.1f} s  RSS {figures['rss'] / 2**20:8.1f} MiB")
        else:
            print(f"  deleted_count {figures['deleted_count']:,}, live {figures['live']}")
    if child.wait() != 0:
        raise SystemExit(f"the {kind} loop failed (exit code {child.returncode})")
    first = by_tenth[max(1, iterations // 10)]
    last = by_tenth[max(by_tenth)]
    return {"iterations": iterations, "rss_first_tenth": first, "rss_end": last, "ratio": last / first}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--iterations", type=int, default=200_000, help="of the in-memory loop")
    ap.add_argument("--disk-iterations", type=int, default=20_000, help="of the loop on disk (0: skip it)")
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--dir", default=None, help="where the store on disk goes (default: a temporary folder)")
    ap.add_argument("--child", choices=["memory", "disk"], help=argparse.SUPPRESS)
    ap.add_argument("--path", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        run_child(args.child, args.iterations, args.dim, args.path)
        return

    workdir = tempfile.mkdtemp(prefix="tavrin-churn-", dir=args.dir)
    try:
        results = {"memory": run_loop("memory", args.iterations, args.dim, workdir)}
        if args.disk_iterations:
            results["disk"] = run_loop("disk", args.disk_iterations, args.dim, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for kind, r in results.items():
        target = " (target <= 1.5)" if kind == "memory" else ""
        print(f"{kind}: RSS after {r['iterations']:,} iterations / after {r['iterations'] // 10:,} = "
              f"{r['rss_end'] / 2**20:.1f} / {r['rss_first_tenth'] / 2**20:.1f} MiB = {r['ratio']:.2f}{target}")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
