// create(path, schema, embedding_fn=None): the schema dict language, and new stores in memory
// or on disk.
#include <nanobind/nanobind.h>
#include <nanobind/stl/unique_ptr.h>

#include "conversions.hpp"
#include "database.hpp"
#include "parsing.hpp"

namespace tavrin::python {

namespace {

using catalog::CollectionSchema;

// Raises "{} must be a dict" naming the argument unless the value is a dict (or subclass).
nb::dict extract_dict(nb::handle value, std::string_view name) {
    // Dict subclasses pass the check as well; anything else is refused before a single key is
    // read, with a message naming the argument, e.g. "schema['dense'] must be a dict".
    if (!PyDict_Check(value.ptr())) raise_python(PyExc_ValueError, format("{} must be a dict", name));
    return nb::borrow<nb::dict>(value);
}

// The value under `key`, or nothing when it is absent or None.
std::optional<nb::handle> entry(const nb::dict& d, const char* key) {
    // PyDict_GetItemString returns a borrowed reference, so the returned handle owns nothing and
    // stays valid only while the dict keeps the value. A key explicitly set to None counts as
    // absent, so {"quantization": None} keeps the default.
    PyObject* value = PyDict_GetItemString(d.ptr(), key);
    if (value == nullptr || value == Py_None) return std::nullopt;
    return nb::handle(value);
}

// A section: absent or None is no section; anything but a dict is refused.
std::optional<nb::dict> section(const nb::dict& schema, const char* key) {
    // {"sparse": None} produces no sparse section at all, exactly as if the key were missing.
    auto value = entry(schema, key);
    if (!value) return std::nullopt;
    return extract_dict(*value, format("schema['{}']", key));
}

// Passes the bare key as the name used in error messages, with the upper bound checked before any
// caller narrows the result.
std::uint64_t unsigned_of(nb::handle value, const char* key, std::uint64_t max) {
    return read_unsigned(value, key, max);
}

CollectionSchema parse_schema(nb::handle schema_arg) {
    nb::dict schema = extract_dict(schema_arg, "schema");
    CollectionSchema out;

    // Sections are independent: each present section replaces its default in `out`, and an absent
    // one leaves that optional empty.
    if (auto dense = section(schema, "dense")) {
        catalog::DenseSchema d;
        // Unlike entry(), this looks only at whether the key exists, so "dim": None counts as
        // given and goes to the unsigned reader rather than raising "is required".
        PyObject* dim = PyDict_GetItemString(dense->ptr(), "dim");
        if (dim == nullptr) raise_python(PyExc_ValueError, "schema['dense']['dim'] is required");
        // The bound kU32Max makes the narrowing cast lossless.
        d.dim = static_cast<std::uint32_t>(unsigned_of(dim, "dim", kU32Max));
        if (auto q = entry(*dense, "quantization")) {
            std::string mode(read_str(*q, "quantization"));
            // "sq8" and "scalar" both select Sq8; "none" keeps the default, and any other string
            // is refused.
            if (mode == "sq8" || mode == "scalar") {
                d.quantization = catalog::DenseQuantization::Sq8;
            } else if (mode != "none") {
                raise_python(PyExc_ValueError, format("Unknown dense quantization: '{}'", mode));
            }
        }
        out.dense = d;
    }
    if (auto sparse = section(schema, "sparse")) {
        catalog::SparseSchema s;
        if (auto kind = entry(*sparse, "index_kind")) {
            std::string name(read_str(*kind, "index_kind"));
            // Only one sparse index kind is accepted; the name is checked but nothing is stored,
            // since the schema has no field to hold it.
            if (name != "inverted_exact") raise_python(PyExc_ValueError, format("Unknown sparse index kind: '{}'", name));
        }
        if (auto max = entry(*sparse, "max_nonzero")) {
            s.max_nonzero = static_cast<std::uint32_t>(unsigned_of(*max, "max_nonzero", kU32Max));
        }
        out.sparse = s;
    }
    if (auto multi = section(schema, "multi")) {
        catalog::MultiVectorSchema mv;
        PyObject* token_dim = PyDict_GetItemString(multi->ptr(), "token_dim");
        if (token_dim == nullptr) raise_python(PyExc_ValueError, "schema['multi']['token_dim'] is required");
        mv.token_dim = static_cast<std::uint32_t>(unsigned_of(token_dim, "token_dim", kU32Max));
        if (auto encoder = entry(*multi, "encoder")) {
            std::string name(read_str(*encoder, "encoder"));
            if (name != "muvera") raise_python(PyExc_ValueError, format("Unknown multi encoder: '{}'", name));
        }
        // Each byte-sized field is bounded by kU8Max before the cast, so 300 is refused instead of
        // wrapping to 44.
        if (auto v = entry(*multi, "repetitions")) mv.repetitions = static_cast<std::uint8_t>(unsigned_of(*v, "repetitions", kU8Max));
        if (auto v = entry(*multi, "partition_bits")) mv.partition_bits = static_cast<std::uint8_t>(unsigned_of(*v, "partition_bits", kU8Max));
        if (auto v = entry(*multi, "d_proj")) mv.d_proj = static_cast<std::uint8_t>(unsigned_of(*v, "d_proj", kU8Max));
        // The seed takes the full 64-bit range, so no cast is needed.
        if (auto v = entry(*multi, "seed")) mv.seed = unsigned_of(*v, "seed", UINT64_MAX);
        if (auto v = entry(*multi, "max_tokens")) mv.max_tokens = static_cast<std::uint32_t>(unsigned_of(*v, "max_tokens", kU32Max));
        if (auto v = entry(*multi, "pool_factor")) mv.pool_factor = static_cast<std::uint8_t>(unsigned_of(*v, "pool_factor", kU8Max));
        out.multi = mv;
    }
    if (auto text = section(schema, "text")) {
        catalog::TextSchema t;
        if (auto tokenizer = entry(*text, "tokenizer")) {
            std::string name(read_str(*tokenizer, "tokenizer"));
            try {
                // The preset parser reports an unknown name as an engine Error; here it becomes a
                // RuntimeError carrying the engine's text.
                t.tokenizer = catalog::parse_tokenizer_preset(name);
            } catch (const Error& e) {
                raise_python(PyExc_RuntimeError, e.what());
            }
        }
        // "writer_buffer_mb" takes precedence. "buffer_mb" is consulted only when that key is
        // missing entirely: {"writer_buffer_mb": None, "buffer_mb": 8} keeps the default buffer,
        // while {"buffer_mb": 8} sets it to 8.
        auto buffer = entry(*text, "writer_buffer_mb");
        if (!buffer && PyDict_GetItemString(text->ptr(), "writer_buffer_mb") == nullptr) buffer = entry(*text, "buffer_mb");
        // The message names "writer_buffer_mb" even when the value came from "buffer_mb".
        if (buffer) t.writer_buffer_mb = static_cast<std::uint32_t>(unsigned_of(*buffer, "writer_buffer_mb", kU32Max));
        out.text = t;
    }
    if (auto graph = section(schema, "graph")) {
        catalog::GraphSchema g;
        if (auto v = entry(*graph, "enabled")) g.enabled = read_bool(*v, "enabled");
        if (auto v = entry(*graph, "temporal")) {
            std::string mode(read_str(*v, "temporal"));
            if (mode == "none") {
                g.temporal = catalog::TemporalMode::None;
            } else if (mode == "valid_at") {
                g.temporal = catalog::TemporalMode::ValidAt;
            } else if (mode == "bitemporal" || mode == "bi_temporal") {
                g.temporal = catalog::TemporalMode::BiTemporal;
            } else {
                raise_python(PyExc_ValueError, format("Unknown graph temporal mode: '{}'", mode));
            }
        }
        if (auto v = entry(*graph, "provenance")) g.provenance = read_bool(*v, "provenance");
        out.graph = g;
    }
    // An explicit metric always wins. Without one, the default depends on the multi section parsed
    // above: {"multi": {...}} gives Dot, and every other schema gives L2.
    if (auto metric = entry(schema, "metric")) {
        std::string name(read_str(*metric, "metric"));
        out.metric = apply_rule([&] { return distance::parse_metric(name); });
    } else {
        out.metric = out.multi ? distance::Metric::Dot : distance::Metric::L2;
    }
    // The name is set only when given; otherwise the schema's default stays.
    if (auto name = entry(schema, "name")) out.name = std::string(read_str(*name, "name"));
    return out;
}

std::unique_ptr<VectorDatabase> create(nb::handle path_arg, nb::handle schema_arg, nb::handle embedding_fn) {
    // The path is read before the schema, so a bad path is reported first. The schema is parsed
    // before any store exists, so an invalid schema writes no file.
    std::string path = read_store_path(path_arg);
    CollectionSchema schema = parse_schema(schema_arg);
    std::unique_ptr<VectorStore> store;
    // Only the exact string ":memory:" selects an in-memory store; any other string is a base path
    // on disk.
    bool persistent = path != ":memory:";
    try {
        store = persistent ? VectorStore::create(path, schema) : VectorStore::create_in_memory(schema);
    } catch (const Error& error) {
        // convert_error only sets the Python error indicator; throwing python_error raises what
        // was set, as ValueError or RuntimeError depending on the engine message.
        convert_error(error);
        throw nb::python_error();
    }
    // nb::borrow takes a new reference to the function, so the handle keeps it alive; when the
    // caller gave none it holds None.
    return std::make_unique<VectorDatabase>(std::move(path), std::move(store), nb::borrow(embedding_fn), persistent);
}

}  // namespace

constexpr const char* kCreateDoc =
    R"(Create a new database from a schema dict, in memory (":memory:") or at a path.

Args:
    path: the new database's base path (its files are path.kest, path.wal, ...), or ":memory:".
    schema: a dict of sections, each optional:
        "dense": {"dim": int (required), "quantization": "none" | "sq8"};
        "sparse": {"max_nonzero": int} (a sparse index);
        "multi": {"token_dim": int (required), "d_proj", "repetitions", "partition_bits",
            "seed", "max_tokens", "pool_factor"} (multi-vector documents, MUVERA-encoded);
        "text": {"tokenizer": "default" | "code" | "raw", "buffer_mb": int} (BM25 index);
        "graph": {"enabled": bool, "temporal": "none" | "valid_at" | "bitemporal",
            "provenance": bool} (typed edges);
        "metric": "l2" | "cosine" | "dot" (default "l2", "dot" for multi);
        "name": str.
    embedding_fn: as for tavrin.open().

Returns:
    A VectorDatabase handle; the schema is durable when create() returns.

Raises:
    ValueError: the schema is not valid (an unknown value, a dimension out of range).
    TypeError: `schema` is not a dict, or a value has the wrong type.
    RuntimeError: a database already exists at `path` ("store already exists at ..."), or its
        files cannot be written.)";

void bind_create(nb::module_& m) {
    // .none() lets None reach create for path and schema, so read_store_path and extract_dict
    // raise their own messages instead of nanobind's argument type error.
    m.def("create", &create, nb::arg("path").none(), nb::arg("schema").none(),
          nb::arg("embedding_fn").none() = nb::none(),
          nb::sig("def create(path: str, schema: dict, "
                  "embedding_fn: collections.abc.Callable[[list[str]], object] | None = None) -> VectorDatabase"),
          kCreateDoc);
}

}  // namespace tavrin::python
