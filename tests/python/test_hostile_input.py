"""Hostile input: values built to exhaust the stack or to slip past the argument rules."""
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
    if persistent:
        db.close()
        db = tavrin.open(path)
        assert list(db.ids()) == ["kept"]
        db.set("after", [1.0, 0.0])   # the log goes on after the refused record
        db.close()
        assert sorted(tavrin.open(path).ids()) == ["after", "kept"]
