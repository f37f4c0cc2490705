"""Sparse vectors: tavrin's inverted index against SciPy and qdrant-client's local mode.

Two sets of documents (100,000 each by default), every record with a small metadata dict
(category, price, flag, as the other benchmarks have):
  bm25     the passages of bench/corpus.py as BM25 term vectors: tokens are the maximal runs of
           alphanumeric characters, lowercased, without those of 40 bytes or more (as tavrin's
           default text tokenizer splits them); dimensions are the corpus's vocabulary; a
           document weighs each of its terms by BM25 (k1 = 1.2, b = 0.75). Each query is the
           distinct terms of a passage held out of the base, weight 1 each, so its score is the
           passage's BM25 score. The corpus has fewer passages than 100,000: all of them are used.
  splade   synthetic, SPLADE-like: 30,000 dimensions whose popularity falls off as 1 / rank
           (Zipf), about 120 non-zeros per document and 20 per query, positive weights.
Measured on each set, one after another in this process:
  insert   set_sparse(ids, csr_matrix, metadata=list) of the whole set in one call: records per
           second, and memory per non-zero = growth of the resident set across the call (freed
           heap handed back first) / the non-zeros; qdrant: upsert of prepared points in batches
  search   top-10, one query per call: tavrin sparse_search against SciPy (a CSC matrix: the
           columns of the query's terms, their weighted sum, argpartition; exact), with a check
           that both return the same top 10 (ties aside); qdrant-client local, within a time
           budget (its local mode scores every point in Python)
  filtered the same with a metadata filter matching 10 % of the records; SciPy scans the
           matching rows only (gathered beforehand)
  hybrid   hybrid_sparse_search (dense + sparse fused) against a dense search plus a
           sparse_search at the same k, on a store holding both vectors of every record; the
           dense vectors are the benchmark's 128-dimension clustered synthetic set (benchdata)

Prints its tables; --json writes the figures for run.py's sparse scenario, --docs replaces the
"Sparse vectors" section of docs/benchmarks.md with this run's.
"""
import argparse
import collections
import gc
import importlib.metadata
import json
import math
import os
import re
import sys
import time
import types
import warnings

import numpy as np
import scipy.sparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import benchdata  # noqa: E402
import corpus  # noqa: E402
import procmem  # noqa: E402
import report  # noqa: E402
from report import Table, ratio, rate  # noqa: E402

K = benchdata.K
SECTION = "Sparse vectors"
SUMMARY = ("BM25 passages and SPLADE-like synthetic documents: top-10 sparse_search against "
           "SciPy and qdrant (local mode), unfiltered and filtered, insert from a CSR batch, "
           "memory per non-zero, hybrid_sparse_search against the two searches alone")
SEARCH_TARGET = 3.0   # tavrin sparse_search QPS / SciPy's, at least
HYBRID_TARGET = 1.2   # hybrid_sparse_search time / (dense search + sparse_search), at most
FILTER = benchdata.FILTERS[1]  # 10 categories of 100: about 10 % of the records
TIE_TOLERANCE = 1e-5  # relative: float32 sums of the same terms in another order differ by less

# BM25
TOKEN = re.compile(r"[^\W_]+")  # a maximal run of Unicode letters and digits
MAX_TOKEN_BYTES = 40
K1, B = 1.2, 0.75
CORPUS_SEED = 11

# SPLADE-like
SPLADE_DIMS = 30_000
SPLADE_DOC_NONZEROS = 120
SPLADE_QUERY_NONZEROS = 20
SPLADE_MAX_SHARE = 0.5  # the most popular dimensions appear in at most half of the documents

QDRANT_BATCH = 1_000
QDRANT_VECTOR = "text"


def tokenize(text):
    return [t.lower() for t in TOKEN.findall(text) if len(t.encode("utf-8")) < MAX_TOKEN_BYTES]


