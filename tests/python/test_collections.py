import gc
import os
import random
import threading
import unicodedata
import weakref

import pytest

import tavrin

ALNUM = "Collection name must contain only alphanumeric characters and underscores"


@pytest.fixture
def parent(tmp_path):
    db = tavrin.create(str(tmp_path / "db"), {"dense": {"dim": 4}})
    yield db
    db.close()


def collections_dir(db):
    return os.path.join(db.stats()["path"], "collections")


def test_in_memory_database_has_no_collections():
    db = tavrin.open(":memory:")
    assert db.collections() == []
    for call in (lambda: db.collection("a"), lambda: db.delete_collection("a")):
        with pytest.raises(ValueError, match="^Collections require persistent storage$"):
            call()


@pytest.mark.parametrize("name, error, message", [
    ("", ValueError, "Collection name cannot be empty"),
    ("a-b", ValueError, ALNUM),
    ("a b", ValueError, ALNUM),
    ("a.b", ValueError, ALNUM),
    ("..", ValueError, ALNUM),
    ("../escape", ValueError, ALNUM),
    ("a/b", ValueError, ALNUM),
    ("a\0b", ValueError, ALNUM),
    ("x²", ValueError, ALNUM),  # a superscript is a number, but not a digit
    (5, TypeError, "'name'"),
    (None, TypeError, "'name'"),
])
def test_bad_names_are_refused_by_collection_and_delete(parent, name, error, message):
    for call in (parent.collection, parent.delete_collection):
        with pytest.raises(error) as raised:
            call(name)
        assert message in str(raised.value)
    assert not os.path.exists(collections_dir(parent))


@pytest.mark.parametrize("name", ["docs", "_", "x_1", "émile", "日本語", "Ωmega", "٣٤"])
def test_unicode_letters_and_digits_name_a_file_inside_the_collections_dir(parent, name):
    parent.collection(name).set("a", [1.0, 2.0, 3.0, 4.0])
    assert os.listdir(collections_dir(parent)).count(f"{name}.kest") == 1
    assert parent.collections() == [name]


def test_collection_is_cached_and_inherits_the_embedding_function(tmp_path):
    def embed(documents):
        return [[1.0, 0.0] for _ in documents]

    def other(documents):
        return [[0.0, 1.0] for _ in documents]

    db = tavrin.create(str(tmp_path / "db"), {"dense": {"dim": 2}}, embedding_fn=embed)
    first = db.collection("a")
    assert db.collection("a", embedding_fn=other) is first
    assert first.embedding_fn is embed
    assert db.collection("b", embedding_fn=other).embedding_fn is other
    assert first.stats()["path"] == str(tmp_path / "db" / "collections" / "a")
    first.set("x", document="hello")
    assert first.get("x")["vector"] == [1.0, 0.0]


def test_new_collection_takes_only_the_parent_dimension(tmp_path):
    db = tavrin.create(str(tmp_path / "db"), {"dense": {"dim": 128, "quantization": "sq8"}, "metric": "cosine",
                                              "sparse": {}, "graph": {}})
    db.ef_search = 7
    col = db.collection("a")
    assert col.schema() == {
        "name": "", "metric": "l2",
        "dense": {"dim": 128, "quantization": "none", "mutable_index": "hnsw", "frozen_index": "hnsw"},
        "sparse": None, "multi": None, "text": None, "graph": None,
    }
    info = col.info()
    assert (info["hnsw_m"], info["hnsw_ef_construction"], info["hnsw_ef_search"]) == (16, 100, 100)
    assert info["quantization"] is False and info["is_persistent"] is True
    with pytest.raises(ValueError, match=r"^Vector dimension mismatch: store expects 128, got 64$"):
        col.set("v", [0.5] * 64)
    col.set("v", [0.5] * 128)
    assert len(col) == 1 and len(db) == 0


def test_parent_without_a_dimension_gives_an_empty_collection_fixed_by_its_first_insert(tmp_path):
    db = tavrin.create(str(tmp_path / "db"), {"sparse": {}})
    col = db.collection("a")
    assert col.dimensions == 0 and len(col) == 0
    col.set("v", [1.0, 2.0, 3.0])
    col.set("w", [3.0, 2.0, 1.0])
    assert col.dimensions == 3
    assert [hit["id"] for hit in col.search([1.0, 2.0, 3.0], 1)] == ["v"]
    col.close()
    reopened = tavrin.open(str(tmp_path / "db" / "collections" / "a"))
    assert reopened.dimensions == 3 and reopened.get("w")["vector"] == [3.0, 2.0, 1.0]


