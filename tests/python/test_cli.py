"""The `tavrin` command line, run as `python -m tavrin` in a child process on real stores.

The store is written by a child process: a batch and a flush (so the vector file, its checksums
and the graph file exist), then single writes that stay in the log because the child exits
without closing the store.
"""
import contextlib
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import tavrin
from tavrin import cli

PACKAGE_ROOT = os.path.dirname(os.path.dirname(tavrin.__file__))
DIM = 4
BATCH = 200
LOGGED = [("late0", [1.0, 2.0, 3.0, 4.0], {"late": 0}), ("late1", [4.0, 3.0, 2.0, 1.0], {"late": 1})]
DELETED = "r7"

WRITER = """
import os, sys
import numpy as np
import tavrin
path, dim, batch, logged, deleted = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), eval(sys.argv[4]), sys.argv[5]
db = tavrin.create(path, {"dense": {"dim": dim}})
vectors = np.arange(batch * dim, dtype=np.float32).reshape(batch, dim) / 7
db.set(ids=[f"r{i}" for i in range(batch)], vectors=vectors, metadatas=[{"i": i, "tag": "ключ"} for i in range(batch)])
db.flush()
for record_id, vector, metadata in logged:
    db.set(record_id, vector, metadata)
db.delete(deleted)
os._exit(0)  # no close: the log keeps its records
"""


def expected_records():
    records = {
        f"r{i}": ([float(x) for x in np.arange(i * DIM, (i + 1) * DIM, dtype=np.float32) / np.float32(7)],
                  {"i": i, "tag": "ключ"})
        for i in range(BATCH)
    }
    for record_id, vector, metadata in LOGGED:
        records[record_id] = (vector, metadata)
    del records[DELETED]
    return records


def env(extra_path=None):
    paths = [PACKAGE_ROOT] + ([extra_path] if extra_path else [])
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")])}


def run(*args, extra_path=None, check_code=None):
    result = subprocess.run([sys.executable, "-m", "tavrin", *map(str, args)], capture_output=True, text=True,
                            env=env(extra_path), timeout=300)
    if check_code is not None:
        assert result.returncode == check_code, (result.stdout, result.stderr)
    assert "Traceback" not in result.stderr, result.stderr
    return result


@pytest.fixture(scope="module")
def original(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("original") / "db")
    subprocess.run([sys.executable, "-c", WRITER, path, str(DIM), str(BATCH), repr(LOGGED), DELETED], check=True,
                   env=env())
    for suffix in (".kest", ".wal", ".vecs", ".vecs.crc", ".segments"):
        assert os.path.getsize(path + suffix) > 0, suffix
    return path


@pytest.fixture
def store(original, tmp_path):
    """A fresh copy of the original store's files."""
    for name in os.listdir(os.path.dirname(original)):
        shutil.copy(os.path.join(os.path.dirname(original), name), tmp_path)
    return str(tmp_path / "db")


def digests(directory):
    out = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


@contextlib.contextmanager
def opened(path):
    """The store, closed on leaving (a with block on a handle only flushes it)."""
    db = tavrin.open(path)
    try:
        yield db
    finally:
        db.close()


def records_of(path):
    with opened(path) as db:
        return {r["id"]: (list(r["vector"]), r["metadata"]) for r in db}


# --- verify ----------------------------------------------------------------------------------


def test_verify_a_sound_store_reports_ok_and_writes_nothing(store):
    before = digests(os.path.dirname(store))
    result = run("verify", store, check_code=0)
    assert result.stdout.startswith("ok: 6 files checked"), result.stdout
    assert f"{BATCH} records, 3 log records, {BATCH} graph nodes" in result.stdout

    report = json.loads(run("verify", store, "--json", check_code=0).stdout)
    assert report["ok"] and report["findings"] == []
    assert {f["role"] for f in report["files"]} == {"main", "log", "log epoch", "vectors", "vector checksums", "graph"}
    assert digests(os.path.dirname(store)) == before


def flip(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([byte ^ 0x41]))


GRAPH_FLOATS_AT = 400  # inside the node vectors, which start a few dozen bytes into the graph file


