// Full-text and hybrid search from Python: enable_text_search, has_text_search, search_text and
// search_hybrid. Searches see every write and delete made before them: the store commits its
// pending text changes first (no flush of the store is needed).
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "conversions.hpp"
#include "database.hpp"
#include "filters.hpp"
#include "parsing.hpp"

namespace tavrin::python {

using namespace nb::literals;
using vector::store::HybridHit;
using vector::store::HybridOptions;

namespace {

// Binds four text-search methods onto the Python database class and turns their engine results
// into lists of dicts. search_text borrows the store, asks it for BM25 hits and then looks up each
// hit's metadata in a separate step. search_hybrid first validates every Python argument, embeds a
// string query and parses the filter. Only then does it take the borrow, and it releases the
// interpreter lock just around index preparation and the fused engine search. Both functions pass
// one KeyStrings object to json_to_pyobject for every hit of a call.
nb::object metadata_or_empty(const VectorStore& store, const std::string& id, KeyStrings& keys) {
    // A hit whose record is no longer live gets {} without a metadata lookup.
    if (holds_live_record(store, id)) {
        // Both an absent result and a JSON null fall through to the empty dict below.
        if (auto metadata = store.current_metadata(id); metadata && !metadata->is_null()) {
            return json_to_pyobject(*metadata, &keys);
        }
    }
    return nb::dict();
}

// The query and k are read and checked before the borrow, so a bad argument raises before the
// store is touched. Unlike search_hybrid, the interpreter lock stays held through the engine
// search.
nb::list search_text(const VectorDatabase& db, nb::handle query_arg, nb::handle k_arg) {
    const std::string query(read_str(query_arg, "query"));
    const std::size_t k = read_k(k_arg);
    SharedBorrow borrow(db);
    // The store is kept in a local, so the search and every metadata lookup below use the same
    // store.
    auto store = db.store();
    const std::vector<text::TextSearchResult> hits = store->search_text(query, k);
    KeyStrings keys;
    nb::list out;
    for (const text::TextSearchResult& hit : hits) {
        nb::dict d;
        d["id"] = nb::str(hit.id.data(), hit.id.size());
        d["score"] = static_cast<double>(hit.score);
        // Each hit costs one extra metadata lookup against that store, because text hits carry no
        // metadata of their own.
        d["metadata"] = metadata_or_empty(*store, hit.id, keys);
        out.append(d);
    }
    return out;
}

// Turns a side's missing score into Python None. For example, an id found only by the text search
// has no semantic_score.
nb::object optional_float(const std::optional<float>& value) {
    return value ? nb::object(nb::float_(static_cast<double>(*value))) : nb::none();
}

// All Python-side conversion and the embedding call happen before the borrow and before the
// interpreter lock is released.
nb::list search_hybrid(const VectorDatabase& db, nb::handle query_vector, nb::handle query_text_arg, nb::handle k_arg,
                       nb::handle filter_arg, nb::handle alpha_arg, nb::handle rrf_k_arg, nb::handle subscores_arg) {
    std::optional<std::string> query_text;
    // query_text may still be empty here, because a string query_vector can fill it later.
    if (!query_text_arg.is_none()) query_text = std::string(read_str(query_text_arg, "query_text"));
    // SIZE_MAX bounds the value read, and zero is refused by hand right after.
    const std::size_t k = read_unsigned(k_arg, "k", SIZE_MAX);
    if (k == 0) raise_python(PyExc_ValueError, "k must be greater than 0");
    HybridOptions options;
    if (!alpha_arg.is_none()) {
        const double alpha = read_float(alpha_arg, "alpha");
        // The range test is written negated so that NaN, which fails both comparisons, is refused
        // too. For example, alpha=1.5 and alpha=nan both raise.
        if (!(alpha >= 0.0 && alpha <= 1.0)) {
            raise_python(PyExc_ValueError, format("alpha must be between 0.0 and 1.0, got {}",
                                                  nb::cast<std::string>(nb::repr(nb::float_(alpha)))));
        }
        // The weight is narrowed to float only after the range check, so the stored alpha lies in
        // [0, 1].
        options.alpha = static_cast<float>(alpha);
    }
    if (!rrf_k_arg.is_none()) options.rrf_k = read_unsigned(rrf_k_arg, "rrf_k", UINT64_MAX);
    // subscores=None counts as False, and any other value must read as a bool.
    const bool subscores = !subscores_arg.is_none() && read_bool(subscores_arg, "subscores");
    // This check runs after subscores is read, so a wrong subscores type is reported before a zero
    // rrf_k.
    if (!rrf_k_arg.is_none() && options.rrf_k == 0) raise_python(PyExc_ValueError, "rrf_k must be greater than 0");

    std::vector<float> vector;
    // A str query_vector is embedded with embedding_fn. Any other value must parse as a vector.
    if (PyUnicode_Check(query_vector.ptr())) {
        if (db.embedding_fn.is_none()) {
            raise_python(PyExc_ValueError,
                         "String query requires an embedding function. Pass embedding_fn to open() "
                         "or provide (vector, text) arguments.");
        }
        const std::string text(read_str(query_vector, "query_vector"));
        // The call is a one-element batch, so row 0 is the embedding of the query string.
        VectorRows embedded = call_embedding_fn(db.embedding_fn, {text});
        auto row = embedded.row(0);
        vector.assign(row.begin(), row.end());
        // An explicit query_text wins. Otherwise the same string drives both sides:
        // search_hybrid("red shoes") searches with the vector of "red shoes" and with the text
        // "red shoes".
        if (!query_text) query_text = text;
    } else {
        vector = extract_query_vector(query_vector);
        // A raw vector gives no text to derive, so query_text must be given with it.
        if (!query_text) raise_python(PyExc_ValueError, "query_text is required when query_vector is provided");
    }
    // The filter is parsed while the interpreter lock is still held, because read_filter reads a
    // Python object.
    options.filter = read_filter(filter_arg);

    SharedBorrow borrow(db);
    std::vector<HybridHit> hits;
    {
        // No Python object is touched inside this block, which lets the lock be dropped for index
        // preparation and the search.
        nb::gil_scoped_release release;
        ensure_index_for_search(db);
        // *query_text is set on every path that reaches here: it was given, copied from a string
        // query, or the function already raised.
        hits = db.store()->search_hybrid(vector, *query_text, k, options);
    }
    KeyStrings keys;
    nb::list out;
    for (const HybridHit& hit : hits) {
        nb::dict d;
        d["id"] = nb::str(hit.id.data(), hit.id.size());
        d["score"] = static_cast<double>(hit.score);
        // Hybrid hits carry their metadata, so no per-hit store lookup is needed, unlike in
        // search_text.
        d["metadata"] = json_to_pyobject(hit.metadata, &keys);
        // The two extra keys appear only when subscores was true. Otherwise each dict has the same
        // three keys as a search_text result.
        if (subscores) {
            d["keyword_score"] = optional_float(hit.keyword_score);
            d["semantic_score"] = optional_float(hit.semantic_score);
        }
        out.append(d);
    }
    return out;
}

}  // namespace

// Every argument is declared with .none(), so None reaches the handlers, which do their own type
// checks and raise their own errors. nb::sig sets the signature Python sees.
void bind_text_methods(nb::class_<VectorDatabase>& cls) {
    cls.def(
           "enable_text_search",
           [](const VectorDatabase& db, nb::handle config) {
               // A config of None, a bool or a dict is parsed into an optional schema, and an
               // empty optional is passed on as it is.
               std::optional<catalog::TextSchema> parsed = parse_text_search_config(config);
               // This call uses the mutable store, while has_text_search below only reads.
               db.store_mut()->enable_text_search(parsed);
           },
           "config"_a.none() = nb::none(),
           nb::sig("def enable_text_search(self, config: bool | dict | None = None) -> None"),
           R"(Create the collection's full-text (BM25) index, or change the writer buffer of the one it
has. Durable when it returns. It indexes the texts given to set() (an item's "text") and
update(text=...).

Args:
    config: None or False: the settings stored with the collection, else the defaults; True:
        the defaults; a dict with the optional keys "tokenizer" ("default", which splits on
        non-alphanumerics and lowercases; "code", which also splits camelCase; "raw", the
        whole text as one exact token; default "default") and "buffer_mb" (or
        "writer_buffer_mb": the writer's memory budget in MiB, 1 to 4095, default 100).

Raises:
    ValueError: `config` is neither None, a bool nor a dict.
    TypeError: a "tokenizer" that is not a str or a "buffer_mb" that is not an int.
    OverflowError: a negative "buffer_mb", or one above 2**32 - 1.
    RuntimeError: an unknown tokenizer name, a "buffer_mb" outside 1 to 4095, a tokenizer
        other than that of the existing index (an index cannot change it), the handle is
        closed, or the index or settings cannot be written.)")
        .def(
            "has_text_search", [](const VectorDatabase& db) { return db.store()->has_text_search(); },
            R"(Whether the collection has a full-text index (see enable_text_search()).

Returns:
    True once the index exists.

Raises:
    RuntimeError: the handle is closed.)")
        .def("search_text", &search_text, "query"_a.none(), "k"_a.none() = 10,
             nb::sig("def search_text(self, query: str, k: int = 10) -> list[dict]"),
             R"(The k records that best match a full-text query, by BM25 score. Sees every write and delete
made before it.

Args:
    query: words that must all match (`a AND b` says the same); "quoted phrases"; `a OR b`;
        exclusion with -word or NOT word; (groups). Words go through the index's tokenizer.
        An empty query matches nothing.
    k: how many results at most (> 0).

Returns:
    A list of dicts {"id": str, "score": float (BM25), "metadata": dict}, best first;
    "metadata" is {} for a record without metadata.

Raises:
    ValueError: k is 0.
    TypeError: `query` is not a str, or `k` not an int.
    OverflowError: k is negative.
    RuntimeError: the collection has no text index (see enable_text_search()), the query is
        malformed ("Invalid text query: ..."), or the handle is closed.)")
        .def("search_hybrid", &search_hybrid, "query_vector"_a.none(), "query_text"_a.none() = nb::none(),
             "k"_a.none() = 10, "filter"_a.none() = nb::none(), "alpha"_a.none() = nb::none(),
             "rrf_k"_a.none() = nb::none(), "subscores"_a.none() = nb::none(),
             nb::sig("def search_hybrid(self, query_vector: collections.abc.Sequence[float] | numpy.ndarray | str, "
                     "query_text: str | None = None, k: int = 10, filter: dict | None = None, alpha: float | None = "
                     "None, rrf_k: int | None = None, subscores: bool | None = None) -> list[dict]"),
             R"(Dense and full-text search in one, fused by weighted reciprocal rank: the hit at rank r
(from 0) of the vector search adds alpha / (rrf_k + 1 + r) to its id's score, that of the text
search (1 - alpha) / (rrf_k + 1 + r). Each side fetches 2 * k candidates, 4 * k with a filter.

Args:
    query_vector: the query vector (a sequence of floats or a 1-D float32 array), or a string
        that embedding_fn turns into one (it is then also the text query unless query_text
        is given).
    query_text: the full-text query (see search_text()); required with a vector.
    k: how many results at most (> 0).
    filter: a metadata filter (see delete_by_filter()), applied to both sides.
    alpha: the weight of the vector side, 0.0 to 1.0 (default 0.5).
    rrf_k: the rank offset of the fusion, > 0 (default 60).
    subscores: True adds each hit's score on either side.

Returns:
    A list of dicts {"id": str, "score": float (the fused score), "metadata": dict}, best
    first; with subscores also "keyword_score" (its BM25 score) and "semantic_score" (its
    vector distance), each None when the id was not among that side's candidates.

Raises:
    ValueError: k or rrf_k is 0, alpha is outside 0.0 to 1.0, a vector without query_text, a
        string without an embedding_fn, a query_vector that is neither a vector nor a str, a
        query vector of the wrong dimension or not finite, or a filter that is not valid.
    TypeError: an argument of the wrong type.
    OverflowError: a negative k or rrf_k.
    RuntimeError: the collection has no text index (see enable_text_search()), a malformed
        text query, or the handle is closed.)");
}

}  // namespace tavrin::python
