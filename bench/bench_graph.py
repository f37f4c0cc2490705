"""Typed edges and graph queries: tavrin against NetworkX, python-igraph, kuzu and SQLite.

The data: 100,000 records (a 32-dimension float32 vector and a metadata dict each: category,
price, flag, as the other benchmarks have) and 1,000,000 distinct typed edges between them,
made from a fixed seed:
  sources  each edge's source is drawn with probability proportional to its node's activity,
           1 + Pareto(1.5) capped at 300; out-degrees then follow the Pareto's power law (mean
           10, median 6, a few nodes near 1,000, under 1 % with none)
  targets  drawn preferentially, in proportion to a popularity 1 + Pareto(1.2) capped at 1,000
           and independent of activity: a few hubs collect about 2,000 incoming edges each
  types    4 (follows 40 %, likes 30 %, mentions 20 %, replies 10 %); weight uniform in [0, 1)
Self-loops are dropped, and so is every repeat of a (from, to, type) triple: draws go on until
exactly the number of distinct edges asked for is reached, so every peer holds the same edges.

Measured, one after another in this process:
  load     add_edges of the whole set in batches (100,000 a call, columnar form) into an
           in-memory store holding the records: edges per second and memory per edge (growth of
           the resident set across the load / the edges); the same into a store on disk; the
           list-of-dicts form; the peers' own bulk loads beside it
  singles  durable add_edge one edge at a time on the store on disk, against SQLite (WAL,
           synchronous=FULL, one INSERT + COMMIT per edge, a unique index on (from, to, type)),
           both holding the full edge set first; the two take turns in blocks of 100 edges
  queries  from Python, one call per query, over fixed random start nodes and pairs:
           traverse(max_depth=3, outgoing), neighbors(outgoing), shortest_path(outgoing,
           max_depth=6) against NetworkX (MultiDiGraph), python-igraph and kuzu (Cypher), each
           answer checked against an exact BFS over the edge arrays
  reopen   open(path) to the first neighbors answer after flush + close, in a fresh process,
           against rebuilding the edge store (the add_edges load into a fresh in-memory store);
           the same records saved without edges tell the edges' share apart

Prints its tables; --json writes the figures for run.py's graph scenario, --docs replaces the
"Graph" section of docs/benchmarks.md with this run's.
"""
import argparse
import collections
import gc
import importlib.metadata
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import procmem  # noqa: E402
import report  # noqa: E402
from bench_sparse import machine_line, metadata_for  # noqa: E402
from report import Table, micros, rate, ratio, seconds  # noqa: E402

SECTION = "Graph"
SUMMARY = ("1,000,000 typed edges over 100,000 records: add_edges throughput and memory per "
           "edge, durable single add_edge against SQLite, traverse to depth 3, neighbors and "
           "shortest_path from Python against NetworkX, python-igraph and kuzu, reopen against "
           "rebuilding the edge store")
NETWORKX_TARGET = 10.0  # tavrin queries/s / NetworkX's, at least
KUZU_TARGET = 1.0       # tavrin queries/s / kuzu's, at least
SINGLES_TARGET = 1.0    # durable add_edge per second / SQLite's, at least

DIM = 32
EDGE_TYPES = ("follows", "likes", "mentions", "replies")
TYPE_SHARES = (0.4, 0.3, 0.2, 0.1)
OUT_ALPHA, OUT_CAP = 1.5, 300.0   # activity: out-degree weight of a node
IN_ALPHA, IN_CAP = 1.2, 1000.0    # popularity: in-degree weight of a node
TRAVERSE_DEPTH = 3
PATH_DEPTH = 6
SINGLES_BLOCK = 100
KUZU_BUFFER_POOL = 4 << 30


# --- the data -----------------------------------------------------------------------------------

class Graph:
    """The edges as arrays of node numbers, the node ids, and an out-adjacency (CSR) for the
    exact answers."""

    def __init__(self, n_nodes, src, dst, etype, weight, seed):
        self.n_nodes, self.src, self.dst, self.etype, self.weight = n_nodes, src, dst, etype, weight
        self.seed = seed
        self.ids = [f"n{i}" for i in range(n_nodes)]
        self.number = {s: i for i, s in enumerate(self.ids)}
        order = np.argsort(src, kind="stable")
        self.out_degree = np.bincount(src, minlength=n_nodes)
        self.indptr = np.concatenate([[0], np.cumsum(self.out_degree)])
        self.adj = dst[order]
        # Each row sorted, so that an edge u -> v is found by binary search.
        for u in np.flatnonzero(self.out_degree > 1):
            self.adj[self.indptr[u]:self.indptr[u + 1]].sort()
        self.in_degree = np.bincount(dst, minlength=n_nodes)

    @property
    def n_edges(self):
        return len(self.src)

    def successors(self, u):
        return self.adj[self.indptr[u]:self.indptr[u + 1]]

    def has_edge(self, u, v):
        row = self.successors(u)
        i = np.searchsorted(row, v)
        return i < len(row) and row[i] == v

    def expand(self, frontier):
        """Every successor of the frontier's nodes, one per edge."""
        starts, ends = self.indptr[frontier], self.indptr[frontier + 1]
        counts = ends - starts
        total = int(counts.sum())
        if total == 0:
            return np.empty(0, np.int64)
        offsets = np.repeat(starts - np.concatenate([[0], np.cumsum(counts)[:-1]]), counts)
        return self.adj[np.arange(total) + offsets]

    def reachable(self, s, depth):
        """Node numbers within `depth` outgoing hops of s, s excluded."""
        seen = np.zeros(self.n_nodes, bool)
        seen[s] = True
        frontier, found = np.array([s]), []
        for _ in range(depth):
            nxt = self.expand(frontier)
            nxt = np.unique(nxt[~seen[nxt]])
            if len(nxt) == 0:
                break
            seen[nxt] = True
            found.append(nxt)
            frontier = nxt
        return np.concatenate(found) if found else np.empty(0, np.int64)

    def distance(self, s, t, max_depth):
        """Hops of a shortest outgoing path from s to t, or None beyond max_depth."""
        if s == t:
            return 0
        seen = np.zeros(self.n_nodes, bool)
        seen[s] = True
        frontier = np.array([s])
        for d in range(1, max_depth + 1):
            nxt = self.expand(frontier)
            nxt = np.unique(nxt[~seen[nxt]])
            if len(nxt) == 0:
                return None
            if seen[t] or np.any(nxt == t):
                return d
            seen[nxt] = True
            frontier = nxt
        return None

    def describe(self):
        out_deg, in_deg = self.out_degree, self.in_degree
        return (f"{self.n_edges:,} distinct edges over {self.n_nodes:,} nodes; out-degree mean "
                f"{out_deg.mean():.1f}, median {np.median(out_deg):.0f}, max {out_deg.max():,}, "
                f"{(out_deg == 0).mean():.1%} without any; in-degree median "
                f"{np.median(in_deg):.0f}, max {in_deg.max():,}, {(in_deg == 0).mean():.1%} without "
                f"any; types " + ", ".join(
                    f"{t} {share:.0%}" for t, share in
                    zip(EDGE_TYPES, np.bincount(self.etype, minlength=len(EDGE_TYPES))
                        / self.n_edges)))