def bm25_set(n_max, n_queries, seed):
    """(base CSR float32, query rows, description): passages as BM25 vectors over the vocabulary of
    the base; each query the distinct known terms of a held-out passage, weight 1."""
    corpus.ensure_installed()
    texts = corpus.passages()
    order = np.random.default_rng(seed).permutation(len(texts))
    query_texts = [texts[i] for i in order[:n_queries]]
    vocabulary = {}
    indptr, indices, counts = [0], [], []
    tokenless = 0
    for i in order[n_queries:]:
        if len(indptr) - 1 == n_max:
            break
        terms = collections.Counter(tokenize(texts[i]))
        if not terms:  # punctuation or symbols only: no term to weigh
            tokenless += 1
            continue
        for term, count in terms.items():
            indices.append(vocabulary.setdefault(term, len(vocabulary)))
            counts.append(count)
        indptr.append(len(indices))
    n = len(indptr) - 1
    indptr, indices = np.asarray(indptr, np.int64), np.asarray(indices, np.int32)
    tf = np.asarray(counts, np.float64)
    doc_of_entry = np.repeat(np.arange(n), np.diff(indptr))
    lengths = np.bincount(doc_of_entry, weights=tf, minlength=n)  # tokens per passage
    df = np.bincount(indices, minlength=len(vocabulary))
    idf = np.log(1.0 + (n - df + 0.5) / (df + 0.5))  # positive for every term
    norm = K1 * (1.0 - B + B * lengths / lengths.mean())
    weights = idf[indices] * tf * (K1 + 1.0) / (tf + norm[doc_of_entry])
    base = scipy.sparse.csr_matrix((weights.astype(np.float32), indices, indptr),
                                   shape=(n, len(vocabulary)))
    queries = []
    for text in query_texts:
        dims = sorted({vocabulary[t] for t in tokenize(text) if t in vocabulary})
        if dims:
            queries.append((np.asarray(dims, np.int32), np.ones(len(dims), np.float32)))
    short = (f" (the corpus has {len(texts):,} passages, fewer than {n_max:,}: all of them are "
             f"used, {n_queries:,} held out as queries)" if n < n_max else "")
    description = (f"{n:,} passages of the Python 3.11 documentation{short}"
                   + (f", {tokenless} without any token left out" if tokenless else "")
                   + f"; BM25 (k1 = {K1}, b = {B}) over a vocabulary of {len(vocabulary):,} "
                   "terms; queries: the distinct terms of held-out passages, weight 1")
    return base, queries, description


def zipf_shares(dims, mean_nonzeros, cap):
    """Per-dimension inclusion probabilities min(cap, c / rank), c chosen so they sum to
    mean_nonzeros (needs dims >= 2 * mean_nonzeros / cap)."""
    inverse_rank = 1.0 / np.arange(1, dims + 1)
    lo, hi = 0.0, float(mean_nonzeros) / cap
    for _ in range(60):
        c = (lo + hi) / 2
        if np.minimum(cap, c * inverse_rank).sum() < mean_nonzeros:
            lo = c
        else:
            hi = c
    return np.minimum(cap, hi * inverse_rank)


def zipf_rows(rng, n, shares):
    """n rows in which dimension j is present with probability shares[j], weights positive."""
    per_dim = rng.binomial(n, shares)
    rows = np.concatenate([rng.choice(n, c, replace=False) for c in per_dim])
    dims = np.repeat(np.arange(len(shares), dtype=np.int32), per_dim)
    weights = (0.05 + rng.gamma(2.0, 0.4, len(rows))).astype(np.float32)
    return scipy.sparse.csr_matrix((weights, (rows, dims)), shape=(n, len(shares)))


def splade_set(n, n_queries, seed):
    rng = np.random.default_rng(seed)
    base = zipf_rows(rng, n, zipf_shares(SPLADE_DIMS, SPLADE_DOC_NONZEROS, SPLADE_MAX_SHARE))
    query_matrix = zipf_rows(rng, n_queries,
                             zipf_shares(SPLADE_DIMS, SPLADE_QUERY_NONZEROS, SPLADE_MAX_SHARE))
    queries = [(query_matrix.indices[s:e].copy(), query_matrix.data[s:e].copy())
               for s, e in zip(query_matrix.indptr[:-1], query_matrix.indptr[1:]) if e > s]
    description = (f"{n:,} synthetic documents over {SPLADE_DIMS:,} dimensions, dimension j "
                   f"present with probability min({SPLADE_MAX_SHARE}, c / (j + 1)), weights "
                   "0.05 + Gamma(2, 0.4)")
    return base, queries, description


