// flush(), the context manager's exit, and the maintenance calls: compact, optimize, merge.
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nanobind/nanobind.h>

#include "database.hpp"
#include "parsing.hpp"

namespace tavrin::python {

namespace {

// flush() and a with block's exit both go through here, so they reach the store the same way and
// raise the same errors.
void flush_store(VectorDatabase& db) { db.store_mut()->flush(); }

std::size_t optimize(VectorDatabase& db) {
    // The borrow lives until the function returns, so it covers the whole optimize run, including
    // its store_mut() lookup.
    ExclusiveBorrow borrow(db);
    return db.store_mut()->optimize();
}

std::size_t merge_from(VectorDatabase& db, VectorDatabase& other, nb::handle key_prefix) {
    std::optional<std::string> prefix;
    // The prefix is read, and its type checked, before any lock is taken, so a bad key_prefix
    // never leaves a lock held.
    if (!key_prefix.is_none()) prefix = std::string(read_str(key_prefix, "key_prefix"));
    VectorDatabaseInner& mine = *db.inner;
    VectorDatabaseInner& theirs = *other.inner;
    // The inner objects are compared rather than the handles, so two handles sharing one inner
    // count as the same database; one thread cannot hold both the write and the read lock of a
    // single shared_mutex.
    if (&mine == &theirs) raise_python(PyExc_ValueError, "cannot merge a database into itself");
    mine.check_process();
    theirs.check_process();

    // Two merges in opposite directions take the same two locks; taking the one at the lower
    // address first keeps them from waiting on each other.
    std::unique_lock<std::shared_mutex> write(mine.lock, std::defer_lock);
    // Both locks are built unlocked so that the order below can decide which one is taken first.
    std::shared_lock<std::shared_mutex> read(theirs.lock, std::defer_lock);
    // std::less gives a total order even for pointers to unrelated objects, which the built-in <
    // operator does not guarantee.
    if (std::less<const VectorDatabaseInner*>{}(&mine, &theirs)) {
        lock_engine(write);
        lock_engine(read);
    } else {
        lock_engine(read);
        lock_engine(write);
    }
    // Checked only once both locks are held: a close on another thread before that point would
    // otherwise leave a null store here.
    if (!mine.store || !theirs.store) throw Error("database is closed");
    // A nullopt prefix copies each id unchanged.
    return mine.store->merge_from_with_prefix(*theirs.store, prefix);
}

}  // namespace

void bind_lifecycle_methods(nb::class_<VectorDatabase>& cls) {
    cls.def("flush", &flush_store,
            R"(Write pending changes to the database's files (a checkpoint) and empty the write-ahead log.
Batch writes are durable once it returns. Does nothing for an in-memory database.

Raises:
    RuntimeError: the handle is closed, or the files cannot be written (the log keeps the
        changes).)")
        .def(
            "__exit__",
            [](VectorDatabase& db, nb::handle, nb::handle, nb::handle) {
                // The handle stays open; if flush raises, that error comes out of __exit__ itself.
                flush_store(db);
                return false;
            },
            nb::arg("_exc_type").none(), nb::arg("_exc_val").none(), nb::arg("_exc_tb").none(),
            nb::sig("def __exit__(self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, "
                    "_exc_tb: types.TracebackType | None) -> bool"),
            R"(Leave a with block: flush() the handle, which stays open.

Args:
    _exc_type, _exc_val, _exc_tb: the exception that ends the block, or None; it is not
        handled.

Returns:
    False, so that an exception raised in the block propagates.

Raises:
    RuntimeError: as flush(): the handle is closed, or the files cannot be written.)")
        .def(
            "compact", [](VectorDatabase& db) { return db.store_mut()->compact(); },
            R"(Remove deleted records for good, renumber the rest and rebuild the index.

Returns:
    The number of deleted records removed.

Raises:
    RuntimeError: the handle is closed, or the files cannot be written.)")
        .def("optimize", &optimize,
             R"(Compact when there are deleted records, then refresh the index that searches read.

Returns:
    0.

Raises:
    RuntimeError: the handle is closed, or the files cannot be written.)")
        .def("merge_from", &merge_from, nb::arg("other"), nb::arg("key_prefix").none() = nb::none(),
             nb::sig("def merge_from(self, other: VectorDatabase, key_prefix: str | None = None) -> int"),
             R"(Copy the records of another database into this one.

Args:
    other: an open database of the same dimension.
    key_prefix: prepended to each copied id, or None.

Returns:
    The number of records copied; ids already present here are kept and skipped.

Raises:
    ValueError: `other` is this database, or its dimension differs.
    RuntimeError: either handle is closed.)");
}

}  // namespace tavrin::python
