// Dense k-nearest-neighbour search from Python: search, search_batch and a timing diagnostic.
// Arguments are checked and converted with the interpreter lock held; all search work runs with
// it released and the handle read-locked, so searches run in parallel with each other.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conversions.hpp"
#include "database.hpp"
#include "filters.hpp"
#include "parsing.hpp"

namespace tavrin::python {

using vector::store::BatchSearchOutcome;
using vector::store::SearchOptions;
using vector::store::SearchResult;

namespace {

constexpr const char* kStringQueryNeedsEmbedding =
    "String query requires an embedding function. Pass embedding_fn to open() or provide a vector query.";

// k, ef and max_distance, checked in the order users see their errors.
struct SearchArguments {
    std::size_t k = 0;
    std::optional<std::size_t> ef;
    std::optional<float> max_distance;
};

SearchArguments read_search_arguments(nb::handle k_arg, nb::handle ef_arg, nb::handle max_distance_arg) {
    SearchArguments args;
    args.k = read_unsigned(k_arg, "k", SIZE_MAX);
    if (!ef_arg.is_none()) args.ef = read_unsigned(ef_arg, "ef", SIZE_MAX);
    std::optional<double> max_distance;
    if (!max_distance_arg.is_none()) max_distance = read_float(max_distance_arg, "max_distance");

    if (args.k == 0) raise_python(PyExc_ValueError, "k must be greater than 0");
    if (args.ef && *args.ef < args.k) {
        raise_python(PyExc_ValueError, format("ef ({}) must be >= k ({})", *args.ef, args.k));
    }
    if (max_distance && *max_distance < 0) raise_python(PyExc_ValueError, "max_distance must be non-negative");
    if (max_distance) args.max_distance = static_cast<float>(*max_distance);
    return args;
}

SearchOptions search_options(const SearchArguments& args, nb::handle filter) {
    SearchOptions options;
    options.ef = args.ef;
    options.max_distance = args.max_distance;
    if (!filter.is_none()) options.filter = parse_filter_dict(filter);
    return options;
}

// Copies a 1-D float32 buffer (a NumPy array, array.array('f'), memoryview ...) into `out`; false
// when `query` exports no such buffer. The buffer protocol is the cheapest way in for the common
// query, a float32 array: no capsule or array object is made per call.
bool try_copy_float32_buffer(PyObject* query, std::vector<float>& out) {
    if (!PyObject_CheckBuffer(query)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(query, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    const std::string_view format = view.format ? view.format : "B";
    const bool float32 = view.ndim == 1 && view.itemsize == 4 && (format == "f" || format == "<f" || format == "=f");
    if (!float32) {
        PyBuffer_Release(&view);
        return false;
    }
    const Py_ssize_t count = view.shape[0];
    if (count > 1 && view.strides[0] != 4) {
        PyBuffer_Release(&view);
        raise_python(PyExc_ValueError, "Invalid numpy array: the array is not contiguous");
    }
    const auto* values = static_cast<const float*>(view.buf);
    out.assign(values, values + count);
    PyBuffer_Release(&view);
    return true;
}

}  // namespace

std::vector<float> extract_query_vector(nb::handle query) {
    std::vector<float> values;
    if (try_copy_float32_buffer(query.ptr(), values)) return values;
    nb::ndarray<const float, nb::ndim<1>, nb::device::cpu> array;
    if (nb::try_cast(query, array, false)) {
        if (array.shape(0) > 1 && array.stride(0) != 1) {
            raise_python(PyExc_ValueError, "Invalid numpy array: the array is not contiguous");
        }
        return std::vector<float>(array.data(), array.data() + array.shape(0));
    }
    if (!try_read_vector(query, values)) {
        raise_python(PyExc_ValueError, "query must be a list of floats or 1D numpy array (dtype=float32)");
    }
    return values;
}

void ensure_index_for_search(const VectorDatabase& db) {
    {
        auto store = db.store();
        if (store->has_engine() || store->records().live_count() <= VectorStore::kExhaustiveSearchLimit) return;
    }
    db.store_mut()->ensure_index_ready();
}

namespace {

// A C-contiguous 2-D float32 array, read in place, or a list of float sequences; ValueError
// `not_rows` otherwise.
VectorRows extract_rows(nb::handle rows_arg, const char* not_rows) {
    VectorRows::Array contiguous;
    if (nb::try_cast(rows_arg, contiguous, false)) return VectorRows(std::move(contiguous));
    nb::ndarray<const float, nb::ndim<2>, nb::device::cpu> strided;
    if (nb::try_cast(rows_arg, strided, false)) raise_python(PyExc_ValueError, "2D array must be contiguous");
    if (is_text_like(rows_arg) || !PySequence_Check(rows_arg.ptr())) raise_python(PyExc_ValueError, not_rows);
    nb::object sequence = nb::steal(PySequence_Fast(rows_arg.ptr(), ""));
    if (!sequence.is_valid()) {
        PyErr_Clear();
        raise_python(PyExc_ValueError, not_rows);
    }
    std::vector<std::vector<float>> rows;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.ptr()); ++i) {
        nb::object row = nb::borrow(PySequence_Fast_GET_ITEM(sequence.ptr(), i));
        if (!try_read_vector(row, rows.emplace_back())) raise_python(PyExc_ValueError, not_rows);
    }
    return VectorRows(std::move(rows));
}

// Whether the query is a set of token vectors: a 2-D array, or a sequence whose first item is
// itself a sequence of numbers.
bool is_token_query(nb::handle query) {
    nb::ndarray<nb::ndim<2>, nb::device::cpu> matrix;
    if (nb::try_cast(query, matrix, false)) return true;
    if (is_text_like(query) || !PySequence_Check(query.ptr()) || PySequence_Size(query.ptr()) <= 0) {
        PyErr_Clear();
        return false;
    }
    nb::object first = nb::steal(PySequence_GetItem(query.ptr(), 0));
    if (!first.is_valid()) {
        PyErr_Clear();
        return false;
    }
    return !is_text_like(first) && PySequence_Check(first.ptr());
}

nb::list search_multi_vector(const VectorDatabase& db, nb::handle query, const SearchArguments& args, nb::handle filter,
                             nb::handle rerank, nb::handle rerank_factor) {
    const bool empty_sequence =
        !is_text_like(query) && PySequence_Check(query.ptr()) && PySequence_Size(query.ptr()) == 0;
    if (empty_sequence) raise_python(PyExc_ValueError, "Cannot search with empty query tokens");
    if (!is_token_query(query)) {
        raise_python(PyExc_ValueError,
                     "Cannot query multi-vector store with single vector. Pass token embeddings "
                     "(&[&[f32]] or Vec<Vec<f32>>)");
    }
    VectorRows rows = extract_rows(query, "multi-vector query must be a 2D numpy array or list of lists");
    if (rows.size() == 0) raise_python(PyExc_ValueError, "Cannot search with empty query tokens");
    if (!filter.is_none()) {
        raise_python(PyExc_ValueError, "Metadata filters are not yet supported for multi-vector search");
    }
    if (args.max_distance) raise_python(PyExc_ValueError, "max_distance is not yet supported for multi-vector search");
    const TokenMatrix tokens = read_token_matrix(rows, db.live_dimensions(), "Query token");
    vector::store::MultiSearchOptions options;
    if (!rerank.is_none()) options.rerank = read_bool(rerank, "rerank");
    if (!rerank_factor.is_none()) options.rerank_factor = read_unsigned(rerank_factor, "rerank_factor", SIZE_MAX);
    options.ef = args.ef;
    std::vector<SearchResult> results;
    distance::Metric metric{};
    {
        nb::gil_scoped_release release;
        ensure_index_for_search(db);
        auto store = db.store();
        results = store->search_multi(tokens, args.k, options);
        metric = store->metric();
    }
    return results_to_py(results, metric);
}

nb::list search(const VectorDatabase& db, nb::handle query, nb::handle k, nb::handle ef, nb::handle filter,
                nb::handle max_distance, nb::handle rerank, nb::handle rerank_factor) {
    SharedBorrow borrow(db);
    // rerank and rerank_factor steer multi-vector search only, but are type-checked everywhere.
    if (!rerank.is_none()) read_bool(rerank, "rerank");
    if (!rerank_factor.is_none()) read_unsigned(rerank_factor, "rerank_factor", SIZE_MAX);
    SearchArguments args = read_search_arguments(k, ef, max_distance);
    if (!PyUnicode_Check(query.ptr()) && db.live_is_multi_vector()) {
        return search_multi_vector(db, query, args, filter, rerank, rerank_factor);
    }
    SearchOptions options = search_options(args, filter);

    std::vector<float> vector;
    if (PyUnicode_Check(query.ptr())) {
        // The store checks the embedded vector's length like any other query's.
        if (db.embedding_fn.is_none()) raise_python(PyExc_ValueError, kStringQueryNeedsEmbedding);
        VectorRows embedded = call_embedding_fn(db.embedding_fn, {std::string(read_str(query, "query"))});
        auto row = embedded.row(0);
        vector.assign(row.begin(), row.end());
    } else {
        if (is_token_query(query)) {
            raise_python(PyExc_ValueError,
                         "Cannot query regular store with token embeddings. Pass single vector (&[f32] or Vec<f32>)");
        }
        vector = extract_query_vector(query);
        std::uint32_t dimensions = db.live_dimensions();
        if (dimensions != 0 && dimensions != vector.size()) {
            raise_python(PyExc_ValueError, format("Query vector dimension ({}) does not match database dimension ({})",
                                                  vector.size(), dimensions));
        }
    }

    std::vector<SearchResult> results;
    distance::Metric metric{};
    {
        nb::gil_scoped_release release;
        ensure_index_for_search(db);
        auto store = db.store();
        results = store->search_with_options(vector, args.k, options);
        metric = store->metric();
    }
    return results_to_py(results, metric);
}

nb::list search_batch(const VectorDatabase& db, nb::handle queries, nb::handle k, nb::handle ef, nb::handle filter,
                      nb::handle max_distance) {
    SharedBorrow borrow(db);
    SearchArguments args = read_search_arguments(k, ef, max_distance);
    VectorRows rows = extract_rows(queries, "queries must be a 2D numpy array or list of lists");
    SearchOptions options = search_options(args, filter);  // parsed once, shared by every query

    std::vector<std::span<const float>> spans(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) spans[i] = rows.row(i);
    std::vector<BatchSearchOutcome> outcomes;
    distance::Metric metric{};
    {
        nb::gil_scoped_release release;
        ensure_index_for_search(db);
        auto store = db.store();
        outcomes = store->search_batch_with_filter(spans, args.k, options);
        metric = store->metric();
    }
    for (const BatchSearchOutcome& outcome : outcomes) {
        if (outcome.error) throw *outcome.error;  // the first failure in query order
    }
    nb::list out;
    for (const BatchSearchOutcome& outcome : outcomes) out.append(results_to_py(outcome.results, metric));
    return out;
}

// Where the time of one search goes: the full pipeline with the interpreter lock released per
// call, the bare graph search released per call, and the bare graph search in one released loop.
nb::dict debug_search_timing(const VectorDatabase& db, nb::handle query, nb::handle k_arg,
                             nb::handle n_iterations_arg) {
    SharedBorrow borrow(db);
    std::size_t k = read_unsigned(k_arg, "k", SIZE_MAX);
    std::uint64_t n = read_unsigned(n_iterations_arg, "n_iterations", UINT32_MAX);
    if (n == 0) raise_python(PyExc_ValueError, "n_iterations must be greater than 0");
    std::vector<float> vector = extract_query_vector(query);
    {
        nb::gil_scoped_release release;
        ensure_index_for_search(db);
    }

    using Clock = std::chrono::steady_clock;
    auto whole_micros = [](Clock::time_point start) {
        return static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    };
    const SearchOptions defaults;
    // The bare search asks for at least k results, which needs a width of at least k.
    const std::size_t width = std::max<std::size_t>(100, k);
    auto view = db.store()->published_view();
    auto search_view = [&] {
        if (view) view->search(vector, k, width);
    };

    Clock::time_point start = Clock::now();
    for (std::uint64_t i = 0; i < n; ++i) {
        nb::gil_scoped_release release;
        db.store()->search_with_options(vector, k, defaults);
    }
    const double pipeline = whole_micros(start);

    start = Clock::now();
    for (std::uint64_t i = 0; i < n; ++i) {
        nb::gil_scoped_release release;
        search_view();
    }
    const double graph = whole_micros(start);

    start = Clock::now();
    {
        nb::gil_scoped_release release;
        for (std::uint64_t i = 0; i < n; ++i) search_view();
    }
    const double graph_tight = whole_micros(start);

    const double count = static_cast<double>(n);
    nb::dict timings;
    timings["search_per_call_us"] = pipeline / count;
    timings["hnsw_per_call_us"] = graph / count;
    timings["hnsw_tight_per_call_us"] = graph_tight / count;
    timings["overhead_per_call_us"] = (pipeline - graph) / count;
    timings["gil_overhead_per_call_us"] = (graph - graph_tight) / count;
    timings["n_iterations"] = count;
    return timings;
}

}  // namespace

void bind_search_methods(nb::class_<VectorDatabase>& cls) {
    cls.def("search", &search, nb::arg("query").none(), nb::arg("k").none(), nb::arg("ef") = nb::none(),
            nb::arg("filter") = nb::none(), nb::arg("max_distance") = nb::none(), nb::arg("rerank") = nb::none(),
            nb::arg("rerank_factor") = nb::none(),
            nb::sig("def search(self, query: str | collections.abc.Sequence[float] | numpy.ndarray, k: int, "
                    "ef: int | None = None, filter: dict | None = None, max_distance: float | None = None, "
                    "rerank: bool | None = None, rerank_factor: int | None = None) -> list[dict]"),
            "The k records nearest to `query` (a vector, or a string for embedding_fn), closest first, as dicts "
            "{'id', 'distance', 'score', 'metadata'}. `ef` widens the search, `filter` restricts it by metadata, "
            "`max_distance` drops farther hits.");
    cls.def("search_batch", &search_batch, nb::arg("queries").none(), nb::arg("k").none(),
            nb::arg("ef") = nb::none(), nb::arg("filter") = nb::none(), nb::arg("max_distance") = nb::none(),
            nb::sig("def search_batch(self, queries: collections.abc.Sequence[collections.abc.Sequence[float]] | "
                    "numpy.ndarray, k: int, ef: int | None = None, filter: dict | None = None, "
                    "max_distance: float | None = None) -> list[list[dict]]"),
            "search() for many queries at once, run in parallel; one result list per query, in query order.");
    cls.def("_debug_search_timing", &debug_search_timing, nb::arg("query").none(), nb::arg("k").none(),
            nb::arg("n_iterations") = 100,
            nb::sig("def _debug_search_timing(self, query: collections.abc.Sequence[float] | numpy.ndarray, k: int, "
                    "n_iterations: int = 100) -> dict[str, float]"),
            "Diagnostic: microseconds per call of the search pipeline and of the bare graph search.");
}

}  // namespace tavrin::python