def metadata_for(n, seed):
    """The metadata dicts and columns of benchdata's sets (category, price, flag)."""
    columns = types.SimpleNamespace(**benchdata.metadata_columns(np.random.default_rng(seed), n))
    dicts = [{"category": f"c{c}", "price": float(p), "flag": bool(f)}
             for c, p, f in zip(columns.category.tolist(), columns.price.tolist(),
                                columns.flag.tolist())]
    return dicts, columns


def rss_bytes():
    gc.collect()
    procmem.trim_heap()
    return procmem.status_bytes()


def best_of(repeat, loop):
    """Best seconds of `repeat` runs of loop() (the one least disturbed on a shared machine), and
    the last run's result."""
    best, result = math.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        result = loop()
        best = min(best, time.perf_counter() - start)
    return best, result


# --- SciPy: the exact inverted-index computation in NumPy ---------------------------------------

def scipy_top_k(csc, dims, weights, k=K, excluded=None):
    """Row numbers of the k best dot products with the query, best first; rows the query does
    not reach (score 0, the weights being positive) and rows of the `excluded` mask are not
    results."""
    scores = csc[:, dims] @ weights
    if excluded is not None:
        scores[excluded] = 0.0
    top = np.argpartition(scores, -k)[-k:] if len(scores) > k else np.arange(len(scores))
    top = top[np.argsort(-scores[top], kind="stable")]
    return top[scores[top] > 0]


def agreement(found, reference, exact_scores):
    """(same, ties, different) over the queries: the found top k holds the same records as the
    reference's; differs only in records whose exact score ties the reference's last; differs.

    exact_scores(query number) -> float64 scores of every row.
    """
    same = ties = different = 0
    for q, (got, want) in enumerate(zip(found, reference)):
        got, want = set(map(int, got)), set(map(int, want))
        if got == want:
            same += 1
            continue
        scores = exact_scores(q)
        boundary = min(scores[r] for r in want) if want else 0.0
        tolerance = TIE_TOLERANCE * max(1.0, abs(boundary))
        if len(got) == len(want) and all(abs(scores[r] - boundary) <= tolerance for r in got ^ want):
            ties += 1
        else:
            different += 1
    return same, ties, different


# --- qdrant-client, local mode --------------------------------------------------------------------

def qdrant_run(base, queries, metadatas, budget, log):
    """Upsert of the whole set and one-query-per-call search within `budget` seconds, or the
    reason there is no figure."""
    try:
        from qdrant_client import QdrantClient, models
    except ImportError as e:
        return {"error": f"qdrant-client is not importable ({e})"}
    # Its warning that local mode suits small collections: the table says which mode ran.
    warnings.filterwarnings("ignore", message="Local mode is not recommended")
    client = QdrantClient(":memory:")
    client.create_collection("sparse", vectors_config={},
                             sparse_vectors_config={QDRANT_VECTOR: models.SparseVectorParams()})
    points = [models.PointStruct(id=i, payload=metadatas[i], vector={QDRANT_VECTOR: models.SparseVector(
                  indices=base.indices[s:e].tolist(), values=base.data[s:e].tolist())})
              for i, (s, e) in enumerate(zip(base.indptr[:-1], base.indptr[1:]))]
    log(f"  qdrant: upsert of {len(points):,} points")
    start = time.perf_counter()
    for first in range(0, len(points), QDRANT_BATCH):
        client.upsert("sparse", points=points[first:first + QDRANT_BATCH], wait=True)
    insert_s = time.perf_counter() - start
    del points
    log(f"  qdrant: queries for up to {budget:.0f} s")
    found, search_s = [], 0.0
    for dims, weights in queries:
        query = models.SparseVector(indices=dims.tolist(), values=weights.tolist())
        start = time.perf_counter()
        hits = client.query_points("sparse", query=query, using=QDRANT_VECTOR, limit=K).points
        search_s += time.perf_counter() - start
        found.append([p.id for p in hits])
        if search_s > budget:
            break
    client.close()
    return {"insert_per_s": base.shape[0] / insert_s, "qps": len(found) / search_s,
            "queries": len(found), "found": found}


# --- one set --------------------------------------------------------------------------------------

