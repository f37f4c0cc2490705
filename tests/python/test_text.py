"""Full-text search and hybrid fusion: tokenizer presets, query syntax, exact BM25, replacement
and deletion, persistence of the index and its settings, fusion figures and filters."""
import gc
import math
import re

import pytest

import tavrin


def text_store(tokenizer="default", dim=2):
    return tavrin.create(":memory:", {"dense": {"dim": dim}, "text": {"tokenizer": tokenizer}})


def write(db, texts, dim=2):
    db.set([{"id": key, "vector": [float(i)] + [0.0] * (dim - 1), "text": text}
            for i, (key, text) in enumerate(texts.items())])


def ids(hits):
    return [hit["id"] for hit in hits]


@pytest.mark.parametrize("name, preset", [
    ("default", "default"), ("natural", "default"), ("standard", "default"), ("code", "code"), ("raw", "raw"),
    ("exact", "raw"),
])
def test_tokenizer_presets_and_aliases(name, preset):
    db = tavrin.open(":memory:", dimensions=2, text_search={"tokenizer": name})
    assert db.has_text_search() and db.schema()["text"]["tokenizer"] == preset


@pytest.mark.parametrize("tokenizer, text, query, found", [
    ("code", "getUserName", "user", True),
    ("code", "getUserName", "name", True),
    ("code", "XMLParser", "parser", True),
    ("code", "version2Beta", "beta", False),
    ("code", "parse_json", "json", True),
    ("default", "getUserName", "user", False),
    ("default", "getUserName", "getusername", True),
    ("default", "Größe Straße", "größe", True),
    ("default", "a" * 40 + " kept", "a" * 40, False),  # tokens of 40 bytes or more are dropped
    ("raw", "Exact Phrase", '"Exact Phrase"', True),
    ("raw", "Exact Phrase", '"exact phrase"', False),
])
def test_tokenizer_chains(tokenizer, text, query, found):
    db = text_store(tokenizer)
    write(db, {"doc": text})
    assert ids(db.search_text(query, 5)) == (["doc"] if found else [])


def test_query_syntax_conjunction_phrases_or_and_exclusion():
    db = text_store()
    write(db, {"a": "the big red cat", "b": "the red big dog", "c": "a small cat", "d": "nothing here"})
    assert sorted(ids(db.search_text("big red", 10))) == ["a", "b"]
    assert ids(db.search_text('"big red"', 10)) == ["a"]
    assert sorted(ids(db.search_text("cat OR dog", 10))) == ["a", "b", "c"]
    assert ids(db.search_text("cat -small", 10)) == ["a"]
    assert sorted(ids(db.search_text("(cat OR dog) red", 10))) == ["a", "b"]
    assert db.search_text("   ", 5) == []
    for bad in ['"open', "(cat", "cat)"]:
        with pytest.raises(Exception, match="Invalid text query"):
            db.search_text(bad, 5)
    with pytest.raises(ValueError, match="k must be greater than 0"):
        db.search_text("cat", 0)


def test_scores_are_exact_bm25():
    docs = {"a": "apple banana apple", "b": "banana cherry", "c": "cherry cherry cherry date", "d": "apple"}
    db = text_store()
    write(db, docs)
    tokens = {key: text.split() for key, text in docs.items()}
    average = sum(map(len, tokens.values())) / len(tokens)

    def bm25(words, key):
        score = 0.0
        for word in words:
            n = sum(word in t for t in tokens.values())
            tf = tokens[key].count(word)
            if tf:
                idf = math.log(1 + (len(tokens) - n + 0.5) / (n + 0.5))
                score += idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * len(tokens[key]) / average))
        return score

    for query in ["apple", "cherry", "banana", "apple banana"]:
        hits = db.search_text(query, 10)
        expected = sorted((key for key in docs if all(w in tokens[key] for w in query.split())),
                          key=lambda key: -bm25(query.split(), key))
        assert ids(hits) == expected
        for hit in hits:
            assert hit["score"] == pytest.approx(bm25(query.split(), hit["id"]), rel=1e-5)


