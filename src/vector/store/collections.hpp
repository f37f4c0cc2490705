// Named collections: further stores kept in `<parent>/collections/<name>` of a persistent
// database, where `<parent>` is the database's path as its caller gave it (not its main file).
// A collection is a store like any other, with a directory of its own, so collections nest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kest/paths.hpp"
#include "vector/store/vector_store.hpp"

namespace tavrin::vector::store {

// Throws Error (InvalidArgument) "Collection name cannot be empty", or "Collection name must
// contain only alphanumeric characters and underscores" unless every character is a Unicode
// letter, a Unicode decimal digit or "_" (bytes that are not UTF-8 fail too). Such a name can
// never spell a separator, "..", or any other path syntax: this check is what keeps a
// collection inside its collections directory.
void check_collection_name(std::string_view name);

// `<parent>/collections`.
std::string collections_directory(const std::string& parent_path);
// The files of collection `name`, a name that passed check_collection_name; the base path is
// the collection's own path (`<parent>/collections/<name>`).
kest::StorePaths collection_paths(const std::string& parent_path, std::string_view name);

// The collections of the parent, sorted: the UTF-8 names of the regular files "<name>.kest" in
// its collections directory (none when that directory does not exist). Throws
// "Failed to read collections: {}" or "Failed to read entry: {}" with the system's reason.
std::vector<std::string> list_collections(const std::string& parent_path);

// What a new collection takes over from its parent.
struct ParentShape {
    std::uint32_t dimensions = 0;  // 0: not fixed yet
    bool multi_vector = false;
};

// Creates the collections directory ("Failed to create collections directory: {}"), then opens
// the collection's store. When it has none, whatever a deletion left behind under the name is
// removed first, and a store of the parent's shape is created: dense vectors of the parent's
// dimension (0: fixed by its first insert) with the default schema and graph settings.
std::unique_ptr<VectorStore> open_or_create_collection(const std::string& parent_path, std::string_view name,
                                                       const ParentShape& parent);

// Throws Error (NotFound) "Collection '{}' not found" unless the collection exists.
void require_collection(const std::string& parent_path, std::string_view name);

// Deletes the collection: every file of its store and its directory, nested collections and
// text index included. Refused with "Database is locked by another process" while the store or
// a nested collection is open anywhere; "Failed to delete collection: {}" when it cannot be
// removed. The collection stops existing at one rename of its main file, and whatever is left
// after that (the process died, or a file could not be removed) is finished by the next
// open_or_create_collection of the name.
void delete_collection(const std::string& parent_path, std::string_view name);

}  // namespace tavrin::vector::store
