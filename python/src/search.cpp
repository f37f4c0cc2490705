// Dense k-nearest-neighbour search from Python: search, search_batch and a timing diagnostic.
// Arguments are checked and converted with the interpreter lock held; all search work runs with
// it released and the handle read-locked, so searches run in parallel with each other.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conversions.hpp"
#include "core/thread_pool.hpp"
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
    const bool text_query = PyUnicode_Check(query.ptr());
    bool multi_vector = false;
    std::uint32_t dimensions = 0;
    {
        auto store = db.store();
        multi_vector = store->is_multi_vector();
        dimensions = store->dimensions();
    }
    if (!text_query && multi_vector) return search_multi_vector(db, query, args, filter, rerank, rerank_factor);
    SearchOptions options = search_options(args, filter);

    std::vector<float> vector;
    if (text_query) {
        // The store checks the embedded vector's length like any other query's.
        if (db.embedding_fn.is_none()) raise_python(PyExc_ValueError, kStringQueryNeedsEmbedding);
        VectorRows embedded = call_embedding_fn(db.embedding_fn, {std::string(read_str(query, "query"))});
        auto row = embedded.row(0);
        vector.assign(row.begin(), row.end());
    } else {
        // The common query, a 1-D float32 array, is read through its buffer first: it cannot be
        // a set of token vectors, and asking an array whether it is one costs an array view.
        if (!try_copy_float32_buffer(query.ptr(), vector)) {
            if (is_token_query(query)) {
                raise_python(
                    PyExc_ValueError,
                    "Cannot query regular store with token embeddings. Pass single vector (&[f32] or Vec<f32>)");
            }
            vector = extract_query_vector(query);
        }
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

// A batch's queries as rows of floats, and its options, parsed once and shared by every query.
// `spans` point into the rows' storage, which a move of the struct leaves in place.
struct BatchQueries {
    VectorRows rows;
    SearchOptions options;
    std::vector<std::span<const float>> spans;
};

BatchQueries read_batch_queries(nb::handle queries, const SearchArguments& args, nb::handle filter) {
    BatchQueries batch{
        extract_rows(queries, "queries must be a 2D numpy array or list of lists"), search_options(args, filter), {}};
    batch.spans.resize(batch.rows.size());
    for (std::size_t i = 0; i < batch.rows.size(); ++i) batch.spans[i] = batch.rows.row(i);
    return batch;
}

// A batch reports the first failure in query order.
void raise_first_failure(const std::vector<BatchSearchOutcome>& outcomes) {
    for (const BatchSearchOutcome& outcome : outcomes) {
        if (outcome.error) throw *outcome.error;
    }
}

// The searches of a batch, run in parallel with the interpreter lock released; the first failure
// in query order is raised.
std::vector<BatchSearchOutcome> run_search_batch(const VectorDatabase& db, nb::handle queries,
                                                 const SearchArguments& args, nb::handle filter,
                                                 distance::Metric& metric) {
    const BatchQueries batch = read_batch_queries(queries, args, filter);
    std::vector<BatchSearchOutcome> outcomes;
    {
        nb::gil_scoped_release release;
        ensure_index_for_search(db);
        auto store = db.store();
        outcomes = store->search_batch_with_filter(batch.spans, args.k, batch.options);
        metric = store->metric();
    }
    raise_first_failure(outcomes);
    return outcomes;
}

// A batch with its results as lists of dicts. The dicts are built while the batch still runs:
// the pool threads hand over the queries they finish, and the calling thread, after each query of
// its own, converts what is ready with the interpreter lock taken, while the other threads go on
// searching. Whatever is left is converted after the batch. The engine lock is held throughout,
// so that every query sees the same records; no thread waits for it with the interpreter lock
// held (lock_engine). Only the calling thread converts, and only outside any wait of the pool:
// a thread waiting there may be running a task of another caller, who may hold the interpreter
// lock while it waits for that task.
nb::list search_batch(const VectorDatabase& db, nb::handle queries, nb::handle k, nb::handle ef, nb::handle filter,
                      nb::handle max_distance) {
    SharedBorrow borrow(db);
    const SearchArguments args = read_search_arguments(k, ef, max_distance);
    const BatchQueries batch = read_batch_queries(queries, args, filter);
    nb::object out = steal_or_raise(PyList_New(static_cast<Py_ssize_t>(batch.spans.size())));
    std::vector<BatchSearchOutcome> outcomes(batch.spans.size());
    std::mutex ready_lock;
    std::vector<std::size_t> ready;  // searched, not converted yet
    distance::Metric metric{};
    // With the interpreter lock held. A failed conversion leaves its item empty for the pass
    // after the batch, which raises; the searches' own errors are raised there too, the first
    // in query order.
    const auto convert = [&](std::size_t i) {
        if (outcomes[i].error) return;
        try {
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                            results_to_py(outcomes[i].results, metric).release().ptr());
            outcomes[i].results = {};
        } catch (const std::exception&) {  // nb::python_error included: dropped with the lock held
        }
    };
    {
        const std::thread::id caller = std::this_thread::get_id();
        nb::gil_scoped_release release;
        ensure_index_for_search(db);
        auto store = db.store();
        metric = store->metric();
        store->search_batch_each(batch.spans, args.k, batch.options, [&](std::size_t i, BatchSearchOutcome& outcome) {
            outcomes[i] = std::move(outcome);
            std::vector<std::size_t> converting;
            {
                std::lock_guard guard(ready_lock);
                ready.push_back(i);
                if (std::this_thread::get_id() != caller || parallel_for_depth() != 1) return;
                converting.swap(ready);
            }
            nb::gil_scoped_acquire acquire;
            // The dicts made here are untracked, but each allocation still counts towards the
            // cyclic collector's next pass, which would then walk every young object: dozens of
            // passes per batch that can free nothing. The collector is held off while this thread
            // holds the interpreter lock, so no other thread ever sees it off.
            const int collector_was_on = PyGC_Disable();
            for (std::size_t j : converting) convert(j);
            if (collector_was_on != 0) PyGC_Enable();
        });
    }
    raise_first_failure(outcomes);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (PyList_GET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i)) == nullptr) {
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                            results_to_py(outcomes[i].results, metric).release().ptr());
        }
    }
    return nb::borrow<nb::list>(out);
}