def test_replacement_deletion_and_metadata_of_hits():
    db = text_store()
    write(db, {"a": "alpha beta", "b": "beta gamma"})
    db.update("a", text="gamma delta")
    assert ids(db.search_text("alpha", 5)) == []
    assert sorted(ids(db.search_text("gamma", 5))) == ["a", "b"]
    assert db.get("a")["metadata"] == {"text": "gamma delta"}
    db.delete("b")
    assert ids(db.search_text("gamma", 5)) == ["a"]  # the delete is seen without a flush
    db.delete_by_filter({"text": "gamma delta"})
    assert db.search_text("gamma", 5) == []


def test_settings_survive_reopen_and_a_different_tokenizer_is_refused(tmp_path):
    path = str(tmp_path / "db.kest")  # the text index goes beside it, in tmp_path/db/text_index
    db = tavrin.create(path, {"dense": {"dim": 2}})
    db.enable_text_search({"tokenizer": "code", "buffer_mb": 20})
    write(db, {"a": "getUserName"})
    with pytest.raises(Exception, match="cannot change its tokenizer"):
        db.enable_text_search({"tokenizer": "raw"})
    del db
    gc.collect()  # not closed: the settings were durable when enable_text_search returned
    db = tavrin.open(path)
    assert db.schema()["text"] == {"tokenizer": "code", "writer_buffer_mb": 20}
    assert ids(db.search_text("user", 5)) == ["a"]
    assert (tmp_path / "db" / "text_index").is_dir()


def test_texts_come_back_from_the_log_after_a_crash(tmp_path):
    path = str(tmp_path / "db")
    db = tavrin.create(path, {"dense": {"dim": 2}, "text": {}})
    write(db, {"a": "first words", "b": "second words", "c": "third words"})
    db.flush()
    db.update("a", text="rewritten")
    db.delete("b")
    db.set([{"id": "d", "vector": [5.0, 0.0], "text": "fourth words"}])
    # A crash: the text index's writes since its last commit are in its own files, but the
    # process never closes it; the log still holds the record writes.
    del db
    gc.collect()
    db = tavrin.open(path)
    assert sorted(ids(db.search_text("words", 10))) == ["c", "d"]
    assert ids(db.search_text("rewritten", 10)) == ["a"]
    db.close()
    db = tavrin.open(path)
    assert sorted(ids(db.search_text("words", 10))) == ["c", "d"]


def test_a_text_index_of_an_earlier_version_is_rebuilt_from_the_records(tmp_path):
    # Earlier versions kept a Xapian database here, which this one does not read. The records
    # still hold their texts, so the store opens and answers as before.
    path = str(tmp_path / "db")
    db = tavrin.create(path, {"dense": {"dim": 2}, "text": {"tokenizer": "code"}})
    write(db, {"a": "getUserName", "b": "other words", "c": "gone"})
    db.delete("c")
    db.close()
    folder = tmp_path / "db" / "text_index"
    for f in folder.iterdir():
        f.unlink()
    (folder / "iamglass").write_bytes(b"an older index")
    (folder / "postlist.glass").write_bytes(b"\0" * 64)
    db = tavrin.open(path)
    assert ids(db.search_text("user", 5)) == ["a"]
    assert ids(db.search_text("words", 5)) == ["b"]
    assert db.search_text("gone", 5) == []
    assert not (folder / "iamglass").exists()
    db.close()
    assert ids(tavrin.open(path).search_text("name", 5)) == ["a"]


def test_a_new_store_does_not_adopt_a_stray_text_index(tmp_path):
    path = str(tmp_path / "db")
    tavrin.create(path, {"dense": {"dim": 2}, "text": {}}).close()
    for suffix in (".kest", ".wal", ".wal.meta"):
        (tmp_path / ("db" + suffix)).unlink(missing_ok=True)
    with pytest.raises(Exception, match="a text index already exists"):
        tavrin.create(path, {"dense": {"dim": 2}, "text": {}})


def test_a_deleted_collection_takes_its_text_index(tmp_path):
    parent = tavrin.create(str(tmp_path / "root"), {"dense": {"dim": 2}})
    child = parent.collection("docs")
    child.enable_text_search()
    write(child, {"a": "words"})
    folder = tmp_path / "root" / "collections" / "docs" / "text_index"
    assert folder.is_dir()
    parent.delete_collection("docs")
    assert not folder.exists()


# --- hybrid ------------------------------------------------------------------------------------