def test_multi_vector_parent_cannot_make_a_new_collection_yet(tmp_path):
    db = tavrin.create(str(tmp_path / "db"), {"multi": {"token_dim": 8}})
    with pytest.raises(RuntimeError, match="^multi-vector collections are not available yet$"):
        db.collection("a")
    assert db.collections() == []


def test_collection_keeps_its_records_and_its_own_file_across_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = tavrin.create(path, {"sparse": {}})
    col = db.collection("a")
    col.set("v", [1.0, 2.0])
    col.set(ids=["w"], vectors=[[2.0, 1.0]])
    col.close()
    db.close()
    db = tavrin.open(path)
    col = db.collection("a")  # opens the existing file: dimension 2, not the parent's 0
    assert col.dimensions == 2 and sorted(col.ids()) == ["v", "w"]


def test_collections_can_nest(parent):
    inner = parent.collection("a").collection("b")
    inner.set("x", [1.0, 1.0, 1.0, 1.0])
    assert inner.stats()["path"].endswith(os.path.join("db", "collections", "a", "collections", "b"))
    assert parent.collection("a").collections() == ["b"]
    assert parent.collections() == ["a"]


def test_collections_lists_storage_files_sorted(parent):
    for name in ("b", "a", "c_2"):
        parent.collection(name)
    base = collections_dir(parent)
    os.mkdir(os.path.join(base, "dir.kest"))
    open(os.path.join(base, "notes.txt"), "w").close()
    os.symlink(os.path.join(base, "a.kest"), os.path.join(base, "link.kest"))
    with open(os.path.join(base.encode(), b"\xff.kest"), "w"):
        pass
    assert parent.collections() == ["a", "b", "c_2"]


def test_delete_collection(parent):
    col = parent.collection("a")
    col.set("x", [1.0, 2.0, 3.0, 4.0])
    parent.collection("b")
    assert parent.delete_collection("a") is None
    assert parent.collections() == ["b"]
    assert not os.path.exists(os.path.join(collections_dir(parent), "a.kest"))
    assert not os.path.exists(os.path.join(collections_dir(parent), "a.wal"))
    fresh = parent.collection("a")
    assert fresh is not col and len(fresh) == 0
    fresh.close()
    parent.delete_collection("a")
    for name in ("a", "never"):
        with pytest.raises(ValueError, match=f"^Collection '{name}' not found$"):
            parent.delete_collection(name)


def collection_files(db):
    return sorted(os.path.relpath(os.path.join(root, name), collections_dir(db))
                  for root, dirs, files in os.walk(collections_dir(db)) for name in dirs + files)


def fill(db, name):
    """A collection with every kind of file: a flush wrote vectors and graph, single sets the
    log after it, and it holds a nested collection."""
    col = db.collection(name)
    rng = random.Random(7)
    col.set(ids=[f"b{i}" for i in range(300)], vectors=[[rng.random() for _ in range(4)] for _ in range(300)])
    col.flush()
    for i in range(3):
        col.set(f"s{i}", [1.0, 2.0, 3.0, float(i)])
    col.collection("inner").set("x", [1.0, 1.0, 1.0, 1.0])
    return col


def test_delete_collection_leaves_nothing_of_it_on_disk(parent):
    fill(parent, "a")
    parent.collection("b").set("y", [1.0, 2.0, 3.0, 4.0])
    files = collection_files(parent)
    for name in ("a.kest", "a.vecs", "a.segments", "a.wal", "a/collections/inner.kest"):
        assert name in files
    parent.delete_collection("a")
    assert collection_files(parent) == [name for name in files if not name.startswith(("a.", "a/")) and name != "a"]
    fresh = parent.collection("a")
    assert len(fresh) == 0 and fresh.collections() == []


def test_interrupted_deletion_is_finished_by_the_next_collection(tmp_path):
    path = str(tmp_path / "db")
    db = tavrin.create(path, {"dense": {"dim": 4}})
    col = fill(db, "a")
    col.collection("inner").close()
    col.close()
    db.close()
    # The state a deletion leaves when it stops right after renaming the main file away.
    db = tavrin.open(path)
    os.rename(os.path.join(collections_dir(db), "a.kest"), os.path.join(collections_dir(db), "a.deleting"))
    assert db.collections() == []
    with pytest.raises(ValueError, match="^Collection 'a' not found$"):
        db.delete_collection("a")
    fresh = db.collection("a")
    assert len(fresh) == 0 and fresh.collections() == []
    assert collection_files(db) == ["a.kest", "a.wal", "a.wal.meta"]


