// flush() and the context manager's exit.
#include <nanobind/nanobind.h>

#include "database.hpp"

namespace tavrin::python {

namespace {

void flush_store(VectorDatabase& db) {
    try {
        db.store_mut()->flush();
    } catch (const Error& e) {
        convert_error(e);
        throw nb::python_error();
    }
}

}  // namespace

void bind_lifecycle_methods(nb::class_<VectorDatabase>& cls) {
    cls.def("flush", &flush_store, "Write pending changes to the storage file and empty the write-ahead log.")
        .def(
            "__exit__",
            [](VectorDatabase& db, nb::handle, nb::handle, nb::handle) {
                flush_store(db);
                return false;
            },
            nb::arg("_exc_type").none(), nb::arg("_exc_val").none(), nb::arg("_exc_tb").none(),
            "Flush on leaving a with block; the handle stays open and exceptions propagate.");
}

}  // namespace tavrin::python
