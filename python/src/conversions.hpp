// Conversions between Python values and the engine's types: metadata (JSON), dense vectors from
// lists or NumPy arrays, records and schemas back to Python.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "catalog/schema.hpp"
#include "core/json.hpp"
#include "core/packed_json.hpp"
#include "distance/metric.hpp"
#include "vector/search/exhaustive.hpp"

namespace tavrin::python {

namespace nb = nanobind;

// Counts the nesting of the Python value being walked (metadata, a filter) on this thread and
// refuses a level past kMaxNesting with ValueError "{what} nests deeper than 128 levels". The
// bound is ours, not Python's recursion limit, which a program may raise far past what the C
// stack holds; self-referencing containers end here too. Conversions run with the interpreter
// lock held, so one counter per thread serves every walk.
class NestingGuard {
public:
    static constexpr int kMaxNesting = 128;
    explicit NestingGuard(std::string_view what);
    ~NestingGuard() { --depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    static thread_local int depth_;
};

// The type's __name__, for messages.
std::string type_name_of(nb::handle value);
// str, bytes and bytearray: sequences, but never vectors or lists of ids.
bool is_text_like(nb::handle value);

// Python metadata to JSON: None, bool, str, int (as a float beyond 64 bits), float (NaN and
// infinities become null), dict with str keys, list. Anything else is a ValueError.
Json pyobject_to_json(nb::handle value);

// Takes ownership of an object a CPython call just created; its null (a raised error) is thrown.
inline nb::object steal_or_raise(PyObject* created) {
    if (created == nullptr) throw nb::python_error();
    return nb::steal(created);
}

// JSON back to Python; objects become dicts with their keys in ascending byte order.
// Python strings for the object keys met while converting several values: the metadata of a
// result list mostly repeats the same few keys, which are then decoded and hashed once. Short
// keys (and short string values) come from a cache the whole process shares, so they are
// decoded once across calls too; this object holds the longer keys of one conversion.
class KeyStrings {
public:
    // The string for `key`. The cache keeps its own copy of the key: the value it came from
    // may be a temporary.
    nb::object get(std::string_view key);

private:
    static constexpr std::size_t kCapacity = 32;
    std::vector<std::pair<std::string, nb::object>> entries_;
};

nb::object json_to_pyobject(const Json& value, KeyStrings* keys = nullptr);
// The same from the packed form (core/packed_json.hpp), converted in one pass over the bytes:
// equal to json_to_pyobject(unpack_json(bytes)) without the Json in between.
nb::object packed_to_pyobject(std::span<const std::uint8_t> bytes, KeyStrings* keys = nullptr);

// The record dict of get(), get_batch(), items() and iteration: "id", "vector", "metadata".
nb::dict record_to_pydict(std::string_view id, std::span<const float> vector, const Json& metadata);

// Dense search hits as dicts with the keys "id", "distance", "score", "metadata", in that
// order. The score grows with similarity: 1 / (1 + distance) under L2, 1 - distance under
// cosine, -distance under dot product.
nb::list results_to_py(std::span<const vector::search::SearchResult> results, distance::Metric metric);

// The schema in the dict form users pass to create() and read from schema().
nb::dict schema_to_pydict(const catalog::CollectionSchema& schema);

// One dense vector argument: the memory of a float32 array read in place, or the floats of a
// Python sequence.
class FloatVector {
public:
    using Array = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

    explicit FloatVector(Array array) : array_(std::move(array)) {}
    explicit FloatVector(std::vector<float> values) : values_(std::move(values)) {}

    std::span<const float> span() const {
        if (array_.is_valid()) return {array_.data(), array_.shape(0)};
        return values_;
    }

private:
    Array array_;
    std::vector<float> values_;
};

// Many dense vectors of equal role (a batch, or what an embedding function returned): the rows
// of a C-contiguous 2-D float32 array read in place, or vectors converted one by one.
class VectorRows {
public:
    using Array = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

    explicit VectorRows(Array array) : array_(std::move(array)) {}
    explicit VectorRows(std::vector<std::vector<float>> rows) : rows_(std::move(rows)) {}

    std::size_t size() const { return array_.is_valid() ? array_.shape(0) : rows_.size(); }
    std::span<const float> row(std::size_t i) const {
        if (array_.is_valid()) return {array_.data() + i * array_.shape(1), array_.shape(1)};
        return rows_[i];
    }

private:
    Array array_;
    std::vector<std::vector<float>> rows_;
};

// A sequence of floats or a 1-D array (any numeric dtype is cast to float32 by NumPy).
// TypeError naming `name` otherwise.
FloatVector read_vector(nb::handle value, std::string_view name);

// Like read_vector, but false instead of an error when `value` is not a vector.
bool try_read_vector(nb::handle value, std::vector<float>& out);

// A 2-D array or a sequence of vectors. TypeError naming `name` otherwise.
VectorRows read_vector_rows(nb::handle value, std::string_view name);

}  // namespace tavrin::python