def capped_pareto(rng, alpha, cap, n):
    return np.minimum(cap, 1.0 + rng.pareto(alpha, n))


def make_graph(n_nodes, n_edges, seed):
    """Exactly n_edges distinct (from, to, type) edges, no self-loops, in the order drawn."""
    if n_edges > n_nodes * (n_nodes - 1) * len(EDGE_TYPES) // 4:
        raise ValueError("too many edges for so few nodes")
    rng = np.random.default_rng(seed)
    activity = capped_pareto(rng, OUT_ALPHA, OUT_CAP, n_nodes)
    popularity = capped_pareto(rng, IN_ALPHA, IN_CAP, n_nodes)
    activity /= activity.sum()
    popularity /= popularity.sum()
    keys = np.empty(0, np.int64)
    while True:
        need = n_edges - len(keys)
        draw = int(need * 1.1) + 1_000
        src = rng.choice(n_nodes, draw, p=activity)
        dst = rng.choice(n_nodes, draw, p=popularity)
        etype = rng.choice(len(EDGE_TYPES), draw, p=TYPE_SHARES)
        loop = src == dst
        new = (src[~loop].astype(np.int64) * n_nodes + dst[~loop]) * len(EDGE_TYPES) + etype[~loop]
        keys = np.concatenate([keys, new])
        _, first = np.unique(keys, return_index=True)
        keys = keys[np.sort(first)]  # the first draw of each triple, in drawing order
        if len(keys) >= n_edges:
            keys = keys[:n_edges]
            break
    etype = (keys % len(EDGE_TYPES)).astype(np.int8)
    pair = keys // len(EDGE_TYPES)
    src, dst = (pair // n_nodes).astype(np.int64), (pair % n_nodes).astype(np.int64)
    weight = rng.random(n_edges).astype(np.float32)
    return Graph(n_nodes, src, dst, etype, weight, seed)


def fresh_edges(graph, count, seed):
    """`count` distinct edges that the graph does not hold, drawn uniformly."""
    rng = np.random.default_rng(seed)
    n, types = graph.n_nodes, len(EDGE_TYPES)
    held = (graph.src * n + graph.dst) * types + graph.etype
    out = np.empty(0, np.int64)
    while len(out) < count:
        draw = rng.integers(0, n * n * types, 2 * count)
        pair = draw // types
        draw = draw[(pair // n) != (pair % n)]
        draw = draw[~np.isin(draw, held) & ~np.isin(draw, out)]
        _, first = np.unique(draw, return_index=True)
        out = np.concatenate([out, draw[np.sort(first)]])
    out = out[:count]
    pair = out // types
    return [(graph.ids[int(p // n)], graph.ids[int(p % n)], EDGE_TYPES[int(k % types)])
            for p, k in zip(pair, out)]


def rss_bytes():
    gc.collect()
    procmem.trim_heap()
    return procmem.status_bytes()


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


# --- tavrin -----------------------------------------------------------------------------------------

class Tavrin:
    name = "tavrin"

    def __init__(self, db):
        self.db = db

    def traverse(self, s):
        return self.db.traverse(s, direction="outgoing", max_depth=TRAVERSE_DEPTH)

    def neighbors(self, s):
        return self.db.neighbors(s, direction="outgoing")

    def shortest_path(self, s, t):
        return self.db.shortest_path(s, t, direction="outgoing", max_depth=PATH_DEPTH)


def edge_columns(graph):
    """The columnar add_edges arguments as Python lists, as an application would hold them."""
    ids = graph.ids
    return ([ids[i] for i in graph.src.tolist()], [ids[i] for i in graph.dst.tolist()],
            [EDGE_TYPES[k] for k in graph.etype.tolist()], graph.weight)


def tavrin_store(tavrin, path, graph, vectors, metadatas):
    """A store holding the records, edge writes switched on: in memory for ":memory:", else a
    new store on disk whose schema enables the graph."""
    if path == ":memory:":
        db = tavrin.open(path, dimensions=DIM)
        db.enable_graph()
    else:
        db = tavrin.create(path, {"dense": {"dim": DIM}, "graph": {"enabled": True}})
    db.set(ids=graph.ids, vectors=vectors, metadatas=metadatas)
    return db


def add_edges_batched(db, columns, batch):
    """(seconds, new edges reported) of add_edges over the whole set, `batch` edges a call."""
    f, t, k, w = columns
    added = 0
    start = time.perf_counter()
    for a in range(0, len(f), batch):
        b = a + batch
        added += db.add_edges(from_ids=f[a:b], to_ids=t[a:b], edge_types=k[a:b], weights=w[a:b])
    return time.perf_counter() - start, added


OPEN_IN_CHILD = """
import json, sys, time
sys.path.insert(0, %r)
from procmem import status_bytes, trim_heap
import tavrin
trim_heap()
before, before_anon = status_bytes(), status_bytes("RssAnon")
start = time.perf_counter()
db = tavrin.open(sys.argv[1])
open_s = time.perf_counter() - start
first = db.neighbors(sys.argv[2], direction="outgoing")
first_s = time.perf_counter() - start
rss, anon = status_bytes() - before, status_bytes("RssAnon") - before_anon
print(json.dumps({"open_s": open_s, "first_answer_s": first_s, "rss": rss, "anon": anon,
                  "first": first, "edges": db.edge_count(), "records": db.count()}))
db.close()
""" % os.path.dirname(os.path.abspath(__file__))


def tavrin_load(graph, args, workdir, log):
    """The in-memory load (kept open for the queries), the list-of-dicts form, and the store
    on disk. Returns (figures, the in-memory store, the path of the store on disk)."""
    import tavrin

    out = {}
    rng = np.random.default_rng(graph.seed + 1)
    vectors = rng.standard_normal((graph.n_nodes, DIM), dtype=np.float32)
    metadatas, _ = metadata_for(graph.n_nodes, graph.seed)
    columns = edge_columns(graph)

    db = tavrin_store(tavrin, ":memory:", graph, vectors, metadatas)
    before = rss_bytes()
    took, added = add_edges_batched(db, columns, args.batch)
    out["memory_per_edge"] = (rss_bytes() - before) / graph.n_edges
    out["add_edges_s"], out["add_edges_new"] = took, added
    out["add_edges_per_s"] = graph.n_edges / took
    out["edge_count"] = db.edge_count()
    log(f"  tavrin in memory: add_edges {took:.2f} s ({out['add_edges_per_s']:,.0f} edges/s), "
        f"{out['memory_per_edge']:.1f} B per edge, edge_count {out['edge_count']:,}")

    # The list-of-dicts form, one batch into a store of its own.
    n_dicts = min(args.batch, graph.n_edges)
    f, t, k, w = columns
    dicts = [{"from_id": f[i], "to_id": t[i], "edge_type": k[i], "weight": float(w[i])}
             for i in range(n_dicts)]
    other = tavrin_store(tavrin, ":memory:", graph, vectors, metadatas)
    start = time.perf_counter()
    other.add_edges(dicts)
    out["dicts_per_s"] = n_dicts / (time.perf_counter() - start)
    out["dicts_count"] = n_dicts
    other.close()
    del other, dicts
    log(f"  tavrin list of dicts: {out['dicts_per_s']:,.0f} edges/s over {n_dicts:,}")

    folder = os.path.join(workdir, "tavrin")  # the store's files are its path plus suffixes
    os.makedirs(folder)
    path = os.path.join(folder, "graph")
    disk = tavrin_store(tavrin, path, graph, vectors, metadatas)
    took, _ = add_edges_batched(disk, columns, args.batch)
    out["disk_add_edges_per_s"] = graph.n_edges / took
    took, _ = timed(disk.flush)
    out["disk_flush_s"] = took
    disk.close()
    out["disk_bytes"] = sum(os.path.getsize(os.path.join(folder, name))
                            for name in os.listdir(folder))
    log(f"  tavrin on disk: add_edges {out['disk_add_edges_per_s']:,.0f} edges/s, flush "
        f"{out['disk_flush_s']:.2f} s, {out['disk_bytes'] / 2**20:,.0f} MiB on disk")

    # The same records without edges, so that reopening tells the edges' share apart.
    folder = os.path.join(workdir, "tavrin-records")
    os.makedirs(folder)
    bare_path = os.path.join(folder, "records")
    bare = tavrin_store(tavrin, bare_path, graph, vectors, metadatas)
    bare.flush()
    bare.close()
    return out, db, path, bare_path


def open_in_child(path, node, runs):
    """The child's figures of the run with the quickest first answer, of `runs`."""
    best = None
    for _ in range(runs):
        done = subprocess.run([sys.executable, "-c", OPEN_IN_CHILD, path, node],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"reopening the store failed:\n{done.stderr}")
        child = json.loads(done.stdout)
        if best is None or child["first_answer_s"] < best["first_answer_s"]:
            best = child
    return best


def tavrin_reopen(graph, path, bare_path, rebuild_s, log, runs=3):
    """Open to first answer in a fresh process (best of `runs`), checked against the edges, and
    the same for the records alone."""
    start = int(np.argmax(graph.out_degree))  # a node with edges, so the answer says something
    bare = open_in_child(bare_path, graph.ids[start], runs)
    best = open_in_child(path, graph.ids[start], runs)
    want = collections.Counter(graph.ids[v] for v in graph.successors(start).tolist())
    got = collections.Counter(best.pop("first"))
    out = {"reopen_s": best["first_answer_s"], "open_s": best["open_s"], "rebuild_s": rebuild_s,
           "reopen_over_rebuild": best["first_answer_s"] / rebuild_s,
           "rss_per_edge": best["rss"] / graph.n_edges, "anon_per_edge": best["anon"] / graph.n_edges,
           "edges_after_reopen": best["edges"], "records_after_reopen": best["records"],
           "first_answer_right": got == want,
           "first_answer_degree": int(graph.out_degree[start]),
           "records_reopen_s": bare["first_answer_s"],
           "edges_reopen_s": best["first_answer_s"] - bare["first_answer_s"],
           "edges_rss_per_edge": (best["rss"] - bare["rss"]) / graph.n_edges}
    out["edges_reopen_over_rebuild"] = out["edges_reopen_s"] / rebuild_s
    log(f"  reopen: {out['reopen_s']:.3f} s to the first answer (open {out['open_s']:.3f} s; "
        f"records alone {out['records_reopen_s']:.3f} s), rebuild {rebuild_s:.2f} s: "
        f"{out['reopen_over_rebuild']:.3f}, the edges' share {out['edges_reopen_over_rebuild']:.3f}; "
        f"{best['edges']:,} edges after reopen, first answer right: {out['first_answer_right']}")
    return out


# --- SQLite -------------------------------------------------------------------------------------------

def sqlite_store(path, graph, columns):
    """SQLite holding the full edge set, as a durable store would be set up for single writes."""
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    conn.execute("CREATE TABLE edges (src TEXT NOT NULL, dst TEXT NOT NULL, type TEXT NOT NULL, "
                 "weight REAL NOT NULL, metadata TEXT)")
    conn.execute("CREATE UNIQUE INDEX edges_key ON edges (src, dst, type)")
    f, t, k, w = columns
    start = time.perf_counter()
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO edges (src, dst, type, weight) VALUES (?, ?, ?, ?)",
                     zip(f, t, k, w.tolist()))
    conn.execute("COMMIT")
    return conn, time.perf_counter() - start


def durable_singles(graph, tavrin_path, workdir, count, log):
    """add_edge one at a time on the store on disk (reopened, holding every edge) against
    SQLite's INSERT + COMMIT per edge (holding them too). Both take turns in blocks, so drifts
    in the disk's flush latency fall on both alike."""
    import tavrin

    columns = edge_columns(graph)
    conn, sqlite_load_s = sqlite_store(os.path.join(workdir, "edges.sqlite"), graph, columns)
    del columns
    edges = fresh_edges(graph, count, graph.seed + 2)
    db = tavrin.open(tavrin_path)
    os.sync()  # the stores just written still have data on its way to disk
    tavrin_s = sqlite_s = 0.0
    for first in range(0, count, SINGLES_BLOCK):
        block = edges[first:first + SINGLES_BLOCK]
        start = time.perf_counter()
        for f, t, k in block:
            db.add_edge(f, t, k, weight=0.5)
        tavrin_s += time.perf_counter() - start
        start = time.perf_counter()
        for f, t, k in block:
            conn.execute("BEGIN")
            conn.execute("INSERT OR REPLACE INTO edges (src, dst, type, weight) VALUES (?, ?, ?, ?)",
                         (f, t, k, 0.5))
            conn.execute("COMMIT")
        sqlite_s += time.perf_counter() - start
    out = {"count": count, "tavrin_per_s": count / tavrin_s, "sqlite_per_s": count / sqlite_s,
           "sqlite_load_per_s": graph.n_edges / sqlite_load_s,
           "tavrin_edges_after": db.edge_count(),
           "sqlite_edges_after": conn.execute("SELECT COUNT(*) FROM edges").fetchone()[0]}
    db.close()
    conn.close()
    log(f"  durable singles: tavrin {out['tavrin_per_s']:,.0f}/s, SQLite "
        f"{out['sqlite_per_s']:,.0f}/s; edges after: tavrin {out['tavrin_edges_after']:,}, "
        f"SQLite {out['sqlite_edges_after']:,}")
    return out


# --- the peers ----------------------------------------------------------------------------------------

class NetworkX:
    name = "NetworkX"

    def __init__(self, graph, metadatas):
        import networkx as nx
        self.nx = nx
        ids = graph.ids
        g = nx.MultiDiGraph()
        g.add_nodes_from(zip(ids, metadatas))
        before = rss_bytes()
        f, t = graph.src.tolist(), graph.dst.tolist()
        k, w = graph.etype.tolist(), graph.weight.tolist()
        edges = [(ids[a], ids[b], EDGE_TYPES[c], {"weight": d}) for a, b, c, d in zip(f, t, k, w)]
        del f, t, k, w
        start = time.perf_counter()
        g.add_edges_from(edges)  # keyed by the edge type
        self.load_s = time.perf_counter() - start
        del edges
        self.edge_bytes = rss_bytes() - before
        self.g = g

    def traverse(self, s):
        found = self.nx.single_source_shortest_path_length(self.g, s, cutoff=TRAVERSE_DEPTH)
        return [v for v in found if v != s]

    def neighbors(self, s):
        return list(self.g.successors(s))

    def shortest_path(self, s, t):
        try:
            path = self.nx.shortest_path(self.g, s, t)
        except self.nx.NetworkXNoPath:
            return None
        return path if len(path) - 1 <= PATH_DEPTH else None


class IGraph:
    name = "igraph"

    def __init__(self, graph, metadatas):
        import igraph
        self.ids = graph.ids
        self.number = {s: i for i, s in enumerate(graph.ids)}
        before = rss_bytes()
        pairs = np.column_stack([graph.src, graph.dst])
        types = [EDGE_TYPES[k] for k in graph.etype.tolist()]
        weights = graph.weight.tolist()
        start = time.perf_counter()
        g = igraph.Graph(n=graph.n_nodes, edges=pairs, directed=True)
        g.es["type"] = types
        g.es["weight"] = weights
        self.load_s = time.perf_counter() - start
        del pairs, types, weights
        self.edge_bytes = rss_bytes() - before
        g.vs["name"] = graph.ids
        for key in ("category", "price", "flag"):
            g.vs[key] = [m[key] for m in metadatas]
        self.g = g

    def traverse(self, s):
        ids = self.ids
        return [ids[v] for v in self.g.neighborhood(self.number[s], order=TRAVERSE_DEPTH,
                                                    mode="out", mindist=1)]

    def neighbors(self, s):
        ids = self.ids
        return [ids[v] for v in self.g.neighbors(self.number[s], mode="out")]

    def shortest_path(self, s, t):
        path = self.g.get_shortest_path(self.number[s], self.number[t], mode="out")
        if not path or len(path) - 1 > PATH_DEPTH:
            return None
        ids = self.ids
        return [ids[v] for v in path]


KUZU_QUERIES = {
    "traverse": f"MATCH (a:Node {{id: $id}})-[:E*1..{TRAVERSE_DEPTH}]->(b:Node) "
                "WHERE b.id <> $id RETURN DISTINCT b.id",
    "traverse_shortest": f"MATCH (a:Node {{id: $id}})-[:E* SHORTEST 1..{TRAVERSE_DEPTH}]->(b:Node) "
                         "WHERE b.id <> $id RETURN b.id",
    "neighbors": "MATCH (a:Node {id: $id})-[:E]->(b:Node) RETURN b.id",
    "shortest_path": f"MATCH p = (a:Node {{id: $from}})-[:E* SHORTEST 1..{PATH_DEPTH}]->"
                     "(b:Node {id: $to}) RETURN properties(nodes(p), 'id')",
}


class Kuzu:
    name = "kuzu"

    def __init__(self, graph, metadatas, workdir):
        import kuzu
        folder = os.path.join(workdir, "kuzu")
        os.makedirs(folder)
        nodes_csv, edges_csv = os.path.join(folder, "nodes.csv"), os.path.join(folder, "edges.csv")
        with open(nodes_csv, "w") as f:
            f.writelines(f"{i},{m['category']},{m['price']},{'true' if m['flag'] else 'false'}\n"
                         for i, m in zip(graph.ids, metadatas))
        ids = graph.ids
        with open(edges_csv, "w") as f:
            f.writelines(f"{ids[a]},{ids[b]},{EDGE_TYPES[c]},{d!r}\n" for a, b, c, d in zip(
                graph.src.tolist(), graph.dst.tolist(), graph.etype.tolist(),
                graph.weight.tolist()))
        self.db = kuzu.Database(os.path.join(folder, "db"), buffer_pool_size=KUZU_BUFFER_POOL)
        # One thread per query, as every other contender answers a call on one thread.
        self.conn = kuzu.Connection(self.db, num_threads=1)
        self.conn.execute("CREATE NODE TABLE Node(id STRING, category STRING, price DOUBLE, "
                          "flag BOOLEAN, PRIMARY KEY(id))")
        self.conn.execute("CREATE REL TABLE E(FROM Node TO Node, type STRING, weight DOUBLE)")
        self.conn.execute(f"COPY Node FROM '{nodes_csv}' (HEADER=false)")
        self.load_s, _ = timed(lambda: self.conn.execute(f"COPY E FROM '{edges_csv}' (HEADER=false)"))
        os.remove(nodes_csv)
        os.remove(edges_csv)

    def rows(self, query, params):
        return [row[0] for row in self.conn.execute(KUZU_QUERIES[query], params).get_all()]

    def traverse(self, s):
        return self.rows("traverse", {"id": s})

    def traverse_shortest(self, s):
        return self.rows("traverse_shortest", {"id": s})

    def neighbors(self, s):
        return self.rows("neighbors", {"id": s})

    def shortest_path(self, s, t):
        found = self.rows("shortest_path", {"from": s, "to": t})
        return found[0] if found else None

    def close(self):
        self.conn.close()
        self.db.close()


# --- timing and checking the answers --------------------------------------------------------------

def time_queries(fns, queries, repeat, budget, log, label):
    """name -> per-query best seconds, one call per query, and the first pass's answers.

    The contenders take turns pass by pass, so drift on the machine hits each alike. A
    contender's first pass stops once it has spent `budget` seconds; its later passes re-run the
    queries it answered, unless that one pass already took the budget.
    """
    best, answers = {name: [] for name in fns}, {}
    for p in range(repeat):
        for name, fn in fns.items():
            times = best[name]
            if p == 0:
                found, spent = [], 0.0
                for q in queries:
                    start = time.perf_counter()
                    result = fn(*q)
                    took = time.perf_counter() - start
                    times.append(took)
                    found.append(result)
                    spent += took
                    if spent > budget:
                        break
                answers[name] = found
                log(f"  {label} {name}: {len(times):,} queries, "
                    f"{spent / len(times) * 1e6:,.1f} µs each (pass 1)")
            elif sum(times) <= budget:
                for i, q in enumerate(queries[:len(times)]):
                    start = time.perf_counter()
                    fn(*q)
                    times[i] = min(times[i], time.perf_counter() - start)
    return best, answers


def check_traverse(graph, starts, found):
    """Answers holding exactly the reachable ids, each once."""
    right = 0
    for (s,), got in zip(starts, found):
        want = {graph.ids[v] for v in graph.reachable(graph.number[s], TRAVERSE_DEPTH).tolist()}
        right += len(got) == len(want) and set(got) == want
    return {"right": right}


def check_neighbors(graph, starts, found):
    """Answers with the same neighbours one per edge (multiset), and with the same set."""
    multiset = same_set = 0
    for (s,), got in zip(starts, found):
        want = collections.Counter(graph.ids[v] for v in graph.successors(graph.number[s]).tolist())
        got = collections.Counter(got)
        multiset += got == want
        same_set += got.keys() == want.keys()
    return {"right": same_set, "multiset": multiset}


def check_paths(graph, pairs, found, distances):
    """Paths from s to t of the shortest length whose hops are edges, and None where no path of
    at most PATH_DEPTH hops exists."""
    right = 0
    number = graph.number
    for (s, t), got, want in zip(pairs, found, distances):
        if got is None or want is None:
            right += got is None and want is None
            continue
        nodes = [number.get(v, -1) for v in got]
        right += (len(got) - 1 == want and got[0] == s and got[-1] == t
                  and all(graph.has_edge(u, v) for u, v in zip(nodes, nodes[1:])))
    return {"right": right}


def query_figures(graph, engines, args, log):
    """Each query kind over every engine: latencies, throughput and answers checked."""
    rng = np.random.default_rng(graph.seed + 3)
    start_nodes = rng.choice(graph.n_nodes, min(args.queries, graph.n_nodes), replace=False)
    starts = [(graph.ids[v],) for v in start_nodes.tolist()]
    pair_nodes = rng.choice(graph.n_nodes, (args.queries, 2))
    pair_nodes = pair_nodes[pair_nodes[:, 0] != pair_nodes[:, 1]].tolist()
    pairs = [(graph.ids[a], graph.ids[b]) for a, b in pair_nodes]
    log(f"  exact answers for {len(starts):,} starts and {len(pairs):,} pairs")
    distances = [graph.distance(a, b, PATH_DEPTH) for a, b in pair_nodes]
    reach = [len(graph.reachable(v, TRAVERSE_DEPTH)) for v in start_nodes.tolist()]
    out = {"starts": len(starts), "pairs": len(pairs),
           "reach_mean": float(np.mean(reach)), "reach_median": float(np.median(reach)),
           "reach_max": int(np.max(reach)),
           "degree_mean": float(graph.out_degree[start_nodes].mean()),
           "paths_found": sum(d is not None for d in distances),
           "path_hops": {str(h): c for h, c in sorted(collections.Counter(
               d for d in distances if d is not None).items())},
           "ops": {}}
    log(f"  reachable within {TRAVERSE_DEPTH} hops: mean {out['reach_mean']:,.0f}, max "
        f"{out['reach_max']:,}; pairs joined within {PATH_DEPTH} hops: {out['paths_found']:,}")
    ops = {"traverse": (starts, check_traverse), "neighbors": (starts, check_neighbors),
           "shortest_path": (pairs, lambda g, q, f: check_paths(g, q, f, distances))}
    for op, (queries, check) in ops.items():
        fns = {name: getattr(engine, op) for name, engine in engines.items()}
        if op == "traverse" and "kuzu" in engines:
            fns["kuzu (SHORTEST)"] = engines["kuzu"].traverse_shortest
        for fn in fns.values():  # warm caches and any lazy setup before timing
            for q in queries[:20]:
                fn(*q)
        best, answers = time_queries(fns, queries, args.repeat, args.budget, log, op)
        figures = {}
        for name in fns:
            answered = len(answers[name])
            t = np.asarray(best[name])
            fig = {"queries": answered, "mean_s": float(t.mean()), "p50_s": float(np.median(t)),
                   "p99_s": float(np.quantile(t, 0.99)), "qps": answered / float(t.sum())}
            fig.update(check(graph, queries[:answered], answers[name]))
            if op == "shortest_path":  # a search that finds nothing explores the most
                joined = np.array([d is not None for d in distances[:answered]])
                fig["mean_path_s"] = float(t[joined].mean()) if joined.any() else None
                fig["mean_no_path_s"] = float(t[~joined].mean()) if (~joined).any() else None
            if "tavrin" in best and name != "tavrin":
                # Over the same queries: those the peer answered within its budget.
                fig["tavrin_qps_same"] = answered / sum(best["tavrin"][:answered])
                fig["tavrin_over_peer"] = fig["tavrin_qps_same"] / fig["qps"]
            figures[name] = fig
            log(f"  {op} {name}: {fig['qps']:,.0f} queries/s, right {fig['right']:,} of "
                f"{answered:,}" + (f", tavrin / {name} {fig['tavrin_over_peer']:.2f}x"
                                   if "tavrin_over_peer" in fig else ""))
        out["ops"][op] = figures
    return out


# --- a run --------------------------------------------------------------------------------------------

def load_peers(graph, names, workdir, log):
    """name -> engine, and name -> {load_per_s, memory_per_edge} of its bulk load."""
    metadatas, _ = metadata_for(graph.n_nodes, graph.seed)
    engines, loads = {}, {}
    for name in names:
        log(f"  loading {name}")
        if name == "networkx":
            engine = NetworkX(graph, metadatas)
        elif name == "igraph":
            engine = IGraph(graph, metadatas)
        else:
            engine = Kuzu(graph, metadatas, workdir)
        fig = {"load_per_s": graph.n_edges / engine.load_s}
        if hasattr(engine, "edge_bytes"):  # kuzu's pages live in its buffer pool, sized up front
            fig["memory_per_edge"] = engine.edge_bytes / graph.n_edges
        loads[engine.name] = fig
        engines[engine.name] = engine
        log(f"  {engine.name}: {fig['load_per_s']:,.0f} edges/s"
            + (f", {fig['memory_per_edge']:.1f} B per edge" if "memory_per_edge" in fig else ""))
    return engines, loads


def run(args, log):
    graph = make_graph(args.nodes, args.edges, args.seed)
    log(f"graph: {graph.describe()}")
    out = {"nodes": graph.n_nodes, "edges": graph.n_edges, "description": graph.describe(),
           "batch": args.batch, "budget": args.budget, "repeat": args.repeat}
    workdir = tempfile.mkdtemp(prefix="tavrin-graph-", dir=args.dir)
    try:
        log("[load] tavrin")
        out["tavrin"], db, path, bare_path = tavrin_load(graph, args, workdir, log)
        log("[reopen]")
        out["reopen"] = tavrin_reopen(graph, path, bare_path, out["tavrin"]["add_edges_s"], log)
        shutil.rmtree(os.path.dirname(bare_path), ignore_errors=True)
        log("[singles] against SQLite")
        out["singles"] = durable_singles(graph, path, workdir, args.singles, log)
        shutil.rmtree(os.path.dirname(path), ignore_errors=True)
        os.remove(os.path.join(workdir, "edges.sqlite"))
        log("[load] peers")
        peers, out["peer_loads"] = load_peers(graph, args.peers, workdir, log)
        log("[queries]")
        engines = {"tavrin": Tavrin(db), **peers}
        out["queries"] = query_figures(graph, engines, args, log)
        for engine in peers.values():
            if hasattr(engine, "close"):
                engine.close()
        db.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return out


# --- report ---------------------------------------------------------------------------------------

OP_TITLES = {"traverse": f"traverse, depth {TRAVERSE_DEPTH}", "neighbors": "neighbors",
             "shortest_path": f"shortest_path, max {PATH_DEPTH} hops"}
PEER_CALLS = {
    "tavrin": {"traverse": f"`traverse(id, direction='outgoing', max_depth={TRAVERSE_DEPTH})`",
               "neighbors": "`neighbors(id, direction='outgoing')`",
               "shortest_path": f"`shortest_path(a, b, direction='outgoing', "
                                f"max_depth={PATH_DEPTH})`"},
    "NetworkX": {"traverse": f"`single_source_shortest_path_length(G, id, cutoff={TRAVERSE_DEPTH})` "
                             "less the start",
                 "neighbors": "`list(G.successors(id))`",
                 "shortest_path": "`nx.shortest_path(G, a, b)` (bidirectional BFS; a path over "
                                  f"{PATH_DEPTH} hops counts as none)"},
    "igraph": {"traverse": f"`neighborhood(v, order={TRAVERSE_DEPTH}, mode='out', mindist=1)`",
               "neighbors": "`neighbors(v, mode='out')`",
               "shortest_path": "`get_shortest_path(a, b, mode='out')` (a path over "
                                f"{PATH_DEPTH} hops counts as none)"},
    "kuzu": {"traverse": f"`{KUZU_QUERIES['traverse']}`",
             "neighbors": f"`{KUZU_QUERIES['neighbors']}`",
             "shortest_path": f"`{KUZU_QUERIES['shortest_path']}`"},
    "kuzu (SHORTEST)": {"traverse": f"`{KUZU_QUERIES['traverse_shortest']}`"},
}


def best_kuzu(figures):
    """The faster of kuzu's two traverse queries, by its own throughput over the queries it
    answered, or kuzu's only figure."""
    options = [n for n in ("kuzu", "kuzu (SHORTEST)") if n in figures]
    return max(options, key=lambda n: figures[n]["qps"]) if options else None


def tables(results):
    """The section's tables from the figures of one run."""
    t, r, s, q = results["tavrin"], results["reopen"], results["singles"], results["queries"]
    loads = results["peer_loads"]
    n_edges = results["edges"]
    load = Table(f"Graph load: {n_edges:,} typed edges over {results['nodes']:,} records",
                 ["how", "edges", "edges/s", "tavrin / peer", "memory per edge"])
    load.add("tavrin add_edges, in memory (columnar)", f"{n_edges:,}", rate(t["add_edges_per_s"]),
             "", f"{t['memory_per_edge']:.1f} B")
    load.add("tavrin add_edges, on disk (columnar)", f"{n_edges:,}",
             rate(t["disk_add_edges_per_s"]), "", "")
    load.add("tavrin add_edges, in memory (list of dicts)", f"{t['dicts_count']:,}",
             rate(t["dicts_per_s"]), "", "")
    in_memory = {"NetworkX": "NetworkX add_edges_from (MultiDiGraph)",
                 "igraph": "igraph Graph(edges) + edge attributes"}
    for name, how in in_memory.items():
        if name in loads:
            p = loads[name]
            load.add(how, f"{n_edges:,}", rate(p["load_per_s"]),
                     ratio(t["add_edges_per_s"] / p["load_per_s"]),
                     f"{p['memory_per_edge']:.1f} B")
    if "kuzu" in loads:
        load.add("kuzu COPY FROM CSV, on disk", f"{n_edges:,}", rate(loads["kuzu"]["load_per_s"]),
                 ratio(t["disk_add_edges_per_s"] / loads["kuzu"]["load_per_s"]), "")
    load.add("SQLite executemany, one transaction, on disk", f"{n_edges:,}",
             rate(s["sqlite_load_per_s"]), ratio(t["disk_add_edges_per_s"] / s["sqlite_load_per_s"]),
             "")
    load.notes += [
        f"tavrin: `add_edges(from_ids=..., to_ids=..., edge_types=..., weights=...)` with "
        f"Python lists of str and a float32 array, {results['batch']:,} edges a call, into a "
        f"store already holding the {results['nodes']:,} records ({DIM}-dimension float32 "
        "vector and metadata dict each) with the graph enabled; on disk every call is logged "
        f"and synced, and a flush afterwards took {seconds(t['disk_flush_s'])} "
        f"({t['disk_bytes'] / 2**20:,.0f} MiB on disk with the records); the list-of-dicts "
        f"form: one call of {t['dicts_count']:,} dicts prepared beforehand",
        "tavrin / peer: edges per second of tavrin's columnar load over the peer's, in memory "
        "against NetworkX and igraph, on disk against kuzu and SQLite; higher is better for "
        "tavrin",
        "memory per edge: growth of the process's resident set across the load of the edges "
        "(freed heap handed back before each reading; the nodes, their attributes and, for "
        "tavrin, the records are there before it) / the edges; kuzu keeps its pages in a "
        f"buffer pool of {KUZU_BUFFER_POOL >> 30} GiB, so it has no such figure",
        "peers' inputs are built before the clock starts (NetworkX: a list of (from, to, type, "
        "{weight}) tuples, the type as the edge key; igraph: an int array of node numbers, then "
        "the type and weight attributes; kuzu: a CSV file written beforehand, "
        "REL TABLE E(FROM Node TO Node, type STRING, weight DOUBLE); SQLite: a table with a "
        "unique index on (src, dst, type), WAL, synchronous=FULL)",
    ]

    singles = Table(f"Durable single add_edge, one edge per call, into a store holding "
                    f"{n_edges:,} edges",
                    ["measure", "tavrin", "SQLite", "tavrin / SQLite", "target"])
    ratio_s = s["tavrin_per_s"] / s["sqlite_per_s"]
    singles.add("edges per second", rate(s["tavrin_per_s"]), rate(s["sqlite_per_s"]),
                ratio(ratio_s), f">= {SINGLES_TARGET:.1f}x "
                + ("met" if ratio_s >= SINGLES_TARGET else "missed"))
    singles.notes += [
        f"{s['count']:,} new edges each, the two taking turns in blocks of {SINGLES_BLOCK} on the "
        "same disk; tavrin: `add_edge(from, to, type, weight=0.5)` on the store reopened from "
        "disk (durable when it returns); SQLite: `INSERT OR REPLACE` + `COMMIT` per edge, WAL "
        "journal, synchronous=FULL, unique index on (src, dst, type); higher is better for tavrin",
        f"edges afterwards: tavrin {s['tavrin_edges_after']:,}, SQLite {s['sqlite_edges_after']:,}",
    ]

    reopen = Table(f"Reopen a store of {n_edges:,} edges, against rebuilding the edge store",
                   ["measure", "value"])
    reopen.add("open(path) to the first neighbors answer", seconds(r["reopen_s"]))
    reopen.add("of which open(path)", seconds(r["open_s"]))
    reopen.add("the same store without its edges: open to the first answer",
               seconds(r["records_reopen_s"]))
    reopen.add("rebuild: add_edges into a fresh in-memory store", seconds(r["rebuild_s"]))
    reopen.add("reopen / rebuild (lower is better)", f"{r['reopen_over_rebuild']:.3f}")
    reopen.add("the edges' share of the reopen / rebuild (lower is better)",
               f"{r['edges_reopen_over_rebuild']:.3f}")
    reopen.add("resident memory growth after the first answer, per edge", f"{r['rss_per_edge']:.1f} B")
    reopen.add("of which private (not mapped file pages), per edge", f"{r['anon_per_edge']:.1f} B")
    reopen.add("less the same store without its edges, per edge", f"{r['edges_rss_per_edge']:.1f} B")
    reopen.notes += [
        "after flush + close, in a fresh process, best of 3 (the files in the page cache); the "
        "reopened store holds the records too, which the rebuild does not count: the edges' "
        "share is the reopen less that of the same records saved without edges; the first "
        f"answer is the neighbours of the node with the most edges ({r['first_answer_degree']:,}), "
        f"checked: {'right' if r['first_answer_right'] else 'WRONG'}; the reopened store "
        f"reported {r['edges_after_reopen']:,} edges and {r['records_after_reopen']:,} records",
    ]

    queries = Table("Graph queries from Python, one call per query",
                    ["query", "library", "queries", "mean", "p50", "p99", "queries/s",
                     "tavrin / library", "right answers", "target"], text_columns=2)
    targets = {"NetworkX": NETWORKX_TARGET, "kuzu": KUZU_TARGET, "kuzu (SHORTEST)": KUZU_TARGET}
    for op, figures in q["ops"].items():
        kuzu_best = best_kuzu(figures)
        for name, fig in figures.items():
            right = f"{fig['right']:,} of {fig['queries']:,}"
            if "multiset" in fig:
                right += f" ({fig['multiset']:,} one per edge)"
            target = ""
            if name in targets and "tavrin_over_peer" in fig and (
                    not name.startswith("kuzu") or name == kuzu_best):
                met = fig["tavrin_over_peer"] >= targets[name]
                target = f">= {targets[name]:g}x " + ("met" if met else "missed")
            same = fig.get("tavrin_over_peer")
            if same is not None and fig["queries"] < q["starts" if op != "shortest_path" else "pairs"]:
                ratio_text = f"{ratio(same)} (same {fig['queries']:,})"
            else:
                ratio_text = ratio(same) if same is not None else ""
            queries.add(OP_TITLES[op], name, f"{fig['queries']:,}", micros(fig["mean_s"]),
                        micros(fig["p50_s"]), micros(fig["p99_s"]), rate(fig["qps"]), ratio_text,
                        right, target)
    hops = ", ".join(f"{c:,} at {h}" for h, c in q["path_hops"].items())
    queries.notes += [
        f"starts: {q['starts']:,} distinct nodes drawn uniformly (mean out-degree "
        f"{q['degree_mean']:.1f}); within {TRAVERSE_DEPTH} outgoing hops they reach "
        f"{q['reach_mean']:,.0f} nodes on average (median {q['reach_median']:,.0f}, max "
        f"{q['reach_max']:,}); pairs: {q['pairs']:,} drawn uniformly, {q['paths_found']:,} joined "
        f"by an outgoing path of at most {PATH_DEPTH} hops ({hops} hops), the others by none",
        "tavrin / library: queries per second of tavrin over the library's, over the same "
        "queries; higher is better for tavrin. Each contender is called once per query from "
        "Python and returns the node ids as str; best time of each query over "
        f"{results['repeat']} passes taken in turns; a contender stops its first pass after "
        f"{results['budget']:.0f} s and is then timed over the queries it answered (tavrin too, "
        "for its ratio), in one pass only if that one pass took the whole budget",
        "right answers: checked against an exact BFS over the edge arrays (NumPy): traverse "
        "returns every node within the depth once each, start excluded; neighbors the same "
        "neighbours (in brackets: the same with one entry per parallel edge of another type); "
        "shortest_path a path of the shortest length whose every hop is an edge, or none when "
        f"no path of at most {PATH_DEPTH} hops exists",
    ]
    paths = q["ops"].get("shortest_path", {})
    if paths:
        def mean(fig, key):
            return micros(fig[key]) if fig.get(key) is not None else "n/a"
        queries.notes.append(
            "shortest_path, mean time of the pairs joined by a path / of those without one: "
            + "; ".join(f"{name} {mean(fig, 'mean_path_s')} / {mean(fig, 'mean_no_path_s')}"
                        for name, fig in paths.items()))
    for name, calls in PEER_CALLS.items():
        if any(name in f for f in q["ops"].values()):
            queries.notes.append(f"{name}: " + "; ".join(
                f"{OP_TITLES[op]} {call}" for op, call in calls.items() if name in q["ops"][op]))
    queries.notes += [
        "igraph and kuzu map each answer back to the str ids inside the timed call (igraph "
        "through a list of ids by node number, kuzu by returning `b.id`); kuzu runs one thread "
        "per query (`Connection(db, num_threads=1)`), its database on disk with a "
        f"{KUZU_BUFFER_POOL >> 30} GiB buffer pool; it answers traverse in two forms, the "
        "variable-length pattern with DISTINCT and the SHORTEST form (one row per node reached); "
        "the target and the run's summary count the faster",
        f"Graph: {results['description']}",
        f"Run: {results['machine']}",
    ]
    return [load, singles, reopen, queries]


def ratios(results):
    """(set, measure, tavrin value, peer, peer value, higher is better) for run.py's summary."""
    tag = f"graph, {results['edges']:,} edges"
    t, s = results["tavrin"], results["singles"]
    out = [(tag, "durable single add_edge/s", s["tavrin_per_s"], "SQLite", s["sqlite_per_s"], True)]
    loads = results["peer_loads"]
    for name in ("NetworkX", "igraph"):
        if name in loads:
            out.append((tag, "bulk edge load edges/s, in memory", t["add_edges_per_s"], name,
                        loads[name]["load_per_s"], True))
    if "kuzu" in loads:
        out.append((tag, "bulk edge load edges/s, on disk", t["disk_add_edges_per_s"], "kuzu",
                    loads["kuzu"]["load_per_s"], True))
    out.append((tag, "bulk edge load edges/s, on disk", t["disk_add_edges_per_s"], "SQLite",
                s["sqlite_load_per_s"], True))
    for op, figures in results["queries"]["ops"].items():
        kuzu_best = best_kuzu(figures)
        for name, fig in figures.items():
            if name == "tavrin" or (name.startswith("kuzu") and name != kuzu_best):
                continue
            out.append((tag, f"{OP_TITLES[op]} queries/s", fig["tavrin_qps_same"],
                        "kuzu" if name.startswith("kuzu") else name, fig["qps"], True))
    return out


def package_versions():
    out = {}
    for name in ("numpy", "networkx", "igraph", "kuzu"):
        try:
            out[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            pass
    out["SQLite"] = sqlite3.sqlite_version
    import tavrin
    built = time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(tavrin.__file__)))
    out["tavrin"] = f"module built {built}"
    return out


def write_section(path, command, table_list):
    """Replaces the section of this benchmark in the Markdown page (or adds it before the plots,
    or at the end), leaving the rest of the page as it is."""
    with open(path) as f:
        page = f.read()
    body = [f"## {SECTION}", "",
            f"{SUMMARY}. Generated by `{command}` in a run of its own (`make bench` runs it as "
            "run.py's graph scenario).", "",
            "The edges are synthetic and reproducible (a NumPy generator with a fixed seed): "
            "each edge's source drawn in proportion to a per-node activity 1 + Pareto"
            f"({OUT_ALPHA}) capped at {OUT_CAP:g}, so out-degrees follow a power law with mean "
            f"10; its target drawn preferentially, in proportion to an independent popularity "
            f"1 + Pareto({IN_ALPHA}) capped at {IN_CAP:g}, so a few hubs collect up to about "
            f"2,000 incoming edges each; {len(EDGE_TYPES)} edge types ("
            + ", ".join(f"{t} {s:.0%}" for t, s in zip(EDGE_TYPES, TYPE_SHARES))
            + "), a weight uniform in [0, 1). Self-loops and repeated (from, to, type) triples "
            "are dropped and drawing goes on until the edge count is exact, so every contender "
            "holds the same edges. Every record carries a "
            f"{DIM}-dimension vector and the metadata dict of the other benchmarks (category, "
            "price, flag), as a user's records do; the peers get the same attributes on their "
            "nodes. Queries run on the in-memory tavrin store loaded in the first table.", ""]
    for t in table_list:
        body += [t.markdown(), ""]
    section = "\n".join(body)
    found = re.search(rf"^## {re.escape(SECTION)}\n.*?(?=^## |\Z)", page, flags=re.M | re.S)
    if found:
        page = page[:found.start()] + section + "\n" + page[found.end():].lstrip("\n")
    else:
        plots = re.search(r"^## Plots$", page, flags=re.M)
        at = plots.start() if plots else len(page)
        page = page[:at].rstrip("\n") + "\n\n" + section + "\n" + page[at:]
    with open(path, "w") as f:
        f.write(page.rstrip("\n") + "\n")


PEERS = ("networkx", "igraph", "kuzu")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--edges", type=int, default=1_000_000, help="distinct edges (default 1,000,000)")
    ap.add_argument("--nodes", type=int, default=100_000, help="records (default 100,000)")
    ap.add_argument("--batch", type=int, default=100_000, help="edges per add_edges call")
    ap.add_argument("--queries", type=int, default=500,
                    help="start nodes, and node pairs, of the queries (default 500)")
    ap.add_argument("--singles", type=int, default=2_000,
                    help="durable single add_edge calls, and SQLite inserts (default 2,000)")
    ap.add_argument("--repeat", type=int, default=3,
                    help="passes per query timing; each query's best counts (default 3)")
    ap.add_argument("--budget", type=float, default=60.0,
                    help="seconds a contender's first pass of one query kind may take before it "
                         "stops at the queries answered so far (default 60)")
    ap.add_argument("--peers", default=",".join(PEERS),
                    help="comma-separated subset of " + ", ".join(PEERS))
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--dir", default=None, help="where the stores go (default: a temporary folder)")
    ap.add_argument("--json", help="write the figures to this file instead of printing the "
                                   "tables (run.py prints them)")
    ap.add_argument("--docs", action="store_true",
                    help=f"replace the '{SECTION}' section of docs/benchmarks.md with this run's")
    args = ap.parse_args()
    args.peers = [p for p in args.peers.split(",") if p]
    for p in args.peers:
        if p not in PEERS:
            ap.error(f"unknown peer {p!r}")
    if args.nodes < 2 or args.edges < 1:
        ap.error("--nodes must be at least 2 and --edges at least 1")

    def log(msg):
        print(msg, flush=True)
    versions = package_versions()  # before the run: the module file may be rebuilt during it
    started, load_start = time.time(), os.getloadavg()[0]
    if load_start > 1.5:
        log(f"warning: load average {load_start:.2f} at start; timings will be noisy")
    with warnings.catch_warnings():
        # igraph warns on every unreachable target; the answer (no path) is what is checked.
        warnings.filterwarnings("ignore", message="Couldn't reach some vertices")
        results = run(args, log)
    results["versions"] = versions
    results["machine"] = machine_line(versions, started, load_start, time.time() - started)
    table_list = tables(results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, default=int)
    else:
        for t in table_list:
            log(t.text() + "\n")
    if args.docs:
        command = report.rerun_command("bench/bench_graph.py")
        path = os.path.join(report.DOCS_DIR, "benchmarks.md")
        write_section(path, command, table_list)
        log(f"wrote the '{SECTION}' section of {os.path.relpath(path)}")


if __name__ == "__main__":
    main()
