// The Python handle of one database: the engine store behind a reader-writer lock, the
// embedding function, and the rules every method follows (closed handle, borrows, errors).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>
#include <unistd.h>

#include "core/error.hpp"
#include "vector/store/vector_store.hpp"

namespace tavrin::python {

namespace nb = nanobind;
using vector::store::VectorStore;

// The id of the calling process, without a system call (kept current across fork()).
pid_t current_process();

// The engine state behind a handle: the open store, or null once the handle is closed.
// Iterators keep their own reference so they can notice a close between two steps.
struct VectorDatabaseInner {
    std::shared_mutex lock;
    std::unique_ptr<VectorStore> store;
    // The process that opened the store. A forked child inherits the handle but not the
    // store's threads, and may inherit its locks held by a parent thread; its writes would
    // change the parent's files behind the parent's back. So every use in another process
    // fails before it takes a lock or touches a file, and the child never closes the store.
    const pid_t owner = current_process();

    VectorDatabaseInner() = default;
    VectorDatabaseInner(const VectorDatabaseInner&) = delete;
    VectorDatabaseInner& operator=(const VectorDatabaseInner&) = delete;
    ~VectorDatabaseInner();

    // Throws an engine error (RuntimeError) when called in a process other than the owner.
    void check_process() const;
};
using InnerPtr = std::shared_ptr<VectorDatabaseInner>;

// Takes a handle's engine lock (`lock` is a std::unique_lock or std::shared_lock on it, not yet
// locked). A thread holding the interpreter lock gives it up while it waits and takes it back
// once it holds the engine lock: a batch search builds its results with the interpreter lock
// while it still holds the engine lock, so waiting for one while holding the other could wait
// forever.
template <typename Lock>
void lock_engine(Lock& lock) {
    if (lock.try_lock()) return;
    if (PyGILState_Check() != 0) {
        nanobind::gil_scoped_release release;
        lock.lock();
        return;
    }
    lock.lock();
}

// The store under the shared lock, for reading. Throws "database is closed" as an engine error
// (a C++ exception, so it is safe where the interpreter lock is released).
class StoreRead {
public:
    explicit StoreRead(VectorDatabaseInner& inner);
    const VectorStore& operator*() const { return *store_; }
    const VectorStore* operator->() const { return store_; }

private:
    std::shared_lock<std::shared_mutex> lock_;
    const VectorStore* store_ = nullptr;
};

// The store under the exclusive lock, for writing.
class StoreWrite {
public:
    explicit StoreWrite(VectorDatabaseInner& inner);
    VectorStore& operator*() const { return *store_; }
    VectorStore* operator->() const { return store_; }

private:
    std::unique_lock<std::shared_mutex> lock_;
    VectorStore* store_ = nullptr;
};

class VectorDatabase;

// The handles already returned by collection(), by name, so that asking again gives the same
// object. The lock is tried, never waited for, by the garbage collector (see collections.cpp).
struct CollectionCache {
    std::shared_mutex lock;
    std::map<std::string, nb::object> handles;
};

// A call's claim on the handle for its whole duration. Calls share the handle; the few that
// need it alone (the ef_search setter, optimize) wait until the calls in progress end, and
// calls arriving meanwhile wait for them. A call made on the same thread from inside another
// call on the handle (from Python code that call runs) cannot wait for it and fails with
// "database handle is in use by another call".
class SharedBorrow {
public:
    explicit SharedBorrow(const VectorDatabase& db);
    ~SharedBorrow();
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    std::atomic<std::int32_t>& borrows_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(const VectorDatabase& db);
    ~ExclusiveBorrow();
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    std::atomic<std::int32_t>& borrows_;
};

// The Python str of each edge store node id, by node number: walks hand out the same objects
// again instead of decoding every id they reach on every call. The entries are valid for one
// edge store instance while no node number is freed (a freed number may come back naming
// another id); either change empties them. Used with the interpreter lock held.
class NodeNames {
public:
    // The str objects of the nodes in the order given, as a new list. Entries and strings are
    // fetched a few nodes ahead: a walk's nodes lie all over the graph, and each would
    // otherwise cost its cache misses one after another.
    nb::list get_list(const graph::EdgeStore& edges, const std::vector<graph::EdgeStore::NodeNumber>& nodes);
    void clear() { by_node_.clear(); }

private:
    std::uint64_t instance_ = 0;
    std::uint64_t freed_nodes_ = 0;
    std::vector<nb::object> by_node_;
};

class VectorDatabase {
public:
    VectorDatabase(std::string path, std::unique_ptr<VectorStore> store, nb::object embedding_fn,
                   bool is_persistent);

    StoreRead store() const { return StoreRead(*inner); }
    StoreWrite store_mut() const { return StoreWrite(*inner); }
    // The store's dimension (the token dimension for a multi-vector store).
    std::uint32_t live_dimensions() const { return store()->dimensions(); }
    bool live_is_multi_vector() const { return store()->is_multi_vector(); }

    std::string path;
    InnerPtr inner;
    nb::object embedding_fn;  // None when not given
    CollectionCache collection_cache;
    bool is_persistent;
    mutable NodeNames node_names;  // used with the interpreter lock held

private:
    friend class SharedBorrow;
    friend class ExclusiveBorrow;
    // Number of calls in progress; -1 while one call holds the handle exclusively.
    mutable std::atomic<std::int32_t> borrows_{0};
};

// Whether the record store holds a live record under this id (with or without a dense vector).
bool holds_live_record(const VectorStore& store, std::string_view id);

// Raises a Python exception of `type` with `message`. Needs the interpreter lock.
[[noreturn]] void raise_python(PyObject* type, const std::string& message);

// Maps an engine error to Python: ValueError when its text names a bad argument (dimension,
// not found, k=0 ...), RuntimeError otherwise. Sets the Python error indicator.
void convert_error(const Error& error);

// Garbage collector support for the cached collection handles a handle owns: visit them, or
// drop them to break a reference cycle.
int visit_collection_cache(VectorDatabase& db, visitproc visit, void* arg);
void clear_collection_cache(VectorDatabase& db);

// A dense query: a 1-D float32 array (copied, so the search never reads memory another thread
// may change), or any sequence of floats; ValueError otherwise.
std::vector<float> extract_query_vector(nb::handle query);

// Builds the index on the first search of a collection that outgrew exhaustive search without
// getting one. The cheap check runs under the shared lock; only a build takes the handle
// exclusively, and ensure_index_ready re-checks under the store's maintenance lock, so
// concurrent first searches build once. Call without the interpreter lock.
void ensure_index_for_search(const VectorDatabase& db);

// Registration, one per source file; module.cpp calls them in order.
void bind_errors(nb::module_& m);
nb::class_<VectorDatabase> bind_database(nb::module_& m);
void bind_iterators(nb::module_& m, nb::class_<VectorDatabase>& cls);
void bind_write_methods(nb::class_<VectorDatabase>& cls);
void bind_read_methods(nb::class_<VectorDatabase>& cls);
void bind_search_methods(nb::class_<VectorDatabase>& cls);
void bind_sparse_methods(nb::class_<VectorDatabase>& cls);
void bind_edge_methods(nb::class_<VectorDatabase>& cls);
void bind_text_methods(nb::class_<VectorDatabase>& cls);
void bind_open(nb::module_& m);
void bind_create(nb::module_& m);
void bind_recover(nb::module_& m);
void bind_verify(nb::module_& m);
void bind_lifecycle_methods(nb::class_<VectorDatabase>& cls);
void bind_collection_methods(nb::class_<VectorDatabase>& cls);

}  // namespace tavrin::python
