// Sparse vectors from Python: enable_sparse, has_sparse, set_sparse, set_hybrid_sparse,
// sparse_search and hybrid_sparse_search. A sparse vector arrives as a dict {dimension: weight},
// as a sequence of dimensions with a sequence of weights, or as one row of a SciPy sparse
// matrix; set_sparse also takes a list of ids with a SciPy sparse matrix, one row per id.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/ndarray.h>

#include "conversions.hpp"
#include "core/sparse_vector.hpp"
#include "database.hpp"
#include "filters.hpp"
#include "parsing.hpp"

namespace tavrin::python {

using namespace nb::literals;
using vector::metadata::MetadataFilter;
using vector::search::SearchResult;

namespace {

using Pairs = std::vector<std::pair<std::uint32_t, float>>;

// Duplicates are resolved by from_pairs; a weight that is not finite is an engine error, which
// reaches Python as RuntimeError like every other.
SparseVector from_pairs(const Pairs& pairs) { return SparseVector::from_pairs(pairs); }

// Duck typing: any object with `tocsr`, `shape` and `nnz` attributes counts as a SciPy sparse
// matrix. Only the presence of these attributes is checked, not the object's type.
bool is_scipy_sparse(nb::handle value) {
    return nb::hasattr(value, "tocsr") && nb::hasattr(value, "shape") && nb::hasattr(value, "nnz");
}

// The three arrays of a SciPy matrix in compressed sparse row form, as contiguous arrays of the
// widths read below (NumPy converts them once; no Python code runs per row or per non-zero).
struct CsrArrays {
    using Offsets = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    using Indices = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    using Weights = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    // Taken from the CSR matrix's shape[0]; `offsets` holds rows + 1 entries, so every row in [0,
    // rows) has both a start and an end.
    std::size_t rows = 0;
    Offsets offsets;
    Indices indices;
    Weights weights;

    // Row `row` as (dimension, weight) pairs; dimensions outside the u32 range are refused.
    Pairs row_pairs(std::size_t row) const {
        // offsets[row] and offsets[row + 1] bound the row's slice of `indices` and `weights`. For
        // example, indptr [0, 2, 5] gives row 1 the entries 2, 3 and 4. The caller must keep `row`
        // below `rows`; nothing here checks it.
        const auto begin = static_cast<std::size_t>(offsets.data()[row]);
        const auto end = static_cast<std::size_t>(offsets.data()[row + 1]);
        Pairs pairs;
        pairs.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t dimension = indices.data()[i];
            // SciPy index arrays are signed, so both ends are checked: -1 and 2**32 raise
            // OverflowError, while 0 and 2**32 - 1 pass. Weights are not checked here; a
            // non-finite weight is left for from_pairs.
            if (dimension < 0 || dimension > static_cast<std::int64_t>(kU32Max)) {
                raise_python(PyExc_OverflowError, format("sparse dimension {} is out of range", dimension));
            }
            pairs.emplace_back(static_cast<std::uint32_t>(dimension), weights.data()[i]);
        }
        return pairs;
    }
};

// Any SciPy sparse form is turned into CSR and then normalised to the exact dtypes and contiguity
// the ndarray casts below accept. A cast would fail on an int32 index array or a float64 data
// array.
CsrArrays read_csr(nb::handle matrix) {
    nb::object numpy = nb::module_::import_("numpy");
    nb::object csr = matrix.attr("tocsr")();
    // Duplicate entries of one cell mean their sum in SciPy; summed here so they mean the same.
    csr = csr.attr("copy")();
    csr.attr("sum_duplicates")();
    auto contiguous = [&](const char* field, const char* dtype) {
        return numpy.attr("ascontiguousarray")(csr.attr(field), "dtype"_a = dtype);
    };
    CsrArrays arrays;
    // Only the row count is kept; the column count is not checked against anything.
    arrays.rows = nb::cast<std::size_t>(csr.attr("shape")[0]);
    arrays.offsets = nb::cast<CsrArrays::Offsets>(contiguous("indptr", "int64"));
    arrays.indices = nb::cast<CsrArrays::Indices>(contiguous("indices", "int64"));
    // Weights are narrowed to float32 here, so float64 data loses precision the same way a dict or
    // list weight does.
    arrays.weights = nb::cast<CsrArrays::Weights>(contiguous("data", "float32"));
    return arrays;
}

// Reads a dict as (dimension, weight) pairs in the dict's iteration order. An empty dict gives no
// pairs, and from_pairs decides what an empty vector means.
Pairs dict_pairs(nb::handle dict) {
    Pairs pairs;
    pairs.reserve(static_cast<std::size_t>(PyDict_Size(dict.ptr())));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict.ptr(), &position, &key, &value)) {
        // Converting may run Python code (__index__, __float__): hold both while it does.
        nb::object held_key = nb::borrow(key);
        // PyDict_Next yields borrowed references; owning them keeps key and value alive even if a
        // conversion hook mutates the dict.
        nb::object held_value = nb::borrow(value);
        const auto dimension = static_cast<std::uint32_t>(read_unsigned(held_key, "indices_or_dict key", kU32Max));
        // The weight is read as a double and narrowed to float; any float can be stored, and
        // non-finite values are left for from_pairs.
        pairs.emplace_back(dimension, static_cast<float>(read_float(held_value, "indices_or_dict value")));
    }
    return pairs;
}

