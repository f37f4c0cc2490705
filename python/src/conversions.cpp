#include "conversions.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/error.hpp"
#include "database.hpp"
#include "distance/metric.hpp"

namespace tavrin::python {

namespace {

Json int_to_json(PyObject* value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        // Non-negative integers are kept as unsigned, the engine's own kind for them.
        if (v >= 0) return Json(static_cast<std::uint64_t>(v));
        return Json(static_cast<std::int64_t>(v));
    }
    double d = PyLong_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return Json(d);
}

// Whether `value` is a scalar number: an int, or an object that is no sequence (a NumPy array
// row is one, and not a number) and converts through __float__ or __index__.
bool is_number(PyObject* value) {
    if (PyLong_Check(value)) return true;
    const PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    return number != nullptr && (number->nb_float != nullptr || number->nb_index != nullptr) &&
           !PySequence_Check(value);
}

// Appends the floats of a list or tuple to `out`; false at the first element that is not a
// number (an element that is one but fails to convert raises its own error). Size and items
// are re-read on every step: an element's __float__ may change the list.
bool append_floats(PyObject* sequence, std::vector<float>& out) {
    out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence)));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(sequence, i);
        if (PyFloat_CheckExact(item)) {
            out.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
            continue;
        }
        nb::object held = nb::borrow(item);
        double v = PyFloat_AsDouble(held.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            // A number that failed to convert (its __float__ raised, an int too large for a
            // double) reports its own error; only what is no number at all is a wrong type.
            if (is_number(held.ptr())) throw nb::python_error();
            PyErr_Clear();
            return false;
        }
        out.push_back(static_cast<float>(v));
    }
    return true;
}

// Any other sequence (a range, a deque, a float64 array's rows ...) through a temporary list.
bool append_sequence_floats(PyObject* value, std::vector<float>& out) {
    if (!PySequence_Check(value)) return false;
    nb::object sequence = nb::steal(PySequence_Fast(value, ""));
    if (!sequence.is_valid()) {
        PyErr_Clear();
        return false;
    }
    return append_floats(sequence.ptr(), out);
}

[[noreturn]] void raise_not_a_vector(nb::handle value, std::string_view name) {
    raise_python(PyExc_TypeError, format("argument '{}' must be a sequence of floats or a 1-D float32 array, not {}",
                                         name, type_name_of(value)));
}

nb::object optional_int(const auto& value) {
    if (!value) return nb::none();
    return nb::int_(*value);
}

nb::object multi_schema_to_pydict(const std::optional<catalog::MultiVectorSchema>& multi) {
    if (!multi) return nb::none();
    nb::dict d;
    d["token_dim"] = multi->token_dim;
    d["encoder"] = multi->encoder;
    d["repetitions"] = multi->repetitions;
    d["partition_bits"] = multi->partition_bits;
    d["d_proj"] = optional_int(multi->d_proj);
    d["seed"] = multi->seed;
    d["max_tokens"] = optional_int(multi->max_tokens);
    d["pool_factor"] = optional_int(multi->pool_factor);
    return d;
}

nb::object text_schema_to_pydict(const std::optional<catalog::TextSchema>& text) {
    if (!text) return nb::none();
    nb::dict d;
    d["tokenizer"] = catalog::tokenizer_preset_name(text->tokenizer);
    d["writer_buffer_mb"] = text->writer_buffer_mb;
    return d;
}

nb::object graph_schema_to_pydict(const std::optional<catalog::GraphSchema>& graph) {
    if (!graph) return nb::none();
    nb::dict d;
    d["enabled"] = graph->enabled;
    d["temporal"] = catalog::temporal_mode_name(graph->temporal);
    d["provenance"] = graph->provenance;
    return d;
}

}  // namespace

thread_local int NestingGuard::depth_ = 0;

NestingGuard::NestingGuard(std::string_view what) {
    if (depth_ >= kMaxNesting) raise_python(PyExc_ValueError, format("{} nests deeper than {} levels", what, kMaxNesting));
    ++depth_;
}

std::string type_name_of(nb::handle value) { return nb::cast<std::string>(value.type().attr("__name__")); }

bool is_text_like(nb::handle value) {
    PyObject* o = value.ptr();
    return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o);
}