@pytest.mark.parametrize("suffix, offset, expected", [
    # The manifest ends where the 64-byte footer starts.
    (".kest", lambda size: size - 64 - 5,
     r"db\.kest at offset \d+: the manifest \(\d+ bytes\) does not match its checksum"),
    (".kest", lambda size: size - 3, r"db\.kest at offset \d+: the footer does not match its checksum"),
    (".kest", lambda size: 100, r"db\.kest at offset 100: header byte 100"),
    (".wal", lambda size: 25, r"db\.wal at offset 0: log record 1 \(at offset 0\) is damaged.* 2 intact record"),
    (".vecs", lambda size: 4 * DIM * 3 + 1, r"db\.vecs at offset 0: block 0 .*does not match its checksum"),
    (".segments", lambda size: GRAPH_FLOATS_AT, r"db\.segments: node \d+ holds a vector that differs from slot"),
    (".vecs.crc", lambda size: size - 6, r"db\.vecs\.crc: .*damaged"),
    (".wal.meta", lambda size: 26, r"db\.wal\.meta: the log epoch file is damaged"),
])
def test_verify_reports_a_flipped_byte_and_leaves_every_file_as_it_was(store, suffix, offset, expected):
    flip(store + suffix, offset(os.path.getsize(store + suffix)))
    before = digests(os.path.dirname(store))
    result = run("verify", store, check_code=1)
    assert re.search(r"^error: .*" + expected, result.stdout, re.M), result.stdout
    assert result.stdout.splitlines()[-1].startswith("damaged: ")
    assert digests(os.path.dirname(store)) == before


def test_verify_reads_a_truncated_graph_file_and_a_missing_vector_file(store):
    with open(store + ".segments", "r+b") as f:
        f.truncate(100)
    os.remove(store + ".vecs")
    report = json.loads(run("verify", store, "--json", check_code=1).stdout)
    problems = {(os.path.basename(f["file"]), f["problem"].split(":")[0]) for f in report["findings"]}
    assert ("db.segments", "the graph does not decode") in problems
    assert ("db.vecs", f"missing, while {BATCH} records keep their vectors there") in problems


def test_verify_refuses_a_store_open_elsewhere_and_a_missing_one(store):
    with opened(store):
        result = run("verify", store, check_code=3)
    assert result.stderr == f"tavrin: error: cannot verify {store}: Database is locked by another process\n"
    result = run("verify", store + "x", check_code=3)
    assert result.stderr.startswith("tavrin: error: no database at ")


def test_verify_checks_collections(store):
    with opened(store) as db:
        sub = db.collection("sub")
        sub.set("c", [1.0, 0.0, 0.0, 0.0])
        sub.close()
    report = tavrin.verify(store)
    assert report["ok"] and report["collections"] == [os.path.join(os.path.dirname(store), "db", "collections", "sub")]
    sub = report["collections"][0]
    flip(sub + ".kest", os.path.getsize(sub + ".kest") - 3)
    report = tavrin.verify(store)
    assert not report["ok"] and [f["file"] for f in report["findings"]] == [sub + ".kest"]


SNAPSHOT_WRITER = """
import os, sys
import tavrin
db = tavrin.create(sys.argv[1], {"dense": {"dim": 2}})
db.set(ids=[f"k{i}" for i in range(100)], vectors=[[float(i), 1.0] for i in range(100)])
db.flush()
for i in range(90, 100):
    db.delete(f"k{i}")
for n in range(9_990):  # the 10,000th logged write checkpoints into a records snapshot
    db.update("k0", metadata={"n": n})
db.set("k100", [100.0, 1.0])
os._exit(0)
"""


