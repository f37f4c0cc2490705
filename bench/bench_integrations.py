"""The LangChain vector store: tavrin's adapter against LangChain's InMemoryVectorStore and the
chromadb integration (langchain-chroma), all driven through the same LangChain calls.

The corpus is the real passage set of the other benchmarks: passages of the Python 3.11
documentation with their cached all-MiniLM-L6-v2 embeddings (embed.py's cache under
bench/data/; this script never embeds: without the cache it stops). The embeddings object hands
every store the cached vector of each text, so no store pays for a model and all pay the same
lookup. Queries are embed.py's held-out passages.

  add      add_texts(texts, metadatas, ids) in calls of --batch texts until all N are in
           (metadata: the category, price and flag columns of the other benchmarks)
  search   similarity_search(query, k=10), one query per call; recall@10 against the exact
           cosine top-10 of the N records
  direct   tavrin's own API doing the same work (set(ids=, vectors=, metadatas=) per batch, the
           text in the metadata as the adapter keeps it, then search(vector, 10) per query on
           the precomputed query vectors): the adapter's overhead is the gap to this row

tavrin and Chroma use cosine distance and HNSW with their default parameters; InMemoryVectorStore
scans every vector with NumPy. Everything runs in memory, in this process, one store after the
other: tavrin direct, the adapter, InMemoryVectorStore, Chroma.

    nice python bench/bench_integrations.py --n 20000 --queries 1000
"""
import argparse
import gc
import importlib.metadata
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import embed  # noqa: E402
from report import Table, rate, ratio  # noqa: E402

K = 10


def load(n, n_queries):
    ds = embed.cached()
    if ds is None:
        sys.exit(f"no cached embeddings in {embed.FOLDER}: build them with bench/embed.py first")
    with open(os.path.join(embed.FOLDER, "source.json")) as f:
        texts = json.load(f)["texts"]
    base_texts = texts[embed.N_QUERIES:embed.N_QUERIES + n]
    base = np.ascontiguousarray(ds.base[:n])
    if len(base_texts) < n or len(base) < n:
        sys.exit(f"the cache holds {min(len(base_texts), len(base)):,} records, fewer than --n {n:,}")
    queries = texts[:n_queries]
    metas = [{"category": f"c{int(ds.category[i])}", "price": float(ds.price[i]), "flag": bool(ds.flag[i])}
             for i in range(n)]
    return base_texts, base, metas, queries, np.ascontiguousarray(ds.queries[:n_queries])


def exact_top_k(base, queries):
    # The vectors are unit length, so the inner product orders by cosine.
    scores = queries @ base.T
    return np.argsort(-scores, axis=1)[:, :K]


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t.tolist())) / K for f, t in zip(found, truth)]))


class Cached:
    """LangChain embeddings that answer from the cache: text -> its precomputed vector."""

    def __init__(self, texts, vectors):
        from langchain_core.embeddings import Embeddings

        table = {t: v.tolist() for t, v in zip(texts, vectors)}

        class _Embeddings(Embeddings):
            def embed_documents(self, batch):
                return [table[t] for t in batch]

            def embed_query(self, text):
                return table[text]

        self.embeddings = _Embeddings()


def run_langchain(make_store, texts, metas, queries, batch, ids, n_queries):
    store = make_store()
    start = time.perf_counter()
    for s in range(0, len(texts), batch):
        store.add_texts(texts[s:s + batch], metas[s:s + batch], ids=ids[s:s + batch])
    add_s = time.perf_counter() - start
    found = []
    start = time.perf_counter()
    for q in queries[:n_queries]:
        found.append([int(d.id) for d in store.similarity_search(q, k=K)])
    search_s = time.perf_counter() - start
    return store, add_s, search_s, found


def run_direct(texts, base, metas, query_vectors, batch, ids):
    import tavrin

    db = tavrin.open(":memory:", metric="cosine")
    start = time.perf_counter()
    for s in range(0, len(ids), batch):
        with_text = [dict(m, text=t) for m, t in zip(metas[s:s + batch], texts[s:s + batch])]
        db.set(ids=ids[s:s + batch], vectors=base[s:s + batch], metadatas=with_text)
    add_s = time.perf_counter() - start
    found = []
    start = time.perf_counter()
    for q in query_vectors:
        found.append([int(h["id"]) for h in db.search(q, K)])
    search_s = time.perf_counter() - start
    db.close()
    return add_s, search_s, found


