"""Typed edges and graph queries: the edge store's rules, its persistence through the log and the
main file, record deletion, compaction and merge, and the breadth-first queries."""
import gc

import numpy as np
import pytest

import tavrin

NOT_ENABLED = ("edge operations require graph.enabled=true in the collection schema or an explicit "
               "enable_graph() call")


@pytest.fixture
def db():
    handle = tavrin.open(":memory:", dimensions=2)
    handle.enable_graph()
    return handle


def edges(db, *triples):
    for triple in triples:
        db.add_edge(*triple)


def keys(edge_dicts):
    return [(e["from_id"], e["to_id"], e["edge_type"]) for e in edge_dicts]


def reopened(path):
    """The store at `path` as an open finds it, after the previous handle was dropped unclosed."""
    gc.collect()
    return tavrin.open(path)


# --- the edge store ----------------------------------------------------------------------------


def test_a_triple_is_one_edge_replaced_in_place(db):
    db.add_edge("a", "b", "x")
    db.add_edge("a", "b", "x", weight=2.0, metadata={"k": 1})
    assert db.edge_count() == 1
    assert db.get_edge("a", "b", "x") == {"from_id": "a", "to_id": "b", "edge_type": "x", "weight": 2.0,
                                          "metadata": {"k": 1}}
    assert list(db.get_edge("a", "b", "x")) == ["from_id", "to_id", "edge_type", "weight", "metadata"]
    assert db.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "x"}]) == 0
    assert db.get_edge("a", "b", "x")["weight"] == 1.0  # replaced again, by the default weight
    db.add_edge("a", "b", "y", weight=0.1)
    assert db.edge_count() == 2
    assert keys(db.get_edges("a", "outgoing", "y")) == [("a", "b", "y")]
    assert db.get_edge("a", "b", "y")["weight"] == 0.10000000149011612
    assert sorted(db.edge_types()) == ["x", "y"]
    assert db.get_edge("a", "b", "z") is None and db.get_edges("nobody") == []


def test_removal_moves_the_last_edge_into_the_gap_and_keeps_the_key(db):
    edges(db, ("a", "b", "x"), ("a", "c", "x"), ("a", "d", "x"))
    assert db.remove_edge("a", "b", "x") is True
    assert db.remove_edge("a", "b", "x") is False
    assert keys(db.get_edges("a", "outgoing")) == [("a", "d", "x"), ("a", "c", "x")]
    db.remove_edge("a", "c", "x")
    db.remove_edge("a", "d", "x")
    assert "a" in db.node_ids() and db.node_degree("a") == 0 and db.edge_count() == 0


def test_self_loop_counts_once_but_is_a_neighbour_both_ways(db):
    db.set("a", [0.0, 1.0])
    edges(db, ("a", "a", "x"), ("a", "b", "x"), ("b", "a", "x"))
    assert keys(db.get_edges("a", "both")) == [("a", "a", "x"), ("a", "b", "x"), ("b", "a", "x")]
    assert db.node_degree("a") == 3 and db.node_degree("a", "incoming") == 2
    assert db.neighbors("a", "both") == ["a", "b", "a", "b"]
    assert db.neighbors("b", "both") == ["a", "a"]
    db.delete("a")
    assert db.edge_count() == 0
    assert "a" not in db.node_ids() and "b" in db.node_ids()


@pytest.mark.parametrize("path", [":memory:", "disk"])
def test_edges_need_graph_support_unless_the_batch_is_empty(tmp_path, path):
    db = (tavrin.open(":memory:", dimensions=2) if path == ":memory:"
          else tavrin.create(str(tmp_path / "db"), {"dense": {"dim": 2}}))
    assert db.add_edges([]) == 0
    with pytest.raises(RuntimeError, match="^" + NOT_ENABLED.replace("(", r"\(").replace(")", r"\)") + "$"):
        db.add_edge("a", "b", "x")
    with pytest.raises(RuntimeError, match="graph.enabled=true"):
        db.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "x"}])
    # Reads need no edge store.
    assert (db.edge_count(), db.edge_types(), db.node_ids(), db.remove_edge("a", "b", "x")) == (0, [], [], False)
    assert (db.get_edge("a", "b", "x"), db.get_edges("a"), db.node_degree("a"), db.neighbors("a")) == (None, [], 0, [])
    assert db.traverse("a", max_depth=3) == [] and db.traverse_edges("a") == []
    assert db.expand(["a", "a"]) == ["a", "a"]
    assert db.has_path("a", "a") and not db.has_path("a", "b")
    assert db.shortest_path("a", "a") == ["a"] and db.shortest_path("a", "b") is None
    assert db.subgraph("a") == {"node_ids": ["a"], "edges": []}
    db.enable_graph()
    db.enable_graph()
    db.add_edge("a", "b", "x")
    assert db.edge_count() == 1
    assert db.schema()["graph"] == {"enabled": True, "temporal": "none", "provenance": False}


