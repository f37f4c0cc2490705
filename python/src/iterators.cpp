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
            nb::sig("def __iter__(self) -> VectorDatabaseIdIterator"), "Returns the iterator itself.")
        .def("__next__", &VectorDatabaseIdIterator::next,
             "The next id, in storage order. Raises StopIteration after the last one.");

    // Not a module attribute: the record iterator is reached through iter(db). Its type lives
    // in the VectorDatabase class, which owns it.
    nb::class_<VectorDatabaseIterator>(cls, "VectorDatabaseIterator", "Lazy iterator over the records of a database.")
        .def(
            "__iter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __iter__(self) -> collections.abc.Iterator[dict]"), "Returns the iterator itself.")
        .def("__next__", &VectorDatabaseIterator::next,
             "The next record as a dict {'id', 'vector', 'metadata'}, in storage order. Raises StopIteration after "
             "the last one.");

    cls.def("ids", [](const VectorDatabase& db) { return VectorDatabaseIdIterator{snapshot(db)}; },
            "Lazy iterator over the ids, in storage order.");
    cls.def("__iter__", [](const VectorDatabase& db) { return VectorDatabaseIterator{snapshot(db)}; },
            nb::sig("def __iter__(self) -> collections.abc.Iterator[dict]"),
            "Lazy iterator over the records as dicts.");
}

}  // namespace tavrin::python