// Turns a sequence of ints into dimensions. A str, bytes-like value or non-sequence raises
// TypeError with the argument's name, so a str is never read character by character.
std::vector<std::uint32_t> read_dimensions(nb::handle indices, std::string_view name) {
    if (is_text_like(indices) || !PySequence_Check(indices.ptr())) {
        raise_python(PyExc_TypeError, format("argument '{}' must be a dict, a sequence of int or a SciPy sparse row, "
                                             "not {}",
                                             name, type_name_of(indices)));
    }
    // PySequence_Fast returns a new reference, hence steal. On failure it returns null with a
    // Python exception set, which python_error rethrows.
    nb::object sequence = nb::steal(PySequence_Fast(indices.ptr(), ""));
    if (!sequence.is_valid()) throw nb::python_error();
    std::vector<std::uint32_t> dimensions;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.ptr()); ++i) {
        nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(sequence.ptr(), i));
        // read_unsigned bounds the value by kU32Max, so the narrowing cast cannot lose bits.
        // Repeated dimensions are kept here and resolved by from_pairs.
        dimensions.push_back(static_cast<std::uint32_t>(read_unsigned(item, name, kU32Max)));
    }
    return dimensions;
}

// The sparse vector argument of every sparse call (`name` is the argument's name, `values_name`
// that of the weights that go with a sequence of dimensions).
SparseVector parse_sparse_vector(nb::handle indices_or_dict, nb::handle values, std::string_view name,
                                 std::string_view values_name) {
    // Weights given twice would leave one of them unused: metadata passed by position, in
    // particular, would land here and be dropped without a word.
    const bool weights_included = PyDict_Check(indices_or_dict.ptr()) || is_scipy_sparse(indices_or_dict);
    // For example, sparse_search({3: 1.0}, [0.5]) raises here instead of silently ignoring [0.5].
    if (weights_included && !values.is_none()) {
        raise_python(PyExc_ValueError,
                     format("{} must be None when {} holds the weights (a dict or a sparse row)", values_name, name));
    }
    // A dict is tested before the SciPy check, so a dict subclass that also had tocsr, shape and
    // nnz would still be read as a dict.
    if (PyDict_Check(indices_or_dict.ptr())) return from_pairs(dict_pairs(indices_or_dict));
    if (is_scipy_sparse(indices_or_dict)) {
        CsrArrays csr = read_csr(indices_or_dict);
        // A query or single record needs exactly one row. A 3 x 100 matrix raises "got 3 rows",
        // and so does a 0-row matrix.
        if (csr.rows != 1) {
            raise_python(PyExc_ValueError,
                         format("a sparse vector must be one row of a sparse matrix, got {} rows", csr.rows));
        }
        return from_pairs(csr.row_pairs(0));
    }
    // The dimensions are read before `values` is checked. A bad sequence therefore raises
    // TypeError even when `values` is also missing.
    std::vector<std::uint32_t> dimensions = read_dimensions(indices_or_dict, name);
    if (values.is_none()) {
        raise_python(PyExc_ValueError,
                     "values required when indices is a list. Use set_sparse(id, indices, values, metadata) or "
                     "set_sparse(id, {dim: weight}, metadata)");
    }
    FloatVector weights = read_vector(values, values_name);
    // For example, indices [1, 5] with values [0.5] raises "2 vs 1".
    if (weights.span().size() != dimensions.size()) {
        raise_python(PyExc_ValueError, format("indices and values must have the same length: {} vs {}",
                                              dimensions.size(), weights.span().size()));
    }
    Pairs pairs;
    pairs.reserve(dimensions.size());
    for (std::size_t i = 0; i < dimensions.size(); ++i) pairs.emplace_back(dimensions[i], weights.span()[i]);
    return from_pairs(pairs);
}