@pytest.fixture
def hybrid():
    db = text_store(dim=2)
    db.set([{"id": "both", "vector": [1.0, 0.0], "text": "apple pie", "metadata": {"kind": "x"}},
            {"id": "vector_only", "vector": [0.9, 0.1], "metadata": {"kind": "y"}},
            {"id": "text_only", "vector": [-1.0, 0.0], "text": "apple juice"},
            {"id": "far", "vector": [-1.0, -1.0], "text": "nothing"}])
    return db


def test_fusion_figures(hybrid):
    hits = hybrid.search_hybrid([1.0, 0.0], "apple pie", k=1)
    assert hits[0]["id"] == "both" and hits[0]["score"] == pytest.approx(1 / 61, rel=1e-6)
    by_id = {h["id"]: h for h in hybrid.search_hybrid([1.0, 0.0], "apple", k=10, subscores=True)}
    assert by_id["vector_only"]["keyword_score"] is None and by_id["vector_only"]["semantic_score"] is not None
    assert by_id["text_only"]["semantic_score"] is not None  # four records: every one is a dense candidate
    assert by_id["both"]["metadata"] == {"kind": "x", "text": "apple pie"}
    only_dense = hybrid.search_hybrid([1.0, 0.0], "apple", k=10, alpha=1.0, subscores=True)
    assert [h["id"] for h in only_dense][:2] == ["both", "vector_only"]
    assert all(h["score"] == 0.0 for h in only_dense if h["semantic_score"] is None)
    only_text = hybrid.search_hybrid([1.0, 0.0], "apple", k=2, alpha=0.0)
    assert sorted(h["id"] for h in only_text) == ["both", "text_only"]
    assert len(hybrid.search_hybrid([1.0, 0.0], "apple", k=10**12)) == 4  # no reservation for k


def test_hybrid_filters_treat_missing_metadata_as_empty(hybrid):
    hits = hybrid.search_hybrid([1.0, 0.0], "apple", k=10, filter={"kind": {"$ne": "x"}})
    assert sorted(h["id"] for h in hits) == ["far", "text_only", "vector_only"]
    hits = hybrid.search_hybrid([1.0, 0.0], "apple", k=10, filter={"kind": "x"})
    assert [h["id"] for h in hits] == ["both"]


@pytest.mark.parametrize("call, error, message", [
    (lambda db: db.search_hybrid([1.0, 0.0], "a", k=0), ValueError, "k must be greater than 0"),
    (lambda db: db.search_hybrid([1.0, 0.0], "a", alpha=1.5), ValueError, "alpha must be between 0.0 and 1.0, got 1.5"),
    (lambda db: db.search_hybrid([1.0, 0.0], "a", alpha=float("nan")), ValueError, "alpha must be between"),
    (lambda db: db.search_hybrid([1.0, 0.0], "a", rrf_k=0), ValueError, "rrf_k must be greater than 0"),
    (lambda db: db.search_hybrid([1.0, 0.0]), ValueError, "query_text is required when query_vector is provided"),
    (lambda db: db.search_hybrid("words"), ValueError, "String query requires an embedding function"),
    (lambda db: db.search_hybrid([1.0, 0.0, 0.0], "a"), Exception, "Query vector dimension 3 does not match store "
                                                                    "dimension 2"),
    (lambda db: tavrin.open(":memory:", dimensions=2).search_hybrid([1.0, 0.0], "a"), Exception,
     "search_hybrid requires text search in the collection schema"),
    (lambda db: db.enable_text_search("yes"), ValueError, "text_search must be bool or dict"),
    (lambda db: db.enable_text_search({"tokenizer": "nope"}), RuntimeError,
     "unknown tokenizer preset 'nope'; expected default, code, or raw"),
    (lambda db: tavrin.open(":memory:", dimensions=2).search_text("a", 1), Exception,
     "search_text requires text search in the collection schema"),
])
def test_hybrid_and_text_errors(hybrid, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(hybrid)


def test_a_string_query_is_embedded_and_reused_as_text():
    db = tavrin.open(":memory:", dimensions=2, text_search=True, embedding_fn=lambda texts: [[1.0, 0.0]] * len(texts))
    write(db, {"hit": "apple", "miss": "pear"})
    assert db.search_hybrid("apple", k=1)[0]["id"] == "hit"


def test_merge_brings_the_texts_along():
    source = text_store()
    write(source, {"a": "merged words"})
    target = text_store()
    assert target.merge_from(source, key_prefix="s/") == 1
    assert ids(target.search_text("merged", 5)) == ["s/a"]
