"""Open time with and without the vector file's block checksums.

A store of 1,000,000 x 128 random float32 vectors, each record with a small metadata dict, is
built once (set() in NumPy batches of 100,000) and closed. Then a fresh process opens it and
answers one search, as an application starting up would; the time from the call to open() to
the first answer is taken with the checksum file (.vecs.crc) in place, so that open reads and
verifies every block of the vector file, and with it moved aside, so that open skips the check.
The two alternate, the median of each is reported, and their ratio (target: <= 1.10). The files
are in the page cache for both: the figure is the cost of the check, not of the disk.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import tavrin

OPEN_IN_CHILD = """
import json, os, sys, time
import numpy as np
import tavrin
t = time.perf_counter()
db = tavrin.open(sys.argv[1])
opened = time.perf_counter() - t
db.search(np.ones(db.dimensions, np.float32), 10)
answered = time.perf_counter() - t
print(json.dumps({"open_s": opened, "first_answer_s": answered, "count": len(db)}), flush=True)
os._exit(0)  # no close: the store stays exactly as built for the next run
"""


def build(path, n, dim, batch):
    rng = np.random.default_rng(0)
    db = tavrin.create(path, {"dense": {"dim": dim}})
    for first in range(0, n, batch):
        count = min(batch, n - first)
        db.set(ids=[f"r{i}" for i in range(first, first + count)],
               vectors=rng.random((count, dim), dtype=np.float32),
               metadatas=[{"category": f"c{i % 16}", "price": float(i % 1000) / 10, "in_stock": i % 3 != 0}
                          for i in range(first, first + count)])
    db.close()


def timed_open(path):
    done = subprocess.run([sys.executable, "-c", OPEN_IN_CHILD, path], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--batch", type=int, default=100_000, help="records per set() call while building")
    ap.add_argument("--runs", type=int, default=3, help="opens with and without the checksums each")
    ap.add_argument("--dir", default=None, help="where the store goes (default: a temporary folder)")
    ap.add_argument("--store", default=None,
                    help="base path of a store built by an earlier run with the same --n and --dim, to time it "
                         "again; built there and kept when it does not exist")
    args = ap.parse_args()

    workdir = None if args.store else tempfile.mkdtemp(prefix="tavrin-open-", dir=args.dir)
    try:
        path = args.store or os.path.join(workdir, "db")
        if not os.path.exists(path + ".kest"):
            t = time.perf_counter()
            build(path, args.n, args.dim, args.batch)
            print(f"built {args.n:,} x {args.dim} in {time.perf_counter() - t:.0f} s", flush=True)
        print(f"vector file {os.path.getsize(path + '.vecs') / 2**20:,.0f} MiB", flush=True)
        checksums, aside = path + ".vecs.crc", path + ".vecs.crc.aside"
        assert os.path.exists(checksums)
        warm = timed_open(path)  # also brings the files into the page cache
        if warm["count"] != args.n:
            raise SystemExit(f"the store at {path} holds {warm['count']:,} records, not {args.n:,}")
        runs = {"with": [], "without": []}
        for _ in range(args.runs):
            for kind in ("with", "without"):
                if kind == "without":
                    os.rename(checksums, aside)
                try:
                    runs[kind].append(timed_open(path))
                finally:
                    if kind == "without":
                        os.rename(aside, checksums)
                last = runs[kind][-1]
                print(f"  {kind:>7} checksums: open {last['open_s']:.3f} s, "
                      f"first answer {last['first_answer_s']:.3f} s", flush=True)
    finally:
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    median = {kind: {key: statistics.median(run[key] for run in results) for key in ("open_s", "first_answer_s")}
              for kind, results in runs.items()}
    ratio = median["with"]["first_answer_s"] / median["without"]["first_answer_s"]
    print(f"open + first answer at {args.n:,} x {args.dim}, median of {args.runs}: "
          f"{median['with']['first_answer_s']:.3f} s with checksums / {median['without']['first_answer_s']:.3f} s "
          f"without = {ratio:.3f} (target <= 1.10)")
    print(json.dumps({"n": args.n, "dim": args.dim, "median": median, "ratio": ratio, "runs": runs}))


if __name__ == "__main__":
    main()
