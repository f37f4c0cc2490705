"""Full-text (BM25) and hybrid search: tavrin against SQLite FTS5, tantivy, bm25s and lancedb.

The corpus is the real passage set of the other benchmarks: the passages of the Python 3.11
documentation (corpus.py) with their all-MiniLM-L6-v2 embeddings (embed.py; built first when
they are not cached, about a quarter of an hour on two cores). embed.py's split is kept: its
1,000 query passages are held out, every other passage is a record (its text, its vector and
the metadata dict of the other benchmarks: category, price, flag).

Queries: 1 to 4 words drawn from each held-out passage, stopwords left out, each query matching
at least one record with all of its words. Tokens are what tavrin's default tokenizer makes:
maximal runs of Unicode letters and digits, lowercased, runs of 40 bytes or more dropped.

Each load runs in a child process of its own, so that memory is read in a process that has
built nothing else; the searches run in this process, on the indexes the loads left on disk:
  index      the whole set in one batch, then made durable: tavrin `set(list)` + `flush()` on
             disk, SQLite FTS5 insert + commit, tantivy add_document + commit, bm25s tokenize +
             index; memory = growth of the resident set across it, disk = the index's files
             afterwards. A tavrin record needs a vector, whose HNSW graph is built in the same
             call, so tavrin loads three times: with the 384-dimension vectors, and with only
             their first component, once with the texts and once without; the difference of
             the last two is the texts' own share
  search     top-10, one query per call, conjunctive (every word must match) for tavrin, FTS5
             and tantivy; bm25s only has disjunctive queries. tavrin's answers are checked
             against an exact BM25 in NumPy over the same tokens
  hybrid     tavrin `search_hybrid` (dense + BM25 fused by reciprocal rank) against lancedb's
             hybrid search with its RRF reranker, and against tavrin's own `search_text` +
             `search` for the same queries; the fusion is checked against those two answers

Prints its tables; --json writes the figures for run.py's text scenario, --docs replaces the
"Full text and hybrid" section of docs/benchmarks.md with this run's.
"""
import argparse
import collections
import gc
import importlib.metadata
import json
import math
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import types

import numpy as np
import scipy.sparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import benchdata  # noqa: E402
import embed  # noqa: E402
import procmem  # noqa: E402
import report  # noqa: E402
from report import Table, ratio, rate  # noqa: E402

K = benchdata.K
SECTION = "Full text and hybrid"
SUMMARY = ("BM25 full-text search over the Python documentation's passages: top-10 conjunctive "
           "queries against SQLite FTS5, tantivy and bm25s, answers checked against an exact "
           "BM25, indexing the whole set, memory and disk of the text index, and hybrid search "
           "(dense + text, reciprocal rank fusion) against lancedb's")
SEARCH_TARGETS = {"FTS5": 1.0, "tantivy": 0.8}  # tavrin search_text QPS / peer's, at least
INDEX_TARGET = 1.0      # tavrin passages indexed per second / FTS5's, at least
EXACT_TARGET = 0.99     # share of queries whose top 10 is the exact BM25 one, at least
HYBRID_PEER_TARGET = 5.0  # tavrin search_hybrid QPS / lancedb hybrid QPS, at least
HYBRID_SUM_TARGET = 1.2   # search_hybrid time / (search_text + search), at most
TIE_TOLERANCE = 1e-5    # relative: float32 scores against float64 ones

# The tokens of tavrin's default tokenizer
TOKEN = re.compile(r"[^\W_]+")  # a maximal run of Unicode letters and digits
MAX_TOKEN_BYTES = 40
K1, B = 1.2, 0.75

MAX_QUERY_WORDS = 4
QUERY_TRIES = 30  # draws of words per held-out passage before taking fewer words
STOPWORDS = frozenset("""
a about above after again against all am an and any are as at be because been before being
below between both but by can could did do does doing down during each few for from further had
has have having he her here hers herself him himself his how i if in into is it its itself just
me more most my myself no nor not now of off on once only or other our ours ourselves out over
own same she should so some such than that the their theirs them themselves then there these
they this those through to too under until up very was we were what when where which while who
whom why will with would you your yours yourself yourselves
""".split())

FTS5_TOKENIZER = "unicode61 remove_diacritics 0"  # lowercases, keeps accents, as tavrin does
LANCE_TABLE = "passages"
LANCE_COLUMNS = ["id", "category", "price", "flag", "text"]
PEERS_DB_M, PEERS_DB_EF_CONSTRUCTION, DEFAULT_EF = 16, 100, 100  # as in the databases scenario
ENGINES = ("tavrin", "tavrin-1d", "tavrin-1d-alone", "fts5", "tantivy", "bm25s")
TITLES = {"tavrin": "tavrin", "tavrin-1d": "tavrin, 1-dimension vectors",
          "tavrin-1d-alone": "tavrin, 1-dimension vectors without texts", "fts5": "FTS5",
          "tantivy": "tantivy", "bm25s": "bm25s", "lancedb": "lancedb"}


def tokenize(text):
    return [t.lower() for t in TOKEN.findall(text) if len(t.encode("utf-8")) < MAX_TOKEN_BYTES]


def rss_bytes():
    gc.collect()
    procmem.trim_heap()
    return procmem.status_bytes()


def folder_bytes(*paths):
    """Bytes of the files at `paths` (files or folders, missing ones count 0)."""
    total = 0
    for path in paths:
        if os.path.isfile(path):
            total += os.path.getsize(path)
        for root, _, files in os.walk(path):
            total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


# --- the data -------------------------------------------------------------------------------------

def load_passages(n_max, log):
    """(record texts, record vectors, query passages' texts, their vectors, corpus facts)."""
    ds = embed.load(log)
    with open(os.path.join(embed.FOLDER, "source.json")) as f:
        texts = json.load(f)["texts"]
    queries = texts[:embed.N_QUERIES]
    base_texts = texts[embed.N_QUERIES:]
    base_vectors = np.concatenate([ds.base, ds.extra])
    if len(base_texts) != len(base_vectors):
        raise RuntimeError(f"{embed.FOLDER}: {len(base_texts):,} texts for "
                           f"{len(base_vectors):,} vectors")
    n = min(n_max or len(base_texts), len(base_texts))
    facts = embed.source() or {}
    return base_texts[:n], np.ascontiguousarray(base_vectors[:n]), queries, ds.queries, facts