def test_verify_reads_the_records_snapshot_and_its_agreement_with_the_log(tmp_path):
    # Synced writes are cheap in a memory file system, where there is one.
    directory = tempfile.mkdtemp(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    try:
        path = os.path.join(directory, "db")
        subprocess.run([sys.executable, "-c", SNAPSHOT_WRITER, path], check=True, env=env(), timeout=300)
        assert os.path.exists(path + ".records")
        report = tavrin.verify(path)
        assert report["ok"], report["findings"]
        assert "records snapshot" in {f["role"] for f in report["files"]}
        assert (report["records"], report["log_records"]) == (90, 1)  # the snapshot's, then the log's

        flip(path + ".records", 40)
        report = tavrin.verify(path)
        assert [(f["file"], f["problem"].split(":")[0]) for f in report["findings"]] == [
            (path + ".records", "the records snapshot is damaged")]

        os.remove(path + ".records")
        report = tavrin.verify(path)
        assert [(f["file"], f["problem"].split(":")[0]) for f in report["findings"]] == [
            (path + ".kest", "the files disagree on the stored state")], report["findings"]
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# --- info, compact, recover ------------------------------------------------------------------


def test_info_shows_schema_counts_files_and_the_log(store):
    sizes = {suffix: os.path.getsize(store + suffix) for suffix in (".kest", ".wal", ".segments")}
    summary = json.loads(run("info", store, "--json", check_code=0).stdout)
    assert summary["records"] == BATCH + 1 and summary["deleted"] == 1 and summary["log_records"] == 3
    assert summary["metric"] == "l2" and summary["schema"]["dense"]["dim"] == DIM
    files = {f["path"][len(store):]: f["size"] for f in summary["files"]}
    assert {suffix: files[suffix] for suffix in sizes} == sizes  # as found, before the open

    # Info opens the store like any program: closing it folded the log into a checkpoint.
    text = run("info", store, check_code=0).stdout
    assert re.search(rf"^records +{BATCH + 1} \(1 deleted", text, re.M), text
    assert re.search(r"^log records +0 ", text, re.M), text
    assert re.search(rf"^dimensions +{DIM}$", text, re.M)
    assert re.search(r"^  log +0 B  " + re.escape(store + ".wal") + "$", text, re.M), text


def test_compact_drops_deleted_records(store):
    result = run("compact", store, check_code=0)
    assert "1 deleted slots dropped" in result.stdout
    assert json.loads(run("info", store, "--json").stdout)["deleted"] == 0
    assert records_of(store) == expected_records()


def test_recover_keeps_the_records_before_damage_in_the_log(store):
    flip(store + ".wal", 25)  # the first logged write
    result = run("info", store, check_code=3)
    assert result.stderr.startswith(f"tavrin: error: cannot open {store}: Write-ahead log ")
    result = run("recover", store, check_code=0)
    assert re.match(r"recovered .*: kept 0 log records, dropped 3 \(from offset 0\)", result.stdout), result.stdout
    expected = {k: v for k, v in expected_records().items() if not k.startswith("late")}
    expected[DELETED] = ([float(x) for x in np.arange(7 * DIM, 8 * DIM, dtype=np.float32) / np.float32(7)],
                         {"i": 7, "tag": "ключ"})
    assert records_of(store) == expected
    assert "nothing to recover" in run("recover", store, check_code=0).stdout


# --- export and import -----------------------------------------------------------------------


def test_export_jsonl_to_stdout_and_import_it_back(store, tmp_path):
    result = run("export", store, check_code=0)
    rows = [json.loads(line) for line in result.stdout.splitlines()]
    assert {r["id"]: (r["vector"], r["metadata"]) for r in rows} == expected_records()
    assert "\r" not in result.stderr  # no progress bar when stderr is not a terminal

    out = tmp_path / "out.jsonl"
    run("export", store, "--output", out, check_code=0)
    assert out.read_text(encoding="utf-8") == result.stdout
    copy = str(tmp_path / "copy")
    result = run("import", copy, out, "--metric", "cosine", check_code=0)
    assert result.stderr == f"created {copy}: imported {BATCH + 1} records from {out}\n"
    assert records_of(copy) == expected_records()
    assert json.loads(run("info", copy, "--json").stdout)["metric"] == "cosine"
    assert run("verify", copy, check_code=0).stdout.startswith("ok")


def test_parquet_round_trip(store, tmp_path):
    pytest.importorskip("pyarrow")
    out = tmp_path / "out.parquet"
    run("export", store, "--format", "parquet", "-o", out, check_code=0)
    copy = str(tmp_path / "copy")
    run("import", copy, out, check_code=0)
    assert records_of(copy) == expected_records()


def test_parquet_without_pyarrow_names_the_extra(store, tmp_path):
    blocker = tmp_path / "blocker" / "pyarrow"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('no pyarrow here')\n")
    result = run("export", store, "--format", "parquet", "-o", tmp_path / "x.parquet", extra_path=str(blocker.parent),
                 check_code=4)
    assert result.stderr == 'tavrin: error: Parquet needs pyarrow: pip install "tavrin[parquet]"\n'
    assert not (tmp_path / "x.parquet").exists()


def test_import_npy_with_ids_creates_and_extends_a_store(tmp_path):
    vectors = np.random.default_rng(1).random((30, 3), dtype=np.float32)
    np.save(tmp_path / "v.npy", vectors)
    (tmp_path / "ids.txt").write_text("".join(f"n{i}\n" for i in range(30)))
    path = str(tmp_path / "db")
    run("import", path, tmp_path / "v.npy", "--ids", tmp_path / "ids.txt", "--metric", "dot", check_code=0)
    with opened(path) as db:
        assert (len(db), db.dimensions, db.info()["metric"]) == (30, 3, "dot")
        np.testing.assert_array_equal(np.array(db.get("n29")["vector"], dtype=np.float32), vectors[29])

    # Into the existing store: same ids replace, new dimension and other metric are refused.
    run("import", path, tmp_path / "v.npy", "--ids", tmp_path / "ids.txt", check_code=0)
    np.save(tmp_path / "w.npy", np.ones((30, 5), dtype=np.float32))
    result = run("import", path, tmp_path / "w.npy", "--ids", tmp_path / "ids.txt", check_code=4)
    assert result.stderr.startswith("tavrin: error: cannot import ") and "dimension" in result.stderr
    result = run("import", path, tmp_path / "v.npy", "--ids", tmp_path / "ids.txt", "--metric", "l2", check_code=2)
    assert "uses the dot metric" in result.stderr
    with opened(path) as db:
        assert len(db) == 30


@pytest.mark.parametrize("args, code, message", [
    ((), 2, "the following arguments are required: COMMAND"),
    (("frobnicate", "x"), 2, "invalid choice: 'frobnicate'"),
    (("export", "{store}", "--format", "csv"), 2, "invalid choice: 'csv'"),
    (("import", "{tmp}/new", "{tmp}/v.npy"), 2, "needs --ids FILE"),
    (("import", "{tmp}/new", "{tmp}/data.txt"), 2, "cannot tell the format of"),
    (("import", "{tmp}/new", "{tmp}/bad.jsonl"), 4, "bad.jsonl line 2: \"vector\" must be a list of numbers"),
    (("import", "{tmp}/new", "{tmp}/none.jsonl"), 4, "no input file"),
    (("info", "{tmp}/absent"), 3, "no database at"),
    (("compact", "{tmp}/absent"), 3, "no database at"),
])
def test_errors_are_one_line_with_the_exit_code_of_their_kind(store, tmp_path, args, code, message):
    np.save(tmp_path / "v.npy", np.ones((2, 2), dtype=np.float32))
    (tmp_path / "data.txt").write_text("x")
    (tmp_path / "bad.jsonl").write_text('{"id": "a", "vector": [1, 2]}\n{"id": "b", "vector": "no"}\n')
    args = [a.format(store=store, tmp=tmp_path) for a in args]
    result = run(*args, check_code=code)
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tavrin: error: ") and message in lines[0], result.stderr
    assert not os.path.exists(tmp_path / "new.kest")


def test_help_documents_the_exit_codes():
    text = run("--help", check_code=0).stdout
    for code in (1, 2, 3, 4):
        assert re.search(rf"^  {code} +\S", text, re.M), text
    assert "exit codes:" in run("verify", "--help", check_code=0).stdout


def test_progress_bar_only_on_a_terminal():
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    shown, hidden = Terminal(), io.StringIO()
    for stream in (shown, hidden):
        progress = cli.Progress("work", 4, stream=stream)
        progress.advance(2)
        progress.finish()
    assert hidden.getvalue() == ""
    assert shown.getvalue().endswith("\rwork [" + "#" * 15 + "-" * 15 + "]  50.0%\n")
