// The names of every file of a persistent store. Side files are formed from the base path as
// the caller gave it, never from the main file's name: "db" and "db.kest" share a main file but
// not a log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::kest {

// Throws tavrin::Error (ErrorKind::InvalidArgument) for a path no store can live at: the empty
// path, or one holding a NUL character.
void check_store_path(std::string_view base);

// The base path itself when its last component's extension is exactly "kest" (a leading dot
// starts a hidden name, not an extension), else the base path with ".kest" appended. Checks
// the path first (check_store_path).
std::string compute_kest_path(const std::string& base);

struct StorePaths {
    std::string base;
    std::string main;      // compute_kest_path(base)
    std::string wal;       // base + ".wal"
    std::string wal_meta;  // base + ".wal.meta": the log epoch
    std::string vecs;      // base + ".vecs": dense vectors by slot
    std::string vecs_checksums;  // base + ".vecs.crc": block checksums of the vector file
    std::string records;   // base + ".records": the records snapshot
    std::string segments;  // base + ".segments": the serialized graph
    // The next version of a file while a checkpoint writes it, renamed over the file when whole.
    std::string main_tmp;     // main + ".tmp"
    std::string vecs_tmp;     // vecs + ".tmp"
    std::string vecs_checksums_tmp;  // vecs_checksums + ".tmp"
    std::string records_tmp;  // records + ".tmp"
    // base + ".ckpt": present exactly while a full checkpoint's renames are in flight.
    std::string checkpoint_marker;
    // base + ".deleting": the main file renamed while the store is being deleted; the store
    // stops existing at that rename, and whoever finds this name finishes the deletion.
    std::string deletion_marker;
    // The base path as a directory: nested collections and the text index live under it. Empty
    // when the base path names the main file itself, which then has no such directory.
    std::string directory;
    // The full-text index's directory: "text_index" under the base path with a trailing ".kest"
    // dropped, so "db" and "db.kest" both keep it in "db/text_index".
    std::string text_index;

    static StorePaths from_base(const std::string& base);

    // Every file the store can own, main file first: deleting a store removes exactly these
    // and `directory`, so a new kind of file is added here or it outlives its store.
    std::vector<std::string> files() const;
};

}  // namespace tavrin::kest
