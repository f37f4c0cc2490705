/*
 * Converts a multi-vector store's tokens between per-slot matrices and the two flat arrays a
 * checkpoint writes. from_slot_tokens lays out the records' tokens, and from_bytes decodes the
 * stored arrays after checking every entry against them. get_tokens copies one slot's range out,
 * and vector_bytes with offset_bytes give the arrays back in their stored form. Each entry's start
 * counts tokens, not floats or bytes, so a slot's floats begin at start * token_dim.
 */
#include "vector/store/multi_vec_storage.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "core/byte_codec.hpp"
#include "core/error.hpp"

namespace tavrin::vector::store {

namespace {

// Four bytes of start and two of count make the stored entry; sizeof(Entry) may include padding,
// so the layout is counted by hand.
constexpr std::size_t kEntryBytes = 6;

[[noreturn]] void storage_error(const std::string& message) { throw Error(message, ErrorKind::Storage); }

}  // namespace

MultiVecStorage MultiVecStorage::from_slot_tokens(std::uint32_t token_dim,
                                                  std::vector<std::pair<std::uint32_t, const TokenMatrix*>> documents,
                                                  std::size_t slot_count) {
    // Sorting lays the tokens out in slot order, so the starts rise with the slots: slot 5 with 3
    // tokens and slot 2 with 4 tokens give slot 2 start 0 and slot 5 start 4.
    std::sort(documents.begin(), documents.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    MultiVecStorage storage;
    storage.token_dim_ = token_dim;
    // The entries always reach the largest slot given: with slot_count 3 and a document at slot 7,
    // 8 entries are made.
    if (!documents.empty()) slot_count = std::max<std::size_t>(slot_count, std::size_t{documents.back().first} + 1);
    storage.offsets_.assign(slot_count, Entry{});
    std::size_t tokens = 0;
    for (const auto& [slot, matrix] : documents) tokens += matrix->count();
    // Checked before anything is reserved, since a start is a 32-bit token number.
    if (tokens > std::numeric_limits<std::uint32_t>::max()) storage_error("Multi-vector offset overflow");
    storage.vectors_.reserve(tokens * token_dim);
    for (const auto& [slot, matrix] : documents) {
        if (matrix->count() > std::numeric_limits<std::uint16_t>::max()) {
            storage_error("Token count overflow (>65K tokens per doc)");
        }
        if (matrix->dim() != token_dim) {
            storage_error(
                format("Token dimension {} of slot {} is not the store's {}", matrix->dim(), slot, token_dim));
        }
        // The floats copied so far, divided by token_dim, give this document's first token.
        storage.offsets_[slot] = Entry{static_cast<std::uint32_t>(storage.vectors_.size() / token_dim),
                                       static_cast<std::uint16_t>(matrix->count())};
        storage.vectors_.insert(storage.vectors_.end(), matrix->values().begin(), matrix->values().end());
    }
    return storage;
}

MultiVecStorage MultiVecStorage::from_bytes(std::span<const std::uint8_t> vectors,
                                            std::span<const std::uint8_t> offsets, std::uint32_t token_dim) {
    // Each stored float takes 4 bytes.
    if (vectors.size() % 4 != 0) storage_error("Vector bytes not aligned to f32");
    if (offsets.size() % kEntryBytes != 0) storage_error("Offset bytes not aligned to (u32, u16)");
    const std::size_t floats = vectors.size() / 4;
    // A zero token_dim is refused here, before it would divide.
    if (token_dim == 0 || floats % token_dim != 0) {
        storage_error(format("Vector count {} not divisible by dimension {}", floats, token_dim));
    }
    const std::size_t tokens = floats / token_dim;
    MultiVecStorage storage;
    storage.token_dim_ = token_dim;
    storage.offsets_.resize(offsets.size() / kEntryBytes);
    for (std::size_t slot = 0; slot < storage.offsets_.size(); ++slot) {
        const std::uint8_t* at = offsets.data() + slot * kEntryBytes;
        Entry entry{static_cast<std::uint32_t>(load_le(at, 4)), static_cast<std::uint16_t>(load_le(at + 4, 2))};
        // An empty entry is accepted whatever its start, because get_tokens never reads it. A
        // non-empty one must end within the tokens: with 10 tokens, start 8 and count 3 end at 11
        // and throw. Widening start first keeps the sum from wrapping in 32 bits.
        if (entry.count != 0 && std::size_t{entry.start} + entry.count > tokens) {
            storage_error(format("Token entry of slot {} (tokens {} to {}) lies beyond the {} stored tokens", slot,
                                 entry.start, std::size_t{entry.start} + entry.count, tokens));
        }
        storage.offsets_[slot] = entry;
    }
    storage.vectors_.resize(floats);
    // The bytes become the host's floats as they are, with no byte swapping.
    if (floats > 0) std::memcpy(storage.vectors_.data(), vectors.data(), vectors.size());  // little-endian host
    return storage;
}

std::optional<TokenMatrix> MultiVecStorage::get_tokens(std::uint32_t slot) const {
    // A slot past the entries and a slot with no tokens both give nothing.
    if (slot >= offsets_.size() || offsets_[slot].count == 0) return std::nullopt;
    const Entry entry = offsets_[slot];
    const float* first = vectors_.data() + std::size_t{entry.start} * token_dim_;
    // The range is copied, so the matrix owns its values and outlives this storage.
    return TokenMatrix(token_dim_, std::vector<float>(first, first + std::size_t{entry.count} * token_dim_));
}

std::span<const std::uint8_t> MultiVecStorage::vector_bytes() const {
    // A view into vectors_: it is valid only while this storage lives unchanged.
    return {reinterpret_cast<const std::uint8_t*>(vectors_.data()), vectors_.size() * 4};
}

// Each entry is written as little-endian start, then count; from_bytes reads the same layout.
std::vector<std::uint8_t> MultiVecStorage::offset_bytes() const {
    std::vector<std::uint8_t> bytes(offsets_.size() * kEntryBytes);
    for (std::size_t slot = 0; slot < offsets_.size(); ++slot) {
        store_le(bytes.data() + slot * kEntryBytes, offsets_[slot].start, 4);
        store_le(bytes.data() + slot * kEntryBytes + 4, offsets_[slot].count, 2);
    }
    return bytes;
}

}  // namespace tavrin::vector::store