Json pyobject_to_json(nb::handle value) {
    PyObject* o = value.ptr();
    if (o == Py_None) return Json(nullptr);
    if (PyBool_Check(o)) return Json(o == Py_True);
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(o, &size);
        if (text == nullptr) throw nb::python_error();
        return Json(std::string(text, static_cast<std::size_t>(size)));
    }
    if (PyLong_Check(o)) return int_to_json(o);
    if (PyFloat_Check(o)) {
        double v = PyFloat_AS_DOUBLE(o);
        return std::isfinite(v) ? Json(v) : Json(nullptr);
    }
    if (PyDict_Check(o)) {
        NestingGuard guard("metadata");
        Json object = Json::object();
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &item)) {
            if (!PyUnicode_Check(key)) {
                raise_python(PyExc_TypeError, format("metadata keys must be str, not {}", type_name_of(key)));
            }
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(key, &size);
            if (text == nullptr) throw nb::python_error();
            object.emplace(std::string(text, static_cast<std::size_t>(size)), pyobject_to_json(item));
        }
        return object;
    }
    if (PyList_Check(o)) {
        NestingGuard guard("metadata");
        Json array = Json::array();
        Py_ssize_t n = PyList_GET_SIZE(o);
        array.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) array.push_back(pyobject_to_json(PyList_GET_ITEM(o, i)));
        return array;
    }
    raise_python(PyExc_ValueError,
                 format("Unsupported type '{}' for metadata. Supported: str, int, float, bool, None, list, dict",
                        type_name_of(o)));
}

