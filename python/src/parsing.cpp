/*
 * Reads Python argument values into the C++ types the bindings need, raising TypeError for a wrong
 * type, OverflowError for an out-of-range int and ValueError for a broken rule. The batch parsers
 * walk a caller's list by index and hold a reference to each item and field they read, because
 * reading a vector may run Python code that changes them. read_str returns a view into the str's
 * own UTF-8 buffer, so the view is only valid while that str lives; callers copy it into
 * std::string when the text must outlast the object.
 */
#include "parsing.hpp"

#include "kest/paths.hpp"

#include "core/error.hpp"
#include "database.hpp"

namespace tavrin::python {

namespace {

// Marked noreturn so callers can go on after it without a return path; the message reads, for
// example, "argument 'k' must be an int, not str".
[[noreturn]] void raise_wrong_type(nb::handle value, std::string_view name, std::string_view expected) {
    raise_python(PyExc_TypeError, format("argument '{}' must be {}, not {}", name, expected, type_name_of(value)));
}

// The item's value under `key`, or an invalid object when the key is absent. A reference is
// held: reading a vector may run Python code (__float__) that changes the item.
nb::object item_field(nb::handle item, const char* key) {
    // PyDict_GetItemString gives a borrowed reference, or null without an exception when the key
    // is absent; borrowing null yields the invalid object that callers test with is_valid().
    return nb::borrow(PyDict_GetItemString(item.ptr(), key));
}

std::string item_id(nb::handle item, std::size_t index) {
    nb::object id = item_field(item, "id");
    if (!id.is_valid()) raise_python(PyExc_ValueError, format("Item at index {} missing 'id' field", index));
    // A missing id is a ValueError naming the item's index, while an id that is present but not a
    // str is a TypeError from read_str.
    return std::string(read_str(id, "id"));
}

// Item i of the batch list, held; the list is re-read on every step for the same reason.
nb::object item_dict(nb::handle items, std::size_t index) {
    // PyList_GET_ITEM does no bounds check, so each caller bounds the index by the list's size
    // read again on that same step.
    nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(index)));
    if (!PyDict_Check(item.ptr())) raise_python(PyExc_ValueError, format("Item at index {} must be a dict", index));
    return item;
}

Json item_metadata(nb::handle item) {
    nb::object metadata = item_field(item, "metadata");
    // An absent metadata key gives an empty object; a present value of any kind is handed to
    // pyobject_to_json as it is.
    return metadata.is_valid() ? pyobject_to_json(metadata) : Json::object();
}

}  // namespace

void raise_rule_error(const Error& error) { raise_python(PyExc_ValueError, error.what()); }

std::string_view read_str(nb::handle value, std::string_view name) {
    if (!PyUnicode_Check(value.ptr())) raise_wrong_type(value, name, "str");
    Py_ssize_t size = 0;
    // The UTF-8 form is cached in the str object; it fails for a str holding lone surrogates, and
    // that Python error is carried out by nb::python_error.
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) throw nb::python_error();
    return {text, static_cast<std::size_t>(size)};
}

std::string read_store_path(nb::handle value) {
    std::string path(read_str(value, "path"));
    // ":memory:" is exempt from the path rules because open() treats it as a request for an
    // in-memory store.
    if (path != ":memory:") apply_rule([&] { kest::check_store_path(path); });
    return path;
}

// Accepts anything with __index__, bool included. With max 255: -1 gives signed_value -1 and "must
// not be negative"; 2**70 sets overflow to 1, passes the first test, then fails the unsigned read
// and is reported as too large; 300 reads fine but exceeds 255 and is reported the same way.
std::uint64_t read_unsigned(nb::handle value, std::string_view name, std::uint64_t max) {
    if (!PyIndex_Check(value.ptr())) raise_wrong_type(value, name, "an int");
    // PyNumber_Index returns a new reference, so it is stolen rather than borrowed.
    nb::object number = nb::steal(PyNumber_Index(value.ptr()));
    if (!number.is_valid()) throw nb::python_error();
    int overflow = 0;
    long long signed_value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && signed_value < 0)) {
        raise_python(PyExc_OverflowError, format("argument '{}' must not be negative", name));
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(number.ptr());
    // PyErr_Occurred catches values beyond the unsigned long long range; that error is cleared so
    // only the message naming the argument and its maximum reaches the caller.
    if (PyErr_Occurred() || v > max) {
        PyErr_Clear();
        raise_python(PyExc_OverflowError, format("argument '{}' is too large (maximum {})", name, max));
    }
    return v;
}

bool read_bool(nb::handle value, std::string_view name) {
    if (!PyBool_Check(value.ptr())) raise_wrong_type(value, name, "a bool");
    return value.ptr() == Py_True;
}

double read_float(nb::handle value, std::string_view name) {
    // PyFloat_AsDouble also accepts ints and objects with __float__ or __index__; since -1.0 is a
    // valid result, only -1.0 with a pending error counts as failure, and any such error,
    // including one raised inside __float__, becomes a TypeError.
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_wrong_type(value, name, "a float");
    }
    return v;
}

