// tavrin.open(): argument checks in a fixed order, then a new in-memory store or an existing
// storage file.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <nanobind/stl/unique_ptr.h>

#include "catalog/schema.hpp"
#include "database.hpp"
#include "distance/metric.hpp"
#include "kest/paths.hpp"
#include "parsing.hpp"
#include "vector/store/store_options.hpp"

namespace tavrin::python {

using vector::store::MultiVectorSettings;
using vector::store::VectorStoreOptions;

namespace {

// open()'s arguments after type extraction (the first of its checks).
struct OpenArguments {
    // Either ":memory:" or a path that read_store_path has checked against the store path rules.
    std::string path;
    // 0 leaves the dimension to be fixed by the first insert; values are capped at kU32Max before
    // the cast.
    std::uint32_t dimensions = 0;
    std::optional<std::size_t> m;
    std::optional<std::size_t> ef_construction;
    std::optional<std::size_t> ef_search;
    // The raw name is kept next to the parsed one because the quantization check below needs it,
    // with "l2" when it is absent.
    std::optional<std::string> metric;  // as given
    std::optional<distance::Metric> parsed_metric;
    // Absent rescore and oversample leave the store's own defaults in place.
    std::optional<bool> rescore;
    std::optional<float> oversample;
};

// None gives nullopt, which leaves the store default; any other value must be a non-negative int
// within size_t.
std::optional<std::size_t> read_optional_size(nb::handle value, std::string_view name) {
    if (value.is_none()) return std::nullopt;
    return read_unsigned(value, name, std::numeric_limits<std::size_t>::max());
}

// The value under `key` of a settings dict, held, or an invalid object when absent.
nb::object dict_entry(nb::handle dict, const char* key) { return nb::borrow(PyDict_GetItemString(dict.ptr(), key)); }

// The key is looked up again here, so callers first check that it is present; the name in messages
// reads like multi_vector['repetitions'], and a value above kU8Max is refused before the cast.
std::uint8_t read_u8_entry(nb::handle dict, const char* key, std::string_view dict_name) {
    return static_cast<std::uint8_t>(read_unsigned(dict_entry(dict, key), format("{}['{}']", dict_name, key), kU8Max));
}

// None and False give float32, True gives quantization, and a str is accepted only if
// check_quantization_mode passes it; any other type is a ValueError, not a TypeError.
bool parse_quantization(nb::handle value) {
    if (value.is_none()) return false;
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
    if (!PyUnicode_Check(value.ptr())) {
        raise_python(PyExc_ValueError, "quantization must be True, False, or 'sq8'");
    }
    std::string_view mode = read_str(value, "quantization");
    apply_rule([&] { vector::store::check_quantization_mode(mode); });
    return true;
}

// None and False give nullopt and True gives default settings; in a dict only the five named keys
// are read, and any other key is ignored.
std::optional<MultiVectorSettings> parse_multi_vector(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    if (PyBool_Check(value.ptr())) {
        if (value.ptr() == Py_False) return std::nullopt;
        return MultiVectorSettings{};
    }
    if (!PyDict_Check(value.ptr())) {
        raise_python(PyExc_ValueError,
                     "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, pool_factor}");
    }
    MultiVectorSettings settings;
    if (dict_entry(value, "repetitions").is_valid()) {
        settings.repetitions = read_u8_entry(value, "repetitions", "multi_vector");
    }
    if (dict_entry(value, "partition_bits").is_valid()) {
        settings.partition_bits = read_u8_entry(value, "partition_bits", "multi_vector");
    }
    // The seed may use the full 64-bit range, unlike the other entries, which are capped at
    // kU8Max.
    if (nb::object seed = dict_entry(value, "seed"); seed.is_valid()) {
        settings.seed = read_unsigned(seed, "multi_vector['seed']", std::numeric_limits<std::uint64_t>::max());
    }
    // d_proj: absent keeps the default projection; None asks for none (the full token dimension).
    if (nb::object d_proj = dict_entry(value, "d_proj"); d_proj.is_valid()) {
        // Reset first so that an explicit None leaves no projection, while an int replaces the
        // default.
        settings.d_proj.reset();
        if (!d_proj.is_none()) settings.d_proj = read_u8_entry(value, "d_proj", "multi_vector");
    }
    // Unlike d_proj, a None pool_factor behaves as if the key were absent.
    if (nb::object pool = dict_entry(value, "pool_factor"); pool.is_valid() && !pool.is_none()) {
        settings.pool_factor = read_u8_entry(value, "pool_factor", "multi_vector");
    }
    return settings;
}

// Text settings contribute only the buffer size and tokenizer; multi-vector stores never go
// through these options.
VectorStoreOptions build_store_options(const OpenArguments& args, bool quantization,
                                       const std::optional<catalog::TextSchema>& text) {
    VectorStoreOptions options;
    options.dimensions = args.dimensions;
    options.m = args.m;
    options.ef_construction = args.ef_construction;
    options.ef_search = args.ef_search;
    options.quantization = quantization;
    options.metric = args.parsed_metric;
    options.rescore = args.rescore;
    options.oversample = args.oversample;
    if (text) {
        options.text_writer_buffer_mb = text->writer_buffer_mb;
        options.text_tokenizer = text->tokenizer;
    }
    return options;
}

std::unique_ptr<VectorDatabase> open(nb::handle path_arg, nb::handle dimensions_arg, nb::handle m_arg,
                                     nb::handle ef_construction_arg, nb::handle ef_search_arg,
                                     nb::handle quantization_arg, nb::handle metric_arg, nb::handle multi_vector_arg,
                                     nb::handle text_search_arg, nb::handle embedding_fn, nb::handle rescore_arg,
                                     nb::handle oversample_arg) {
    OpenArguments args;
    // Every argument's type is read first, so a wrong type anywhere raises before any value rule
    // is checked.
    args.path = read_store_path(path_arg);
    args.dimensions = static_cast<std::uint32_t>(read_unsigned(dimensions_arg, "dimensions", kU32Max));
    args.m = read_optional_size(m_arg, "m");
    args.ef_construction = read_optional_size(ef_construction_arg, "ef_construction");
    args.ef_search = read_optional_size(ef_search_arg, "ef_search");
    if (!metric_arg.is_none()) args.metric = std::string(read_str(metric_arg, "metric"));
    if (!rescore_arg.is_none()) args.rescore = read_bool(rescore_arg, "rescore");
    if (!oversample_arg.is_none()) args.oversample = static_cast<float>(read_float(oversample_arg, "oversample"));

    // Value rules run in a fixed order: m, quantization, ef_construction against m, metric,
    // multi_vector, text_search, then the combined checks; the first one broken is the error
    // reported.
    if (args.m) apply_rule([&] { vector::store::check_m(*args.m); });
    bool quantization = parse_quantization(quantization_arg);
    // ef_construction is checked only against a given m; when m is absent it is passed on
    // unchecked here.
    if (args.m && args.ef_construction) {
        apply_rule([&] { vector::store::check_ef_construction(*args.ef_construction, *args.m); });
    }
    if (args.metric) args.parsed_metric = apply_rule([&] { return vector::store::parse_metric_option(*args.metric); });
    std::optional<MultiVectorSettings> multi_vector = parse_multi_vector(multi_vector_arg);
    std::optional<catalog::TextSchema> text_search = parse_text_search_config(text_search_arg);
    // With multi_vector the dimension and quantization are checked together; otherwise
    // quantization needs a suitable metric, so quantization=True with metric "cosine" reaches
    // check_quantization_metric("cosine"), and an absent metric is checked as "l2".
    if (multi_vector) {
        apply_rule([&] { vector::store::check_multi_vector_options(args.dimensions, quantization); });
    } else if (quantization) {
        apply_rule([&] { vector::store::check_quantization_metric(args.metric.value_or("l2")); });
    }

    // For a file path the settings above are validated but not applied: only the multi_vector
    // request and embedding_fn reach the opened database.
    if (args.path != ":memory:") {
        std::error_code error;
        // With the error_code overload, a failed query counts as missing instead of throwing, so
        // it also ends in the "No database found" error.
        if (!std::filesystem::exists(kest::compute_kest_path(args.path), error)) {
            // A path that exists without a storage file beside it is refused too: an in-memory
            // store handed back for it would silently lose every write.
            raise_python(PyExc_ValueError, format("No database found at '{}'. Use tavrin.create(path, schema=...) to create one.",
                                                  args.path));
        }
        std::unique_ptr<VectorStore> opened;
        try {
            opened = VectorStore::open(args.path);
        } catch (const Error& e) {
            convert_error(e);
            // nb::python_error picks up the pending Python exception, so the caller sees the
            // exception set from the engine error rather than a generic one.
            throw nb::python_error();
        }
        if (multi_vector && !opened->is_multi_vector()) {
            // The opened store is destroyed before the error is raised, not later while the
            // exception unwinds.
            opened.reset();
            raise_python(PyExc_ValueError, "Cannot open existing single-vector database with multi_vector=True");
        }
        return std::make_unique<VectorDatabase>(std::move(args.path), std::move(opened), nb::borrow(embedding_fn),
                                                /*is_persistent=*/true);
    }

    std::unique_ptr<VectorStore> store;
    if (multi_vector) {
        if (text_search) {
            // For a multi-vector store only the dimension and multi_vector settings are used; m,
            // ef, metric, quantization, rescore and oversample are not passed on.
            raise_python(PyExc_RuntimeError, "text search on multi-vector stores is not available yet");
        }
        store = VectorStore::multi_vector_with(args.dimensions, *multi_vector);
    } else {
        try {
            store = build_store_options(args, quantization, text_search).build();
        } catch (const Error& error) {
            // Any engine error while building becomes a ValueError whose message starts with
            // "Failed to create store:".
            raise_python(PyExc_ValueError, format("Failed to create store: {}", error.what()));
        }
    }
    return std::make_unique<VectorDatabase>(std::move(args.path), std::move(store), nb::borrow(embedding_fn),
                                            /*is_persistent=*/false);
}

}  // namespace

constexpr const char* kOpenDoc =
    R"(Open the database at `path`, or make a new in-memory one for ":memory:".

A path must hold a database made by tavrin.create() (its main file is `path` + ".kest", or `path`
itself when it ends in ".kest"): opening replays the write-ahead log and takes an exclusive lock
on the files until close(). The index and metric settings of an existing database are the ones
it was created with; the settings below apply to a new in-memory database.

Args:
    path: a database's base path, or ":memory:".
    dimensions: vector dimension of a new in-memory database (0: fixed by the first insert; for
        multi_vector, the token dimension, required).
    m: HNSW links per node (default 16).
    ef_construction: HNSW candidate list size while building (default 100).
    ef_search: default candidate list size of a search (default 100; see VectorDatabase.ef_search).
    quantization: True or "sq8" keeps vectors as 8-bit codes (l2 metric only); False/None: float32.
    metric: "l2" (alias "euclidean"), "cosine" or "dot" (alias "ip"); default "l2".
    multi_vector: True, or a dict {repetitions, partition_bits, seed, d_proj, pool_factor}, for
        late-interaction documents of token embeddings (see search()).
    text_search: True, or a dict {"tokenizer": "default" | "code" | "raw", "buffer_mb": int},
        for a BM25 full-text index over each record's text.
    embedding_fn: a callable taking a list of str and returning one vector per str; lets set()
        take documents and search() take a string.
    rescore: with quantization, re-rank candidates by their float32 vectors (default True).
    oversample: with rescore, how many times k candidates to re-rank (default 3.0).

Returns:
    A VectorDatabase handle.

Raises:
    ValueError: no database at `path` ("No database found at ..."), or a bad argument (unknown
        metric, m or ef_construction out of range, quantization with another metric than l2).
    TypeError: an argument of the wrong type.
    RuntimeError: the database is open in another process ("Database is locked by another
        process"), or a file is damaged (the message names it; see tavrin.verify() and
        tavrin.recover()).)";

void bind_open(nb::module_& m) {
    // Every parameter is a plain handle, so nanobind converts nothing and accepts None for path;
    // each type error comes from open() itself, in its fixed order.
    m.def("open", &open, nb::arg("path").none(), nb::arg("dimensions").none() = 0, nb::arg("m") = nb::none(),
          nb::arg("ef_construction") = nb::none(), nb::arg("ef_search") = nb::none(),
          nb::arg("quantization") = nb::none(), nb::arg("metric") = nb::none(), nb::arg("multi_vector") = nb::none(),
          nb::arg("text_search") = nb::none(), nb::arg("embedding_fn") = nb::none(), nb::arg("rescore") = nb::none(),
          nb::arg("oversample") = nb::none(),
          nb::sig("def open(path: str, dimensions: int = 0, m: int | None = None, ef_construction: int | None = None, "
                  "ef_search: int | None = None, quantization: bool | str | None = None, metric: str | None = None, "
                  "multi_vector: bool | dict | None = None, text_search: bool | dict | None = None, "
                  "embedding_fn: collections.abc.Callable[[list[str]], object] | None = None, "
                  "rescore: bool | None = None, oversample: float | None = None) -> VectorDatabase"),
          kOpenDoc);
}

}  // namespace tavrin::python