// None becomes an empty JSON object; any other non-dict is refused by require_dict before
// conversion.
Json read_metadata(nb::handle metadata, std::string_view name) {
    if (metadata.is_none()) return Json::object();
    require_dict(metadata, name);
    return pyobject_to_json(metadata);
}

// set_sparse(ids, matrix, metadata=None): one record per row, in row order.
void set_sparse_rows(const VectorDatabase& db, nb::handle ids_arg, nb::handle matrix, nb::handle metadata) {
    // The steps run in order: ids, then the matrix, then the counts are compared. An id list of
    // length 2 with a 3-row matrix raises "2 vs 3" before any metadata is read.
    std::vector<std::string> ids = read_str_list(ids_arg, "id");
    CsrArrays csr = read_csr(matrix);
    if (csr.rows != ids.size()) {
        raise_python(PyExc_ValueError,
                     format("ids and matrix rows must have same length: {} vs {}", ids.size(), csr.rows));
    }
    // Each row defaults to {}, so metadata=None gives every record empty metadata.
    std::vector<Json> metadatas(ids.size(), Json::object());
    if (!metadata.is_none()) {
        if (!PyList_Check(metadata.ptr())) {
            raise_python(PyExc_TypeError,
                         format("argument 'metadata' must be a list of dicts with a list of ids, not {}",
                                type_name_of(metadata)));
        }
        if (static_cast<std::size_t>(PyList_GET_SIZE(metadata.ptr())) != ids.size()) {
            raise_python(PyExc_ValueError, format("ids and metadata must have same length: {} vs {}", ids.size(),
                                                  PyList_GET_SIZE(metadata.ptr())));
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Each entry is named metadata[i] in its error, so the message points at the failing
            // dict.
            metadatas[i] = read_metadata(nb::borrow(PyList_GET_ITEM(metadata.ptr(), static_cast<Py_ssize_t>(i))),
                                         format("metadata[{}]", i));
        }
    }
    // Every row is checked before the first is written.
    std::vector<SparseVector> vectors;
    vectors.reserve(ids.size());
    // All rows are built before the GIL is released. A bad row, such as a non-finite weight,
    // throws here while nothing has yet reached the store.
    for (std::size_t row = 0; row < ids.size(); ++row) vectors.push_back(from_pairs(csr.row_pairs(row)));
    // From here on no Python object is touched: ids, vectors and metadata are all plain C++
    // values.
    nb::gil_scoped_release release;
    // One store handle is taken for the whole batch rather than once per row.
    auto store = db.store_mut();
    for (std::size_t row = 0; row < ids.size(); ++row) {
        // Metadata is moved into the store. If a call throws partway through, the earlier rows
        // have already been handed to the store.
        store->set_sparse(ids[row], vectors[row], std::move(metadatas[row]));
    }
}