class Bm25:
    """The exact BM25 of the records: term weights per record (float64), postings by term."""

    def __init__(self, texts):
        self.vocabulary = {}
        indptr, indices, counts = [0], [], []
        for text in texts:
            for term, count in collections.Counter(tokenize(text)).items():
                indices.append(self.vocabulary.setdefault(term, len(self.vocabulary)))
                counts.append(count)
            indptr.append(len(indices))
        n = len(texts)
        indptr, indices = np.asarray(indptr, np.int64), np.asarray(indices, np.int32)
        tf = np.asarray(counts, np.float64)
        doc_of_entry = np.repeat(np.arange(n), np.diff(indptr))
        self.lengths = np.bincount(doc_of_entry, weights=tf, minlength=n)  # tokens per record
        df = np.bincount(indices, minlength=len(self.vocabulary))
        self.idf = np.log(1.0 + (n - df + 0.5) / (df + 0.5))
        norm = K1 * (1.0 - B + B * self.lengths / self.lengths.mean())
        weights = self.idf[indices] * tf * (K1 + 1.0) / (tf + norm[doc_of_entry])
        self.csc = scipy.sparse.csr_matrix((weights, indices, indptr),
                                           shape=(n, len(self.vocabulary))).tocsc()
        self.csc.sort_indices()
        self.n, self.tokens = n, int(tf.sum())

    def postings(self, term):
        j = self.vocabulary[term]
        s, e = self.csc.indptr[j], self.csc.indptr[j + 1]
        return self.csc.indices[s:e], self.csc.data[s:e]

    def scores(self, words, conjunctive=True):
        """{record: exact score} of the records matching all (or any) of the words."""
        lists = [self.postings(w) for w in dict.fromkeys(words) if w in self.vocabulary]
        if not lists or (conjunctive and len(lists) < len(set(words))):
            return {}
        rows = np.concatenate([r for r, _ in lists])
        weights = np.concatenate([w for _, w in lists])
        unique, inverse, counts = np.unique(rows, return_inverse=True, return_counts=True)
        sums = np.bincount(inverse, weights=weights)
        keep = counts == len(lists) if conjunctive else np.ones(len(unique), bool)
        return dict(zip(unique[keep].tolist(), sums[keep].tolist()))

    def matches(self, words):
        rows = None
        for w in words:
            r = self.postings(w)[0]
            rows = r if rows is None else np.intersect1d(rows, r, assume_unique=True)
            if len(rows) == 0:
                break
        return len(rows)


def top_k(scores, k=K):
    """The k best records of {record: score}, best first."""
    return [r for r, _ in sorted(scores.items(), key=lambda item: (-item[1], item[0]))[:k]]


def make_queries(texts, bm25, seed):
    """(words, passage number) of up to one query per passage: 1 to 4 distinct non-stopword
    tokens of the passage, in the passage's order, that all occur together in some record."""
    rng = np.random.default_rng(seed)
    out = []
    for number, text in enumerate(texts):
        candidates = [t for t in dict.fromkeys(tokenize(text))
                      if t not in STOPWORDS and t in bm25.vocabulary]
        if not candidates:
            continue
        want = int(rng.integers(1, MAX_QUERY_WORDS + 1))
        chosen = None
        for size in range(min(want, len(candidates)), 0, -1):
            for _ in range(QUERY_TRIES):
                picks = sorted(rng.choice(len(candidates), size, replace=False).tolist())
                words = [candidates[i] for i in picks]
                if bm25.matches(words):
                    chosen = words
                    break
            if chosen:
                break
        if chosen:  # a single word of the vocabulary always matches
            out.append((chosen, number))
    return out


def metadata_columns(n, seed):
    return types.SimpleNamespace(**benchdata.metadata_columns(np.random.default_rng(seed), n))


def metadata_dicts(columns):
    return [{"category": f"c{c}", "price": float(p), "flag": bool(f)}
            for c, p, f in zip(columns.category.tolist(), columns.price.tolist(),
                               columns.flag.tolist())]


def write_inputs(folder, texts, vectors, columns):
    """The records' inputs, for the child processes that index them."""
    with open(os.path.join(folder, "texts.json"), "w") as f:
        json.dump(texts, f)
    np.save(os.path.join(folder, "vectors.npy"), vectors)
    np.savez(os.path.join(folder, "metadata.npz"), category=columns.category,
             price=columns.price, flag=columns.flag)


def read_inputs(folder):
    with open(os.path.join(folder, "texts.json")) as f:
        texts = json.load(f)
    vectors = np.load(os.path.join(folder, "vectors.npy"))
    with np.load(os.path.join(folder, "metadata.npz")) as m:
        columns = types.SimpleNamespace(category=m["category"], price=m["price"], flag=m["flag"])
    return texts, vectors, columns


# --- the engines: indexing (in a child process) and search (in the parent) ------------------------

def tavrin_path(folder):
    return os.path.join(folder, "store")


def tavrin_files(path):
    """Every file of the store at `path`: the storage file, its log, the text index's folder."""
    folder, name = os.path.split(path)
    return [os.path.join(folder, f) for f in os.listdir(folder) if f.startswith(name)]


def index_tavrin(folder, texts, vectors, columns, with_text, dim=None):
    """A store of every record, with its text or without; `dim` keeps only the vectors' first
    components, so that the graph costs little beside the text index."""
    import tavrin

    if dim is not None:
        vectors = np.ascontiguousarray(vectors[:, :dim])
    metadatas = metadata_dicts(columns)
    records = [{"id": str(i), "vector": vectors[i], "metadata": metadatas[i]}
               for i in range(len(texts))]
    if with_text:
        for record, text in zip(records, texts):
            record["text"] = text
    schema = {"dense": {"dim": vectors.shape[1]}}
    if with_text:
        schema["text"] = {"tokenizer": "default"}
    path = tavrin_path(folder)
    db = tavrin.create(path, schema)

    def load():
        start = time.perf_counter()
        db.set(records)
        written = time.perf_counter() - start
        db.flush()
        return {"set_s": written, "flush_s": time.perf_counter() - start - written}

    def sizes():
        db.close()
        out = {"disk_bytes": folder_bytes(*tavrin_files(path))}
        if with_text:
            out["text_index_bytes"] = folder_bytes(os.path.join(path, "text_index"))
        return out
    return load, sizes