def test_edges_from_columns_and_numpy_arrays(db):
    sources = np.array(["a", "b", "c"])
    added = db.add_edges(from_ids=sources, to_ids=["b", "c", "a"], edge_types="x",
                         weights=np.array([0.5, 1.5, 2.5]))
    assert added == 3
    assert db.add_edges(from_ids=["a"], to_ids=["c"], edge_types=["y"]) == 1
    assert [(e["to_id"], e["weight"]) for e in db.get_edges("a", "outgoing")] == [("b", 0.5), ("c", 1.0)]
    with pytest.raises(ValueError, match="from_ids has 1 items, to_ids 2"):
        db.add_edges(from_ids=["a"], to_ids=["b", "c"], edge_types="x")
    with pytest.raises(ValueError, match="not both"):
        db.add_edges([], from_ids=["a"])
    with pytest.raises(ValueError, match="needs `edges`"):
        db.add_edges(from_ids=["a"], to_ids=["b"])


@pytest.mark.parametrize("edge_list, error, message", [
    ([{"to_id": "b", "edge_type": "x"}], ValueError, "Edge dict missing 'from_id'"),
    ([{"from_id": "a", "edge_type": "x"}], ValueError, "Edge dict missing 'to_id'"),
    ([{"from_id": "a", "to_id": "b"}], ValueError, "Edge dict missing 'edge_type'"),
    ([{"from_id": "a", "to_id": 1, "edge_type": "x"}], TypeError, r"edges\[1\]\['to_id'\] must be str"),
    ([{"from_id": "a", "to_id": "b", "edge_type": "x", "weight": "1"}], TypeError, "must be a number"),
    ([{"from_id": "a", "to_id": "b", "edge_type": "x", "metadata": object()}], ValueError, "object"),
    ([("a", "b", "x")], TypeError, r"edges\[1\] must be a dict"),
    ("ab", TypeError, "must be a sequence of dicts"),
])
def test_a_bad_edge_in_a_batch_adds_none_of_it(db, edge_list, error, message):
    good = {"from_id": "p", "to_id": "q", "edge_type": "x"}
    with pytest.raises(error, match=message):
        db.add_edges([good, *edge_list] if isinstance(edge_list, list) else edge_list)
    assert db.edge_count() == 0


def test_an_edge_the_log_cannot_hold_is_refused_before_anything_changes(tmp_path):
    path = str(tmp_path / "db")
    db = tavrin.create(path, {"dense": {"dim": 2}, "graph": {"enabled": True}})
    db.add_edge("a", "b", "x")
    with pytest.raises(Exception, match="String ID length 70000 exceeds maximum 65536"):
        db.add_edges([{"from_id": "c", "to_id": "d", "edge_type": "x"},
                      {"from_id": "c" * 70000, "to_id": "d", "edge_type": "x"}])
    assert db.edge_count() == 1
    del db
    again = reopened(path)
    assert keys(again.get_edges("a")) == [("a", "b", "x")] and again.edge_count() == 1


@pytest.mark.parametrize("call", [
    lambda db: db.get_edges("a", "Outgoing"),
    lambda db: db.node_degree("a", "out"),
    lambda db: db.neighbors("a", "Outgoing"),
    lambda db: db.traverse("a", "Outgoing"),
    lambda db: db.traverse_edges("a", "Outgoing"),
    lambda db: db.expand(["a"], "Outgoing"),
    lambda db: db.has_path("a", "b", "Outgoing"),
    lambda db: db.shortest_path("a", "b", "Outgoing"),
    lambda db: db.subgraph("a", 1, "Outgoing"),
])
def test_direction_must_be_one_of_three_lower_case_words(db, call):
    with pytest.raises(ValueError, match=r"^Invalid direction '(Outgoing|out)'\. Expected 'outgoing', 'incoming', "
                                         r"or 'both'\.$"):
        call(db)


