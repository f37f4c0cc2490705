"""Memory under churn: a store that keeps between 50 and 250 live records through a long stream
of set/search/get/delete reclaims its tombstones as it goes, so its graph stays near the size of
the live records and its resident memory levels off instead of growing with every operation;
the deletions it reclaimed on its own are still reported by info() and compact(), and no search
or get ever returns a deleted record.

The loop runs in a child process, so the resident set it reads (/proc/self/statm) is its own.
bench/bench_churn.py runs the long versions of the loop."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from store_state import child_env

CHURN = """
import json, os, random, sys
import numpy as np
import tavrin

def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

iterations, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(0)
vectors = np.random.default_rng(0).standard_normal((1000, 128), dtype=np.float32)
db = tavrin.open(path) if path == ":memory:" else tavrin.create(path, {"dense": {"dim": 128}})
live, deleted, resident, most_nodes = [], 0, {}, 0
for i in range(iterations):
    record_id = f"r{i}"
    db.set(record_id, vectors[i % 1000], {"i": i})
    live.append(record_id)
    alive = set(live)
    hits = db.search(vectors[(i * 7) % 1000], 10)
    assert len(hits) == min(10, len(live)) and {hit["id"] for hit in hits} <= alive, f"iteration {i}: {hits}"
    probe = rng.choice(live)
    assert db.get(probe)["metadata"] == {"i": int(probe[1:])}
    if len(live) >= 250:
        rng.shuffle(live)
        for victim in live[50:]:
            db.delete(victim)
            deleted += 1
        assert db.get(live[-1]) is None
        del live[50:]
    if i % 97 == 0:
        most_nodes = max(most_nodes, db.info()["mutable_segment_vectors"])
    if i + 1 in (iterations // 10, iterations):
        resident[i + 1] = resident_bytes()
assert sorted(db.ids()) == sorted(live) and len(db) == len(live)
info_deleted = db.info()["deleted_count"]
compacted = db.compact()
print(json.dumps({"resident": resident, "deleted": deleted, "info_deleted": info_deleted, "compacted": compacted,
                  "info_deleted_after": db.info()["deleted_count"], "live": len(db), "most_nodes": most_nodes}))
"""


@pytest.fixture
def store_path(request):
    """":memory:", or a path on a memory file system where there is one (the loop's synced
    single writes are then cheap)."""
    if request.param == "memory":
        yield ":memory:"
        return
    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    directory = tempfile.mkdtemp(prefix="tavrin-churn-", dir=base)
    yield os.path.join(directory, "db")
    shutil.rmtree(directory, ignore_errors=True)


@pytest.mark.parametrize("store_path, iterations", [
    ("memory", 20_000),
    ("disk", 10_000),
], ids=["in memory", "on disk, never flushed"], indirect=["store_path"])
def test_churn_levels_off_and_still_reports_deletions(store_path, iterations):
    done = subprocess.run([sys.executable, "-c", CHURN, str(iterations), store_path], env=child_env(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout)
    deleted = result["deleted"]
    assert deleted > iterations * 0.9
    assert result["info_deleted"] == deleted and result["compacted"] == deleted
    assert result["info_deleted_after"] == 0 and 50 <= result["live"] < 250
    # The graph holds the live records and the tombstones not yet reclaimed (at most about a
    # quarter of its nodes), not every record ever written.
    assert result["most_nodes"] <= 500, result["most_nodes"]
    # Each operation used to leave about 18 KB behind: 18,000 more operations, 300 MB more.
    early, late = result["resident"][str(iterations // 10)], result["resident"][str(iterations)]
    assert late <= 1.5 * early, f"resident set grew from {early >> 20} MiB to {late >> 20} MiB"