def index_fts5(folder, texts, vectors, columns):
    path = os.path.join(folder, "fts5.db")
    rows = [(i, text, f"c{c}", float(p), int(fl)) for i, (text, c, p, fl) in enumerate(
        zip(texts, columns.category.tolist(), columns.price.tolist(), columns.flag.tolist()))]
    db = sqlite3.connect(path)
    db.execute("CREATE VIRTUAL TABLE passages USING fts5(text, category UNINDEXED, "
               f"price UNINDEXED, flag UNINDEXED, tokenize = '{FTS5_TOKENIZER}')")
    db.commit()

    def load():
        db.executemany("INSERT INTO passages(rowid, text, category, price, flag) "
                       "VALUES (?, ?, ?, ?, ?)", rows)
        db.commit()
        return {}

    def sizes():
        db.close()
        return {"disk_bytes": folder_bytes(path)}
    return load, sizes


def tantivy_schema():
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_integer_field("id", stored=True)
    builder.add_text_field("text", stored=True, tokenizer_name="default")
    builder.add_text_field("category", stored=True, tokenizer_name="raw")
    builder.add_float_field("price", stored=True)
    builder.add_boolean_field("flag", stored=True)
    return builder.build()


def index_tantivy(folder, texts, vectors, columns):
    import tantivy

    path = os.path.join(folder, "tantivy")
    os.makedirs(path)
    rows = list(zip(range(len(texts)), texts, [f"c{c}" for c in columns.category.tolist()],
                    columns.price.tolist(), columns.flag.tolist()))
    index = tantivy.Index(tantivy_schema(), path=path)
    state = {}

    def load():
        writer = index.writer()  # its defaults: a 128 MB heap, threads chosen by tantivy
        for i, text, category, price, flag in rows:
            writer.add_document(tantivy.Document(id=i, text=text, category=category,
                                                 price=price, flag=flag))
        writer.commit()
        state["writer"] = writer
        return {}

    def sizes():
        state.pop("writer").wait_merging_threads()  # background merges end before the count
        return {"disk_bytes": folder_bytes(path)}
    return load, sizes


def bm25s_tokens(texts):
    import bm25s

    return bm25s.tokenize(texts, token_pattern=r"(?u)[^\W_]+", stopwords=None,
                          show_progress=False)


def index_bm25s(folder, texts, vectors, columns):
    import bm25s

    path = os.path.join(folder, "bm25s")
    state = {}

    def load():
        retriever = bm25s.BM25(k1=K1, b=B, method="lucene")
        retriever.index(bm25s_tokens(texts), show_progress=False)
        state["retriever"] = retriever
        return {}

    def sizes():
        state.pop("retriever").save(path)
        return {"disk_bytes": folder_bytes(path)}
    return load, sizes


def lancedb_module():
    # Without this lancedb logs a deprecation warning on every hybrid query (the selected
    # columns leave out _score and _distance, which only one side of a hybrid query has).
    os.environ.setdefault("LANCEDB_LOG", "error")
    import lancedb

    return lancedb


def index_lancedb(folder, texts, vectors, columns):
    """A table with every record's vector, text and metadata, an HNSW index on the vectors and
    a full-text index on the texts (lancedb's own, no stemming or stopwords, as tavrin's)."""
    lancedb = lancedb_module()
    import pyarrow as pa
    from lancedb.index import FTS, HnswFlat

    n, dim = vectors.shape
    table = pa.table({
        "id": pa.array(np.arange(n, dtype=np.int64)),
        "vector": pa.FixedSizeListArray.from_arrays(pa.array(vectors.ravel()), dim),
        "text": pa.array(texts),
        "category": pa.array([f"c{c}" for c in columns.category.tolist()]),
        "price": pa.array(columns.price.astype(np.float64)),
        "flag": pa.array(columns.flag.astype(bool)),
    })
    db = lancedb.connect(os.path.join(folder, "lancedb"))

    def load():
        t = db.create_table(LANCE_TABLE, data=table)
        t.create_index("vector", config=HnswFlat(distance_type="l2", m=PEERS_DB_M,
                                                 ef_construction=PEERS_DB_EF_CONSTRUCTION))
        t.create_index("text", config=FTS(stem=False, remove_stop_words=False,
                                          ascii_folding=False))
        return {}

    def sizes():
        return {"disk_bytes": folder_bytes(os.path.join(folder, "lancedb"))}
    return load, sizes


INDEXERS = {
    "tavrin": lambda *a: index_tavrin(*a, with_text=True),
    # A record needs a vector: the text index's own cost is the load of records with a
    # one-component vector, less the same load without texts.
    "tavrin-1d": lambda *a: index_tavrin(*a, with_text=True, dim=1),
    "tavrin-1d-alone": lambda *a: index_tavrin(*a, with_text=False, dim=1),
    "fts5": index_fts5, "tantivy": index_tantivy, "bm25s": index_bm25s,
    "lancedb": index_lancedb,
}


def child_index(engine, inputs, folder):
    """In a process of its own: index the records with one engine; time, memory, disk."""
    texts, vectors, columns = read_inputs(inputs)
    load, sizes = INDEXERS[engine](folder, texts, vectors, columns)
    before = rss_bytes()
    cpu = time.process_time()
    start = time.perf_counter()
    out = load()
    out["seconds"] = time.perf_counter() - start
    out["cpu_s"] = time.process_time() - cpu
    out["rss_growth"] = rss_bytes() - before
    out.update(sizes())
    return out


