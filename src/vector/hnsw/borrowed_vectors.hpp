// Node vectors read in place from the read-only map of the store's vector file, where node i's
// floats sit at byte i * dimensions * 4 (node id = slot), so a reopened graph holds no second
// copy of them.
//
// Some nodes of the range cannot read the map: a deleted record's slot may have been zeroed by
// a checkpoint while the graph still routes through the node's original vector. Those nodes
// keep their own copy. The copies are packed in node order and found by rank in a bitset, so
// their memory is proportional to their number, not spread over the pages of the whole range.
//
// Immutable once built; the graph storage owns it and every published view reads it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/bitmap.hpp"
#include "core/mmap.hpp"
#include "vector/hnsw/types.hpp"

namespace tavrin::vector::hnsw {

class BorrowedVectors {
public:
    // Covers nodes [0, count); dimensions > 0. Nodes of `in_map` below `count` are read from `map`; each must lie
    // inside it (HNSWError Storage otherwise). Every other node of the range copies its floats
    // from `copies_from`, which holds node i at byte i * dimensions * 4 for every node of the
    // range (HNSWError Storage when it is shorter).
    BorrowedVectors(std::shared_ptr<const MemoryMap> map, std::size_t dimensions, std::uint64_t count,
                    const Bitmap& in_map, std::span<const std::uint8_t> copies_from);
    BorrowedVectors(const BorrowedVectors&) = delete;
    BorrowedVectors& operator=(const BorrowedVectors&) = delete;

    std::uint64_t count() const { return count_; }
    // Nodes of the range holding their own copy.
    std::uint64_t copied_count() const { return copies_.size() / dimensions_; }

    // The node's floats; node < count().
    const float* vector(NodeId node) const {
        const std::size_t word = node >> 6;
        const std::uint64_t bit = std::uint64_t{1} << (node & 63);
        if ((copied_bits_[word] & bit) == 0) return in_place_ + std::size_t{node} * dimensions_;
        const std::uint64_t rank = copied_before_[word] + std::popcount(copied_bits_[word] & (bit - 1));
        return copies_.data() + rank * dimensions_;
    }

private:
    std::shared_ptr<const MemoryMap> map_;
    const float* in_place_ = nullptr;  // node 0 in the map
    std::size_t dimensions_;
    std::uint64_t count_;
    std::vector<std::uint64_t> copied_bits_;    // bit set: the node holds its own copy
    std::vector<std::uint64_t> copied_before_;  // copied nodes below each 64-node word
    std::vector<float> copies_;                 // the copied nodes' floats, in node order
};

}  // namespace tavrin::vector::hnsw