def search_figures(db, base, csc, queries, columns, repeat, log):
    """Unfiltered and filtered top 10 of tavrin and SciPy, and whether they agree. Also returns
    SciPy's unfiltered answers and the exact scores, for checking qdrant's."""
    out = {}
    n = base.shape[0]
    rows = [(d.tolist(), w.tolist()) for d, w in queries]
    search = db.sparse_search
    took, hits = best_of(repeat, lambda: [search(d, w, k=K) for d, w in rows])
    out["tavrin_qps"] = len(rows) / took
    tavrin_found = [[int(h["id"]) for h in hit] for hit in hits]
    took, scipy_found = best_of(repeat, lambda: [scipy_top_k(csc, d, w) for d, w in queries])
    out["scipy_qps"] = len(queries) / took
    csc64 = csc.astype(np.float64)

    def exact(q):
        return csc64[:, queries[q][0]] @ queries[q][1].astype(np.float64)
    out["agreement"] = agreement(tavrin_found, scipy_found, exact)
    log(f"  search: tavrin {out['tavrin_qps']:,.0f} QPS, SciPy {out['scipy_qps']:,.0f} QPS, "
        f"same / ties / different: {out['agreement']}")

    # Filtered: tavrin's filter against SciPy over the matching rows only.
    matching = np.flatnonzero(FILTER.mask(columns))
    where = FILTER.where
    took, hits = best_of(repeat, lambda: [search(d, w, k=K, filter=where) for d, w in rows])
    out["filtered_tavrin_qps"] = len(rows) / took
    filtered_found = [[int(h["id"]) for h in hit] for hit in hits]
    csc_matching = base[matching].tocsc()
    took, local = best_of(repeat, lambda: [scipy_top_k(csc_matching, d, w) for d, w in queries])
    out["filtered_scipy_qps"] = len(queries) / took
    scipy_filtered = [matching[r] for r in local]
    # A filter known only at query time: every row scored, the others zeroed.
    outside = np.ones(n, dtype=bool)
    outside[matching] = False
    took, _ = best_of(repeat, lambda: [scipy_top_k(csc, d, w, excluded=outside) for d, w in queries])
    out["filtered_scipy_masked_qps"] = len(queries) / took
    masked = np.full(n, -np.inf)

    def exact_filtered(q):
        masked[matching] = exact(q)[matching]
        return masked
    out["filtered_agreement"] = agreement(filtered_found, scipy_filtered, exact_filtered)
    out["filter"] = {"name": FILTER.name, "matching": len(matching), "where": where}
    log(f"  filtered {FILTER.name}: tavrin {out['filtered_tavrin_qps']:,.0f} QPS, SciPy "
        f"{out['filtered_scipy_qps']:,.0f} QPS, same / ties / different: "
        f"{out['filtered_agreement']}")
    return out, scipy_found, exact


def hybrid_figures(ids, base, queries, metadatas, args, log):
    """Per-query times of a dense search, a sparse_search and hybrid_sparse_search on a store
    holding both vectors of every record, and hybrid / (dense + sparse)."""
    import tavrin

    n = base.shape[0]
    dense = benchdata.load(128, max(n, 100_000), args.queries, seed=args.seed, log=log)
    log("  hybrid: building a store with dense and sparse vectors")
    db = tavrin.open(":memory:", dimensions=dense.dim)
    db.set(ids=ids, vectors=dense.base[:n], metadatas=metadatas)  # the bulk build, then sparse
    db.set_sparse(ids, base, metadata=metadatas)
    pairs = list(zip(dense.queries, [(d.tolist(), w.tolist()) for d, w in queries]))
    loops = {
        "dense": lambda: [db.search(v, K) for v, _ in pairs],
        "sparse": lambda: [db.sparse_search(d, w, k=K) for _, (d, w) in pairs],
        "hybrid": lambda: [db.hybrid_sparse_search(v, d, w, k=K, alpha=0.5)
                           for v, (d, w) in pairs],
    }
    best = dict.fromkeys(loops, math.inf)
    for _ in range(args.repeat):  # the three take turns, so drift on the machine hits each alike
        for kind, loop in loops.items():
            best[kind] = min(best[kind], best_of(1, loop)[0])
    out = {"hybrid_us": {kind: s / len(pairs) * 1e6 for kind, s in best.items()},
           "hybrid_ratio": best["hybrid"] / (best["dense"] + best["sparse"])}
    us = out["hybrid_us"]
    log(f"  hybrid: {us['hybrid']:.1f} µs against dense {us['dense']:.1f} + sparse "
        f"{us['sparse']:.1f} µs: {out['hybrid_ratio']:.2f}x")
    return out