def searchers(folders, with_bm25s):
    """engine -> (query words -> answers), opened on the indexes the children left on disk."""
    import tantivy
    import tavrin

    out = {}
    db = tavrin.open(tavrin_path(folders["tavrin"]))
    out["tavrin"] = lambda words, db=db: db.search_text(" ".join(words), k=K)

    con = sqlite3.connect(os.path.join(folders["fts5"], "fts5.db"))
    sql = ("SELECT rowid, rank, text, category, price, flag FROM passages "
           "WHERE passages MATCH ? ORDER BY rank LIMIT ?")

    def fts5(words):
        # Every word a quoted string: the query is data, never FTS5 syntax.
        match = " AND ".join('"' + w.replace('"', '""') + '"' for w in words)
        return con.execute(sql, (match, K)).fetchall()
    out["fts5"] = fts5

    index = tantivy.Index.open(os.path.join(folders["tantivy"], "tantivy"))
    index.reload()
    searcher = index.searcher()

    def tantivy_search(words):
        query = index.parse_query(" ".join(words), ["text"], conjunction_by_default=True)
        hits = searcher.search(query, K, count=False).hits
        return [(score, searcher.doc(address).to_dict()) for score, address in hits]
    out["tantivy"] = tantivy_search

    if with_bm25s:
        import bm25s

        retriever = bm25s.BM25.load(os.path.join(folders["bm25s"], "bm25s"))

        def bm25s_search(words):
            return retriever.retrieve([words], k=K, show_progress=False, n_threads=0)
        out["bm25s"] = bm25s_search
    return out, db


def answer_ids(engine, answer):
    if engine == "tavrin":
        return [int(h["id"]) for h in answer]
    if engine == "fts5":
        return [row[0] for row in answer]
    if engine == "tantivy":
        return [doc["id"][0] for _, doc in answer]
    docs, _ = answer  # bm25s: record numbers and scores, one row per query
    return docs[0].tolist()


# --- correctness ---------------------------------------------------------------------------------

def check_against_exact(found, queries, bm25, conjunctive=True, found_scores=None):
    """(same, ties, different, examples): queries whose top 10 holds the records of the exact
    BM25's; that differ only in records whose exact score ties the exact 10th; that differ.
    Also the largest relative gap between a found score and the exact one, when scores are
    given (tavrin's are the same BM25, so they should agree to float32 rounding)."""
    same = ties = different = 0
    examples = []
    worst_gap = 0.0
    for q, (words, _) in enumerate(queries):
        exact = bm25.scores(words, conjunctive)
        want = top_k(exact)
        got = found[q]
        if found_scores is not None:
            for r, s in zip(got, found_scores[q]):
                if r in exact:
                    worst_gap = max(worst_gap, abs(s - exact[r]) / max(1.0, abs(exact[r])))
        if set(got) == set(want):
            same += 1
            continue
        boundary = exact[want[-1]] if want else 0.0
        tolerance = TIE_TOLERANCE * max(1.0, abs(boundary))
        if len(got) == len(want) and all(r in exact and abs(exact[r] - boundary) <= tolerance
                                         for r in set(got) ^ set(want)):
            ties += 1
            continue
        different += 1
        if len(examples) < 5:
            examples.append({"query": " ".join(words), "found": got,
                             "found_scores": [exact.get(r) for r in got],
                             "exact": want, "exact_scores": [exact[r] for r in want]})
    return {"same": same, "ties": ties, "different": different, "examples": examples,
            "worst_score_gap": worst_gap}


def rrf(dense_ids, text_ids, k, alpha, rrf_k):
    """Reciprocal rank fusion of two ranked lists, as tavrin's search_hybrid defines it."""
    scores = collections.defaultdict(float)
    for rank, r in enumerate(dense_ids):
        scores[r] += alpha / (rrf_k + 1 + rank)
    for rank, r in enumerate(text_ids):
        scores[r] += (1.0 - alpha) / (rrf_k + 1 + rank)
    return dict(sorted(scores.items(), key=lambda item: -item[1])[:k])


def fusion_agreement(db, pairs, hybrid_answers):
    """Queries whose search_hybrid top 10 is the fusion of search(v, 2k) and search_text(t, 2k)
    (ties at the 10th place aside)."""
    agree, examples = 0, []
    for (vector, text), got in zip(pairs, hybrid_answers):
        dense = [h["id"] for h in db.search(vector, 2 * K)]
        words = [h["id"] for h in db.search_text(text, k=2 * K)]
        want = rrf(dense, words, K, 0.5, 60)
        got_ids = [h["id"] for h in got]
        if set(got_ids) == set(want):
            agree += 1
            continue
        full = rrf(dense, words, 4 * K, 0.5, 60)
        boundary = list(want.values())[-1] if want else 0.0
        if len(got_ids) == len(want) and all(abs(full.get(r, -1.0) - boundary) < 1e-9
                                             for r in set(got_ids) ^ set(want)):
            agree += 1
        elif len(examples) < 3:
            examples.append({"query": text, "hybrid": got_ids, "fusion": list(want)})
    return agree, examples


# --- the run -------------------------------------------------------------------------------------

def run_child(engine, inputs, folder, log):
    script = os.path.abspath(__file__)
    out_path = os.path.join(folder, "result.json")
    subprocess.run([sys.executable, script, "--child", engine, "--inputs", inputs, "--folder",
                    folder, "--json", out_path], check=True)
    with open(out_path) as f:
        return json.load(f)


def index_figures(work, inputs, engines, load_repeat, n, log):
    """engine -> figures of its fastest load (memory and disk of the first), and the folders the
    last loads left, for the searches."""
    figures, folders = {}, {}
    for p in range(load_repeat):
        for engine in engines:
            folder = os.path.join(work, f"{engine}-{p}")
            os.makedirs(folder)
            log(f"  index ({p + 1}/{load_repeat}): {TITLES[engine]} ...")
            got = run_child(engine, inputs, folder, log)
            log(f"    {got['seconds']:.2f} s, {n / got['seconds']:,.0f} passages/s, memory "
                f"+{got['rss_growth'] / 2**20:,.1f} MiB, disk {got['disk_bytes'] / 2**20:,.1f} MiB")
            if engine not in figures:
                figures[engine] = got
            else:
                best = figures[engine]
                if got["seconds"] < best["seconds"]:
                    best.update({k: got[k] for k in ("seconds", "cpu_s", "set_s", "flush_s")
                                 if k in got})
            if engine in folders:
                shutil.rmtree(folders[engine], ignore_errors=True)
            folders[engine] = folder
    return figures, folders