// Dispatches between the batch form (a list of ids with a SciPy matrix) and the single-record
// form. Every argument is converted while the GIL is held, and it is released only for the store
// call.
void set_sparse(const VectorDatabase& db, nb::handle id, nb::handle indices_or_dict, nb::handle values,
                nb::handle metadata) {
    // The borrow is taken first and lives until the function returns, covering both paths.
    SharedBorrow borrow(db);
    // A list of ids with anything other than a SciPy matrix falls through to read_str, which
    // raises TypeError for the list.
    if (PyList_Check(id.ptr()) && is_scipy_sparse(indices_or_dict)) {
        // The batch path bypasses parse_sparse_vector, so its check against duplicated weights is
        // repeated here with the same message.
        if (!values.is_none()) {
            raise_python(PyExc_ValueError,
                         "values must be None when indices_or_dict holds the weights (a dict or a sparse row)");
        }
        set_sparse_rows(db, id, indices_or_dict, metadata);
        return;
    }
    // The id is copied into an owned string before the GIL is released, so the key no longer
    // depends on the Python object.
    std::string key(read_str(id, "id"));
    SparseVector vector = parse_sparse_vector(indices_or_dict, values, "indices_or_dict", "values");
    Json json = read_metadata(metadata, "metadata");
    nb::gil_scoped_release release;
    db.store_mut()->set_sparse(key, vector, std::move(json));
}

void set_hybrid_sparse(const VectorDatabase& db, nb::handle id, nb::handle vector_arg, nb::handle indices_or_dict,
                       nb::handle values, nb::handle metadata) {
    SharedBorrow borrow(db);
    std::string key(read_str(id, "id"));
    // The dense vector is read before the sparse one, so a bad id is reported first, then a bad
    // dense vector, then sparse errors. Its dimension is not checked here.
    FloatVector vector = read_vector(vector_arg, "vector");
    SparseVector sparse = parse_sparse_vector(indices_or_dict, values, "indices_or_dict", "values");
    Json json = read_metadata(metadata, "metadata");
    nb::gil_scoped_release release;
    db.store_mut()->set_hybrid_sparse(key, vector.span(), sparse, std::move(json));
}

// Hits as dicts "id", "score" (the dot product, or the fused score), "metadata".
nb::list sparse_results_to_py(const std::vector<SearchResult>& results) {
    // One metadata_keys instance is passed to every packed_to_pyobject call for this result list.
    KeyStrings metadata_keys;
    nb::list out;
    for (const SearchResult& result : results) {
        nb::dict hit;
        hit["id"] = nb::str(result.id.data(), result.id.size());
        // The engine orders hits by ascending distance, so the score is its negation. For example,
        // a distance of -3.5 is reported as score 3.5, and the first hit has the highest score.
        hit["score"] = -static_cast<double>(result.distance);
        hit["metadata"] = packed_to_pyobject(result.metadata.bytes(), &metadata_keys);
        out.append(hit);
    }
    return out;
}

// Validation runs in a fixed order: k, then the sparse query, then the filter. The search itself
// runs without the GIL, and the hits are converted only once it is held again.
nb::list sparse_search(const VectorDatabase& db, nb::handle indices_or_dict, nb::handle values, nb::handle k_arg,
                       nb::handle filter) {
    SharedBorrow borrow(db);
    const std::size_t k = read_k(k_arg);
    SparseVector query = parse_sparse_vector(indices_or_dict, values, "indices_or_dict", "values");
    std::optional<MetadataFilter> parsed = read_filter(filter);
    std::vector<SearchResult> results;
    {
        nb::gil_scoped_release release;
        // The block's scope ends the GIL release, so sparse_results_to_py below runs with the GIL
        // held.
        results = db.store()->sparse_search(query, k, parsed);
    }
    return sparse_results_to_py(results);
}

nb::list hybrid_sparse_search(const VectorDatabase& db, nb::handle query_vector, nb::handle indices_or_dict,
                              nb::handle values, nb::handle k_arg, nb::handle alpha_arg, nb::handle filter) {
    SharedBorrow borrow(db);
    const std::size_t k = read_k(k_arg);
    const double alpha = read_float(alpha_arg, "alpha");
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // along with 1.5 or -0.1. The message shows alpha through Python's repr.
    if (!(alpha >= 0.0 && alpha <= 1.0)) {
        raise_python(PyExc_ValueError, format("alpha must be between 0.0 and 1.0, got {}",
                                              nb::cast<std::string>(nb::repr(nb::float_(alpha)))));
    }
    // The dense query is parsed after k and alpha, and before the sparse query.
    std::vector<float> dense = extract_query_vector(query_vector);
    SparseVector sparse = parse_sparse_vector(indices_or_dict, values, "sparse_indices_or_dict", "sparse_values");
    std::optional<MetadataFilter> parsed = read_filter(filter);
    std::vector<SearchResult> results;
    {
        nb::gil_scoped_release release;
        // Runs with the GIL released, before the search, because the hybrid search also runs a
        // dense side. sparse_search does not make this call.
        ensure_index_for_search(db);
        results = db.store()->hybrid_sparse_search(dense, sparse, k, alpha, parsed);
    }
    return sparse_results_to_py(results);
}

}  // namespace

