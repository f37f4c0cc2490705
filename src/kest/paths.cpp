#include "kest/paths.hpp"

#include "core/error.hpp"

namespace tavrin::kest {

void check_store_path(std::string_view base) {
    // The system calls read a path up to its first NUL: "db\0x" would name "db" for one file and
    // "db" again for every side file, so a rename or removal meant for a side file would hit
    // the main file. An empty path would scatter hidden ".kest", ".wal", ... files in the
    // working directory.
    if (base.empty()) throw Error("path must not be empty", ErrorKind::InvalidArgument);
    if (base.find('\0') != std::string_view::npos) {
        throw Error("path must not contain a NUL character", ErrorKind::InvalidArgument);
    }
}

std::string compute_kest_path(const std::string& base) {
    check_store_path(base);
    auto slash = base.find_last_of('/');
    std::string_view name = std::string_view(base).substr(slash == std::string::npos ? 0 : slash + 1);
    auto dot = name.find_last_of('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "kest") return base;
    return base + ".kest";
}

StorePaths StorePaths::from_base(const std::string& base) {
    StorePaths paths;
    paths.base = base;
    paths.main = compute_kest_path(base);
    paths.wal = base + ".wal";
    paths.wal_meta = paths.wal + ".meta";
    paths.vecs = base + ".vecs";
    paths.vecs_checksums = paths.vecs + ".crc";
    paths.records = base + ".records";
    paths.segments = base + ".segments";
    paths.main_tmp = paths.main + ".tmp";
    paths.vecs_tmp = paths.vecs + ".tmp";
    paths.vecs_checksums_tmp = paths.vecs_checksums + ".tmp";
    paths.records_tmp = paths.records + ".tmp";
    paths.checkpoint_marker = base + ".ckpt";
    paths.deletion_marker = base + ".deleting";
    if (paths.main != base) paths.directory = base;
    const std::string stem = paths.main == base ? base.substr(0, base.size() - 5) : base;
    paths.text_index = stem + "/text_index";
    return paths;
}

std::vector<std::string> StorePaths::files() const {
    return {main,     wal,      wal_meta,           vecs,        records,           segments,       vecs_checksums,
            main_tmp, vecs_tmp, vecs_checksums_tmp, records_tmp, checkpoint_marker, deletion_marker};
}

}  // namespace tavrin::kest
