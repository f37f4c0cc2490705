// The records part of a store's persisted state: live ids with their slots, tombstones, each
// slot's metadata as compact JSON text and the live slots that own a dense vector. The manifest
// and the records snapshot both carry it; the store converts its RecordStore to and from it.
// Vectors are not part of it: they live in the vector side file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bitmap.hpp"

namespace tavrin::kest {

using Slot = std::uint32_t;

struct StoredRecords {
    // Every live id and its slot, in no particular order.
    std::vector<std::pair<std::string, Slot>> ids;
    Bitmap deleted;
    // Slot and metadata text (compact JSON) of every slot with metadata, tombstoned ones
    // included; slots without metadata are absent.
    std::vector<std::pair<Slot, std::string>> metadata;
    // Live slots that own a dense vector, ascending.
    std::vector<Slot> dense_slots;
};

}  // namespace tavrin::kest
