#include "vector/store/collections.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "kest/file_io.hpp"

namespace tavrin::vector::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStorageSuffix = ".kest";

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Removes a file; one that is already gone is fine.
void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) kest::throw_io_error("remove", path);
}

// Removes a directory and everything under it; symbolic links inside are removed, never
// followed.
void remove_tree(const std::string& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) throw Error(format("Failed to remove {}: {}", path, error.message()), ErrorKind::Io);
}

// Locks the main file of every collection nested under `directory`, at any depth, into
// `locks`: nothing may be removed under a store that is open, in this process or another, as
// its next checkpoint would write the files back. Throws kest::kLockedMessage when one is.
void lock_nested_stores(const std::string& directory, std::vector<kest::FileDescriptor>& locks) {
    if (directory.empty()) return;
    for (const std::string& name : list_collections(directory)) {
        const kest::StorePaths nested = collection_paths(directory, name);
        locks.push_back(kest::open_file(nested.main, O_RDWR));
        kest::lock_exclusive(locks.back().get());
        // Only a real directory is searched: a symbolic link could lead back up the tree.
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(nested.directory, error))) lock_nested_stores(nested.directory, locks);
    }
}

// Removes what is left of a store whose main file is gone: its side files, its directory, and
// last its deletion marker, so that a process that dies part-way leaves the marker (and with it
// the knowledge that this is an unfinished deletion) for the next attempt. The main file is
// never touched: its absence is what lets these files go, and a new one is a new store.
void remove_store_remains(const kest::StorePaths& paths) {
    for (const std::string& file : paths.files()) {
        if (file != paths.main && file != paths.deletion_marker) remove_file(file);
    }
    if (!paths.directory.empty()) remove_tree(paths.directory);
    remove_tree(paths.text_index);  // outside `directory` when the base path names the main file
    remove_file(paths.deletion_marker);
    kest::sync_parent_directory(paths.main);
}

// Before a store is created under a name that has no main file: nothing of an earlier store of
// that name may be read into the new one (a stale log would be replayed into it, a stale graph
// file loaded for it). A deletion still running in another process holds its marker locked;
// the creation is then refused rather than racing it.
void clear_remains_of_deleted_store(const kest::StorePaths& paths) {
    kest::FileDescriptor marker;
    if (int fd = ::open(paths.deletion_marker.c_str(), O_RDWR | O_CLOEXEC); fd >= 0) {
        marker = kest::FileDescriptor(fd);
        kest::lock_exclusive(marker.get());
    } else if (errno != ENOENT) {
        kest::throw_io_error("open", paths.deletion_marker);
    }
    std::vector<kest::FileDescriptor> nested_locks;
    lock_nested_stores(paths.directory, nested_locks);
    remove_store_remains(paths);
}

}  // namespace

void check_collection_name(std::string_view name) {
    if (name.empty()) throw Error("Collection name cannot be empty", ErrorKind::InvalidArgument);
    const std::optional<std::u32string> characters = decode_utf8(name);
    const bool allowed = characters && std::all_of(characters->begin(), characters->end(), [](char32_t c) {
                             return c == U'_' || is_unicode_letter(c) || is_unicode_decimal_digit(c);
                         });
    if (!allowed) {
        throw Error("Collection name must contain only alphanumeric characters and underscores",
                    ErrorKind::InvalidArgument);
    }
}

std::string collections_directory(const std::string& parent_path) {
    return (fs::path(parent_path) / "collections").string();
}

kest::StorePaths collection_paths(const std::string& parent_path, std::string_view name) {
    return kest::StorePaths::from_base((fs::path(collections_directory(parent_path)) / name).string());
}

std::vector<std::string> list_collections(const std::string& parent_path) {
    std::vector<std::string> names;
    const fs::path directory = collections_directory(parent_path);
    std::error_code error;
    if (!fs::exists(directory, error)) return names;
    fs::directory_iterator entries(directory, error);
    if (error) throw Error(format("Failed to read collections: {}", error.message()), ErrorKind::Io);
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) throw Error(format("Failed to read entry: {}", error.message()), ErrorKind::Io);
        std::error_code type_error;
        const fs::file_status status = entries->symlink_status(type_error);
        if (type_error || !fs::is_regular_file(status)) continue;
        std::string file = entries->path().filename().string();
        if (file.size() <= kStorageSuffix.size() || !file.ends_with(kStorageSuffix)) continue;
        // A name that is not UTF-8 could not have come from a collection of this system.
        if (!decode_utf8(file)) continue;
        file.resize(file.size() - kStorageSuffix.size());
        names.push_back(std::move(file));
    }
    if (error) throw Error(format("Failed to read entry: {}", error.message()), ErrorKind::Io);
    std::sort(names.begin(), names.end());
    return names;
}

std::unique_ptr<VectorStore> open_or_create_collection(const std::string& parent_path, std::string_view name,
                                                       const ParentShape& parent) {
    std::error_code error;
    fs::create_directories(collections_directory(parent_path), error);
    if (error) throw Error(format("Failed to create collections directory: {}", error.message()), ErrorKind::Io);
    const kest::StorePaths paths = collection_paths(parent_path, name);
    if (exists(paths.main)) return VectorStore::open(paths.base);
    if (parent.multi_vector) throw Error("multi-vector collections are not available yet");
    clear_remains_of_deleted_store(paths);
    return VectorStore::open_with_dimensions(paths.base, parent.dimensions);
}

void require_collection(const std::string& parent_path, std::string_view name) {
    if (!exists(collection_paths(parent_path, name).main)) {
        throw Error(format("Collection '{}' not found", name), ErrorKind::NotFound);
    }
}

void delete_collection(const std::string& parent_path, std::string_view name) {
    require_collection(parent_path, name);
    const kest::StorePaths paths = collection_paths(parent_path, name);
    // Held until the end. The lock stays with the file through its rename: a creation under
    // this name that finds the marker meanwhile is refused instead of racing the removals.
    kest::FileDescriptor main = kest::open_file(paths.main, O_RDWR);
    kest::lock_exclusive(main.get());
    std::vector<kest::FileDescriptor> nested_locks;
    lock_nested_stores(paths.directory, nested_locks);

    // The one step that deletes: afterwards no main file carries the name, so neither listing
    // nor opening finds the collection, and the marker tells what the remaining files are.
    if (std::rename(paths.main.c_str(), paths.deletion_marker.c_str()) != 0) {
        throw Error(format("Failed to delete collection: {}", std::generic_category().message(errno)), ErrorKind::Io);
    }
    kest::sync_parent_directory(paths.main);
    try {
        remove_store_remains(paths);
    } catch (const Error&) {
        // The collection is gone already; what could not be removed now is removed by the
        // next creation under this name, which finds the marker.
    }
}

}  // namespace tavrin::vector::store