std::vector<std::string> read_str_list(nb::handle value, std::string_view name) {
    PyObject* o = value.ptr();
    // str and bytes are sequences too, and are refused here so that "abc" is not read as ["a",
    // "b", "c"].
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) raise_wrong_type(value, name, "a list of str");
    nb::object sequence = nb::steal(PySequence_Fast(o, ""));
    if (!sequence.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.ptr());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = PySequence_Fast_GET_ITEM(sequence.ptr(), i);
        // The element's own name, such as "tags[2]", goes into the TypeError; read_str below can
        // no longer fail on type because the element has just been checked.
        if (!PyUnicode_Check(item.ptr())) raise_wrong_type(item, format("{}[{}]", name, i), "str");
        out.emplace_back(read_str(item, name));
    }
    return out;
}

void require_dict(nb::handle value, std::string_view name) {
    if (!PyDict_Check(value.ptr())) raise_wrong_type(value, name, "a dict");
}

std::vector<ParsedItem> parse_batch_items_with_text(nb::handle items) {
    std::vector<ParsedItem> parsed;
    // Capacity comes from the size at the start, but the loop condition reads the size again each
    // step, since reading a vector may run Python code that shrinks the list.
    parsed.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())));
    for (std::size_t i = 0; i < static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())); ++i) {
        nb::object item = item_dict(items, i);
        ParsedItem& out = parsed.emplace_back();
        out.id = item_id(item, i);

        nb::object vector = item_field(item, "vector");
        nb::object document = item_field(item, "document");
        // Exactly one of 'vector' and 'document' must be present; the document route needs an
        // embedding function later, the vector route is read here.
        if (vector.is_valid() && document.is_valid()) {
            raise_python(PyExc_ValueError,
                         format("Item '{}': cannot have both 'vector' and 'document' - use one or the other", out.id));
        }
        if (!vector.is_valid() && !document.is_valid()) {
            raise_python(PyExc_ValueError, format("Item '{}' must have either 'vector' or 'document' field", out.id));
        }
        if (document.is_valid()) {
            if (!PyUnicode_Check(document.ptr())) {
                raise_python(PyExc_ValueError, format("Item '{}': 'document' must be a string", out.id));
            }
            out.document = std::string(read_str(document, "document"));
        } else if (!try_read_vector(vector, out.vector)) {
            // try_read_vector returning false becomes a TypeError naming the field, for example
            // items[2]['vector'].
            raise_wrong_type(vector, format("items[{}]['vector']", i), "a sequence of floats or a 1-D float32 array");
        }

        out.metadata = item_metadata(item);
        nb::object text = item_field(item, "text");
        if (text.is_valid()) {
            if (!PyUnicode_Check(text.ptr())) {
                raise_python(PyExc_ValueError, format("Item '{}': 'text' must be a string", out.id));
            }
            out.text = std::string(read_str(text, "text"));
            // The store adds the text to the record's metadata, so a reader gets it back with get().
            if (out.metadata.is_object() && out.metadata.contains("text")) {
                raise_python(
                    PyExc_ValueError,
                    format("Item '{}': cannot have both 'text' field and 'metadata.text' - use one or the other",
                           out.id));
            }
        }
    }
    return parsed;
}

// Flattens rows into one row-major buffer: three tokens of token_dim 4 give 12 floats; a row of
// width 3 raises "Token 1 has dimension 3 but expected 4" with the caller's `which` as the first
// word.
TokenMatrix read_token_matrix(const VectorRows& rows, std::uint32_t token_dim, const char* which) {
    std::vector<float> values;
    values.reserve(rows.size() * token_dim);
    for (std::size_t t = 0; t < rows.size(); ++t) {
        auto row = rows.row(t);
        if (row.size() != token_dim) {
            raise_python(PyExc_ValueError,
                         format("{} {} has dimension {} but expected {}", which, t, row.size(), token_dim));
        }
        values.insert(values.end(), row.begin(), row.end());
    }
    return TokenMatrix(token_dim, std::move(values));
}

// Each item needs a non-empty 'vectors' field; every token row must have token_dim floats, and
// absent metadata becomes an empty object.
std::vector<vector::store::MultiVectorItem> parse_multi_vec_items(nb::handle items, std::uint32_t token_dim) {
    std::vector<vector::store::MultiVectorItem> parsed;
    for (std::size_t i = 0; i < static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())); ++i) {
        nb::object item = item_dict(items, i);
        vector::store::MultiVectorItem& out = parsed.emplace_back();
        out.id = item_id(item, i);
        nb::object vectors = item_field(item, "vectors");
        if (!vectors.is_valid()) {
            raise_python(PyExc_ValueError, format("Item '{}' missing 'vectors' field (multi-vector store)", out.id));
        }
        VectorRows tokens = read_vector_rows(vectors, format("items[{}]['vectors']", i));
        if (tokens.size() == 0) {
            raise_python(PyExc_ValueError, format("Item '{}': 'vectors' must not be empty", out.id));
        }
        out.tokens = read_token_matrix(tokens, token_dim, "Token");
        out.metadata = item_metadata(item);
    }
    return parsed;
}

