// The names of every file of a persistent store. Side files are formed from the base path as
// the caller gave it, never from the main file's name: "db" and "db.kest" share a main file but
// not a log.
#pragma once

#include <string>

namespace tavrin::kest {

// The base path itself when its last component's extension is exactly "kest", else the base
// path with ".kest" appended.
std::string compute_kest_path(const std::string& base);

struct StorePaths {
    std::string base;
    std::string main;      // compute_kest_path(base)
    std::string wal;       // base + ".wal"
    std::string wal_meta;  // base + ".wal.meta": the log epoch
    std::string vecs;      // base + ".vecs": dense vectors by slot
    std::string records;   // base + ".records": the records snapshot
    std::string segments;  // base + ".segments": the serialized graph

    static StorePaths from_base(const std::string& base);
};

}  // namespace tavrin::kest