def search_figures(search, queries, repeat, log):
    """engine -> best QPS over the passes (the engines take turns within each pass), and the
    answers' record numbers (and tavrin's scores)."""
    rows = [words for words, _ in queries]
    for fn in search.values():  # warm caches and lazy setup
        for words in rows[:50]:
            fn(words)
    best = dict.fromkeys(search, math.inf)
    answers = {}
    for p in range(repeat):
        for engine, fn in search.items():
            start = time.perf_counter()
            got = [fn(words) for words in rows]
            took = time.perf_counter() - start
            best[engine] = min(best[engine], took)
            answers[engine] = got
        log(f"  search pass {p + 1}/{repeat}: " + ", ".join(
            f"{TITLES[e]} {len(rows) / best[e]:,.0f} QPS" for e in search))
    ids = {e: [answer_ids(e, a) for a in got] for e, got in answers.items()}
    scores = [[h["score"] for h in a] for a in answers["tavrin"]]
    return {e: len(rows) / s for e, s in best.items()}, ids, scores


def hybrid_figures(db, folders, queries, query_vectors, repeat, lance_budget, log):
    pairs = [(query_vectors[number], " ".join(words)) for words, number in queries]
    calls = {
        "text": lambda v, t: db.search_text(t, k=K),
        "dense": lambda v, t: db.search(v, K),
        "hybrid": lambda v, t: db.search_hybrid(v, t, k=K),
    }
    for v, t in pairs:  # warm
        for call in calls.values():
            call(v, t)
    # Two ways to time the three calls. In loops, each call answers every query in a loop of its
    # own, the loops taking turns: each keeps its caches warm. Interleaved, the three take turns
    # query by query, as a caller running search_text and search for each query would, and a
    # burst of other work on the machine hits each of them alike. Each keeps its best pass.
    clock = time.perf_counter
    # Every answer is dropped inside its own timing, so each call pays for freeing its results.
    # The loops' CPU time as well: the process's, which other work on a shared machine does not
    # inflate the way it stretches the wall clock.
    best = {mode: dict.fromkeys(calls, math.inf) for mode in ("loops", "interleaved", "cpu")}
    for _ in range(repeat):
        for kind, call in calls.items():
            cpu, start = time.process_time(), clock()
            for v, t in pairs:
                call(v, t)
            best["loops"][kind] = min(best["loops"][kind], clock() - start)
            best["cpu"][kind] = min(best["cpu"][kind], time.process_time() - cpu)
        spent = dict.fromkeys(calls, 0.0)
        for v, t in pairs:
            for kind, call in calls.items():
                start = clock()
                call(v, t)
                spent[kind] += clock() - start
        for kind in calls:
            best["interleaved"][kind] = min(best["interleaved"][kind], spent[kind])
    out = {}
    for mode, b in best.items():
        out[mode] = {"us": {kind: s / len(pairs) * 1e6 for kind, s in b.items()},
                     "sum_ratio": b["hybrid"] / (b["text"] + b["dense"])}
        us = out[mode]["us"]
        log(f"  hybrid, {mode}: {us['hybrid']:.1f} µs against search_text {us['text']:.1f} + "
            f"search {us['dense']:.1f} µs: {out[mode]['sum_ratio']:.2f}x")
    hybrid_answers = [calls["hybrid"](v, t) for v, t in pairs]
    agree, examples = fusion_agreement(db, pairs, hybrid_answers)
    out["fusion_agree"], out["fusion_examples"] = agree, examples
    log(f"  fusion agrees on {agree}/{len(pairs)}")
    if lance_budget > 0:
        out["lancedb"] = lancedb_hybrid(folders["lancedb"], pairs, repeat, lance_budget, log)
    return out


def lancedb_hybrid(folder, pairs, repeat, budget, log):
    """lancedb's hybrid search, one query per call, within `budget` seconds per pass."""
    lancedb = lancedb_module()
    from lancedb.query import FullTextOperator, MatchQuery
    from lancedb.rerankers import RRFReranker

    table = lancedb.connect(os.path.join(folder, "lancedb")).open_table(LANCE_TABLE)
    reranker = RRFReranker(K=60)

    def one(vector, text):
        query = MatchQuery(text, "text", operator=FullTextOperator.AND)
        return (table.search(query_type="hybrid").vector(vector).text(query).rerank(reranker)
                .limit(K).ef(DEFAULT_EF).select(LANCE_COLUMNS).to_list())

    for v, t in pairs[:20]:
        one(v, t)
    best_rate, answered = 0.0, 0
    for _ in range(repeat):
        spent, done = 0.0, 0
        for v, t in pairs:
            start = time.perf_counter()
            one(v, t)
            spent += time.perf_counter() - start
            done += 1
            if spent > budget:
                break
        if done / spent > best_rate:
            best_rate, answered = done / spent, done
    log(f"  lancedb hybrid: {best_rate:,.1f} QPS over {answered} queries")
    return {"qps": best_rate, "queries": answered}


def package_versions():
    out = {}
    for name in ("numpy", "tantivy", "bm25s", "lancedb"):
        try:
            out[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            pass
    out["SQLite"] = sqlite3.sqlite_version
    import tavrin
    built = time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(tavrin.__file__)))
    out["tavrin"] = f"module built {built}"
    return out


def machine_line(versions, started, load_start, elapsed):
    facts = dict(report.machine())
    packages = ", ".join(f"{name} {version}" for name, version in versions.items())
    return (f"{facts['CPU']}, {facts['Logical cores']} logical cores, {facts['RAM']}, "
            f"{facts['OS']}, Python {facts['Python']}; {packages}; load average "
            f"{load_start:.2f} at start, {os.getloadavg()[0]:.2f} at end; {elapsed / 60:.1f} min; "
            f"started {time.strftime('%Y-%m-%d %H:%M', time.localtime(started))}")


def fts5_available():
    try:
        sqlite3.connect(":memory:").execute("CREATE VIRTUAL TABLE t USING fts5(x)")
        return True
    except sqlite3.OperationalError:
        return False


