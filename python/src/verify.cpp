// tavrin.verify(path): a read-only check of every file of a store, for the `tavrin verify`
// command and for callers that want to know whether a store is sound before opening it.
#include <nanobind/nanobind.h>

#include "database.hpp"
#include "parsing.hpp"
#include "vector/store/verify.hpp"

namespace tavrin::python {

namespace {

// Exposes verify_store as tavrin.verify and copies its report into plain Python dicts and lists.
// The path goes through os.fspath and read_store_path, and ":memory:" is refused before the engine
// sees it. The check runs with the interpreter lock released, and engine errors are mapped by kind
// to FileNotFoundError, ValueError or RuntimeError. Findings, files and nested collection paths
// are then copied entry by entry, and the report itself supplies "ok".
constexpr const char* kVerifyDoc =
    R"(Check every file of the database at `path` without opening it, and return what is damaged.

Reads the main file (header, footer, manifest and its checksum, body section placement, the
stored records' slot numbering and metadata), the log epoch file, the records snapshot and
whether these files agree on the stored state, every write-ahead log record (framing, checksum,
decoding, sequence), the vector file against its block checksums (`.vecs.crc`) and the slots the
records give it, and the graph file (`.segments`): it decodes whole, matches the store's
dimension and metric, numbers no more nodes than the store has slots, and every live record's
node holds the vector the vector file stores. Nested collections are checked the same way.

Nothing is written, repaired or replayed: files are opened read-only, and the store is not
opened through open() (which would finish an interrupted checkpoint or cut a torn log record).
The database must not be open in any process while it is checked.

Args:
    path: the base path of the store as given to open() or create() (str or os.PathLike).

Returns:
    A dict:
      "ok": True when no finding is an error,
      "findings": a list of dicts {"severity": "error" | "warning", "file": str,
                  "offset": int | None (byte offset of the fault in that file), "problem": str},
      "files": a list of dicts {"path": str, "size": int, "role": str} for every file read,
      "records": live records of the stored state (before the log),
      "log_records": intact records in the write-ahead log,
      "graph_nodes": nodes of the graph file (0 without one),
      "collections": base paths of the nested collections checked.

Raises:
    FileNotFoundError: no store at `path`.
    ValueError: `path` is ":memory:" or no store can live at it.
    RuntimeError: the store is open (locked) in this or another process, or cannot be read.)";

// The path is converted before any verification starts, so a wrong path type raises before any
// file is read.
nb::dict verify(nb::handle path_arg) {
    // PyOS_FSPath returns a new reference, or null with an exception set. steal takes ownership of
    // it, and an invalid result rethrows the pending exception.
    nb::object fspath = nb::steal(PyOS_FSPath(path_arg.ptr()));
    if (!fspath.is_valid()) throw nb::python_error();
    std::string path = read_store_path(fspath);
    // An in-memory store has no files to check.
    if (path == ":memory:") raise_python(PyExc_ValueError, "verify needs a store on disk, not \":memory:\"");
    vector::store::VerifyReport report;
    try {
        // The release guard is inside the try, so the lock is taken back when the scope unwinds,
        // before the catch builds a Python exception.
        nb::gil_scoped_release release;
        report = vector::store::verify_store(path);
    } catch (const Error& error) {
        // Every other error kind falls through to RuntimeError.
        if (error.kind() == ErrorKind::NotFound) raise_python(PyExc_FileNotFoundError, error.what());
        if (error.kind() == ErrorKind::InvalidArgument) raise_python(PyExc_ValueError, error.what());
        raise_python(PyExc_RuntimeError, error.what());
    }
    nb::list findings;
    for (const auto& finding : report.findings) {
        nb::dict item;
        item["severity"] = finding.severity == vector::store::VerifyFinding::Severity::Error ? "error" : "warning";
        item["file"] = finding.file;
        // A finding without a byte offset gets None.
        item["offset"] = finding.offset ? nb::cast(*finding.offset) : nb::none();
        item["problem"] = finding.problem;
        findings.append(item);
    }
    nb::list files;
    for (const auto& file : report.files) {
        nb::dict item;
        item["path"] = file.path;
        item["size"] = file.size;
        item["role"] = file.role;
        files.append(item);
    }
    nb::list collections;
    for (const auto& name : report.collections) collections.append(name);
    nb::dict out;
    // ok comes from the report's own method, not from the findings list built above.
    out["ok"] = report.ok();
    out["findings"] = findings;
    out["files"] = files;
    out["records"] = report.records;
    out["log_records"] = report.log_records;
    out["graph_nodes"] = report.graph_nodes;
    out["collections"] = collections;
    return out;
}

}  // namespace

void bind_verify(nb::module_& m) {
    m.def("verify", &verify, nb::arg("path"), nb::sig("def verify(path: str | os.PathLike[str]) -> dict"), kVerifyDoc);
}

}  // namespace tavrin::python
