// The entries of one dimension of the sparse index, kept in ascending slot order and laid out
// for a search that first bounds every slot's score from one byte per entry and then computes
// the exact score of the few slots whose bound can still place them among the best.
//
// Slots are grouped in chunks of 65,536. A chunk names its slots either by their low 16 bits (a
// sorted array) or, once it holds 8,192 entries or more, by a bitmap of its 65,536 slots, which
// then costs at most a byte per entry. Each entry has its weight and a code: the weight rounded
// up to one of 255 steps of the list's scale, a power of 2^(1/8) at least as large as every
// weight of the list. The codes are what a search reads for every entry it meets; a weight is read
// only for a slot whose score is computed exactly.
//
// Entries are taken out by a tombstone (code 0, a NaN weight: weights are always finite), found
// by a binary search, so taking a record out costs a search per dimension of its vector. A list
// whose tombstones outnumber its live entries is rewritten without them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace tavrin::vector::sparse {

using Slot = std::uint32_t;

struct Posting {
    Slot slot;
    float weight;

    bool operator==(const Posting&) const = default;
};

class PostingList {
public:
    static constexpr int kChunkBits = 16;
    static constexpr std::uint32_t kChunkSlots = 1u << kChunkBits;
    static constexpr std::uint32_t kChunkWords = kChunkSlots / 64;
    // From this many entries on, a bit per slot of the chunk costs at most a byte per entry.
    static constexpr std::uint32_t kBitmapEntries = kChunkSlots / 8;
    // The code of a tombstone; live entries have codes 1 to 255.
    static constexpr std::uint8_t kDeadCode = 0;

    struct Chunk {
        std::uint32_t id;      // its slots are id * 65,536 + low
        std::uint32_t first;   // index of its first entry
        std::uint32_t aux;     // bitmap: its first word in words(); otherwise its first low in lows()
        std::uint32_t bitmap;  // 1 when its slots are a bitmap
    };

    // Adds the entry. A slot above every slot of the list is appended; a slot below goes to its
    // place in slot order (moving the entries above it); a slot whose tombstone is still there
    // takes its place again. The slot must not be in the list already (Panic).
    void add(Slot slot, float weight);
    // Leaves a tombstone in place of the slot's entry; false when the list has no live entry
    // for the slot.
    bool remove(Slot slot);

    // The index of the slot's live entry.
    std::optional<std::size_t> find(Slot slot) const;
    float weight(std::size_t entry) const { return weights_[entry]; }

    // Live entries.
    std::size_t size() const { return weights_.size() - dead_; }
    bool has_tombstones() const { return dead_ > 0; }
    bool empty() const { return size() == 0; }
    // Entries including tombstones: the range of entry indices.
    std::size_t entries() const { return weights_.size(); }
    bool has_negative() const { return negatives_ > 0; }
    // Every weight is at most scale(); a code c bounds its weight by c / 255 of it.
    float scale() const { return scale_; }
    // One past the largest slot the list ever held (tombstones included), 0 when empty.
    std::uint64_t slot_end() const { return entries() == 0 ? 0 : std::uint64_t{last_slot_} + 1; }