def run(args, log):
    if not fts5_available():
        raise SystemExit(f"this Python's SQLite {sqlite3.sqlite_version} has no FTS5")
    versions = package_versions()  # before the run: the module file may be rebuilt during it
    started, load_start = time.time(), os.getloadavg()[0]
    if load_start > 1.5:
        log(f"warning: load average {load_start:.2f} at start; timings will be noisy")
    texts, vectors, query_texts, query_vectors, facts = load_passages(args.n, log)
    log(f"{len(texts):,} passages, {len(query_texts):,} held out; tokenizing ...")
    bm25 = Bm25(texts)
    queries = make_queries(query_texts, bm25, args.seed)[:args.queries]
    columns = metadata_columns(len(texts), args.seed)
    words_per_query = collections.Counter(len(w) for w, _ in queries)
    log(f"{len(queries):,} queries, " + ", ".join(
        f"{words_per_query[c]} of {c} word{'s' if c > 1 else ''}" for c in sorted(words_per_query)))
    results = {
        "passages": len(texts), "tokens": bm25.tokens, "vocabulary": len(bm25.vocabulary),
        "tokenless": int((bm25.lengths == 0).sum()), "queries": len(queries),
        "words_per_query": {str(c): words_per_query[c] for c in sorted(words_per_query)},
        "mean_matches": float(np.mean([bm25.matches(w) for w, _ in queries])),
        "corpus": facts.get("corpus", "the Python 3.11 documentation"), "dim": vectors.shape[1],
        "repeat": args.repeat, "load_repeat": args.load_repeat,
        "lancedb_budget": args.lancedb_budget, "versions": versions,
    }
    engines = [e for e in ENGINES if e != "bm25s" or not args.no_bm25s]
    with tempfile.TemporaryDirectory(prefix="tavrin-text-", dir=args.tmp) as work:
        inputs = os.path.join(work, "inputs")
        os.makedirs(inputs)
        write_inputs(inputs, texts, vectors, columns)
        log("[index] one child process per engine and pass")
        index, folders = index_figures(work, inputs, engines, args.load_repeat, len(texts), log)
        results["index"] = index
        if args.lancedb_budget > 0:
            folder = os.path.join(work, "lancedb")
            os.makedirs(folder)
            log("  index: lancedb (vectors with an HNSW index, texts with its full-text index) ...")
            results["lancedb_index"] = run_child("lancedb", inputs, folder, log)
            folders["lancedb"] = folder

        log("[search] top-10, one query per call")
        search, db = searchers(folders, "bm25s" in engines)
        qps, found, scores = search_figures(search, queries, args.repeat, log)
        results["qps"] = qps
        results["exact"] = {"tavrin": check_against_exact(found["tavrin"], queries, bm25,
                                                          found_scores=scores)}
        for e in ("fts5", "tantivy"):
            results["exact"][e] = check_against_exact(found[e], queries, bm25)
        if "bm25s" in found:
            results["exact"]["bm25s"] = check_against_exact(found["bm25s"], queries, bm25,
                                                            conjunctive=False)
        t = results["exact"]["tavrin"]
        log(f"  tavrin against the exact BM25: same {t['same']}, ties {t['ties']}, different "
            f"{t['different']}; largest relative score gap {t['worst_score_gap']:.2g}")
        for example in t["examples"]:
            log(f"    {example}")
        del search
        gc.collect()

        log("[hybrid] dense + text, reciprocal rank fusion")
        results["hybrid"] = hybrid_figures(db, folders, queries, query_vectors, args.repeat,
                                           args.lancedb_budget, log)
        db.close()
    results["machine"] = machine_line(versions, started, load_start, time.time() - started)
    return results


# --- report ---------------------------------------------------------------------------------------

def verdict(ok):
    return "met" if ok else "missed"


def exact_text(e):
    total = e["same"] + e["ties"] + e["different"]
    text = f"{e['same'] + e['ties']:,} of {total:,}"
    return text + (f" ({e['ties']} at tied scores)" if e["ties"] else "")


def index_rows(results):
    """(label, seconds, passages/s, memory growth, disk) of each indexing, with tavrin's text
    share (the whole load less the load without texts) as a row of its own."""
    n, index = results["passages"], results["index"]
    rows = {}
    for engine, f in index.items():
        rows[engine] = {"seconds": f["seconds"], "rate": n / f["seconds"],
                        "memory": f["rss_growth"], "disk": f["disk_bytes"]}
    if "tavrin-1d" in index and "tavrin-1d-alone" in index:
        full, alone = index["tavrin-1d"], index["tavrin-1d-alone"]
        share = max(full["seconds"] - alone["seconds"], 1e-9)
        rows["tavrin-text"] = {"seconds": share, "rate": n / share,
                               "cpu_s": full["cpu_s"] - alone["cpu_s"],
                               "memory": full["rss_growth"] - alone["rss_growth"],
                               "disk": full.get("text_index_bytes", 0)}
    return rows


