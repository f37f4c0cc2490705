// Lazy iteration over ids and records. An iterator works from the ids live when it was made
// and holds no lock between steps: each step takes the read lock for one lookup, skips ids
// deleted since, and fails once the handle is closed. Python objects are built after the lock
// is released (building one may run arbitrary Python code through the garbage collector).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversions.hpp"
#include "database.hpp"

namespace tavrin::python {

namespace {

struct IdSnapshot {
    InnerPtr inner;
    std::vector<std::string> ids;
    std::size_t next = 0;
};

IdSnapshot snapshot(const VectorDatabase& db) { return IdSnapshot{db.inner, db.store()->ids(), 0}; }

struct VectorDatabaseIdIterator {
    IdSnapshot state;

    nb::str next() {
        const std::string* found = nullptr;
        {
            StoreRead store(*state.inner);
            while (found == nullptr && state.next < state.ids.size()) {
                const std::string& id = state.ids[state.next++];
                if (holds_live_record(*store, id)) found = &id;
            }
        }
        if (found == nullptr) throw nb::stop_iteration();
        return nb::str(found->data(), found->size());
    }
};

struct VectorDatabaseIterator {
    IdSnapshot state;

    nb::dict next() {
        const std::string* found = nullptr;
        std::optional<vector::store::StoredVector> record;
        {
            StoreRead store(*state.inner);
            while (!record && state.next < state.ids.size()) {
                found = &state.ids[state.next++];
                // Deleted records and records without a dense vector are skipped.
                record = store->get(*found);
            }
        }
        if (!record) throw nb::stop_iteration();
        return record_to_pydict(*found, record->vector, record->metadata);
    }
};

}  // namespace

void bind_iterators(nb::module_& m, nb::class_<VectorDatabase>& cls) {
    nb::class_<VectorDatabaseIdIterator>(m, "VectorDatabaseIdIterator", "Lazy iterator over the ids of a database.")
        .def(
            "__iter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __iter__(self) -> VectorDatabaseIdIterator"),
            R"(An iterator is its own iterator.

Returns:
    The iterator itself.)")
        .def("__next__", &VectorDatabaseIdIterator::next, nb::sig("def __next__(self) -> str"),
             R"(The next id, in storage order, of the ids live when the iterator was made; ids deleted
since are skipped.

Returns:
    The id.

Raises:
    StopIteration: after the last id.
    RuntimeError: the handle was closed.)");

    // Not a module attribute: the record iterator is reached through iter(db). Its type lives
    // in the VectorDatabase class, which owns it.
    nb::class_<VectorDatabaseIterator>(cls, "VectorDatabaseIterator", "Lazy iterator over the records of a database.")
        .def(
            "__iter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __iter__(self) -> collections.abc.Iterator[dict]"),
            R"(An iterator is its own iterator.

Returns:
    The iterator itself.)")
        .def("__next__", &VectorDatabaseIterator::next, nb::sig("def __next__(self) -> dict"),
             R"(The next record, in storage order, of those live when the iterator was made; records
deleted since, and records without a dense vector, are skipped.

Returns:
    A dict {"id": str, "vector": list[float], "metadata": dict}.

Raises:
    StopIteration: after the last record.
    RuntimeError: the handle was closed.)");

    cls.def(
        "ids", [](const VectorDatabase& db) { return VectorDatabaseIdIterator{snapshot(db)}; },
        R"(A lazy iterator over the ids of the live records, of every kind, in storage order. It
holds no lock between steps: it skips ids deleted after it was made, and does not see ids
added later.

Returns:
    A VectorDatabaseIdIterator yielding str.

Raises:
    RuntimeError: the handle is closed (also raised by a later step once it is).)");
    cls.def(
        "__iter__", [](const VectorDatabase& db) { return VectorDatabaseIterator{snapshot(db)}; },
        nb::sig("def __iter__(self) -> collections.abc.Iterator[dict]"),
        R"(iter(db): a lazy iterator over the records that have a dense vector, in storage order, as
ids() walks them.

Returns:
    An iterator yielding dicts {"id": str, "vector": list[float], "metadata": dict}.

Raises:
    RuntimeError: the handle is closed (also raised by a later step once it is).)");
}

}  // namespace tavrin::python