def run_set(name, base, queries, description, args, log):
    import tavrin

    n, nonzeros = base.shape[0], base.nnz
    ids = [str(i) for i in range(n)]
    metadatas, columns = metadata_for(n, args.seed)
    out = {"name": name, "description": description, "documents": n, "nonzeros": nonzeros,
           "doc_nonzeros": nonzeros / n, "queries": len(queries),
           "query_nonzeros": float(np.mean([len(d) for d, _ in queries]))}
    log(f"[{name}] {n:,} documents, {nonzeros:,} non-zeros ({out['doc_nonzeros']:.1f} per "
        f"document, {out['query_nonzeros']:.1f} per query)")

    # Insert: one call for the whole CSR batch.
    db = tavrin.open(":memory:")
    before = rss_bytes()
    start = time.perf_counter()
    db.set_sparse(ids, base, metadata=metadatas)
    insert_s = time.perf_counter() - start
    out["insert_per_s"] = n / insert_s
    out["bytes_per_nonzero"] = (rss_bytes() - before) / nonzeros
    log(f"  tavrin: set_sparse of the batch {insert_s:.2f} s, "
        f"{out['bytes_per_nonzero']:.1f} bytes per non-zero")
    start = time.perf_counter()
    csc = base.tocsc()
    out["csc_s"] = time.perf_counter() - start

    figures, scipy_found, exact = search_figures(db, base, csc, queries, columns, args.repeat, log)
    out.update(figures)
    db.close()
    out.update(hybrid_figures(ids, base, queries, metadatas, args, log))
    gc.collect()

    if args.qdrant_budget > 0:
        q = qdrant_run(base, queries, metadatas, args.qdrant_budget, log)
        if "found" in q:
            answered = len(q["found"])
            q["agreement"] = agreement(q.pop("found"), scipy_found[:answered], exact)
            log(f"  qdrant: {q['insert_per_s']:,.0f} records/s, {q['qps']:.2f} QPS over "
                f"{answered} queries, same / ties / different: {q['agreement']}")
        out["qdrant"] = q
    return out


# --- report ---------------------------------------------------------------------------------------

TITLES = {"bm25": "BM25 passages", "splade": "SPLADE-like"}


def agreement_text(counts):
    same, ties, different = counts
    total = same + ties + different
    text = f"{same + ties:,} of {total:,}"
    if ties:
        text += f" ({ties} at tied scores)"
    return text