def test_argument_types_and_a_closed_handle(db):
    for call in (lambda: db.traverse("a", max_depth=-1), lambda: db.expand("ab"), lambda: db.add_edge("a", 1, "x"),
                 lambda: db.get_edges(None)):
        with pytest.raises(TypeError):
            call()
    db.close()
    for name, args in [("enable_graph", ()), ("add_edge", ("a", "b", "x")), ("add_edges", ([],)),
                       ("remove_edge", ("a", "b", "x")), ("get_edge", ("a", "b", "x")), ("get_edges", ("a",)),
                       ("edge_count", ()), ("edge_types", ()), ("node_ids", ()), ("node_degree", ("a",)),
                       ("neighbors", ("a",)), ("traverse", ("a",)), ("traverse_edges", ("a",)), ("expand", (["a"],)),
                       ("has_path", ("a", "b")), ("shortest_path", ("a", "b")), ("subgraph", ("a",))]:
        with pytest.raises(RuntimeError, match="database is closed"):
            getattr(db, name)(*args)


# --- queries -----------------------------------------------------------------------------------


def test_traversals_on_a_chain_a_cycle_and_a_triangle(db):
    edges(db, ("a", "b", "x"), ("b", "c", "x"), ("c", "d", "x"))
    assert db.traverse("a", max_depth=2) == ["b", "c"]
    assert db.traverse("a", max_depth=0) == []
    assert db.traverse("d", "incoming", 3) == ["c", "b", "a"]
    assert db.traverse("a", max_depth=10, limit=2) == ["b", "c"]
    assert not db.has_path("a", "d", max_depth=2) and db.has_path("a", "d", max_depth=3)
    edges(db, ("d", "a", "y"))
    assert db.traverse("a", max_depth=5) == ["b", "c", "d"]  # the cycle leads back to a: not listed
    assert db.traverse("a", max_depth=5, edge_type="y") == []
    assert db.traverse("d", max_depth=5, edge_type="y") == ["a"]

    tri = tavrin.open(":memory:", dimensions=2)
    tri.enable_graph()
    edges(tri, ("a", "b", "x"), ("a", "c", "x"), ("b", "c", "x"))
    hits = tri.traverse_edges("a", max_depth=2)
    assert [(h["id"], h["depth"], keys([h["edge"]])[0]) for h in hits] == [("b", 1, ("a", "b", "x")),
                                                                           ("c", 1, ("a", "c", "x"))]
    # Walking against the edges reports each edge as it is stored.
    hits = tri.traverse_edges("c", "incoming", 2)
    assert [(h["id"], keys([h["edge"]])[0]) for h in hits] == [("a", ("a", "c", "x")), ("b", ("b", "c", "x"))]


def test_shortest_path_prefers_the_neighbour_found_first(db):
    edges(db, ("a", "b", "x"), ("a", "c", "x"), ("b", "d", "x"), ("c", "d", "x"), ("x", "y", "x"))
    assert db.shortest_path("a", "d") == ["a", "b", "d"]
    assert db.shortest_path("d", "a", "incoming") == ["d", "b", "a"]
    assert db.shortest_path("a", "d", max_depth=1) is None
    assert db.shortest_path("a", "y") is None and db.shortest_path("a", "nobody") is None
    assert db.shortest_path("d", "a", "both") == ["d", "b", "a"]


def test_subgraph_holds_every_edge_among_its_nodes(db):
    edges(db, ("a", "b", "x"), ("b", "a", "x"), ("b", "c", "x"), ("a", "a", "y"))
    sub = db.subgraph("a", 1)
    assert sorted(sub["node_ids"]) == ["a", "b"]
    assert sorted(keys(sub["edges"])) == [("a", "a", "y"), ("a", "b", "x"), ("b", "a", "x")]
    assert keys(db.subgraph("a", 0)["edges"]) == [("a", "a", "y")]
    assert sorted(keys(db.subgraph("a", 1, edge_type="x")["edges"])) == [("a", "b", "x"), ("b", "a", "x")]


def test_expand_and_neighbors(db):
    edges(db, ("a", "b", "x"), ("b", "a", "x"), ("a", "c", "y"))
    assert db.expand(["a", "a"]) == ["a", "b", "c"]
    assert db.expand(["a"], edge_type="y") == ["a", "c"]
    assert db.expand([]) == []
    assert db.neighbors("b", "both") == ["a", "a"]
    assert db.neighbors("a", edge_type="y") == ["c"]


# --- persistence -------------------------------------------------------------------------------


