import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tavrin

NAN = float("nan")
INF = float("inf")

# --- a Python model of filter matching -----------------------------------------------------
# Numbers equal only within their kind (1 is not 1.0); booleans are not numbers; ranges
# compare any number; a missing field matches only "$ne"; "$contains" looks into strings only.

MISSING = object()


def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool) or isinstance(a, (int, float)) or isinstance(b, (int, float)):
        return type(a) is type(b) and a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[key], b[key]) for key in a)
    return type(a) is type(b) and a == b


def stored(value):
    """A value as the database keeps it: NaN and infinities become None."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, list):
        return [stored(v) for v in value]
    if isinstance(value, dict):
        return {k: stored(v) for k, v in value.items()}
    return value


def number(value):
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


RANGES = {"$gt": float.__gt__, "$gte": float.__ge__, "$lt": float.__lt__, "$lte": float.__le__}


def condition_holds(op, value, operand):
    if op not in RANGES:
        operand = stored(operand)
    if op == "$eq":
        return value is not MISSING and same(value, operand)
    if op == "$ne":
        return value is MISSING or not same(value, operand)
    if op in RANGES:
        n = number(value)
        return n is not None and RANGES[op](n, float(operand))
    if op == "$in":
        return value is not MISSING and any(same(value, element) for element in operand)
    assert op == "$contains"
    return isinstance(value, str) and operand in value


def reference_match(f, metadata):
    if "$and" in f:
        return all(reference_match(child, metadata) for child in f["$and"])
    if "$or" in f:
        return any(reference_match(child, metadata) for child in f["$or"])
    if "$not" in f:
        return not reference_match(f["$not"], metadata)
    for field, condition in f.items():
        value = stored(metadata.get(field, MISSING)) if field in metadata else MISSING
        operators = condition.items() if isinstance(condition, dict) else [("$eq", condition)]
        if not all(condition_holds(op, value, operand) for op, operand in operators):
            return False
    return True


def found_ids(db, f):
    return {hit["id"] for hit in db.search([0.0, 0.0], max(1, len(db)), filter=f)}


# --- parsing errors --------------------------------------------------------------------------

@pytest.mark.parametrize("f, error, message", [
    ({"$and": {"a": 1}}, ValueError, r"^\$and must be an array of filters$"),
    ({"$and": ({"a": 1},)}, ValueError, r"^\$and must be an array of filters$"),
    ({"$or": "a"}, ValueError, r"^\$or must be an array of filters$"),
    ({"$and": [{"a": 1}, 1]}, ValueError, r"^Each \$and element must be a dict$"),
    ({"$or": [("a", 1)]}, ValueError, r"^Each \$or element must be a dict$"),
    ({"$not": [{"a": 1}]}, ValueError, r"^\$not must be a filter dict$"),
    ({"$and": [{"$not": None}]}, ValueError, r"^\$not must be a filter dict$"),
    ({"a": {"$regex": "x"}}, ValueError, r"^Unknown filter operator: \$regex$"),
    ({"a": {"$gt": 1, "$foo": 2}}, ValueError, r"^Unknown filter operator: \$foo$"),
    ({"$nor": [{"a": 1}]}, ValueError, r"^Unknown filter operator: \$nor$"),
    ({"$and": [{"$x": 5}]}, ValueError, r"^Unknown filter operator: \$x$"),
    ({"a": {"$in": (1, 2)}}, TypeError, r"^\$in value must be a list, got tuple$"),
    ({"a": {"$in": "ab"}}, TypeError, r"^\$in value must be a list, got str$"),
    ({"a": {"$gt": "3"}}, TypeError, r"^\$gt value must be an int or float, got str$"),
    ({"a": {"$lte": None}}, TypeError, r"^\$lte value must be an int or float, got NoneType$"),
    ({"a": {"$lt": 10**400}}, OverflowError, "too large"),
    ({"a": {"$contains": ["x"]}}, TypeError, r"^\$contains value must be a str, got list$"),
    ({"a": (1, 2)}, ValueError,
     r"^Unsupported type 'tuple' for metadata\. Supported: str, int, float, bool, None, list, dict$"),
    ({"a": {"$eq": {1, 2}}}, ValueError, "Unsupported type 'set'"),
    ({"a": {"$in": [1, (2,)]}}, ValueError, "Unsupported type 'tuple'"),
    ({1: 2}, TypeError, "must be str"),
    ({"a": {2: 1}}, TypeError, "must be str"),
    # errors come in the order of the dict's keys
    ({"a": {"$regex": 1}, "b": {"$in": (1,)}}, ValueError, r"Unknown filter operator: \$regex"),
    ({"b": {"$in": (1,)}, "a": {"$regex": 1}}, TypeError, r"\$in value must be a list"),
    ({"a": {"$gt": "x", "$bad": 1}}, TypeError, r"\$gt value"),
])
def test_parse_errors(abc, f, error, message):
    with pytest.raises(error, match=message):
        abc.count(f)


def test_every_filter_argument_uses_the_same_parser(abc):
    bad = {"x": {"$regex": "a"}}
    for call in (lambda: abc.search([1.0, 0.0], 1, filter=bad), lambda: abc.search_batch([[1.0, 0.0]], 1, filter=bad),
                 lambda: abc.delete_by_filter(bad), lambda: abc.count(bad)):
        with pytest.raises(ValueError, match=r"Unknown filter operator: \$regex"):
            call()
    for call in (lambda: abc.delete_by_filter([("name", "a")]), lambda: abc.delete_by_filter(None),
                 lambda: abc.count("name"), lambda: abc.search([1.0, 0.0], 1, filter=1)):
        with pytest.raises(TypeError, match="'filter'"):
            call()
    assert len(abc) == 3
    abc.close()
    for call in (lambda: abc.count({}), lambda: abc.delete_by_filter({})):
        with pytest.raises(RuntimeError, match="^database is closed$"):
            call()


def test_keys_beside_a_logical_operator_are_not_read(abc):
    assert abc.count({"$or": [{"name": "a"}], "name": "b", "junk": (1, 2)}) == 1
    assert abc.count({"$and": [{"name": "a"}], "$or": "not even read"}) == 1
    assert abc.count({"$not": {"name": "a"}, "junk": {"$regex": 1}}) == 2


# --- matching ----------------------------------------------------------------------------------

RECORDS = {
    "i1": {"x": 1, "tag": "red", "flag": True},
    "f1": {"x": 1.0, "tag": "dark red", "flag": False},
    "i2": {"x": 2, "tag": ["red"], "flag": 1},
    "neg": {"x": -3, "tag": "blue"},
    "s": {"x": "1", "nested": {"a": 1}, "n": None},   # "x" was indexed as a number first
    "nan": {"x": NAN},                                 # stored as null
    "none": {},
    "dollar": {"$x": 5},
}
ALL = set(RECORDS)
NUMERIC_X = {"i1", "f1", "i2", "neg"}


@pytest.fixture
def tagged(db):
    for i, (id, metadata) in enumerate(RECORDS.items()):
        db.set(id, [float(i), 1.0], metadata)
    return db


@pytest.mark.parametrize("f, expected", [
    ({}, ALL),
    ({"$and": []}, ALL),
    ({"$or": []}, set()),
    ({"x": 1}, {"i1"}),
    ({"x": 1.0}, {"f1"}),
    ({"x": {"$eq": 1}}, {"i1"}),
    ({"x": "1"}, {"s"}),
    ({"x": {"$in": [1, "1"]}}, {"i1", "s"}),
    ({"x": {"$in": []}}, set()),
    ({"x": {"$ne": 1}}, ALL - {"i1"}),
    ({"x": {"$gt": 0, "$lt": 2}}, {"i1", "f1"}),
    ({"x": {"$gte": 1, "$lte": 2}}, {"i1", "f1", "i2"}),
    ({"x": {"$lt": 0}}, {"neg"}),
    ({"x": {"$gt": True}}, {"i2"}),
    ({"x": {"$gt": NAN}}, set()),
    ({"x": {"$lte": INF}}, NUMERIC_X),
    ({"x": {"$gt": -10**20}}, NUMERIC_X),
    ({"x": None}, {"nan"}),
    ({"x": NAN}, {"nan"}),
    ({"n": None}, {"s"}),
    ({"tag": {"$contains": "red"}}, {"i1", "f1"}),
    ({"tag": {"$contains": ""}}, {"i1", "f1", "neg"}),
    ({"tag": {"$eq": ["red"]}}, {"i2"}),
    ({"flag": True}, {"i1"}),
    ({"flag": 1}, {"i2"}),
    ({"flag": {"$gte": 0}}, {"i2"}),
    ({"nested": {"$eq": {"a": 1}}}, {"s"}),
    ({"nested": {"$eq": {"a": 1.0}}}, set()),
    ({"$or": [{"x": 1}, {"tag": "blue"}], "x": 2}, {"i1", "neg"}),
    ({"$and": [{"x": {"$gte": 1}}, {"$not": {"tag": "red"}}]}, {"f1", "i2"}),
    ({"$not": {"$not": {"x": 1}}}, {"i1"}),
    ({"$x": {"$eq": 5}}, {"dollar"}),
    ({"missing": {"$ne": 0}}, ALL),
    ({"missing": {"$gt": 0}}, set()),
    ({"x": {}}, ALL),
])
def test_matching(tagged, f, expected):
    assert {id for id, metadata in RECORDS.items() if reference_match(f, metadata)} == expected  # the model
    assert tagged.count(f) == len(expected)
    assert found_ids(tagged, f) == expected


def test_delete_by_filter(tagged):
    assert tagged.delete_by_filter({"x": {"$gte": 1}}) == 3
    assert tagged.delete_by_filter({"x": {"$gte": 1}}) == 0
    assert found_ids(tagged, {}) == ALL - {"i1", "f1", "i2"}
    assert tagged.delete_by_filter({"$or": []}) == 0
    assert tagged.delete_by_filter({}) == 5 and len(tagged) == 0


def test_delete_by_filter_then_search_on_the_graph():
    vectors = np.random.default_rng(2).standard_normal((600, 8)).astype(np.float32)
    db = tavrin.open(":memory:")
    db.set(ids=[str(i) for i in range(600)], vectors=vectors, metadatas=[{"group": i % 3} for i in range(600)])
    assert db.delete_by_filter({"group": 0}) == 200
    assert db.count({"group": 0}) == 0 and db.count({"group": {"$in": [1, 2]}}) == 400 and len(db) == 400
    batched = db.search_batch(vectors[:30], 20, filter={"group": {"$ne": 1}})
    for hits in [db.search(v, 20) for v in vectors[:30]] + batched:
        assert len(hits) == 20
        assert all(int(hit["id"]) % 3 != 0 for hit in hits)


# --- the index and per-record matching agree with the model --------------------------------

FIELDS = ["f", "g", "h"]
VALUES = st.one_of(
    st.sampled_from([0, 1, 2, -1, 0.0, 1.0, 2.5, -1.0, True, False, "a", "b", "ab", "", None]),
    st.lists(st.sampled_from(["a", 1, 1.0]), max_size=2),
)
RANGE_OPERANDS = st.sampled_from([-1, 0, 1, 1.0, 1.5, 2, True, NAN, -INF])


@st.composite
def conditions(draw):
    op = draw(st.sampled_from(["plain", "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$contains"]))
    if op == "plain":
        return draw(VALUES)
    if op in RANGES:
        operators = {op: draw(RANGE_OPERANDS)}
        if draw(st.booleans()):
            operators[draw(st.sampled_from(list(RANGES)))] = draw(RANGE_OPERANDS)
        return operators
    if op == "$in":
        return {op: draw(st.lists(VALUES, max_size=3))}
    if op == "$contains":
        return {op: draw(st.sampled_from(["a", "b", "", "ab", "c"]))}
    return {op: draw(VALUES)}


FIELD_FILTERS = st.dictionaries(st.sampled_from(FIELDS), conditions(), max_size=2)
FILTERS = st.recursive(
    FIELD_FILTERS,
    lambda children: st.one_of(
        st.builds(lambda c: {"$and": c}, st.lists(children, max_size=3)),
        st.builds(lambda c: {"$or": c}, st.lists(children, max_size=3)),
        st.builds(lambda c: {"$not": c}, children),
    ),
    max_leaves=5,
)
RECORD_SETS = st.lists(st.dictionaries(st.sampled_from(FIELDS), VALUES, max_size=3), max_size=40)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(records=RECORD_SETS, deleted=st.sets(st.integers(0, 39)), rewrites=st.dictionaries(
    st.integers(0, 39), st.dictionaries(st.sampled_from(FIELDS), VALUES, max_size=3), max_size=5),
    filters=st.lists(FILTERS, min_size=1, max_size=4))
def test_count_search_and_delete_agree_with_the_model(records, deleted, rewrites, filters):
    db = tavrin.open(":memory:")
    live = {}
    for i, metadata in enumerate(records):
        db.set(f"r{i}", [float(i % 7), float(i // 7)], metadata)
        live[f"r{i}"] = metadata
    # metadata replaced in place and records removed: the index must forget the old values
    for i, metadata in rewrites.items():
        if f"r{i}" in live:
            db.update(f"r{i}", metadata=metadata)
            live[f"r{i}"] = metadata
    db.delete([f"r{i}" for i in deleted])
    for i in deleted:
        live.pop(f"r{i}", None)

    for f in filters:
        expected = {id for id, metadata in live.items() if reference_match(f, metadata)}
        assert db.count(f) == len(expected), f
        assert found_ids(db, f) == expected, f

    f = filters[0]
    expected = {id for id, metadata in live.items() if reference_match(f, metadata)}
    assert db.delete_by_filter(f) == len(expected)
    assert found_ids(db, {}) == set(live) - expected
    assert db.count(f) == 0


def test_filtered_search_finds_scattered_matches():
    # Matches spread over every cluster, too many for the exact scan: the walk must keep going
    # until it holds ef matches, not stop when ef nodes of any kind surround the query.
    rng = np.random.default_rng(5)
    n, d = 20000, 32
    centres = rng.normal(size=(200, d)).astype(np.float32) * 4
    vectors = (centres[rng.integers(0, 200, n)] + rng.normal(size=(n, d))).astype(np.float32)
    tagged = rng.random(n) < 0.12
    db = tavrin.open(":memory:")
    db.set(ids=[str(i) for i in range(n)], vectors=vectors, metadatas=[{"t": bool(t)} for t in tagged])
    rows = np.flatnonzero(tagged)
    queries = (centres[rng.integers(0, 200, 50)] + rng.normal(size=(50, d))).astype(np.float32)
    found = 0
    for q in queries:
        truth = set(rows[np.argsort(((vectors[rows] - q) ** 2).sum(1))[:10]].tolist())
        hits = db.search(q, 10, ef=100, filter={"t": True})
        assert all(tagged[int(h["id"])] for h in hits)
        found += len({int(h["id"]) for h in hits} & truth)
    assert found / (10 * len(queries)) >= 0.995


# 3 % of the records: few enough for an exact scan from the first query; 60 %: past that, but a
# repeated filter's packed rows are still scanned exactly, where a walk could miss a neighbour.
@pytest.mark.parametrize("share", [0.03, 0.6])
def test_repeated_filter_scan_is_exact_for_memory_and_file_vectors(tmp_path, share):
    # The exact scan answers. Its vectors come from memory for records written in this session
    # and from the vector file for records read back at open; replaced and deleted records must
    # not answer with their old vectors.
    rng = np.random.default_rng(11)
    n, d = 4000, 16
    vectors = rng.normal(size=(n, d)).astype(np.float32)
    tagged = rng.random(n) < share
    path = str(tmp_path / "scan")
    db = tavrin.create(path, {"dense": {"dim": d}})
    db.set(ids=[str(i) for i in range(n)], vectors=vectors, metadatas=[{"t": bool(t)} for t in tagged])
    live = {str(i): vectors[i] for i in range(n) if tagged[i]}

    def change(db, first):
        moved = [i for i in range(n) if tagged[i]][first:first + 5]
        for i in moved[:3]:  # replaced: same id, new vector, new slot
            live[str(i)] = rng.normal(size=d).astype(np.float32)
            db.set(str(i), live[str(i)], {"t": True})
        db.delete([str(i) for i in moved[3:]])
        for i in moved[3:]:
            live.pop(str(i))

    def check(db):
        ids = list(live)
        matrix = np.stack([live[i] for i in ids])
        db.search(vectors[0], 10, filter={"t": True})  # the filter's first sighting may walk
        for q in rng.normal(size=(20, d)).astype(np.float32):
            dist = np.sqrt(((matrix.astype(np.float64) - q) ** 2).sum(1))
            want = [ids[j] for j in np.argsort(dist, kind="stable")[:10]]
            hits = db.search(q, 10, filter={"t": True})
            assert [h["id"] for h in hits] == want
            assert [h["distance"] for h in hits] == pytest.approx(sorted(dist)[:10], rel=1e-5)

    def retag(db, first):
        # A match leaves the filter by a metadata update alone (its slot and vector stay), and
        # new matches arrive, one of them next to every query's neighbourhood.
        leaving = [i for i in live][first]
        db.update(leaving, metadata={"t": False})
        live.pop(leaving)
        for j in range(3):
            live[f"new{first}-{j}"] = rng.normal(size=d).astype(np.float32) * 0.1
            db.set(f"new{first}-{j}", live[f"new{first}-{j}"], {"t": True})

    # Each check asks the same filter many times in a row, so its later queries are answered
    # from the matching rows kept for that filter: every kind of change must reach them.
    change(db, 0)
    check(db)
    retag(db, 0)
    check(db)
    db.close()
    db = tavrin.open(path)
    check(db)
    change(db, 10)
    check(db)
    retag(db, 1)
    check(db)
    db.compact()
    check(db)


@pytest.mark.parametrize("key, long_a, long_b", [
    ("s", "a" * 300, "b" * 300),  # past the keyword index's length
    ("text", "aaaa", "bbbb"),     # the document text, never indexed as a keyword
])
def test_unindexed_strings_are_filtered_record_by_record_with_the_same_answers(key, long_a, long_b):
    # Strings the keyword index leaves out must still be filtered exactly, whether the value
    # asked for is indexed or not.
    db = tavrin.open(":memory:")
    db.set([{"id": "1", "vector": [1.0, 0.0], "metadata": {key: long_a}},
            {"id": "2", "vector": [0.0, 1.0], "metadata": {key: "short"}},
            {"id": "3", "vector": [1.0, 1.0], "metadata": {key: long_b}}])
    for flt, expected in [({key: long_a}, {"1"}), ({key: "short"}, {"2"}),
                          ({key: {"$in": [long_b, "short"]}}, {"2", "3"}), ({key: {"$ne": long_a}}, {"2", "3"}),
                          ({key: {"$contains": "aaa"}}, {"1"}), ({key: long_a[:-1]}, set())]:
        assert {h["id"] for h in db.search([1.0, 0.5], 10, filter=flt)} == expected, flt
        assert db.count(flt) == len(expected), flt
    assert db.delete_by_filter({key: long_b}) == 1
    assert len(db) == 2 and "3" not in db