def tables(results):
    """The section's tables from the figures of one run."""
    sets = results["sets"]
    search = Table(f"Sparse top-{K} search, one query per call",
                   ["set", "query", "tavrin QPS", "SciPy QPS", "tavrin / SciPy",
                    f"same top {K} as SciPy", "qdrant QPS", "tavrin / qdrant"], text_columns=2)
    insert = Table("Sparse insert from one CSR batch, and memory",
                   ["set", "documents", "non-zeros", "tavrin records/s", "qdrant records/s",
                    "tavrin / qdrant", "tavrin memory per non-zero"])
    hybrid = Table(f"hybrid_sparse_search against a dense search plus a sparse_search (k = {K})",
                   ["set", "dense search", "sparse_search", "sum", "hybrid_sparse_search",
                    "hybrid / sum"])
    for s in sets:
        title = TITLES[s["name"]]
        q = s.get("qdrant", {})
        has_qdrant = "qps" in q
        search.add(title, "no filter", rate(s["tavrin_qps"]), rate(s["scipy_qps"]),
                   ratio(s["tavrin_qps"] / s["scipy_qps"]), agreement_text(s["agreement"]),
                   f"{q['qps']:.2f} ({q['queries']} queries)" if has_qdrant else "n/a",
                   ratio(s["tavrin_qps"] / q["qps"]) if has_qdrant else "n/a")
        search.add(title, s["filter"]["name"], rate(s["filtered_tavrin_qps"]),
                   rate(s["filtered_scipy_qps"]),
                   ratio(s["filtered_tavrin_qps"] / s["filtered_scipy_qps"]),
                   agreement_text(s["filtered_agreement"]), "", "")
        insert.add(title, f"{s['documents']:,}", f"{s['nonzeros']:,}", rate(s["insert_per_s"]),
                   rate(q["insert_per_s"]) if has_qdrant else "n/a",
                   ratio(s["insert_per_s"] / q["insert_per_s"]) if has_qdrant else "n/a",
                   f"{s['bytes_per_nonzero']:.1f} B")
        us = s["hybrid_us"]
        hybrid.add(title, f"{us['dense']:,.1f} µs", f"{us['sparse']:,.1f} µs",
                   f"{us['dense'] + us['sparse']:,.1f} µs", f"{us['hybrid']:,.1f} µs",
                   ratio(s["hybrid_ratio"]))
    for s in sets:
        ratio_ = s["tavrin_qps"] / s["scipy_qps"]
        verdict = "met" if ratio_ >= SEARCH_TARGET else "missed"
        search.notes.append(f"{TITLES[s['name']]}: {s['description']}; {s['doc_nonzeros']:.1f} "
                            f"non-zeros per document, {s['query_nonzeros']:.1f} per query "
                            f"({s['queries']:,} queries); tavrin / SciPy {ratio(ratio_)}, "
                            f"target >= {SEARCH_TARGET:.0f}x {verdict}")
    search.notes += [
        f"tavrin: `sparse_search(dims, weights, k={K})` with Python lists, results as dicts with "
        "their metadata; SciPy: `csc[:, dims] @ weights` over a float32 CSC matrix, then "
        "argpartition and a sort of the top 10 (exact, one thread); filtered: tavrin's "
        f"`filter={sets[0]['filter']['where']}`, SciPy over a CSC matrix of the matching rows "
        "only, gathered beforehand (scoring every row and zeroing the others per query instead: "
        + ", ".join(f"{rate(s['filtered_scipy_masked_qps'])} QPS ({TITLES[s['name']]})"
                    for s in sets) + "); best of the passes",
        f"same top {K}: queries whose results hold the same records as SciPy's, counting as the "
        "same those that differ only in records whose exact (float64) score ties SciPy's last "
        f"within a relative {TIE_TOLERANCE:g}",
    ]
    q_notes = [s["qdrant"]["error"] for s in sets if "error" in s.get("qdrant", {})]
    search.notes.append(
        "qdrant: " + (q_notes[0] if q_notes else
                      f"qdrant-client {results['versions'].get('qdrant-client')} in local mode "
                      f"(`QdrantClient(':memory:')`, a sparse vector per point, payload = the "
                      f"metadata), `query_points(..., using='{QDRANT_VECTOR}', limit={K})`; its "
                      f"local mode scores every point in Python, so it answers the queries that "
                      f"fit in {results['qdrant_budget']:.0f} s; same top {K} for those: " +
                      ", ".join(f"{TITLES[s['name']]} {agreement_text(s['qdrant']['agreement'])}"
                                for s in sets if "agreement" in s.get("qdrant", {}))))
    insert.notes += [
        "tavrin: `set_sparse(ids, csr, metadata=list_of_dicts)`, one call for the whole set, into "
        f"an in-memory store; qdrant: `upsert` of points prepared beforehand, {QDRANT_BATCH:,} a "
        "call, `wait=True`; SciPy needs "
        + ", ".join(f"{s['csc_s']:.2f} s ({TITLES[s['name']]})" for s in sets)
        + " to turn the CSR batch into its CSC matrix",
        "memory per non-zero: growth of the process's resident set across the call (freed heap "
        "handed back before each reading) / the non-zeros; it holds every record's id, metadata "
        "and sparse vector and the inverted index (SciPy's CSR form takes 8 B per non-zero)",
    ]
    for s in sets:
        verdict = "met" if s["hybrid_ratio"] <= HYBRID_TARGET else "missed"
        hybrid.notes.append(f"{TITLES[s['name']]}: hybrid / sum {ratio(s['hybrid_ratio'])}, "
                            f"target <= {HYBRID_TARGET}x {verdict}")
    hybrid.notes += [
        "per query, one call each, best of the passes (the three loops take turns); a store "
        "holding both vectors of every record: the dense ones are benchdata's 128-dimension "
        "clustered synthetic vectors (HNSW at its defaults, squared Euclidean, ef 100), the "
        "sparse ones the set's; queries pair benchdata's dense queries with the set's sparse "
        f"ones; alpha = 0.5 (the hybrid call fetches {4 * K} from each side before fusing)",
        f"Run: {results['machine']}",
    ]
    return [search, insert, hybrid]