def test_edges_survive_close_and_come_back_from_the_log_alone(tmp_path):
    path = str(tmp_path / "db")
    db = tavrin.create(path, {"dense": {"dim": 2}})
    db.enable_graph()  # durable on return: the log alone must not be needed for it
    db.add_edge("a", "b", "x", 0.5, {"nested": {"list": [1, 2.5, "é"]}, "n": None})
    db.close()
    db = tavrin.open(path)
    assert db.get_edge("a", "b", "x")["metadata"] == {"nested": {"list": [1, 2.5, "é"]}, "n": None}
    # Written after the last checkpoint and never flushed: the log holds them.
    db.add_edges([{"from_id": "b", "to_id": "c", "edge_type": "y", "weight": 3.0},
                  {"from_id": "c", "to_id": "a", "edge_type": "y", "metadata": [1]}])
    db.remove_edge("a", "b", "x")
    db.add_edge("a", "b", "x", 7.0)
    del db
    db = reopened(path)
    assert sorted(keys(db.get_edges("b", "both"))) == [("a", "b", "x"), ("b", "c", "y")]
    assert db.get_edge("a", "b", "x")["weight"] == 7.0 and db.get_edge("a", "b", "x")["metadata"] is None
    assert db.get_edge("c", "a", "y")["metadata"] == [1]
    assert db.edge_count() == 3 and db.schema()["graph"]["enabled"]


def test_enable_graph_is_durable_without_a_close(tmp_path):
    path = str(tmp_path / "db")
    db = tavrin.create(path, {"dense": {"dim": 2}})
    db.set("r", [1.0, 0.0])
    db.enable_graph()
    db.add_edge("r", "t", "x")
    del db
    db = reopened(path)
    db.add_edge("t", "r", "x")  # graph support came back with the store
    assert db.edge_count() == 2


def test_deleting_records_removes_their_edges_durably(tmp_path):
    path = str(tmp_path / "db")
    db = tavrin.create(path, {"dense": {"dim": 2}, "graph": {"enabled": True}})
    for i in range(6):
        db.set(f"r{i}", [float(i), 1.0], {"group": i % 2})
    edges(db, ("r0", "r1", "x"), ("r1", "r2", "x"), ("r2", "r0", "x"), ("r3", "topic", "x"), ("r1", "r1", "x"))
    db.flush()
    assert db.delete(["r1", "missing"]) == 1
    assert db.delete_by_filter({"group": 1}) == 2  # r3 and r5
    assert sorted(keys(db.get_edges("r0", "both"))) == [("r2", "r0", "x")]
    del db
    db = reopened(path)
    assert db.edge_count() == 1 and sorted(db.node_ids()) == ["r0", "r2", "topic"]


def test_compaction_keeps_edges_between_ids_without_records(tmp_path):
    path = str(tmp_path / "db")
    db = tavrin.create(path, {"dense": {"dim": 2}, "graph": {"enabled": True}})
    for i in range(10):
        db.set(f"r{i}", [float(i), 0.0])
    edges(db, ("user", "topic", "follows"), ("r9", "topic", "about"))
    db.delete([f"r{i}" for i in range(5)])
    assert db.compact() == 5
    db.flush()
    db.close()
    db = tavrin.open(path)
    assert sorted(keys(db.get_edges("topic", "incoming"))) == [("r9", "topic", "about"), ("user", "topic", "follows")]
    assert db.search([9.0, 0.0], 1)[0]["id"] == "r9"


def test_merge_brings_edges_with_the_records_prefix(db):
    other = tavrin.open(":memory:", dimensions=2)
    other.enable_graph()
    other.set("a", [1.0, 0.0])
    edges(other, ("a", "b", "x"), ("b", "c", "y"))
    db.set("sub/a", [0.0, 1.0])
    db.add_edge("sub/a", "sub/b", "x", weight=9.0)
    assert db.merge_from(other, key_prefix="sub/") == 0  # sub/a exists: the record here wins
    assert db.get_edge("sub/a", "sub/b", "x")["weight"] == 9.0  # and so does the edge
    assert keys(db.get_edges("sub/c", "incoming")) == [("sub/b", "sub/c", "y")]
    plain = tavrin.open(":memory:", dimensions=2)
    plain.merge_from(other)
    plain.add_edge("c", "d", "x")  # graph support came along with the edges
    assert plain.edge_count() == 3


def test_walks_name_the_right_ids_after_others_take_a_freed_place(db):
    db.set("old", [0.0, 1.0])
    db.add_edge("hub", "old", "x")
    assert db.neighbors("hub") == ["old"] and db.traverse("hub") == ["old"]
    db.delete("old")  # the id leaves the edge store; its place is free for the next new id
    db.add_edge("hub", "new", "x")
    assert db.neighbors("hub") == ["new"] and db.traverse("hub") == ["new"]
    other = tavrin.open(":memory:", dimensions=2)
    other.enable_graph()
    other.add_edge("a", "b", "x")
    assert other.neighbors("a") == ["b"] and db.neighbors("hub") == ["new"]
