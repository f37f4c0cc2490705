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
