/*
 * Builds the two sources a node's vector can come from: rows read in place from the map, and
 * packed copies for every other node. The constructor first marks every node of the range as
 * copied, then clears the bit of each node in `in_map` after checking that its row lies inside the
 * map. It then counts the copied nodes before each 64-bit word for rank lookups. Last, it copies
 * those nodes' rows in ascending node order, so that storage order matches rank order.
 */
#include "vector/hnsw/borrowed_vectors.hpp"

#include <cstring>

#include "vector/hnsw/error.hpp"

namespace tavrin::vector::hnsw {

BorrowedVectors::BorrowedVectors(std::shared_ptr<const MemoryMap> map, std::size_t dimensions, std::uint64_t count,
                                 const Bitmap& in_map, std::span<const std::uint8_t> copies_from)
    : map_(std::move(map)), dimensions_(dimensions), count_(count), copied_bits_((count + 63) / 64, ~std::uint64_t{0}),
      copied_before_(copied_bits_.size()) {
    const std::uint64_t row_bytes = std::uint64_t{dimensions} * 4;
    if (map_) in_place_ = reinterpret_cast<const float*>(map_->data());
    for (const std::uint32_t node : in_map) {
        // Nodes at or past count are not part of the range; the loop stops at the first one it
        // meets.
        if (node >= count) break;
        // Checks where the row ends: with 3 dimensions (12-byte rows), node 5 needs a map of at
        // least 72 bytes.
        if (!map_ || (std::uint64_t{node} + 1) * row_bytes > map_->size()) {
            throw HNSWError::storage(format("node {} lies outside the vector file", node));
        }
        copied_bits_[node >> 6] &= ~(std::uint64_t{1} << (node & 63));
    }
    // Clears the bits past count in the last word so they are never counted or copied; count 70
    // keeps only the low 6 bits of word 1.
    if (count % 64 != 0) copied_bits_.back() &= (std::uint64_t{1} << (count % 64)) - 1;

    std::uint64_t copied = 0;
    for (std::size_t word = 0; word < copied_bits_.size(); ++word) {
        // An exclusive prefix sum: vector() adds the popcount of the lower bits in the node's word
        // to get its rank.
        copied_before_[word] = copied;
        copied += static_cast<std::uint64_t>(std::popcount(copied_bits_[word]));
    }
    // Rows are read at node * row_bytes, not packed, so the source must span the whole range; this
    // is skipped when nothing is copied.
    if (copied > 0 && copies_from.size() / row_bytes < count) {
        throw HNSWError::storage(format("{} bytes cannot hold the vectors of {} nodes", copies_from.size(), count));
    }
    copies_.resize(static_cast<std::size_t>(copied * dimensions));
    float* out = copies_.data();
    for (std::size_t word = 0; word < copied_bits_.size(); ++word) {
        // bits &= bits - 1 clears the lowest set bit, so nodes come out in ascending order,
        // matching their ranks.
        for (std::uint64_t bits = copied_bits_[word]; bits != 0; bits &= bits - 1) {
            const std::uint64_t node = word * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
            std::memcpy(out, copies_from.data() + node * row_bytes, row_bytes);
            out += dimensions;
        }
    }
}

}  // namespace tavrin::vector::hnsw