// The batch as arrays, for callers who want ids and distances only: no metadata and no dict per
// hit. Row i of the float32 distances holds query i's hits closest first, padded with +inf to k
// columns; ids[i] lists the same hits' ids (as many as there are hits).
nb::tuple search_batch_arrays(const VectorDatabase& db, nb::handle queries, nb::handle k, nb::handle ef,
                              nb::handle filter, nb::handle max_distance) {
    SharedBorrow borrow(db);
    distance::Metric metric{};
    const SearchArguments args = read_search_arguments(k, ef, max_distance);
    const std::size_t columns = args.k;
    const auto outcomes = run_search_batch(db, queries, args, filter, metric);
    auto* distances = new float[std::max<std::size_t>(1, outcomes.size() * columns)];
    nb::capsule owner(distances, [](void* p) noexcept { delete[] static_cast<float*>(p); });
    nb::object ids = steal_or_raise(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto& results = outcomes[i].results;
        nb::object row = steal_or_raise(PyList_New(static_cast<Py_ssize_t>(results.size())));
        float* out = distances + i * columns;
        for (std::size_t j = 0; j < results.size(); ++j) {
            const std::string& id = results[j].id;
            PyList_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(j),
                            steal_or_raise(PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size())))
                                .release()
                                .ptr());
            out[j] = results[j].distance;
        }
        std::fill(out + results.size(), out + columns, std::numeric_limits<float>::infinity());
        PyList_SET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i), row.release().ptr());
    }
    nb::ndarray<nb::numpy, float, nb::ndim<2>> array(distances, {outcomes.size(), columns}, owner);
    return nb::make_tuple(ids, array.cast());
}