def tables(results):
    n, qps, exact = results["passages"], results["qps"], results["exact"]
    search = Table(f"Full-text top-{K} search, one query per call ({results['queries']:,} "
                   "queries)",
                   ["engine", "queries", "QPS", "µs per query", "tavrin / engine (QPS)",
                    f"same top {K} as the exact BM25"], text_columns=2)
    for engine in ("tavrin", "fts5", "tantivy", "bm25s"):
        if engine not in qps:
            continue
        mode = "any word (disjunctive)" if engine == "bm25s" else "every word (conjunctive)"
        search.add(TITLES[engine], mode, rate(qps[engine]), f"{1e6 / qps[engine]:,.1f}",
                   "" if engine == "tavrin" else ratio(qps["tavrin"] / qps[engine]),
                   exact_text(exact[engine]))
    for peer, target in SEARCH_TARGETS.items():
        key = peer.lower()
        r = qps["tavrin"] / qps[key]
        search.notes.append(f"tavrin / {peer} QPS {ratio(r)} (higher: tavrin faster), target "
                            f">= {target}x {verdict(r >= target)}")
    t = exact["tavrin"]
    share = (t["same"] + t["ties"]) / results["queries"]
    search.notes.append(
        f"tavrin's top {K} is the exact BM25's (k1 = {K1}, b = {B}, idf = ln(1 + (N - n + 0.5) / "
        f"(n + 0.5)), document length = its tokens, computed in NumPy in float64) on "
        f"{share:.1%} of the queries, target >= {EXACT_TARGET:.0%} {verdict(share >= EXACT_TARGET)}"
        f"; largest relative gap between a tavrin score and the exact one: "
        f"{t['worst_score_gap']:.1e}")
    for example in t["examples"][:3]:
        search.notes.append(f"differs from the exact top {K}: `{example['query']}`: tavrin "
                            f"{example['found']}, exact {example['exact']}")
    words = ", ".join(f"{c} of {w} word{'s' if w != '1' else ''}"
                      for w, c in results["words_per_query"].items())
    search.notes += [
        f"{n:,} passages of {results['corpus']} ({results['tokens']:,} tokens, a vocabulary of "
        f"{results['vocabulary']:,}); queries: {words}, drawn from held-out passages without "
        f"stopwords, each matching at least one passage with all its words (on average "
        f"{results['mean_matches']:,.0f})",
        f"tavrin: `search_text(query, k={K})`, result dicts with their metadata (the text among "
        "it), on the flushed on-disk store; FTS5: `SELECT rowid, rank, text, category, price, "
        f"flag ... WHERE passages MATCH ? ORDER BY rank LIMIT {K}` with the words quoted and "
        f"joined by AND, tokenizer `{FTS5_TOKENIZER}`; tantivy: `parse_query(q, ['text'], "
        f"conjunction_by_default=True)`, `search(query, {K}, count=False)` and each hit's "
        "stored document; bm25s: `retrieve([tokens], k=10)` on the NumPy backend, with "
        f"k1 = {K1}, b = {B}, method 'lucene' (the same idf) and tavrin's tokens, but any word "
        "matches, and it returns record numbers only (its column counts the exact disjunctive "
        "BM25 as its reference)",
        "FTS5 and tantivy rank by their own BM25 variants (FTS5: idf ln((N - n + 0.5) / "
        "(n + 0.5)) floored; tantivy: document lengths stored in one byte), so their columns "
        "only say how close they come; best of "
        f"{results['repeat']} passes, the engines taking turns within each",
    ]

    rows = index_rows(results)
    dim = results["dim"]
    index = Table(f"Indexing all {n:,} passages in one batch, then made durable",
                  ["engine", "time", "passages/s", "tavrin texts' share / engine (passages/s)",
                   "memory per passage", "disk per passage"])
    labels = dict(TITLES, **{
        "tavrin": f"tavrin: {dim}-dimension vectors and texts",
        "tavrin-1d": "tavrin: 1-dimension vectors and texts",
        "tavrin-1d-alone": "tavrin: 1-dimension vectors alone",
        "tavrin-text": "tavrin: the texts' share (difference of the two)"})
    text_rate = rows.get("tavrin-text", {}).get("rate")
    for engine in ("tavrin", "tavrin-1d", "tavrin-1d-alone", "tavrin-text", "fts5", "tantivy",
                   "bm25s"):
        if engine not in rows:
            continue
        r = rows[engine]
        peer = engine in ("fts5", "tantivy", "bm25s")
        index.add(labels[engine], f"{r['seconds']:.2f} s", rate(r["rate"]),
                  ratio(text_rate / r["rate"]) if peer and text_rate else "",
                  f"{r['memory'] / n:,.0f} B", f"{r['disk'] / n:,.0f} B")
    if text_rate and "fts5" in rows:
        text = text_rate / rows["fts5"]["rate"]
        index.notes.append(
            f"tavrin / FTS5 passages per second (higher: tavrin faster), the texts' share: "
            f"{ratio(text)}, target >= {INDEX_TARGET}x {verdict(text >= INDEX_TARGET)}; the whole "
            f"load with 1-dimension vectors {ratio(rows['tavrin-1d']['rate'] / rows['fts5']['rate'])}"
            f", with the {dim}-dimension vectors and their HNSW graph "
            f"{ratio(rows['tavrin']['rate'] / rows['fts5']['rate'])}")
        for peer in ("tantivy", "bm25s"):
            if peer in rows:
                index.notes.append(f"tavrin / {TITLES[peer]} passages per second: the texts' "
                                   f"share {ratio(text_rate / rows[peer]['rate'])}, the whole load "
                                   f"with 1-dimension vectors "
                                   f"{ratio(rows['tavrin-1d']['rate'] / rows[peer]['rate'])}")
        index.notes.append(
            f"CPU time of the texts' share: {rows['tavrin-text']['cpu_s']:.2f} s (FTS5's load "
            f"{results['index']['fts5']['cpu_s']:.2f} s), less sensitive than the wall clock to "
            "other work on the machine")
    full = results["index"].get("tavrin", {})
    index.notes += [
        "tavrin: `set(list)` of dicts {id, vector, metadata, text} then `flush()`, on disk "
        f"(set {full.get('set_s', 0):.2f} s, flush {full.get('flush_s', 0):.2f} s in the "
        f"fastest {dim}-dimension load): one logged write, its texts indexed and committed once. "
        "A record needs a vector, so every load builds an HNSW graph too; the texts' own cost is "
        "taken from records whose vector keeps only its first component (a graph that costs "
        "little), as the load with texts less the same load without them",
        "FTS5: `executemany` of INSERT into an FTS5 table (the text, and the metadata as "
        "UNINDEXED columns) and `commit` (rollback journal, synchronous FULL); tantivy: "
        "`add_document` per passage (id, text, metadata, all stored) and `commit`, writer at "
        "its defaults (128 MB heap, threads of its choice), background merges waited for "
        "after the clock; bm25s: `tokenize` + `index`, in memory (disk: `save`)",
        "memory per passage: growth of the resident set of a child process across the load "
        "(freed heap handed back first) / the passages; for tavrin's texts' share, the load "
        "with texts less the one without (the records also keep each text in their "
        "metadata). Disk per passage: the texts' share row counts tavrin's text_index folder, "
        "the other tavrin rows the whole store; FTS5 its database file; tantivy and bm25s their "
        f"index folders; every engine keeps the texts. Fastest of {results['load_repeat']} "
        "load(s) per engine, each in a fresh process and folder",
    ]

    h = results["hybrid"]
    hybrid = Table(f"Hybrid search, dense + text fused by reciprocal rank (k = {K})",
                   ["engine", "timing", "search_text", "search (dense)", "sum", "hybrid",
                    "hybrid / sum", "hybrid QPS", "tavrin / engine (hybrid QPS)"], text_columns=2)
    modes = {"loops": "each call in its own loop", "interleaved": "calls interleaved per query",
             "cpu": "CPU time of the loops"}
    for mode, label in modes.items():
        us = h[mode]["us"]
        hybrid.add("tavrin", label, f"{us['text']:,.1f} µs", f"{us['dense']:,.1f} µs",
                   f"{us['text'] + us['dense']:,.1f} µs", f"{us['hybrid']:,.1f} µs",
                   ratio(h[mode]["sum_ratio"]), "" if mode == "cpu" else rate(1e6 / us["hybrid"]),
                   "")
    tavrin_qps = 1e6 / h["loops"]["us"]["hybrid"]
    lance = h.get("lancedb")
    if lance:
        hybrid.add("lancedb", modes["loops"], "", "", "", f"{1e6 / lance['qps']:,.1f} µs", "",
                   f"{lance['qps']:,.1f}", ratio(tavrin_qps / lance["qps"]))
        r = tavrin_qps / lance["qps"]
        hybrid.notes.append(f"tavrin / lancedb hybrid QPS {ratio(r)} (higher: tavrin faster; "
                            f"both in loops), target >= {HYBRID_PEER_TARGET:.0f}x "
                            f"{verdict(r >= HYBRID_PEER_TARGET)}")
    hybrid.notes.append(
        "tavrin search_hybrid / (search_text + search) (lower: less overhead), target <= "
        f"{HYBRID_SUM_TARGET}x: " + "; ".join(
            f"{modes[m]} {ratio(h[m]['sum_ratio'])} "
            f"{verdict(h[m]['sum_ratio'] <= HYBRID_SUM_TARGET)}" for m in modes))
    hybrid.notes += [
        f"tavrin: `search_hybrid(vector, text, k={K})` at alpha 0.5, rrf_k 60 (it fuses the dense "
        f"top {2 * K} and the text top {2 * K}) on the store of the search table (HNSW at its "
        f"defaults, ef {DEFAULT_EF}); the query vector is the embedding of the passage the words "
        f"were drawn from; `search_text(text, k={K})` and `search(vector, {K})` alone for the "
        "sum. Timed two ways in each pass: every call in a loop of its own over all queries "
        "(the loops taking turns; wall clock, and the process's CPU time, which other work on "
        "the machine does not stretch), and the three calls taking turns query by query, as a "
        "caller running both searches per query would; each figure is the best of "
        f"{results['repeat']} passes",
        f"search_hybrid's answers equal the fusion of `search(vector, {2 * K})` and "
        f"`search_text(text, k={2 * K})` by the same formula on {h['fusion_agree']:,} of "
        f"{results['queries']:,} queries",
    ]
    if lance:
        build = results.get("lancedb_index", {})
        hybrid.notes.append(
            "lancedb: `table.search(query_type='hybrid').vector(v).text(MatchQuery(t, 'text', "
            f"operator=AND)).rerank(RRFReranker(K=60)).limit({K}).ef({DEFAULT_EF})`, to a list of "
            f"dicts with the metadata and text, on a table with an HnswFlat index (m = "
            f"{PEERS_DB_M}, ef_construction = {PEERS_DB_EF_CONSTRUCTION}) and its own full-text "
            f"index (no stemming, stopwords or folding), built in {build.get('seconds', 0):.1f} s; "
            f"queries that fit in {results['lancedb_budget']:.0f} s per pass ({lance['queries']} "
            "in the best one)")
    hybrid.notes.append(f"Run: {results['machine']}")
    return [search, index, hybrid]


