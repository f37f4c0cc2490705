// Filters applied to a whole record store: the count and delete-by-filter scans.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vector/metadata/filter.hpp"
#include "vector/metadata/metadata_index.hpp"
#include "vector/store/record_store.hpp"

namespace tavrin::vector::store {

using metadata::MetadataFilter;

// Number of live records that have metadata and match. Answers from the index when it can,
// otherwise scans the records.
std::uint64_t count_by_filter(const RecordStore& records, const metadata::MetadataIndex& index,
                              const MetadataFilter& filter);

// Ids of the live records that have metadata and match, in slot order: what delete_by_filter
// hands to the store's batch delete.
std::vector<std::string> ids_matching_filter(const RecordStore& records, const MetadataFilter& filter);

}  // namespace tavrin::vector::store
