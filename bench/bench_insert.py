"""Insert throughput: keyword batch from a NumPy array, and single set() calls.

Prints records per second and the batch path's cost relative to a plain NumPy copy of the same
array (the floor for any path that must own the vectors).
"""
import argparse
import time

import numpy as np

import tavrin


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--singles", type=int, default=10_000)
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    data = rng.standard_normal((args.n, args.dim), dtype=np.float32)
    ids = [f"id{i}" for i in range(args.n)]

    copy_s = best_of(lambda: data.copy(), 5)

    def batch():
        db = tavrin.open(":memory:")
        db.set(ids=ids, vectors=data)
        return db

    t = time.perf_counter()
    db = batch()
    batch_s = time.perf_counter() - t
    assert len(db) == args.n

    # The binding's conversion alone: a closed handle converts the whole batch (ids, vectors,
    # metadata) and then refuses it before any engine work, so the call costs the conversion.
    probe = tavrin.open(":memory:")
    probe.close()

    def convert_only():
        try:
            probe.set(ids=ids, vectors=data)
        except RuntimeError:
            pass

    convert_s = best_of(convert_only, 5)

    single_db = tavrin.open(":memory:")
    rows = [data[i] for i in range(args.singles)]
    t = time.perf_counter()
    for i in range(args.singles):
        single_db.set(ids[i], rows[i])
    single_s = time.perf_counter() - t

    print(f"{'path':<40}{'records/s':>14}")
    print(f"{'keyword batch (NumPy), graph built':<40}{args.n / batch_s:>14,.0f}")
    print(f"{'single set() x ' + str(args.singles):<40}{args.singles / single_s:>14,.0f}")
    print(f"batch conversion {convert_s * 1e3:.1f} ms vs NumPy copy {copy_s * 1e3:.1f} ms: "
          f"{convert_s / copy_s:.2f}x (target <= 3x)")


if __name__ == "__main__":
    main()