@pytest.mark.skipif(unicodedata.unidata_version != "14.0.0",
                    reason="the engine classifies names with the Unicode 14.0 database")
def test_name_rule_agrees_with_python_on_every_character(parent):
    # The name check comes before the existence check: a valid name reports it is not found.
    checked = [c for c in range(0x10000) if not 0xD800 <= c <= 0xDFFF] + list(range(0x10000, 0x110000, 97))
    disagree = []
    for c in checked:
        name = chr(c)
        try:
            parent.delete_collection(name)
        except ValueError as error:
            accepted = "not found" in str(error)
        if accepted != (name.isalpha() or name.isdecimal() or name == "_"):
            disagree.append(hex(c))
    assert disagree == []


def test_deleted_collection_handle_cannot_write_its_files_back(parent):
    # Left open, the old handle's next flush would put the deleted records back over the
    # collection that takes the name next.
    old = parent.collection("a")
    old.set("old", [1.0, 1.0, 1.0, 1.0])
    parent.delete_collection("a")
    with pytest.raises(RuntimeError, match="^database is closed$"):
        old.set("again", [1.0, 1.0, 1.0, 1.0])
    assert old.close() is None
    new = parent.collection("a")
    new.set("new", [2.0, 2.0, 2.0, 2.0])
    new.close()
    path = os.path.join(collections_dir(parent), "a")
    assert list(tavrin.open(path).ids()) == ["new"]


def test_delete_is_refused_while_another_handle_holds_the_collection(parent):
    parent.collection("a").set("x", [1.0, 2.0, 3.0, 4.0])
    parent.delete_collection("a")  # closes the cached handle
    parent.collection("a").set("y", [1.0, 2.0, 3.0, 4.0])
    parent.collection("a").close()
    holder = tavrin.open(os.path.join(collections_dir(parent), "a"))
    with pytest.raises(RuntimeError, match="^Database is locked by another process$"):
        parent.delete_collection("a")
    assert parent.collections() == ["a"] and list(holder.ids()) == ["y"]
    holder.close()
    parent.delete_collection("a")
    assert parent.collections() == []


def test_closed_parent_still_answers_from_its_cache_and_its_files(parent):
    col = parent.collection("a")
    parent.collection("b")
    parent.close()
    assert parent.collection("a") is col
    with pytest.raises(RuntimeError, match="^database is closed$"):
        parent.collection("new")
    assert parent.collections() == ["a", "b"]
    parent.delete_collection("b")
    assert parent.collections() == ["a"]
    col.set("x", [1.0, 2.0, 3.0, 4.0])  # a collection lives on without its parent
    assert len(col) == 1


def test_collection_outlives_its_dropped_parent(tmp_path):
    db = tavrin.create(str(tmp_path / "db"), {"dense": {"dim": 2}})
    col = db.collection("a")
    del db
    gc.collect()
    col.set("x", [1.0, 2.0])
    assert col.get("x")["vector"] == [1.0, 2.0]


def test_parent_collection_and_embedding_function_cycle_is_collected(tmp_path):
    class Embedder:
        def __call__(self, documents):
            return [[1.0, 0.0] for _ in documents]

    embedder = Embedder()
    db = tavrin.create(str(tmp_path / "db"), {"dense": {"dim": 2}}, embedding_fn=embedder)
    col = db.collection("a")  # cached by db, holds the embedder, which holds db
    embedder.db = db
    alive = weakref.ref(embedder)
    del db, col, embedder
    gc.collect()
    assert alive() is None
    # Collecting the cycle dropped both stores and with them their file locks.
    tavrin.open(str(tmp_path / "db")).close()
    tavrin.open(str(tmp_path / "db" / "collections" / "a")).close()


def test_threads_asking_for_one_new_collection_share_one_handle(parent):
    handles = []
    threads = [threading.Thread(target=lambda: handles.append(parent.collection("a"))) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(handles) == 8 and all(handle is handles[0] for handle in handles)


def test_collections_dir_that_cannot_be_made_is_reported(tmp_path):
    # Opened by its storage file name, the database path is a file: nothing can live under it.
    path = str(tmp_path / "db.kest")
    db = tavrin.create(path, {"dense": {"dim": 2}})
    with pytest.raises(RuntimeError, match="^Failed to create collections directory: "):
        db.collection("a")
    assert db.collections() == []