    // fn(slot, weight) for every live entry, ascending by slot.
    template <typename Fn>
    void for_each(Fn&& fn) const {
        if (dead_ == 0) {
            for_each_entry(fn);
            return;
        }
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            const Chunk& chunk = chunks_[c];
            const std::size_t end = chunk_end(c);
            const Slot base = chunk.id << kChunkBits;
            if (chunk.bitmap) {
                std::size_t entry = chunk.first;
                for (std::uint32_t w = 0; w < kChunkWords && entry < end; ++w) {
                    for (std::uint64_t bits = words_[chunk.aux + w]; bits != 0; bits &= bits - 1, ++entry) {
                        if (codes_[entry] != kDeadCode) {
                            fn(base + w * 64 + static_cast<Slot>(__builtin_ctzll(bits)), weights_[entry]);
                        }
                    }
                }
            } else {
                for (std::size_t entry = chunk.first; entry < end; ++entry) {
                    if (codes_[entry] != kDeadCode) fn(base + lows_[chunk.aux + entry - chunk.first], weights_[entry]);
                }
            }
        }
    }
    // fn(slot, weight) for every entry, tombstones included (their weight is NaN): the walk of
    // the full computation, without a test per entry.
    template <typename Fn>
    void for_each_entry(Fn&& fn) const {
        const float* weights = weights_.data();
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            const Chunk& chunk = chunks_[c];
            const std::size_t end = chunk_end(c);
            const Slot base = chunk.id << kChunkBits;
            if (chunk.bitmap) {
                // Words above the last entry's are empty, so the walk needs no count of entries.
                const float* w = weights + chunk.first;
                const std::uint64_t* words = words_.data() + chunk.aux;
                for (std::uint32_t i = 0; i < kChunkWords; ++i) {
                    for (std::uint64_t bits = words[i]; bits != 0; bits &= bits - 1) {
                        fn(base + i * 64 + static_cast<Slot>(__builtin_ctzll(bits)), *w++);
                    }
                }
            } else {
                const std::uint16_t* lows = lows_.data() + chunk.aux - chunk.first;
                for (std::size_t entry = chunk.first; entry < end; ++entry) fn(base + lows[entry], weights[entry]);
            }
        }
    }
    std::vector<Posting> postings() const;

    // The layout a search walks.
    const std::vector<Chunk>& chunks() const { return chunks_; }
    std::size_t chunk_end(std::size_t chunk) const {
        return chunk + 1 < chunks_.size() ? chunks_[chunk + 1].first : weights_.size();
    }
    const std::uint8_t* codes() const { return codes_.data(); }
    const std::uint16_t* lows() const { return lows_.data(); }
    const std::uint64_t* words() const { return words_.data(); }
    // The entries of a bitmap chunk before one of its words. Exact for every word up to the
    // one holding the list's last slot; the words above it hold no entry yet.
    std::uint32_t rank(const Chunk& chunk, std::uint32_t word) const { return ranks_[chunk.aux + word]; }

    // Asks the processor for the memory an append at the end touches.
    void prefetch_tail() const {
        __builtin_prefetch(codes_.data() + codes_.size(), 1);
        __builtin_prefetch(weights_.data() + weights_.size(), 1);
        if (tail_bitmap_) {
            __builtin_prefetch(words_.data() + tail_aux_ + low_of_last() / 64, 1);
        } else {
            __builtin_prefetch(lows_.data() + lows_.size(), 1);
        }
    }

    // Heap bytes held.
    std::uint64_t memory_bytes() const;

private:
    std::uint32_t low_of_last() const { return last_slot_ & (kChunkSlots - 1); }
    // The code of a weight for the current scale (see code_factor_).
    std::uint8_t code_of(float weight) const;
    bool append_fast(Slot slot, float weight);
    void sync_tail();
    std::optional<std::size_t> locate(Slot slot) const;  // live entry or tombstone
    void append(Slot slot, float weight);
    void insert_inside(Slot slot, float weight);
    void turn_into_bitmap(std::size_t chunk);
    void finish_ranks(std::size_t chunk);
    void rescale(float weight);
    void count_in(float weight, int sign);
    void compact();

    std::vector<Chunk> chunks_;
    std::vector<std::uint16_t> lows_;
    std::vector<std::uint64_t> words_;
    std::vector<std::uint16_t> ranks_;  // one per word
    std::vector<std::uint8_t> codes_;
    std::vector<float> weights_;
    std::uint32_t dead_ = 0;
    std::uint32_t negatives_ = 0;  // live entries with a weight below zero
    Slot last_slot_ = 0;
    float scale_ = std::numeric_limits<float>::min();
    // 255 / scale, widened so that a code computed from it still rounds up (see code_of).
    double code_factor_ = 255.0 / static_cast<double>(std::numeric_limits<float>::min()) * (1.0 + 0x1p-40);
    // The last chunk as appends see it, kept here so that an append at the end of the list
    // touches only the arrays it grows: its id (kNoChunk when there is none), whether it is a
    // bitmap, and its entries.
    static constexpr std::uint32_t kNoChunk = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t tail_id_ = kNoChunk;
    std::uint32_t tail_bitmap_ = 0;
    std::uint32_t tail_count_ = 0;
    std::uint32_t tail_aux_ = 0;
};

}  // namespace tavrin::vector::sparse
