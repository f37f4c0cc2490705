import pytest

import tavrin


@pytest.fixture
def db():
    handle = tavrin.open(":memory:")
    yield handle
    handle.close()


@pytest.fixture
def abc(db):
    """Three records a, b, c of dimension 2, in that slot order."""
    db.set("a", [1.0, 0.0], {"name": "a"})
    db.set("b", [0.0, 1.0], {"name": "b"})
    db.set("c", [1.0, 1.0], {"name": "c"})
    return db