// Registers six methods on the database class. `.none()` on an argument lets None reach the C++
// functions, which then raise their own errors. k defaults to 10 and alpha to 0.5.
void bind_sparse_methods(nb::class_<VectorDatabase>& cls) {
    cls.def(
           "enable_sparse", [](const VectorDatabase& db) { db.store_mut()->enable_sparse(); },
           R"(Create the sparse index if the collection has none (set_sparse() and set_hybrid_sparse() do
so themselves). The collection keeps it from the next flush() on (close() flushes).

Raises:
    RuntimeError: the handle is closed.)")
        .def(
            "has_sparse", [](const VectorDatabase& db) { return db.store()->has_sparse(); },
            R"(Whether the collection has a sparse index (see enable_sparse()).

Returns:
    True once the index exists.

Raises:
    RuntimeError: the handle is closed.)")
        .def("set_sparse", &set_sparse, nb::arg("id").none(), nb::arg("indices_or_dict").none(),
             nb::arg("values") = nb::none(), nb::arg("metadata") = nb::none(),
             nb::sig("def set_sparse(self, id: str | list[str], indices_or_dict: dict[int, float] | "
                     "collections.abc.Sequence[int] | object, values: collections.abc.Sequence[float] | None = None, "
                     "metadata: dict | list[dict] | None = None) -> None"),
             R"(Give record `id` a sparse vector and metadata; logged and synced before it returns.

An existing record keeps its dense and token vectors and gets the new metadata. A new id gets
a record without a dense vector: counted by len(), listed by ids() and found by exists() and
sparse_search(), but get(), items() and iteration leave it out. The sparse index is created
when the collection has none.

Args:
    id: the record's id; or a list of ids, one per row of a SciPy sparse matrix given as
        indices_or_dict (every row is checked before the first is written).
    indices_or_dict: the sparse vector: a dict {dimension: weight}, a sequence of dimensions
        (weights in `values`; a repeated dimension keeps its first weight), or a one-row SciPy
        sparse matrix. Dimensions are ints from 0 to 2**32 - 1.
    values: the weights of a sequence of dimensions; None otherwise.
    metadata: a dict, or None for {} (an existing record's metadata is replaced either way);
        with a list of ids, a list of dicts or None.

Raises:
    ValueError: a sequence of dimensions without `values` or of another length; `values`
        given with a dict or SciPy matrix; a matrix of more than one row for one id; ids and
        matrix rows, or ids and metadata, of different lengths; metadata JSON cannot hold.
    TypeError: an id that is not a str (a list of ids needs a SciPy matrix); indices_or_dict
        that is not a dict, a sequence of int or a SciPy matrix (a str included); a dimension
        that is not an int or a weight that is not a number; metadata that is not a dict (a
        list of dicts with a list of ids).
    OverflowError: a dimension below 0 or above 2**32 - 1.
    RuntimeError: a weight that is not finite, more non-zeros than the schema's max_nonzero,
        the handle is closed, or the record could not be logged.)")
        .def("set_hybrid_sparse", &set_hybrid_sparse, nb::arg("id").none(), nb::arg("vector").none(),
             nb::arg("indices_or_dict").none(), nb::arg("values") = nb::none(), nb::arg("metadata") = nb::none(),
             nb::sig("def set_hybrid_sparse(self, id: str, vector: collections.abc.Sequence[float] | numpy.ndarray, "
                     "indices_or_dict: dict[int, float] | collections.abc.Sequence[int] | object, "
                     "values: collections.abc.Sequence[float] | None = None, metadata: dict | None = None) -> None"),
             R"(Insert or replace record `id` with a dense and a sparse vector, for search() and
sparse_search() alike; logged and synced before it returns. The sparse index is created when
the collection has none.

Args:
    id: the record's id.
    vector: the dense vector (a sequence of floats or a 1-D float32 array).
    indices_or_dict, values: the sparse vector, as for set_sparse() (one vector).
    metadata: a dict, or None for {}.

Raises:
    ValueError: a dense vector of the wrong dimension (an empty one included); the sparse
        argument errors of set_sparse(); metadata JSON cannot hold.
    TypeError: an argument of the wrong type (see set_sparse()).
    OverflowError: a dimension below 0 or above 2**32 - 1.
    RuntimeError: a dense vector with a NaN or infinite value ("Engine insert failed: ..."),
        or as set_sparse().)")
        .def("sparse_search", &sparse_search, nb::arg("indices_or_dict").none(), nb::arg("values") = nb::none(),
             nb::arg("k") = 10, nb::arg("filter") = nb::none(),
             nb::sig("def sparse_search(self, indices_or_dict: dict[int, float] | collections.abc.Sequence[int] | "
                     "object, values: collections.abc.Sequence[float] | None = None, k: int = 10, "
                     "filter: dict | None = None) -> list[dict]"),
             R"(The k records whose sparse vectors have the highest dot product with the sparse query.
Only records that share a dimension with the query are scored.

Args:
    indices_or_dict, values: the sparse query, as for set_sparse() (one vector).
    k: how many results at most (> 0).
    filter: a metadata filter (see delete_by_filter()); only matching records are returned.

Returns:
    A list of dicts {"id": str, "score": float (the dot product), "metadata": dict}, best
    first.

Raises:
    ValueError: k is 0, the sparse argument errors of set_sparse(), or a filter that is not
        valid.
    TypeError: an argument of the wrong type (see set_sparse()).
    OverflowError: a negative k, or a dimension below 0 or above 2**32 - 1.
    RuntimeError: the collection has no sparse index (see enable_sparse()), a weight that is
        not finite, or the handle is closed.)")
        .def("hybrid_sparse_search", &hybrid_sparse_search, nb::arg("query_vector").none(),
             nb::arg("sparse_indices_or_dict").none(), nb::arg("sparse_values") = nb::none(), nb::arg("k") = 10,
             nb::arg("alpha") = 0.5, nb::arg("filter") = nb::none(),
             nb::sig("def hybrid_sparse_search(self, query_vector: collections.abc.Sequence[float] | numpy.ndarray, "
                     "sparse_indices_or_dict: dict[int, float] | collections.abc.Sequence[int] | object, "
                     "sparse_values: collections.abc.Sequence[float] | None = None, k: int = 10, alpha: float = 0.5, "
                     "filter: dict | None = None) -> list[dict]"),
             R"(Dense and sparse search in one, fused by weighted reciprocal rank: the hit at rank r (from
0) of the dense search adds alpha / (61 + r) to its id's score, that of the sparse search
(1 - alpha) / (61 + r). Each side fetches 4 * k candidates under the filter; alpha 1.0 runs
no sparse search and 0.0 no dense search.

Args:
    query_vector: the dense query (a sequence of floats or a 1-D float32 array).
    sparse_indices_or_dict, sparse_values: the sparse query, as indices_or_dict and values of
        set_sparse() (one vector).
    k: how many results at most (> 0).
    alpha: the weight of the dense side, 0.0 to 1.0.
    filter: a metadata filter (see delete_by_filter()), applied to both sides.

Returns:
    A list of dicts {"id": str, "score": float (the fused score), "metadata": dict}, best
    first.

Raises:
    ValueError: k is 0, alpha is outside 0.0 to 1.0, a query vector of the wrong dimension,
        not finite or not a vector (a str included), the sparse argument errors of
        set_sparse(), or a filter that is not valid.
    TypeError: an argument of the wrong type (see set_sparse()).
    OverflowError: a negative k, or a dimension below 0 or above 2**32 - 1.
    RuntimeError: the collection has no sparse index (see enable_sparse()), a weight that is
        not finite, or the handle is closed.)");
}

}  // namespace tavrin::python
