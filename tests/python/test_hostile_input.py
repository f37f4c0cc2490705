"""Hostile input: values built to exhaust the stack or to slip past the argument rules."""
import os
import subprocess
import sys
import textwrap

import pytest


def run_child(code):
    """Runs `code` in a fresh interpreter; a crash there fails the test instead of the suite."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


DEEP_VALUES = """
    import sys
    import tavrin
    sys.setrecursionlimit(100000)

    def nest(depth, wrap):
        value = {"a": 1}
        for _ in range(depth):
            value = wrap(value)
        return value

    db = tavrin.open(":memory:")
    db.set("x", [1.0, 0.0], {"a": 1})
    loop = {}
    loop["self"] = loop
    cases = {
        "and": lambda: db.search([1.0, 0.0], k=1, filter=nest(9000, lambda f: {"$and": [f]})),
        "not": lambda: db.count(nest(15000, lambda f: {"$not": f})),
        "metadata": lambda: db.set("y", [1.0, 0.0], nest(20000, lambda m: {"m": m})),
        "self": lambda: db.set("z", [1.0, 0.0], loop),
    }
    for name, call in cases.items():
        try:
            call()
            print(name, "accepted")
        except ValueError as e:
            print(name, "ValueError", e)
    print("alive", len(db))
"""


def test_deep_filters_and_metadata_are_refused_at_a_fixed_depth():
    done = run_child(DEEP_VALUES)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines == [
        "and ValueError filter nests deeper than 128 levels",
        "not ValueError filter nests deeper than 128 levels",
        "metadata ValueError metadata nests deeper than 128 levels",
        "self ValueError metadata nests deeper than 128 levels",
        "alive 1",
    ]


@pytest.mark.parametrize("depth", [1, 100])
def test_nesting_within_the_bound_is_kept(depth):
    import tavrin

    metadata = {"leaf": True}
    for _ in range(depth):
        metadata = {"m": metadata}
    flt = {"a": 1}
    for _ in range(depth):
        flt = {"$not": {"$not": flt}} if depth < 60 else {"$and": [flt]}
    db = tavrin.open(":memory:")
    db.set("x", [1.0, 0.0], dict(metadata, a=1))
    assert db.get("x")["metadata"]["m"] is not None
    assert db.count(flt) == 1


LONG_ID = "i" * 70_000
HUGE_METADATA = {"blob": "m" * (17 * 1024 * 1024)}
REFUSED_WRITES = [
    ("long id", lambda db: db.set(LONG_ID, [1.0, 0.0]), LONG_ID, "String ID length 70000 exceeds maximum 65536"),
    ("huge metadata", lambda db: db.set("big", [1.0, 0.0], HUGE_METADATA), "big", "Metadata length exceeds maximum"),
    ("long id in a batch", lambda db: db.set(ids=["ok", LONG_ID], vectors=[[1.0, 0.0], [0.0, 1.0]]), "ok",
     "String ID length 70000 exceeds maximum 65536"),
    ("huge metadata in a batch", lambda db: db.set([{"id": "ok", "vector": [1.0, 0.0]},
                                                    {"id": "big", "vector": [0.0, 1.0], "metadata": HUGE_METADATA}]),
     "ok", "Metadata length exceeds maximum"),
    ("huge text in a batch", lambda db: db.set([{"id": "ok", "vector": [1.0, 0.0], "text": "fine words"},
                                                {"id": "big", "vector": [0.0, 1.0], "text": "m" * (17 * 1024 * 1024)}]),
     "ok", "Metadata length exceeds maximum"),
]


@pytest.mark.parametrize("persistent", [False, True], ids=["memory", "disk"])
@pytest.mark.parametrize("name,write,absent_id,message", REFUSED_WRITES, ids=[c[0] for c in REFUSED_WRITES])
def test_a_refused_write_changes_nothing(tmp_path, persistent, name, write, absent_id, message):
    import tavrin

    path = str(tmp_path / "db") if persistent else ":memory:"
    db = tavrin.create(path, {"dense": {"dim": 2}}) if persistent else tavrin.open(":memory:")
    db.set("kept", [0.5, 0.5], {"n": 1})
    with pytest.raises(RuntimeError, match=message):
        write(db)
    assert not db.exists(absent_id)
    assert len(db) == 1
    assert [hit["id"] for hit in db.search([1.0, 0.0], k=5)] == ["kept"]
    if db.has_text_search():
        assert db.search_text("fine words", k=5) == []
    if persistent:
        db.close()
        db = tavrin.open(path)
        assert list(db.ids()) == ["kept"]
        db.set("after", [1.0, 0.0])   # the log goes on after the refused record
        db.close()
        assert sorted(tavrin.open(path).ids()) == ["after", "kept"]


@pytest.mark.parametrize("call", [
    lambda tavrin: tavrin.open("mydb.kest\x00"),
    lambda tavrin: tavrin.open("mydb\x00"),
    lambda tavrin: tavrin.open("mydb\x00x", dimensions=2),
    lambda tavrin: tavrin.open(""),
    lambda tavrin: tavrin.create("new\x00x", {"dense": {"dim": 2}}),
    lambda tavrin: tavrin.create("", {"dense": {"dim": 2}}),
    lambda tavrin: tavrin.recover("mydb\x00"),
], ids=["open main NUL", "open NUL", "open new NUL", "open empty", "create NUL", "create empty", "recover NUL"])
def test_a_path_with_a_nul_or_an_empty_path_touches_no_file(tmp_path, monkeypatch, call):
    import tavrin

    monkeypatch.chdir(tmp_path)
    db = tavrin.create("mydb", {"dense": {"dim": 2}})
    db.set("a", [1.0, 2.0])
    db.close()
    before = {name: (tmp_path / name).read_bytes() for name in sorted(os.listdir(tmp_path))}
    with pytest.raises(ValueError, match="^path must not (be empty|contain a NUL character)$"):
        call(tavrin)
    assert {name: (tmp_path / name).read_bytes() for name in sorted(os.listdir(tmp_path))} == before
    assert tavrin.open("mydb").get("a")["vector"] == [1.0, 2.0]


class FailingFloat:
    def __float__(self):
        raise KeyError("no float here")


@pytest.mark.parametrize("element, error", [(FailingFloat(), KeyError), (10**400, OverflowError)],
                         ids=["__float__ raises", "int too large"])
def test_a_vector_element_that_fails_to_convert_raises_its_own_error(element, error):
    import tavrin

    db = tavrin.open(":memory:")
    db.set("a", [1.0, 2.0])
    for call in (lambda: db.set("b", [1.0, element]), lambda: db.search([element, 1.0], 1),
                 lambda: db.set(ids=["c"], vectors=[[element, 1.0]])):
        with pytest.raises(error):
            call()
    assert len(db) == 1
    # What is no number at all is still the argument's wrong type.
    with pytest.raises(TypeError, match="must be a sequence of floats"):
        db.set("b", [1.0, object()])


FAILED_COMPACTION = """
    import resource
    import numpy as np
    import tavrin

    rng = np.random.default_rng(0)
    vectors = rng.standard_normal((2000, 64), dtype=np.float32)
    db = tavrin.open(":memory:")
    db.set(ids=[str(i) for i in range(2000)], vectors=vectors, metadatas=[{"i": i} for i in range(2000)])
    db.delete([str(i) for i in range(0, 2000, 4)])
    live = [i for i in range(2000) if i % 4]

    def state():
        hits = [db.search(vectors[i], 1)[0] for i in live]
        # Each hit is at the true distance of the record it names, and nearly every record
        # finds itself.
        true = all(abs(h["distance"] - np.linalg.norm(vectors[int(h["id"])] - vectors[i])) < 1e-3
                   for h, i in zip(hits, live))
        found = sum(h["id"] == str(i) for h, i in zip(hits, live))
        return true, found >= 0.99 * len(live), len(db), db.count({"i": {"$gte": 0}})

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    failures = 0
    # Address space for the process as it is and a little more: the compacted copy does not fit.
    for margin in range(0, 16 * 2**20, 2**20):
        with open("/proc/self/statm") as statm:
            used = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + margin, hard))
        try:
            db.compact()
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            break
        except (MemoryError, RuntimeError):
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            failures += 1
            if failures == 1:
                print("after failure", *state())
    print("failures", failures > 0)
    print("compacted", *state())
"""


def test_a_compaction_that_runs_out_of_memory_leaves_the_store_as_it_was():
    done = run_child(FAILED_COMPACTION)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["after failure True True 1500 1500", "failures True",
                                        "compacted True True 1500 1500"]
