/*
 * Keeps the graph's neighbour lists for the HNSW index: each row starts with a per-node spin-lock
 * word, and a node's upper region is allocated on first use under one mutex. Writers go lock, then
 * write_locked, then unlock. block_for_write is reached only from write_locked and import_region.
 * export_region and import_region convert between the chunked in-memory layout and the flat
 * stride-cell region the graph file uses.
 */
#include "vector/hnsw/neighbor_matrix.hpp"

#include <algorithm>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
// A CPU pause hint inside the spin loop on x86-64; other targets yield the thread instead.
#define TAVRIN_SPIN_PAUSE() _mm_pause()
#else
#define TAVRIN_SPIN_PAUSE() std::this_thread::yield()
#endif

namespace tavrin::vector::hnsw {

namespace {

using Cell = std::atomic_ref<std::uint32_t>;

inline void store(std::uint32_t& cell, std::uint32_t value) { Cell(cell).store(value, std::memory_order_relaxed); }

}  // namespace

// Row width 2m + 3 is the lock word, the upper ref, the level-0 count and 2m ids. With m = 16 and
// max_levels 4, rows are 35 cells and upper regions 4 * 17 = 68 cells.
NeighborMatrix::NeighborMatrix(std::size_t m, std::size_t max_levels)
    : m_(m), m0_(2 * m), max_levels_(max_levels), rows_(2 * m + 3), upper_(max_levels * (m + 1)) {}

std::uint32_t* NeighborMatrix::block_for_write(NodeId node, std::size_t level) {
    // Level 0 always resolves here without the mutex, as does any node whose upper region exists.
    if (std::uint32_t* existing = block(node, level)) return existing;
    std::uint32_t* row = rows_.row(node);
    {
        std::lock_guard guard(upper_alloc_);
        // Rechecked under the mutex so two callers never allocate twice for one node. The ref is
        // index + 1, so 0 keeps meaning "none". The release store comes after reserve, so a reader
        // that acquires the ref finds the region addressable.
        if (Cell(row[kUpperRefOffset]).load(std::memory_order_acquire) == 0) {
            const std::uint64_t index = upper_count_.load(std::memory_order_relaxed);
            upper_.reserve(index + 1);
            upper_count_.store(index + 1, std::memory_order_relaxed);
            Cell(row[kUpperRefOffset]).store(static_cast<std::uint32_t>(index + 1), std::memory_order_release);
        }
    }
    return block(node, level);
}

void NeighborMatrix::set_neighbors(NodeId node, std::size_t level, std::span<const NodeId> ids) {
    lock(node);
    write_locked(node, level, ids);
    unlock(node);
}

void NeighborMatrix::write_locked(NodeId node, std::size_t level, std::span<const NodeId> ids) {
    if (level > max_levels_) return;
    const std::size_t count = std::min(ids.size(), capacity(level));
    // An absent upper block already reads as empty, so clearing it needs no allocation.
    if (count == 0 && block(node, level) == nullptr) return;  // nothing to record, nothing to clear
    std::uint32_t* cells = block_for_write(node, level);
    // Ids beyond capacity are dropped: with m = 16, writing 20 ids on level 1 keeps the first 16.
    for (std::size_t i = 0; i < count; ++i) store(cells[1 + i], ids[i]);
    store(cells[0], static_cast<std::uint32_t>(count));
}

void NeighborMatrix::lock(NodeId node) const {
    Cell word(rows_.row(node)[kLockOffset]);
    for (;;) {
        // Test-and-test-and-set: one acquiring exchange per attempt, then cheap relaxed loads
        // while another holder keeps the word at 1.
        if (word.exchange(1, std::memory_order_acquire) == 0) return;
        while (word.load(std::memory_order_relaxed) != 0) TAVRIN_SPIN_PAUSE();
    }
}

void NeighborMatrix::unlock(NodeId node) const {
    // The release pairs with the acquire in lock, so the next holder sees every list written under
    // the lock.
    Cell(rows_.row(node)[kLockOffset]).store(0, std::memory_order_release);
}

void NeighborMatrix::export_region(NodeId node, std::uint32_t* out) const {
    // Zero-filled first, so a missing upper block exports as all zeros, which import_region then
    // skips.
    std::fill(out, out + stride(), 0u);
    for (std::size_t level = 0; level <= max_levels_; ++level) {
        std::uint32_t* cells = block(node, level);
        if (cells == nullptr) continue;
        // With m = 16 (m0 = 32), level 1 starts at cell 33 and level 2 at 50.
        const std::size_t offset = level == 0 ? 0 : m0_ + 1 + (level - 1) * (m_ + 1);
        const std::size_t cells_in_block = capacity(level) + 1;
        for (std::size_t i = 0; i < cells_in_block; ++i) out[offset + i] = load(cells[i]);
    }
}

void NeighborMatrix::import_region(NodeId node, const std::uint32_t* region) {
    for (std::size_t level = 0; level <= max_levels_; ++level) {
        const std::size_t offset = level == 0 ? 0 : m0_ + 1 + (level - 1) * (m_ + 1);
        const std::size_t cells_in_block = capacity(level) + 1;
        // Level 0 is always imported, because its block lives in the row and needs no allocation.
        if (level > 0 && std::all_of(region + offset, region + offset + cells_in_block,
                                     [](std::uint32_t c) { return c == 0; })) {
            continue;  // an all-zero upper block needs no region
        }
        std::uint32_t* cells = block_for_write(node, level);
        for (std::size_t i = 0; i < cells_in_block; ++i) store(cells[i], region[offset + i]);
    }
}

}  // namespace tavrin::vector::hnsw
