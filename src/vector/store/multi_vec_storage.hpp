// The stored form of a multi-vector store's token embeddings: every live document's tokens in
// one float array in slot order, and per slot a (first token, token count) entry. A checkpoint
// builds it from the records; an open hands each slot its tokens back. In memory the tokens live
// with their records, so no second copy is kept between checkpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/token_matrix.hpp"

namespace tavrin::vector::store {

class MultiVecStorage {
public:
    struct Entry {
        std::uint32_t start = 0;  // first token, counted in tokens
        std::uint16_t count = 0;  // 0: the slot has no tokens
    };

    // From (slot, tokens) pairs in any order; slots without a pair get empty entries up to
    // `slot_count` (at least the largest slot + 1). Throws for a document over 65,535 tokens or
    // a total beyond the 32-bit token numbering.
    static MultiVecStorage from_slot_tokens(std::uint32_t token_dim,
                                            std::vector<std::pair<std::uint32_t, const TokenMatrix*>> documents,
                                            std::size_t slot_count);
    // Decodes the two stored arrays. Throws "Vector bytes not aligned to f32", "Offset bytes not
    // aligned to (u32, u16)", "Vector count {} not divisible by dimension {}", or an error naming
    // the slot whose entry points outside the tokens; nothing is read or allocated beyond them.
    static MultiVecStorage from_bytes(std::span<const std::uint8_t> vectors, std::span<const std::uint8_t> offsets,
                                      std::uint32_t token_dim);

    std::size_t slot_count() const { return offsets_.size(); }
    // The slot's tokens as a matrix of its own, or nothing when the slot has none or lies beyond
    // the entries.
    std::optional<TokenMatrix> get_tokens(std::uint32_t slot) const;

    // The two stored arrays: the floats little-endian (a view of the storage itself: hosts are
    // little-endian), then 6 bytes per slot (u32 start, u16 count).
    std::span<const std::uint8_t> vector_bytes() const;
    std::vector<std::uint8_t> offset_bytes() const;

private:
    std::uint32_t token_dim_ = 0;
    std::vector<float> vectors_;
    std::vector<Entry> offsets_;
};

}  // namespace tavrin::vector::store
