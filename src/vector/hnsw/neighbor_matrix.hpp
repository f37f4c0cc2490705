// Every neighbour list of the graph.
//
// A node has one block per level: the level-0 block holds up to m0 = 2m ids, the blocks of
// levels 1..max_levels up to m ids each. A block is a count cell followed by its id cells;
// cells past the count are meaningless. In memory each node has a row
//     [lock word][upper region ref][level-0 count][m0 level-0 ids]
// and nodes that ever get an upper-level link share a pool of upper regions of
// max_levels * (m + 1) cells, allocated on first use (most nodes live on level 0 only).
// Logically, and in the graph file, node n's blocks form one region of `stride` cells:
// level 0 at offset 0, level l >= 1 at offset m0 + 1 + (l - 1)(m + 1).
//
// Cells are read and written as relaxed atomics, so a search racing a writer sees whole ids;
// a reader clamps every count to the block's capacity. Writers of a node's lists hold that
// node's lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "vector/hnsw/chunked_array.hpp"
#include "vector/hnsw/types.hpp"

namespace tavrin::vector::hnsw {

// Neighbour lists are copied into buffers of this many ids before use; it exceeds every
// block capacity (m is at most 128).
inline constexpr std::size_t kNeighborBufferSize = 256;

class NeighborMatrix {
public:
    static constexpr std::size_t kMaxM = 128;

    NeighborMatrix(std::size_t m, std::size_t max_levels);

    std::size_t m() const { return m_; }
    std::size_t m0() const { return m0_; }
    std::size_t max_levels() const { return max_levels_; }
    // Cells of one node's logical region: (m0 + 1) + max_levels * (m + 1).
    std::size_t stride() const { return (m0_ + 1) + max_levels_ * (m_ + 1); }
    std::size_t capacity(std::size_t level) const { return level == 0 ? m0_ : m_; }

    // Makes rows for nodes [0, nodes) addressable, all lists empty. One writer at a time.
    void reserve(std::uint64_t nodes) { rows_.reserve(nodes); }

    // Copies the node's list on `level` into `out` (at least capacity(level) ids) and returns
    // its length, clamped to the block's capacity. Empty above max_levels. Takes no lock.
    std::size_t read(NodeId node, std::size_t level, NodeId* out) const {
        if (level > max_levels_) return 0;
        std::uint32_t* cells = block(node, level);
        if (cells == nullptr) return 0;
        const std::size_t count = std::min<std::size_t>(load(cells[0]), capacity(level));
        for (std::size_t i = 0; i < count; ++i) out[i] = load(cells[1 + i]);
        return count;
    }
    // Writes the first capacity(level) ids as the node's list, under the node's lock.
    void set_neighbors(NodeId node, std::size_t level, std::span<const NodeId> ids);
    // Same, for a caller that already holds the node's lock.
    void write_locked(NodeId node, std::size_t level, std::span<const NodeId> ids);

    void lock(NodeId node) const;
    void unlock(NodeId node) const;

    // Address of the level-0 block's count cell, for prefetching.
    const std::uint32_t* level0_block(NodeId node) const { return rows_.row(node) + kLevel0Offset; }

    // The node's logical region (stride cells) into `out`, and back; used by the graph file.
    void export_region(NodeId node, std::uint32_t* out) const;
    void import_region(NodeId node, const std::uint32_t* region);

    // Count of upper regions allocated; they are the only memory besides the rows.
    std::uint64_t upper_region_count() const { return upper_count_.load(std::memory_order_relaxed); }

private:
    static constexpr std::size_t kLockOffset = 0;
    static constexpr std::size_t kUpperRefOffset = 1;
    static constexpr std::size_t kLevel0Offset = 2;

    static std::uint32_t load(std::uint32_t& cell) {
        return std::atomic_ref<std::uint32_t>(cell).load(std::memory_order_relaxed);
    }
    // The block's count cell, or nullptr when the node has no upper region yet.
    std::uint32_t* block(NodeId node, std::size_t level) const {
        std::uint32_t* row = rows_.row(node);
        if (level == 0) return row + kLevel0Offset;
        const std::uint32_t ref = std::atomic_ref<std::uint32_t>(row[kUpperRefOffset]).load(std::memory_order_acquire);
        if (ref == 0) return nullptr;
        return upper_.row(ref - 1) + (level - 1) * (m_ + 1);
    }
    // The block's count cell, allocating the node's upper region if needed.
    std::uint32_t* block_for_write(NodeId node, std::size_t level);

    std::size_t m_;
    std::size_t m0_;
    std::size_t max_levels_;
    ChunkedArray<std::uint32_t> rows_;
    ChunkedArray<std::uint32_t> upper_;
    std::mutex upper_alloc_;
    std::atomic<std::uint64_t> upper_count_{0};
};

}  // namespace tavrin::vector::hnsw
