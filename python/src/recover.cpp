// tavrin.recover(path): the explicit way past a write-ahead log damaged in the middle.
#include <nanobind/nanobind.h>

#include "database.hpp"
#include "parsing.hpp"
#include "vector/store/recovery.hpp"

namespace tavrin::python {

namespace {

constexpr const char* kRecoverDoc =
    R"(Recover the database at `path` when open() refuses it because its write-ahead log is
damaged in the middle (intact records follow bytes that are not a record).

Keeps the records logged before the damage and drops the damaged record and every record
after it: the store opens in the last state its log holds whole. The damaged log is first
copied, whole, to `path + ".wal.damaged-<unix time>"` beside the store (never overwriting an
earlier copy). A sound log, including one whose last record a crash cut short, is left as it
is. The database must not be open.

Args:
    path: the database's base path (str).

Returns:
    A dict:
      "kept": records the log holds afterwards,
      "dropped": records cut off (the damaged one and the intact ones behind it; 0 when the
                 log was sound),
      "damaged_log": path of the preserved copy, or None when nothing changed,
      "offset": byte offset of the damage in that copy, or None when nothing changed.

Raises:
    ValueError: no database at `path`, or a path no database can live at.
    RuntimeError: the database is open (locked), or its files cannot be read or written.)";

nb::dict recover(nb::handle path_arg) {
    // The path is validated before any file is opened, so a malformed path is a ValueError even
    // when the database is missing or locked.
    std::string path = read_store_path(path_arg);
    vector::store::LogRecovery result;
    // The release guard lives inside the try block, so unwinding destroys it before the handler
    // runs, and convert_error executes with the interpreter lock held again.
    try {
        nb::gil_scoped_release release;
        result = vector::store::recover_log(path);
    } catch (const Error& error) {
        // nb::python_error takes up the Python exception that convert_error leaves pending for the
        // engine Error and carries it out to nanobind.
        convert_error(error);
        throw nb::python_error();
    }
    nb::dict out;
    out["kept"] = result.kept;
    out["dropped"] = result.dropped;
    // An empty optional becomes None; a set one is cast to its Python value.
    out["damaged_log"] = result.damaged_log ? nb::cast(*result.damaged_log) : nb::none();
    out["offset"] = result.offset ? nb::cast(*result.offset) : nb::none();
    return out;
}

}  // namespace

void bind_recover(nb::module_& m) {
    // .none() lets None reach read_store_path, so its own checks judge it instead of nanobind
    // rejecting it.
    m.def("recover", &recover, nb::arg("path").none(), nb::sig("def recover(path: str) -> dict"), kRecoverDoc);
}

}  // namespace tavrin::python