// fn is called once for the whole batch with a fresh list of str; an exception it raises
// propagates unchanged as a Python error.
VectorRows call_embedding_fn(nb::handle fn, const std::vector<std::string>& documents) {
    nb::list batch;
    for (const auto& document : documents) batch.append(nb::str(document.data(), document.size()));
    nb::object result = fn(batch);

    std::optional<VectorRows> vectors;
    nb::ndarray<const float, nb::ndim<2>, nb::device::cpu> array;
    if (nb::try_cast(result, array, false)) {
        // nanobind strides count elements, so a row-major (2, 3) array has strides (3, 1) and
        // passes, while a transposed view of a (3, 2) array, strides (1, 3), fails; an axis of
        // length 0 or 1 is exempt because its stride is never used, and an empty array always
        // passes.
        bool c_contiguous = array.size() == 0 ||
                            ((array.shape(0) <= 1 || array.stride(0) == static_cast<std::int64_t>(array.shape(1))) &&
                             (array.shape(1) <= 1 || array.stride(1) == 1));
        if (!c_contiguous) raise_python(PyExc_ValueError, "embedding_fn returned non-contiguous array");
        vectors.emplace(VectorRows::Array(array));
    } else {
        std::vector<std::vector<float>> lists;
        // Text-like results are refused before the sequence test, so a returned string is not read
        // as rows of characters.
        bool readable = !is_text_like(result) && PySequence_Check(result.ptr());
        if (readable) {
            nb::object sequence = nb::steal(PySequence_Fast(result.ptr(), ""));
            readable = sequence.is_valid();
            // The conversion error is cleared so that the ValueError below is the only exception
            // raised.
            if (!readable) PyErr_Clear();
            for (Py_ssize_t i = 0; readable && i < PySequence_Fast_GET_SIZE(sequence.ptr()); ++i) {
                nb::object row = nb::borrow(PySequence_Fast_GET_ITEM(sequence.ptr(), i));
                // The first row that cannot be read as floats ends the loop and leads to the
                // ValueError, whatever the later rows hold.
                readable = try_read_vector(row, lists.emplace_back());
            }
        }
        if (!readable) {
            raise_python(PyExc_ValueError, "embedding_fn must return a 2D numpy array or list of lists of floats");
        }
        vectors.emplace(std::move(lists));
    }
    // Only the row count is checked here: three documents and two returned rows give "embedding_fn
    // returned 2 vectors for 3 documents"; row widths are left to the caller.
    if (vectors->size() != documents.size()) {
        raise_python(PyExc_ValueError,
                     format("embedding_fn returned {} vectors for {} documents", vectors->size(), documents.size()));
    }
    return std::move(*vectors);
}

std::optional<catalog::TextSchema> parse_text_search_config(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    if (PyBool_Check(value.ptr())) {
        if (value.ptr() == Py_False) return std::nullopt;
        return catalog::TextSchema{catalog::TokenizerPreset::Default, 100};
    }
    if (!PyDict_Check(value.ptr())) raise_python(PyExc_ValueError, "text_search must be bool or dict");
    catalog::TextSchema settings{catalog::TokenizerPreset::Default, 100};
    // When both keys are present, buffer_mb is read and writer_buffer_mb is ignored; the key
    // actually read is the one named in an error message.
    nb::object buffer = nb::borrow(PyDict_GetItemString(value.ptr(), "buffer_mb"));
    const char* buffer_key = "buffer_mb";
    if (!buffer.is_valid()) {
        buffer = nb::borrow(PyDict_GetItemString(value.ptr(), "writer_buffer_mb"));
        buffer_key = "writer_buffer_mb";
    }
    if (buffer.is_valid()) {
        settings.writer_buffer_mb =
            static_cast<std::uint32_t>(read_unsigned(buffer, format("text_search['{}']", buffer_key), kU32Max));
    }
    if (nb::object tokenizer = nb::borrow(PyDict_GetItemString(value.ptr(), "tokenizer")); tokenizer.is_valid()) {
        settings.tokenizer =
            catalog::parse_tokenizer_preset(std::string(read_str(tokenizer, "text_search['tokenizer']")));
    }
    return settings;
}

std::size_t read_k(nb::handle value) {
    // k may be any non-negative int up to SIZE_MAX, but 0 is a ValueError, since a search for no
    // results is refused.
    const std::size_t k = read_unsigned(value, "k", SIZE_MAX);
    if (k == 0) raise_python(PyExc_ValueError, "k must be greater than 0");
    return k;
}

}  // namespace tavrin::python
