// Where each edge sits in its two adjacency lists, found by its (source, target, type) key in
// O(1). An open-addressing table with linear probing: 20 bytes per edge at most 3/4 full, no
// per-entry allocation, and deletion by shifting later entries back (no tombstones to sweep).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::graph {

class EdgePositions {
public:
    struct Entry {
        std::uint32_t source;
        std::uint32_t target;
        std::uint32_t type;
        std::uint32_t out_pos;  // position in the source's outgoing list
        std::uint32_t in_pos;   // position in the target's incoming list
    };

    Entry* find(std::uint32_t source, std::uint32_t target, std::uint32_t type);
    const Entry* find(std::uint32_t source, std::uint32_t target, std::uint32_t type) const;
    // The key's entry, added (for the caller to fill in) when absent; `added` says which.
    Entry& find_or_insert(std::uint32_t source, std::uint32_t target, std::uint32_t type, bool& added);
    // Removes the entry of a key that is present. Pointers to other entries may move.
    void erase(std::uint32_t source, std::uint32_t target, std::uint32_t type);
    std::size_t size() const { return size_; }
    // Room for `count` entries without growing on the way.
    void reserve(std::size_t count);
    std::size_t memory_bytes() const { return slots_.capacity() * sizeof(Entry); }

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    std::size_t home(std::uint32_t source, std::uint32_t target, std::uint32_t type) const;
    std::size_t slot_of(std::uint32_t source, std::uint32_t target, std::uint32_t type) const;
    void grow();
    void grow_to(std::size_t capacity);  // a power of two

    std::vector<Entry> slots_;  // source == kEmpty marks a free slot
    std::size_t size_ = 0;
};

}  // namespace tavrin::graph