def ratios(results):
    """(set, measure, tavrin value, peer, peer value, higher is better) for run.py's summary."""
    tag = "text"
    qps = results["qps"]
    out = [(tag, f"full-text top-{K} QPS", qps["tavrin"], TITLES[e], qps[e], True)
           for e in ("fts5", "tantivy", "bm25s") if e in qps]
    rows = index_rows(results)
    if "tavrin-text" in rows:
        out += [(tag, "text indexing passages/s (texts' share)", rows["tavrin-text"]["rate"],
                 TITLES[e], rows[e]["rate"], True) for e in ("fts5", "tantivy", "bm25s")
                if e in rows]
    lance = results["hybrid"].get("lancedb")
    if lance:
        out.append((tag, f"hybrid top-{K} QPS", 1e6 / results["hybrid"]["loops"]["us"]["hybrid"],
                    "lancedb", lance["qps"], True))
    return out


def write_section(path, command, table_list):
    """Replaces the section of this benchmark in the Markdown page (or adds it before the plots,
    or at the end), leaving the rest of the page as it is."""
    with open(path) as f:
        page = f.read()
    body = [f"## {SECTION}", "",
            f"{SUMMARY}. Generated by `{command}` in a run of its own (`make bench` runs it as "
            "run.py's text scenario).", ""]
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
    ap.add_argument("--n", type=int, default=0,
                    help="passages indexed (default 0: all of them, about 53,000)")
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--repeat", type=int, default=3,
                    help="passes per search timing; the best one counts (default 3)")
    ap.add_argument("--load-repeat", type=int, default=3,
                    help="loads per engine, each in a fresh process; the fastest counts "
                         "(default 3)")
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--lancedb-budget", type=float, default=30.0,
                    help="seconds of lancedb hybrid queries per pass (0: leave lancedb out; "
                         "default 30)")
    ap.add_argument("--no-bm25s", action="store_true", help="leave bm25s out")
    ap.add_argument("--tmp", default=None, help="folder for the indexes (default: the system's)")
    ap.add_argument("--json", help="write the figures to this file instead of printing the "
                                   "tables (run.py prints them)")
    ap.add_argument("--docs", action="store_true",
                    help=f"replace the '{SECTION}' section of docs/benchmarks.md with this run's")
    ap.add_argument("--child", choices=list(INDEXERS), help=argparse.SUPPRESS)
    ap.add_argument("--inputs", help=argparse.SUPPRESS)
    ap.add_argument("--folder", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        out = child_index(args.child, args.inputs, args.folder)
        with open(args.json, "w") as f:
            json.dump(out, f)
        return

    def log(msg):
        print(msg, flush=True)
    results = run(args, log)
    table_list = tables(results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, default=int)
    else:
        for t in table_list:
            log(t.text() + "\n")
    if args.docs:
        command = report.rerun_command("bench/bench_text.py")
        path = os.path.join(report.DOCS_DIR, "benchmarks.md")
        write_section(path, command, table_list)
        log(f"wrote the '{SECTION}' section of {os.path.relpath(path)}")


if __name__ == "__main__":
    main()
