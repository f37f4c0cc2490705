// The Python side of named collections: argument conversion, the parent's handle cache, and
// closing a deleted collection's cached handle. Paths, names, listing, creation and deletion
// are the engine's (vector/store/collections.hpp).
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include "database.hpp"
#include "parsing.hpp"
#include "vector/store/collections.hpp"

namespace tavrin::python {

namespace store = vector::store;

namespace {

std::string checked_collection_name(nb::handle name) {
    std::string text(read_str(name, "name"));
    apply_rule([&] { store::check_collection_name(text); });
    return text;
}

void require_persistent(const VectorDatabase& db) {
    if (!db.is_persistent) raise_python(PyExc_ValueError, "Collections require persistent storage");
}

nb::object cached_collection(VectorDatabase& db, const std::string& name) {
    std::shared_lock lock(db.collection_cache.lock);
    auto found = db.collection_cache.handles.find(name);
    return found == db.collection_cache.handles.end() ? nb::object() : found->second;
}

store::ParentShape parent_shape(const VectorDatabase& db) {
    StoreRead parent = db.store();
    return {parent->dimensions(), parent->is_multi_vector()};
}

nb::object collection(VectorDatabase& db, nb::handle name_arg, nb::handle embedding_fn) {
    std::string name = checked_collection_name(name_arg);
    require_persistent(db);
    if (nb::object cached = cached_collection(db, name); cached.is_valid()) return cached;

    // Held while the store is created, so that two threads asking for the same new collection
    // create it once. Every caller holds the interpreter lock throughout.
    std::unique_lock lock(db.collection_cache.lock);
    if (auto found = db.collection_cache.handles.find(name); found != db.collection_cache.handles.end()) {
        return found->second;
    }
    store::ParentShape parent = parent_shape(db);
    std::unique_ptr<VectorStore> opened = store::open_or_create_collection(db.path, name, parent);
    nb::object fn = embedding_fn.is_none() ? db.embedding_fn : nb::borrow(embedding_fn);
    nb::object handle = nb::cast(std::make_unique<VectorDatabase>(store::collection_paths(db.path, name).base,
                                                                  std::move(opened), std::move(fn),
                                                                  /*is_persistent=*/true));
    db.collection_cache.handles.emplace(std::move(name), handle);
    return handle;
}

std::vector<std::string> collections(const VectorDatabase& db) {
    if (!db.is_persistent) return {};
    return store::list_collections(db.path);
}

// Drops the store of a cached handle without flushing it, and those of the collections it has
// cached in turn: a deleted collection's stores must not write their files back, and their
// locks must not stand in the way of the deletion.
void close_without_flush(nb::handle handle) {
    VectorDatabase& db = *nb::inst_ptr<VectorDatabase>(handle);
    db.inner->check_process();
    std::unique_ptr<VectorStore> taken;
    {
        std::unique_lock lock(db.inner->lock, std::defer_lock);
        lock_engine(lock);
        taken = std::move(db.inner->store);
    }
    std::map<std::string, nb::object> nested;
    {
        std::unique_lock lock(db.collection_cache.lock);
        nested.swap(db.collection_cache.handles);
    }
    for (const auto& [name, nested_handle] : nested) close_without_flush(nested_handle);
}

void delete_collection(VectorDatabase& db, nb::handle name_arg) {
    require_persistent(db);
    std::string name = checked_collection_name(name_arg);
    store::require_collection(db.path, name);

    // A store still open on these files would write them back at its next flush, over whatever
    // takes the name next. This handle's own copy is closed; any other holder keeps the file
    // locked and the engine refuses the deletion.
    nb::object cached;
    {
        std::unique_lock lock(db.collection_cache.lock);
        if (auto found = db.collection_cache.handles.find(name); found != db.collection_cache.handles.end()) {
            cached = std::move(found->second);
            db.collection_cache.handles.erase(found);
        }
    }
    if (cached.is_valid()) close_without_flush(cached);
    store::delete_collection(db.path, name);
}

}  // namespace

int visit_collection_cache(VectorDatabase& db, visitproc visit, void* arg) {
    // The collector may run while collection() holds the lock on this thread; it must not wait.
    // Reporting fewer references only makes the collector keep objects alive.
    std::shared_lock lock(db.collection_cache.lock, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    for (const auto& [name, handle] : db.collection_cache.handles) Py_VISIT(handle.ptr());
    return 0;
}

void clear_collection_cache(VectorDatabase& db) {
    std::map<std::string, nb::object> dropped;
    {
        std::unique_lock lock(db.collection_cache.lock, std::try_to_lock);
        if (!lock.owns_lock()) return;
        dropped.swap(db.collection_cache.handles);
    }
    // Released here, outside the lock: a dropped handle may be the last reference to others.
}

void bind_collection_methods(nb::class_<VectorDatabase>& cls) {
    cls.def("collection", &collection, nb::arg("name").none(), nb::arg("embedding_fn").none() = nb::none(),
            nb::sig("def collection(self, name: str, embedding_fn: collections.abc.Callable[[list[str]], object] | "
                    "None = None) -> VectorDatabase"),
            R"(The named collection of this persistent database, created on first use with this database's
dimension. Repeated calls return the same handle; close it like any other.

Args:
    name: letters, digits and "_" only.
    embedding_fn: as for tavrin.open().

Returns:
    A VectorDatabase handle on the collection (kept under this database's path in
    "collections/<name>").

Raises:
    ValueError: an empty or invalid name, or an in-memory database.
    RuntimeError: the handle is closed, or the collection cannot be opened.)")
        .def("collections", &collections, nb::sig("def collections(self) -> list[str]"),
             R"(The names of this database's collections on disk.

Returns:
    A sorted list of names; [] for an in-memory database.

Raises:
    RuntimeError: the collections directory cannot be read.)")
        .def("delete_collection", &delete_collection, nb::arg("name").none(),
             nb::sig("def delete_collection(self, name: str) -> None"),
             R"(Delete a collection: every file of its store, and its nested collections.

Args:
    name: the collection's name.

Raises:
    ValueError: no such collection ("Collection '...' not found") or an invalid name.
    RuntimeError: the collection is open somewhere, or its files cannot be removed.)");
}

}  // namespace tavrin::python
