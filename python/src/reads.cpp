// Read methods that are not searches: records by id, all records, counts and diagnostics.
// get_batch and items release the interpreter lock while they read the store; the others keep it.
// Python objects are built after the store's lock is released.
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "conversions.hpp"
#include "database.hpp"
#include "distance/metric.hpp"
#include "filters.hpp"
#include "parsing.hpp"

namespace tavrin::python {

using vector::store::StoredVector;

namespace {

// Reads the id as a str before the store is reached, so a wrong type raises TypeError even on a
// closed handle. The lookup runs with the interpreter lock held throughout, and a missing record
// gives None rather than an error.
nb::object get(const VectorDatabase& db, nb::handle id_arg) {
    std::string_view id = read_str(id_arg, "id");
    std::optional<StoredVector> record = db.store()->get(id);
    if (!record) return nb::none();
    return record_to_pydict(id, record->vector, record->metadata);
}

nb::list get_batch(const VectorDatabase& db, nb::handle ids_arg) {
    // PyList_Check accepts only a list or a list subclass, so a tuple of ids is a TypeError here
    // even though read_str_list would take any non-string sequence.
    if (!PyList_Check(ids_arg.ptr())) {
        raise_python(PyExc_TypeError, format("argument 'ids' must be a list of str, not {}", type_name_of(ids_arg)));
    }
    // The ids are copied into owned strings so they can still be read after the interpreter lock
    // is released below.
    std::vector<std::string> ids = read_str_list(ids_arg, "ids");
    SharedBorrow borrow(db);
    std::vector<std::optional<StoredVector>> records;
    {
        // The lookups run without the interpreter lock and through one store handle. records[i]
        // stays paired with ids[i], so a repeated id yields its record once per occurrence, and
        // the output follows the input order.
        nb::gil_scoped_release release;
        auto store = db.store();
        records.reserve(ids.size());
        for (const auto& id : ids) records.push_back(store->get(id));
    }
    // Dicts are built only after the inner block has closed, so the store handle has been dropped
    // and the interpreter lock is held again.
    nb::list out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& record = records[i];
        if (record) {
            out.append(record_to_pydict(ids[i], record->vector, record->metadata));
        } else {
            out.append(nb::none());
        }
    }
    return out;
}

nb::list items(const VectorDatabase& db) {
    SharedBorrow borrow(db);
    // A snapshot of every live record with its slot, taken in one call while the interpreter lock
    // is released; the slot itself is not used below.
    std::vector<std::pair<vector::store::Slot, vector::store::Record>> live;
    {
        nb::gil_scoped_release release;
        live = db.store()->records().iter_live();
    }
    nb::list out;
    // A record without metadata is converted with this empty object instead of a missing value.
    const Json empty = Json::object();
    for (const auto& [slot, record] : live) {
        // Records without a dense vector (sparse-only, token-only) are not items.
        if (!record.vector) continue;
        out.append(record_to_pydict(record.id, record.vector->span(), record.metadata ? *record.metadata : empty));
    }
    return out;
}

bool exists(const VectorDatabase& db, nb::handle id) {
    // The str check comes before db.store(), so its TypeError wins over the closed-handle error.
    std::string_view key = read_str(id, "id");
    return holds_live_record(*db.store(), key);
}

std::uint64_t count(const VectorDatabase& db, nb::handle filter) {
    // None skips filter parsing entirely and returns the store's live count.
    if (filter.is_none()) return db.store()->records().live_count();
    // A non-dict filter is rejected before the store is touched, so its error comes first even on
    // a closed handle.
    require_dict(filter, "filter");
    auto store = db.store();  // a closed handle says so before the filter is read
    return store->count_by_filter(parse_filter_dict(filter));
}

nb::dict stats(const VectorDatabase& db) {
    // The figures are copied inside the block so the store handle is released before any Python
    // object is created.
    std::uint32_t dimensions = 0;
    std::uint32_t count = 0;
    {
        auto store = db.store();
        dimensions = store->dimensions();
        count = store->records().live_count();
    }
    nb::dict d;
    d["dimensions"] = dimensions;
    d["count"] = count;
    // The path comes from the handle itself, not the store, so it needs no store access.
    d["path"] = db.path;
    return d;
}

nb::dict info(const VectorDatabase& db) {
    // Both structures are copied out while the store handle is held; the dict below is built from
    // the copies after the handle is dropped.
    vector::store::StoreInfo figures;
    catalog::CollectionSchema schema;
    {
        auto store = db.store();
        figures = store->info();
        schema = store->schema();
    }
    nb::dict d;
    d["vector_count"] = figures.vector_count;
    d["deleted_count"] = figures.deleted_count;
    d["dimensions"] = figures.dimensions;
    d["metric"] = distance::metric_name(figures.metric);
    // Always reported as 0 by this code, whatever the store holds.
    d["frozen_segment_count"] = 0;
    d["mutable_segment_vectors"] = figures.mutable_segment_vectors;
    d["vector_bytes"] = figures.vector_bytes;
    d["graph_bytes"] = figures.graph_bytes;
    // Derived here as the sum of the two figures; for example, 4096 vector bytes and 1024 graph
    // bytes give 5120.
    d["total_memory_bytes"] = figures.vector_bytes + figures.graph_bytes;
    d["wal_entries"] = figures.wal_entries;
    d["is_persistent"] = figures.is_persistent;
    d["hnsw_m"] = figures.hnsw_m;
    d["hnsw_ef_construction"] = figures.hnsw_ef_construction;
    d["hnsw_ef_search"] = figures.hnsw_ef_search;
    d["quantization"] = figures.quantization;
    // has_view alone chooses the value: the largest uint64 when the store has a view, otherwise 0.
    d["segment_capacity"] = figures.has_view ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{0};
    d["schema"] = schema_to_pydict(schema);
    return d;
}

nb::dict schema(const VectorDatabase& db) {
    // The store handle is a temporary that ends with this statement, so the schema copy is
    // converted without it.
    catalog::CollectionSchema schema = db.store()->schema();
    return schema_to_pydict(schema);
}

}  // namespace