namespace {
nb::object decode_key(std::string_view key) {
    return steal_or_raise(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace"));
}

// Python strings for short texts, shared by every conversion of the process. Result dicts
// repeat the same few keys and many of the same short values (a category, a language) from
// call to call; a hit here costs a hash and a compare instead of a decode, an allocation and,
// for a key, the hashing that the dict insert would do again. Strings are immutable, so
// handing one object to many dicts is safe. Direct-mapped: a colliding text replaces the
// entry. Only used with the interpreter lock held, which guards it; the entries are never
// freed (they live as long as the module, and the interpreter may be gone when it unloads).
class ShortStrings {
public:
    static constexpr std::size_t kMaxBytes = 22;

    PyObject* get(std::string_view text) {
        Entry& entry = entries_[slot_of(text)];
        if (entry.object != nullptr && entry.size == text.size() &&
            std::memcmp(entry.bytes, text.data(), text.size()) == 0) {
            return Py_NewRef(entry.object);
        }
        PyObject* object = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        if (object == nullptr) return nullptr;
        Py_XDECREF(entry.object);
        entry.object = Py_NewRef(object);
        entry.size = static_cast<std::uint8_t>(text.size());
        std::memcpy(entry.bytes, text.data(), text.size());
        return object;
    }

private:
    static constexpr std::size_t kEntries = 256;  // 8 KiB: stays in the first-level cache
    struct Entry {
        PyObject* object = nullptr;
        std::uint8_t size = 0;
        char bytes[kMaxBytes] = {};
    };
    static std::size_t slot_of(std::string_view text) {
        std::uint32_t hash = 2166136261u;  // FNV-1a
        for (const char c : text) hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
        return hash & (kEntries - 1);
    }
    Entry entries_[kEntries];
};

// A string of at most ShortStrings::kMaxBytes bytes through the shared cache.
nb::object short_string(std::string_view text) {
    static ShortStrings* const strings = new ShortStrings();  // never destroyed: see ShortStrings
    return steal_or_raise(strings->get(text));
}

// A uint64 past int64's range becomes a float, as json_to_pyobject makes it.
nb::object unsigned_to_pyobject(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return steal_or_raise(PyFloat_FromDouble(static_cast<double>(v)));
    }
    return steal_or_raise(PyLong_FromUnsignedLongLong(v));
}

nb::object packed_value_to_pyobject(CompactReader& in, KeyStrings* keys, int depth) {
    if (depth > kMaxPackedDepth) CompactReader::refuse("packed JSON nests too deep");
    const PackedValue head = read_packed_head(in);
    switch (head.tag) {
        case PackedTag::Null: return nb::none();
        case PackedTag::False: return nb::bool_(false);
        case PackedTag::True: return nb::bool_(true);
        case PackedTag::Unsigned: return unsigned_to_pyobject(head.unsigned_value);
        case PackedTag::Integer: return steal_or_raise(PyLong_FromLongLong(head.integer_value));
        case PackedTag::Float: return steal_or_raise(PyFloat_FromDouble(head.float_value));
        case PackedTag::String:
            if (head.text.size() <= ShortStrings::kMaxBytes) return short_string(head.text);
            return steal_or_raise(
                PyUnicode_DecodeUTF8(head.text.data(), static_cast<Py_ssize_t>(head.text.size()), "replace"));
        case PackedTag::Array: {
            nb::object list = steal_or_raise(PyList_New(static_cast<Py_ssize_t>(head.unsigned_value)));
            for (std::uint64_t i = 0; i < head.unsigned_value; ++i) {
                PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                                packed_value_to_pyobject(in, keys, depth + 1).release().ptr());
            }
            return list;
        }
        case PackedTag::Object: {
            nb::object dict = steal_or_raise(PyDict_New());
            for (std::uint64_t i = 0; i < head.unsigned_value; ++i) {
                const auto key_bytes = in.bytes_view();
                const std::string_view key(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
                const nb::object name = keys ? keys->get(key) : decode_key(key);
                const nb::object value = packed_value_to_pyobject(in, keys, depth + 1);
                if (PyDict_SetItem(dict.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
            }
            return dict;
        }
    }
    return nb::none();
}
}  // namespace

nb::object packed_to_pyobject(std::span<const std::uint8_t> bytes, KeyStrings* keys) {
    CompactReader in(bytes);
    nb::object value = packed_value_to_pyobject(in, keys, 0);
    if (in.remaining() != 0) CompactReader::refuse("bytes after the packed JSON value");
    return value;
}

nb::object KeyStrings::get(std::string_view key) {
    if (key.size() <= ShortStrings::kMaxBytes) return short_string(key);
    for (const auto& [text, object] : entries_) {
        if (text == key) return object;
    }
    nb::object object = decode_key(key);
    if (entries_.size() < kCapacity) entries_.emplace_back(key, object);
    return object;
}

nb::object json_to_pyobject(const Json& value, KeyStrings* keys) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return nb::bool_(value.get<bool>());
        case Json::value_t::number_integer:
            return steal_or_raise(PyLong_FromLongLong(value.get<std::int64_t>()));
        case Json::value_t::number_unsigned: return unsigned_to_pyobject(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return steal_or_raise(PyFloat_FromDouble(value.get<double>()));
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return steal_or_raise(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        }
        case Json::value_t::array: {
            nb::object list = steal_or_raise(PyList_New(static_cast<Py_ssize_t>(value.size())));
            Py_ssize_t i = 0;
            for (const Json& element : value) {
                PyList_SET_ITEM(list.ptr(), i++, json_to_pyobject(element, keys).release().ptr());
            }
            return list;
        }
        case Json::value_t::object: {
            nb::dict dict;
            for (auto it = value.begin(); it != value.end(); ++it) {
                const nb::object key = keys ? keys->get(it.key()) : decode_key(it.key());
                if (PyDict_SetItem(dict.ptr(), key.ptr(), json_to_pyobject(it.value(), keys).ptr()) != 0) {
                    throw nb::python_error();
                }
            }
            return dict;
        }
        default:
            return nb::none();
    }
}

nb::dict record_to_pydict(std::string_view id, std::span<const float> vector, const Json& metadata) {
    nb::object list = steal_or_raise(PyList_New(static_cast<Py_ssize_t>(vector.size())));
    for (std::size_t i = 0; i < vector.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                        steal_or_raise(PyFloat_FromDouble(vector[i])).release().ptr());
    }
    nb::dict record;
    record["id"] = nb::str(id.data(), id.size());
    record["vector"] = list;
    record["metadata"] = json_to_pyobject(metadata);
    return record;
}

namespace {

// The keys of a hit's dict, interned once for the life of the process: every result shares them.
struct ResultKeys {
    PyObject* id = PyUnicode_InternFromString("id");
    PyObject* distance = PyUnicode_InternFromString("distance");
    PyObject* score = PyUnicode_InternFromString("score");
    PyObject* metadata = PyUnicode_InternFromString("metadata");
};

const ResultKeys& result_keys() {
    static const ResultKeys keys;
    if (!keys.id || !keys.distance || !keys.score || !keys.metadata) throw nb::python_error();
    return keys;
}

void set_item(PyObject* dict, PyObject* key, const nb::object& value) {
    if (PyDict_SetItem(dict, key, value.ptr()) != 0) throw nb::python_error();
}

}  // namespace