// Where the time of one search goes: the full pipeline with the interpreter lock released per
// call, the bare graph search released per call, and the bare graph search in one released loop.
// The bare search does the pipeline's graph work (the same width), and the three are timed in
// turn within each iteration so that a slow stretch of the machine falls on all of them alike.
// The parts are differences of separately timed calls; where noise would make one negative it
// is reported as zero, and its whole then equals the part it contains, so the parts always add
// up to the whole.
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
    auto micros_since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    const SearchOptions defaults;
    const std::size_t width = std::max<std::size_t>(db.store()->ef_search(), k);
    auto view = db.store()->published_view();
    auto search_view = [&] {
        if (view) view->search(vector, k, width);
    };

    double pipeline = 0.0;
    double graph = 0.0;
    double graph_tight = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        Clock::time_point start = Clock::now();
        {
            nb::gil_scoped_release release;
            db.store()->search_with_options(vector, k, defaults);
        }
        pipeline += micros_since(start);
        start = Clock::now();
        {
            nb::gil_scoped_release release;
            search_view();
        }
        graph += micros_since(start);
        nb::gil_scoped_release release;
        start = Clock::now();
        search_view();
        graph_tight += micros_since(start);
    }

    const double count = static_cast<double>(n);
    const double overhead = std::max(0.0, pipeline - graph);
    const double graph_part = pipeline - overhead;
    const double gil_overhead = std::max(0.0, graph_part - graph_tight);
    nb::dict timings;
    timings["search_per_call_us"] = pipeline / count;
    timings["hnsw_per_call_us"] = graph_part / count;
    timings["hnsw_tight_per_call_us"] = (graph_part - gil_overhead) / count;
    timings["overhead_per_call_us"] = overhead / count;
    timings["gil_overhead_per_call_us"] = gil_overhead / count;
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
            R"(The k records nearest to `query`, closest first.

Args:
    query: a vector (sequence of floats or 1-D float32 array), a string (with embedding_fn), or
        for a multi-vector database the query's token embeddings (2-D array or list of lists).
    k: how many results at most (> 0).
    ef: the search's candidate list size (default: ef_search; raised to k when smaller).
    filter: a metadata filter (see delete_by_filter()); only matching records are returned.
    max_distance: drop results farther than this.
    rerank: multi-vector only: False ranks by the index alone, without exact MaxSim.
    rerank_factor: multi-vector only: how many times k candidates MaxSim re-ranks.

Returns:
    A list of dicts {"id": str, "distance": float, "score": float, "metadata": dict | None}.

Raises:
    ValueError: k is 0, the query has the wrong dimension or is not finite, the filter is not
        valid, or a string query without an embedding_fn.
    TypeError: an argument of the wrong type.
    RuntimeError: the handle is closed.)");
    cls.def("search_batch", &search_batch, nb::arg("queries").none(), nb::arg("k").none(), nb::arg("ef") = nb::none(),
            nb::arg("filter") = nb::none(), nb::arg("max_distance") = nb::none(),
            nb::sig("def search_batch(self, queries: collections.abc.Sequence[collections.abc.Sequence[float]] | "
                    "numpy.ndarray, k: int, ef: int | None = None, filter: dict | None = None, "
                    "max_distance: float | None = None) -> list[list[dict]]"),
            R"(search() for many queries at once, run in parallel.

Args:
    queries: a list of vectors or a 2-D float32 array, one row per query.
    k, ef, filter, max_distance: as for search().

Returns:
    One result list per query, in query order, each as search() returns it.

Raises:
    ValueError, TypeError, RuntimeError: as search().)");
    cls.def("search_batch_arrays", &search_batch_arrays, nb::arg("queries").none(), nb::arg("k").none(),
            nb::arg("ef") = nb::none(), nb::arg("filter") = nb::none(), nb::arg("max_distance") = nb::none(),
            nb::sig("def search_batch_arrays(self, queries: collections.abc.Sequence[collections.abc.Sequence[float]] "
                    "| numpy.ndarray, k: int, ef: int | None = None, filter: dict | None = None, "
                    "max_distance: float | None = None) -> tuple[list[list[str]], numpy.ndarray]"),
            R"(search_batch() returning ids and distances only, without metadata or a dict per hit.

Args:
    queries, k, ef, filter, max_distance: as for search_batch().

Returns:
    (ids, distances): ids[i] is the list of query i's hit ids, closest first; distances is a
    float32 array of shape (len(queries), k) whose row i holds the same hits' distances, padded
    with inf where a query has fewer than k hits.

Raises:
    ValueError, TypeError, RuntimeError: as search().)");
    cls.def("_debug_search_timing", &debug_search_timing, nb::arg("query").none(), nb::arg("k").none(),
            nb::arg("n_iterations") = 100,
            nb::sig("def _debug_search_timing(self, query: collections.abc.Sequence[float] | numpy.ndarray, k: int, "
                    "n_iterations: int = 100) -> dict[str, float]"),
            "Diagnostic: microseconds per call of the search pipeline and of the bare graph search.");
}

}  // namespace tavrin::python