def ratios(results):
    """(set, measure, tavrin value, peer, peer value, higher is better) for run.py's summary."""
    out = []
    for s in results["sets"]:
        tag = f"sparse {TITLES[s['name']]}"
        out.append((tag, f"sparse top-{K} QPS", s["tavrin_qps"], "SciPy", s["scipy_qps"], True))
        out.append((tag, f"filtered sparse top-{K} QPS, {s['filter']['name']}",
                    s["filtered_tavrin_qps"], "SciPy", s["filtered_scipy_qps"], True))
        q = s.get("qdrant", {})
        if "qps" in q:
            out.append((tag, f"sparse top-{K} QPS", s["tavrin_qps"], "qdrant", q["qps"], True))
            out.append((tag, "sparse insert records/s", s["insert_per_s"], "qdrant",
                        q["insert_per_s"], True))
    return out


def machine_line(versions, started, load_start, elapsed):
    facts = dict(report.machine())
    packages = ", ".join(f"{name} {version}" for name, version in versions.items())
    return (f"{facts['CPU']}, {facts['Logical cores']} logical cores, {facts['RAM']}, "
            f"{facts['OS']}, Python {facts['Python']}; {packages}; load average "
            f"{load_start:.2f} at start, {os.getloadavg()[0]:.2f} at end; {elapsed / 60:.1f} min; "
            f"started {time.strftime('%Y-%m-%d %H:%M', time.localtime(started))}")


def package_versions():
    out = {}
    for name in ("numpy", "scipy", "qdrant-client"):
        try:
            out[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            pass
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
            "run.py's sparse scenario).", ""]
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


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000, help="documents per set (default 100,000)")
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--repeat", type=int, default=3,
                    help="passes per search timing; the best one counts (default 3)")
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--sets", default="bm25,splade", help="comma-separated subset of bm25, splade")
    ap.add_argument("--qdrant-budget", type=float, default=20.0,
                    help="seconds of qdrant queries per set (0: leave qdrant out; default 20)")
    ap.add_argument("--json", help="write the figures to this file instead of printing the "
                                   "tables (run.py prints them)")
    ap.add_argument("--docs", action="store_true",
                    help=f"replace the '{SECTION}' section of docs/benchmarks.md with this run's")
    args = ap.parse_args()
    names = [s for s in args.sets.split(",") if s]
    for s in names:
        if s not in TITLES:
            ap.error(f"unknown set {s!r}")

    def log(msg):
        print(msg, flush=True)
    versions = package_versions()  # before the run: the module file may be rebuilt during it
    started, load_start = time.time(), os.getloadavg()[0]
    if load_start > 1.5:
        log(f"warning: load average {load_start:.2f} at start; timings will be noisy")
    sets = []
    for name in names:
        log(f"[{name}] preparing the data")
        if name == "bm25":
            data = bm25_set(args.n, args.queries, CORPUS_SEED)
        else:
            data = splade_set(args.n, args.queries, args.seed)
        sets.append(run_set(name, *data, args, log))
        del data
        gc.collect()
    results = {"sets": sets, "qdrant_budget": args.qdrant_budget, "versions": versions,
               "machine": machine_line(versions, started, load_start, time.time() - started)}
    table_list = tables(results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, default=int)
    else:
        for t in table_list:
            log(t.text() + "\n")
    if args.docs:
        command = report.rerun_command("bench/bench_sparse.py")
        path = os.path.join(report.DOCS_DIR, "benchmarks.md")
        write_section(path, command, table_list)
        log(f"wrote the '{SECTION}' section of {os.path.relpath(path)}")


if __name__ == "__main__":
    main()