nb::list results_to_py(std::span<const vector::search::SearchResult> results, distance::Metric metric) {
    const ResultKeys& keys = result_keys();
    KeyStrings metadata_keys;
    nb::object out = steal_or_raise(PyList_New(static_cast<Py_ssize_t>(results.size())));
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& result = results[i];
        // The score is computed from the distance as reported, in double precision, so that it
        // equals the formula applied to the "distance" value the caller sees.
        const double distance = result.distance;
        double score = -distance;
        if (metric == distance::Metric::L2) score = 1.0 / (1.0 + distance);
        if (metric == distance::Metric::Cosine) score = 1.0 - distance;
        nb::object hit = steal_or_raise(PyDict_New());
        set_item(hit.ptr(), keys.id,
                 steal_or_raise(PyUnicode_FromStringAndSize(result.id.data(), static_cast<Py_ssize_t>(result.id.size()))));
        set_item(hit.ptr(), keys.distance, steal_or_raise(PyFloat_FromDouble(distance)));
        set_item(hit.ptr(), keys.score, steal_or_raise(PyFloat_FromDouble(score)));
        nb::object metadata = packed_to_pyobject(result.metadata.bytes(), &metadata_keys);
        set_item(hit.ptr(), keys.metadata, metadata);
        // A hit whose metadata holds no container can be in no reference cycle, so the cyclic
        // collector need not follow it: the interpreter untracks such dicts itself, but only
        // when a collection first visits them. A batch makes thousands at once, and every
        // collection on the way would walk them all. A container stored into the dict later
        // tracks it again.
        if (!PyObject_GC_IsTracked(metadata.ptr())) PyObject_GC_UnTrack(hit.ptr());
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), hit.release().ptr());
    }
    return nb::borrow<nb::list>(out);
}

nb::dict schema_to_pydict(const catalog::CollectionSchema& schema) {
    nb::dict d;
    d["name"] = schema.name;
    d["metric"] = distance::metric_name(schema.metric);
    if (schema.dense) {
        nb::dict dense;
        dense["dim"] = schema.dense->dim;
        dense["quantization"] = schema.dense->quantization == catalog::DenseQuantization::Sq8 ? "sq8" : "none";
        dense["mutable_index"] = schema.dense->mutable_index;
        dense["frozen_index"] = schema.dense->frozen_index;
        d["dense"] = dense;
    } else {
        d["dense"] = nb::none();
    }
    if (schema.sparse) {
        nb::dict sparse;
        sparse["index_kind"] = schema.sparse->index_kind;
        sparse["max_nonzero"] = optional_int(schema.sparse->max_nonzero);
        d["sparse"] = sparse;
    } else {
        d["sparse"] = nb::none();
    }
    d["multi"] = multi_schema_to_pydict(schema.multi);
    d["text"] = text_schema_to_pydict(schema.text);
    d["graph"] = graph_schema_to_pydict(schema.graph);
    return d;
}

bool try_read_vector(nb::handle value, std::vector<float>& out) {
    PyObject* o = value.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) return append_floats(o, out);
    if (is_text_like(o)) return false;
    FloatVector::Array array;
    if (nb::try_cast(value, array)) {
        out.assign(array.data(), array.data() + array.shape(0));
        return true;
    }
    return append_sequence_floats(o, out);
}

FloatVector read_vector(nb::handle value, std::string_view name) {
    PyObject* o = value.ptr();
    std::vector<float> values;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        if (!append_floats(o, values)) raise_not_a_vector(value, name);
        return FloatVector(std::move(values));
    }
    if (is_text_like(o)) raise_not_a_vector(value, name);
    // Arrays are read in place; other dtypes and strides are converted by NumPy, not by a loop here.
    FloatVector::Array array;
    if (nb::try_cast(value, array)) return FloatVector(std::move(array));
    if (!append_sequence_floats(o, values)) raise_not_a_vector(value, name);
    return FloatVector(std::move(values));
}

VectorRows read_vector_rows(nb::handle value, std::string_view name) {
    PyObject* o = value.ptr();
    if (is_text_like(o) || !PySequence_Check(o)) {
        raise_python(PyExc_TypeError,
                     format("argument '{}' must be a list of float sequences or a 2-D float32 array, not {}", name,
                            type_name_of(o)));
    }
    if (!PyList_Check(o) && !PyTuple_Check(o)) {
        VectorRows::Array array;
        if (nb::try_cast(value, array)) return VectorRows(std::move(array));
    }
    nb::object sequence = steal_or_raise(PySequence_Fast(o, "vectors must be a sequence"));
    std::vector<std::vector<float>> rows;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.ptr()); ++i) {
        nb::object row = nb::borrow(PySequence_Fast_GET_ITEM(sequence.ptr(), i));
        if (!try_read_vector(row, rows.emplace_back())) {
            raise_not_a_vector(row, format("{}[{}]", name, i));
        }
    }
    return VectorRows(std::move(rows));
}

}  // namespace tavrin::python