void bind_read_methods(nb::class_<VectorDatabase>& cls) {
    // .none() lets None through to the function, so None is met by read_str's TypeError naming
    // `id` instead of being rejected by nanobind's argument matching.
    cls.def("get", &get, nb::arg("id").none(), nb::sig("def get(self, id: str) -> dict | None"),
            R"(The record stored under `id`.

Args:
    id: the record's id.

Returns:
    A dict {"id": str, "vector": list[float], "metadata": dict | None}, or None when no live
    record has this id.

Raises:
    TypeError: `id` is not a str.
    RuntimeError: the handle is closed.)");
    cls.def("get_batch", &get_batch, nb::arg("ids").none(),
            nb::sig("def get_batch(self, ids: list[str]) -> list[dict | None]"),
            R"(Several records at once.

Args:
    ids: a list of ids.

Returns:
    One record dict {"id", "vector", "metadata"} or None (no such record) per id, in the order
    given.

Raises:
    TypeError: `ids` is not a list of str.
    RuntimeError: the handle is closed.)");
    cls.def("items", &items, nb::sig("def items(self) -> list[dict]"),
            R"(Every record that has a dense vector, read at once.

Returns:
    A list of dicts {"id": str, "vector": list[float], "metadata": dict}, in storage order.
    Records with only a sparse vector are left out; a multi-vector document's "vector" is its
    fixed-size encoding.

Raises:
    RuntimeError: the handle is closed.)");
    cls.def("exists", &exists, nb::arg("id").none(), nb::sig("def exists(self, id: str) -> bool"),
            R"(Whether a live record has this id (as `id in db`).

Args:
    id: the record's id.

Returns:
    True for a live record of any kind (dense, sparse-only or multi-vector).

Raises:
    TypeError: `id` is not a str.
    RuntimeError: the handle is closed.)");
    // The default None selects the unfiltered live count.
    cls.def("count", &count, nb::arg("filter") = nb::none(),
            nb::sig("def count(self, filter: dict | None = None) -> int"),
            R"(Number of records; with a metadata filter, the number of records whose metadata matches it.

Args:
    filter: a metadata filter (see delete_by_filter()), or None for every record.

Returns:
    The count.

Raises:
    ValueError: the filter is not valid.
    RuntimeError: the handle is closed.)");
    cls.def(
        "is_empty", [](const VectorDatabase& db) { return db.store()->records().live_count() == 0; },
        R"(Whether the database holds no record (as `not db`).

Returns:
    True when len(db) is 0.

Raises:
    RuntimeError: the handle is closed.)");
    cls.def("stats", &stats, nb::sig("def stats(self) -> dict[str, typing.Any]"),
            R"(The database's basic figures.

Returns:
    A dict {"dimensions": int (as the dimensions property), "count": int (live records, as
    len()), "path": str (the store's path, or ":memory:")}.

Raises:
    RuntimeError: the handle is closed.)");
    cls.def("info", &info, nb::sig("def info(self) -> dict[str, typing.Any]"),
            R"(Diagnostics of the store.

Returns:
    A dict with "vector_count" (live records), "deleted_count" (deleted records not yet
    compacted away), "dimensions", "metric" ("l2", "cosine" or "dot"), "hnsw_m",
    "hnsw_ef_construction", "hnsw_ef_search", "quantization" (bool), "is_persistent",
    "wal_entries" (records logged since the last checkpoint), the memory figures
    "vector_bytes", "graph_bytes" and "total_memory_bytes", "frozen_segment_count",
    "mutable_segment_vectors", "segment_capacity", and "schema" (as schema() returns it).

Raises:
    RuntimeError: the handle is closed.)");
    cls.def("schema", &schema, nb::sig("def schema(self) -> dict[str, typing.Any]"),
            R"(The collection's schema, in the form tavrin.create() takes.

Returns:
    A dict {"name", "metric", "dense", "sparse", "multi", "text", "graph"}; a section is None
    while the collection does not use it (a sparse, text or graph section appears once
    enable_sparse(), enable_text_search() or enable_graph() has run).

Raises:
    RuntimeError: the handle is closed.)");
}

}  // namespace tavrin::python