def version(dist):
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "?"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=20_000, help="records (default 20,000)")
    ap.add_argument("--queries", type=int, default=1_000, help="queries (default 1,000)")
    ap.add_argument("--batch", type=int, default=1_000, help="texts per add_texts call (default 1,000)")
    ap.add_argument("--scan-queries", type=int, default=100,
                    help="queries for InMemoryVectorStore, whose every query scans all records (default 100)")
    ap.add_argument("--json", help="write the figures to this file")
    args = ap.parse_args()

    from langchain_chroma import Chroma
    from langchain_core.vectorstores import InMemoryVectorStore

    from tavrin.integrations.langchain import TavrinVectorStore

    texts, base, metas, queries, query_vectors = load(args.n, args.queries)
    truth = exact_top_k(base, query_vectors)
    emb = Cached(texts + queries, np.concatenate([base, query_vectors])).embeddings
    ids = [str(i) for i in range(len(texts))]
    print(f"{len(texts):,} passages x {base.shape[1]}, {len(queries):,} queries, add_texts in calls of {args.batch:,}")

    def chroma():
        import chromadb

        client = chromadb.EphemeralClient(settings=chromadb.config.Settings(anonymized_telemetry=False))
        return Chroma("bench", embedding_function=emb, client=client, collection_metadata={"hnsw:space": "cosine"})

    peers = [
        ("tavrin (adapter)", lambda: TavrinVectorStore(emb, metric="cosine"), len(queries)),
        ("InMemoryVectorStore", lambda: InMemoryVectorStore(emb), min(args.scan_queries, len(queries))),
        ("Chroma (langchain-chroma)", chroma, len(queries)),
    ]
    results = {}
    # tavrin's own API first, beside the adapter: the peers' clients may leave threads behind.
    add_s, search_s, found = run_direct(texts, base, metas, query_vectors, args.batch, ids)
    results["tavrin (direct)"] = {"add_per_s": len(texts) / add_s, "queries_per_s": len(queries) / search_s,
                                  "recall": recall(found, truth), "add_s": add_s, "search_s": search_s,
                                  "queries": len(queries)}
    print(f"tavrin (direct): add {add_s:.2f} s, search {search_s:.2f} s", flush=True)
    for name, make, n_queries in peers:
        store, add_s, search_s, found = run_langchain(make, texts, metas, queries, args.batch, ids, n_queries)
        results[name] = {"add_per_s": len(texts) / add_s, "queries_per_s": n_queries / search_s,
                         "recall": recall(found, truth[:n_queries]), "add_s": add_s, "search_s": search_s,
                         "queries": n_queries}
        print(f"{name}: add {add_s:.2f} s, search {search_s:.2f} s, recall {results[name]['recall']:.3f}", flush=True)
        del store
        gc.collect()

    ours = results["tavrin (adapter)"]
    table = Table(f"LangChain add_texts + similarity_search, {len(texts):,} passages x {base.shape[1]}, "
                  f"{len(queries):,} queries, k={K}",
                  ["store", "texts added/s", "queries/s", "recall@10", "adapter ÷ store: add",
                   "adapter ÷ store: queries"])
    for name in ["tavrin (adapter)", "tavrin (direct)", "InMemoryVectorStore", "Chroma (langchain-chroma)"]:
        r = results[name]
        table.add(name, rate(r["add_per_s"]), rate(r["queries_per_s"]), f"{r['recall']:.3f}",
                  ratio(ours["add_per_s"] / r["add_per_s"]), ratio(ours["queries_per_s"] / r["queries_per_s"]))
    table.notes.append(f"InMemoryVectorStore scans every record per query: its queries/s and recall come from the "
                       f"first {results['InMemoryVectorStore']['queries']:,} queries")
    table.notes.append(f"langchain-core {version('langchain-core')}, langchain-chroma {version('langchain-chroma')}, "
                       f"chromadb {version('chromadb')}; embeddings answered from the cache for every store")
    print(table.text())
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"n": len(texts), "queries": len(queries), "batch": args.batch, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
