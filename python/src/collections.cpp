// Named collections: further stores kept under `<path>/collections/<name>` of a persistent
// database, created or opened on first use and cached on the parent handle.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include "database.hpp"
#include "kest/file_io.hpp"
#include "kest/paths.hpp"
#include "parsing.hpp"

namespace tavrin::python {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStorageSuffix = ".kest";

// The name check is what keeps a collection inside the collections directory: letters, digits
// and "_" can never spell a separator, "..", or any other path syntax.
bool is_name_character(Py_UCS4 c) { return c == '_' || Py_UNICODE_ISALPHA(c) || Py_UNICODE_ISDECIMAL(c); }

std::string checked_collection_name(nb::handle name) {
    std::string text(read_str(name, "name"));
    if (text.empty()) raise_python(PyExc_ValueError, "Collection name cannot be empty");
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (!is_name_character(PyUnicode_READ_CHAR(name.ptr(), i))) {
            raise_python(PyExc_ValueError, "Collection name must contain only alphanumeric characters and underscores");
        }
    }
    return text;
}

void require_persistent(const VectorDatabase& db) {
    if (!db.is_persistent) raise_python(PyExc_ValueError, "Collections require persistent storage");
}

fs::path collections_dir(const VectorDatabase& db) { return fs::path(db.path) / "collections"; }

// The main storage file of collection `name`; its side files share the path without the suffix.
fs::path collection_storage_file(const VectorDatabase& db, const std::string& name) {
    return collections_dir(db) / (name + std::string(kStorageSuffix));
}

bool is_utf8(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(decoded);
    return true;
}

nb::object cached_collection(VectorDatabase& db, const std::string& name) {
    std::shared_lock lock(db.collection_cache.lock);
    auto found = db.collection_cache.handles.find(name);
    return found == db.collection_cache.handles.end() ? nb::object() : found->second;
}

// What a new collection takes over from its parent.
struct ParentShape {
    std::uint32_t dimensions = 0;
    bool multi_vector = false;
};

ParentShape parent_shape(const VectorDatabase& db) {
    StoreRead store = db.store();
    return {store->dimensions(), store->is_multi_vector()};
}

// Opens the collection's store, or creates it from the parent's shape: a dense store of the
// parent's dimension with default settings. A parent whose dimension is not fixed yet gives an
// empty collection whose first insert fixes its own dimension.
std::unique_ptr<VectorStore> open_or_create_collection_store(const std::string& path, const ParentShape& parent) {
    std::error_code error;
    if (fs::exists(kest::compute_kest_path(path), error)) return VectorStore::open(path);
    if (parent.multi_vector) throw Error("multi-vector collections are not available yet");
    return VectorStore::open_with_dimensions(path, parent.dimensions);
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
    ParentShape parent = parent_shape(db);
    const fs::path dir = collections_dir(db);
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        raise_python(PyExc_RuntimeError, format("Failed to create collections directory: {}", error.message()));
    }
    std::string path = (dir / name).string();
    std::unique_ptr<VectorStore> store = open_or_create_collection_store(path, parent);
    nb::object fn = embedding_fn.is_none() ? db.embedding_fn : nb::borrow(embedding_fn);
    nb::object handle = nb::cast(std::make_unique<VectorDatabase>(path, std::move(store), std::move(fn),
                                                                  /*is_persistent=*/true));
    db.collection_cache.handles.emplace(std::move(name), handle);
    return handle;
}

std::vector<std::string> collections(const VectorDatabase& db) {
    std::vector<std::string> names;
    if (!db.is_persistent) return names;
    const fs::path dir = collections_dir(db);
    std::error_code error;
    if (!fs::exists(dir, error)) return names;
    fs::directory_iterator entries(dir, error);
    if (error) raise_python(PyExc_RuntimeError, format("Failed to read collections: {}", error.message()));
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) raise_python(PyExc_RuntimeError, format("Failed to read entry: {}", error.message()));
        std::error_code type_error;
        const fs::file_status status = entries->symlink_status(type_error);
        if (type_error || !fs::is_regular_file(status)) continue;
        std::string file = entries->path().filename().string();
        if (file.size() <= kStorageSuffix.size() || !file.ends_with(kStorageSuffix)) continue;
        // A name that is not UTF-8 could not have come from collection(), nor become a str.
        if (!is_utf8(file)) continue;
        file.resize(file.size() - kStorageSuffix.size());
        names.push_back(std::move(file));
    }
    if (error) raise_python(PyExc_RuntimeError, format("Failed to read entry: {}", error.message()));
    std::sort(names.begin(), names.end());
    return names;
}

// Drops the store of a handle without flushing it, as a deleted collection's handle must not
// write its files back.
void close_without_flush(nb::handle handle) {
    VectorDatabaseInner& inner = *nb::inst_ptr<VectorDatabase>(handle)->inner;
    std::unique_ptr<VectorStore> taken;
    {
        std::unique_lock lock(inner.lock);
        taken = std::move(inner.store);
    }
}

void delete_collection(VectorDatabase& db, nb::handle name_arg) {
    require_persistent(db);
    std::string name = checked_collection_name(name_arg);
    const fs::path storage = collection_storage_file(db, name);
    std::error_code error;
    if (!fs::exists(storage, error)) raise_python(PyExc_ValueError, format("Collection '{}' not found", name));

    // A store still open on these files would write them back at its next flush, over whatever
    // takes the name next. This handle's own copy is closed; any other holder keeps the file
    // locked and the deletion is refused.
    nb::object cached;
    {
        std::unique_lock lock(db.collection_cache.lock);
        if (auto found = db.collection_cache.handles.find(name); found != db.collection_cache.handles.end()) {
            cached = std::move(found->second);
            db.collection_cache.handles.erase(found);
        }
    }
    if (cached.is_valid()) close_without_flush(cached);
    kest::FileDescriptor locked = kest::open_file(storage.string(), O_RDWR);
    kest::lock_exclusive(locked.get());

    if (!fs::remove(storage, error) && error) {
        raise_python(PyExc_RuntimeError, format("Failed to delete collection: {}", error.message()));
    }
    fs::remove(collections_dir(db) / (name + ".wal"), error);  // the store is gone either way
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
            nb::sig("def collection(self, name: str, embedding_fn: object | None = None) -> VectorDatabase"),
            "The named collection of this persistent database, created on first use with this database's "
            "dimension. Repeated calls return the same handle.")
        .def("collections", &collections, "Names of the collections on disk, sorted.")
        .def("delete_collection", &delete_collection, nb::arg("name").none(),
             nb::sig("def delete_collection(self, name: str) -> None"),
             "Delete a collection's storage file and write-ahead log.");
}

}  // namespace tavrin::python
