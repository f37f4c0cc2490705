// Checking a persistent store's files without opening it.
//
// Opening a store repairs what it can on the way in: it finishes an interrupted checkpoint, cuts
// a torn last log record off, rebuilds a graph file it cannot trust and may checkpoint. That is
// right for using a store and wrong for inspecting one, which must leave every byte as found.
// verify_store() reads each file of the store through the same readers open uses (footer,
// header, manifest, log scan, records snapshot, epoch file, vector block checksums, graph
// decoder) on read-only descriptors, never writes, never maps a file (a file cut short under a
// map would fault), and turns every fault into a finding instead of stopping at the first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::vector::store {

struct VerifyFinding {
    // Error: the file is damaged or disagrees with another; open refuses the store or serves
    // wrong data. Warning: not damage as such, but worth knowing (a last write a crash cut short,
    // a vector file without checksums, an interrupted checkpoint that the next open finishes).
    enum class Severity { Error, Warning };
    Severity severity = Severity::Error;
    std::string file;
    std::optional<std::uint64_t> offset;  // byte offset in `file` where the fault starts, if known
    std::string problem;
};

struct VerifiedFile {
    std::string path;
    std::uint64_t size = 0;
    std::string role;  // "main", "log", "log epoch", "records snapshot", "vectors", ...
};

struct VerifyReport {
    std::vector<VerifiedFile> files;       // every file read, collections' files included
    std::vector<VerifyFinding> findings;   // in the order found
    std::uint64_t records = 0;             // live records of the stored state (before the log)
    std::uint64_t log_records = 0;         // intact records in the log
    std::uint64_t graph_nodes = 0;         // nodes of the graph file, 0 without one
    std::vector<std::string> collections;  // names of the nested collections checked

    bool ok() const;
};

// Reads and checks every file of the store at base path `path` and of its nested collections.
// Writes nothing. Throws Error (NotFound) when there is no main file at the path, Error
// (InvalidArgument) for a path no store can live at, and Error (Io) "Database is locked by
// another process" while the store is open (its files may change under the check).
VerifyReport verify_store(const std::string& path);

}  // namespace tavrin::vector::store
