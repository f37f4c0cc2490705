// Lazy iteration over ids and records. An iterator works from the ids live when it was made
// and holds no lock between steps: each step takes the read lock for one lookup, skips ids
// deleted since, and fails once the handle is closed.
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
        StoreRead store(*state.inner);
        while (state.next < state.ids.size()) {
            const std::string& id = state.ids[state.next++];
            if (holds_live_record(*store, id)) return nb::str(id.data(), id.size());
        }
        throw nb::stop_iteration();
    }
};

struct VectorDatabaseIterator {
    IdSnapshot state;

    nb::dict next() {
        StoreRead store(*state.inner);
        while (state.next < state.ids.size()) {
            const std::string& id = state.ids[state.next++];
            // Deleted records and records without a dense vector are skipped.
            if (auto record = store->get(id)) return record_to_pydict(id, record->vector, record->metadata);
        }
        throw nb::stop_iteration();
    }
};

}  // namespace

void bind_iterators(nb::module_& m, nb::class_<VectorDatabase>& cls) {
    nb::class_<VectorDatabaseIdIterator>(m, "VectorDatabaseIdIterator", "Lazy iterator over the ids of a database.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); },
             nb::sig("def __iter__(self) -> VectorDatabaseIdIterator"))
        .def("__next__", &VectorDatabaseIdIterator::next);

    // Not a module attribute: the record iterator is reached through iter(db). Its type lives
    // in the VectorDatabase class, which owns it.
    nb::class_<VectorDatabaseIterator>(cls, "VectorDatabaseIterator", "Lazy iterator over the records of a database.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); },
             nb::sig("def __iter__(self) -> VectorDatabase.VectorDatabaseIterator"))
        .def("__next__", &VectorDatabaseIterator::next);

    cls.def("ids", [](const VectorDatabase& db) { return VectorDatabaseIdIterator{snapshot(db)}; },
            "Lazy iterator over the ids, in storage order.");
    cls.def("__iter__", [](const VectorDatabase& db) { return VectorDatabaseIterator{snapshot(db)}; },
            nb::sig("def __iter__(self) -> collections.abc.Iterator[dict]"),
            "Lazy iterator over the records as dicts.");
}

}  // namespace tavrin::python
