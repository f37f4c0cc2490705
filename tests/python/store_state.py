"""A store's records as plain values, for tests that compare what a store holds before and after
damage, a crash or a full disk."""
import gc
import os

import tavrin


def state_of(db):
    """id -> (vector, metadata) of every live record."""
    return {record["id"]: (record["vector"], record["metadata"]) for record in db.items()}


def opened_state(path):
    """The state of the store at `path` as an open finds it. The handle is dropped, not closed:
    a close would write a new main file and empty the log."""
    db = tavrin.open(path)
    try:
        return state_of(db)
    finally:
        del db
        gc.collect()


def child_env():
    """The environment for a child interpreter that imports this tavrin module."""
    module_dir = os.path.dirname(os.path.dirname(os.path.abspath(tavrin.__file__)))
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
