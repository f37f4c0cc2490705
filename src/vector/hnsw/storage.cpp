/*
 * Appends graph nodes to chunked per-node arrays: a vector from a VectorArena (or, for a leading
 * range, from borrowed vectors), a level byte plus a placeholder byte, and a root norm. Each
 * append reserves room, writes the node's rows, then publishes the new count with a release store,
 * so a reader that loads size() with acquire sees those rows filled. borrow must run on an empty
 * storage, and its nodes must be appended with add_borrowed_node before any add_node or
 * add_placeholder, both of which refuse ids inside the borrowed range.
 */
#include "vector/hnsw/storage.hpp"

#include <cmath>

#include "core/error.hpp"
#include "distance/distance.hpp"

namespace tavrin::vector::hnsw {

// levels_ is two bytes wide per node (level, placeholder flag) and root_norms_ one double; a
// supplied arena of another dimension is a Panic.
HNSWStorage::HNSWStorage(std::size_t dimensions, std::size_t m, std::size_t max_levels,
                         std::shared_ptr<VectorArena> arena)
    : dimensions_(dimensions),
      arena_(arena ? std::move(arena) : std::make_shared<VectorArena>(dimensions)),
      levels_(2),
      root_norms_(1),
      neighbors_(m, max_levels) {
    if (arena_->dimensions() != dimensions) {
        throw Panic(format("a graph of dimension {} over vectors of dimension {}", dimensions, arena_->dimensions()));
    }
}

void HNSWStorage::reserve(std::uint64_t nodes) {
    // Arena rows are only address space until written: reserving them costs no memory, and
    // every node id then names an addressable row.
    arena_->reserve(nodes);
    levels_.reserve(nodes);
    root_norms_.reserve(nodes);
    neighbors_.reserve(nodes);
}

NodeId HNSWStorage::add_node(const float* vector, std::uint8_t level, bool with_root_norm) {
    const std::uint64_t id = size();
    // Ids below borrowed_count_ take their vector from the borrowed vectors, so they are only
    // appended through add_borrowed_node.
    if (id < borrowed_count_) throw Panic(format("node {} is in the borrowed range", id));
    reserve(id + 1);
    // put writes the floats only when the row is unwritten and returns the arena's row, so the
    // norm below is computed from the stored floats.
    const float* row = arena_->put(id, vector);
    levels_.row(id)[0] = level;
    if (with_root_norm) *root_norms_.row(id) = distance::root_norm(row, dimensions_);
    // The count is published last; before this store no reader treats id as a node.
    size_.store(id + 1, std::memory_order_release);
    return static_cast<NodeId>(id);
}

void HNSWStorage::borrow(std::unique_ptr<const BorrowedVectors> vectors) {
    if (size() != 0) throw Panic("vectors can only be borrowed by an empty graph storage");
    // Recording the count makes vector() route ids below it to the borrowed vectors.
    borrowed_count_ = vectors->count();
    borrowed_ = std::move(vectors);
}

NodeId HNSWStorage::add_borrowed_node(std::uint8_t level, bool with_root_norm) {
    const std::uint64_t id = size();
    if (id >= borrowed_count_) throw Panic(format("node {} is not in the borrowed range", id));
    reserve(id + 1);
    levels_.row(id)[0] = level;
    if (with_root_norm) {
        *root_norms_.row(id) = distance::root_norm(borrowed_->vector(static_cast<NodeId>(id)), dimensions_);
    }
    size_.store(id + 1, std::memory_order_release);
    return static_cast<NodeId>(id);
}

NodeId HNSWStorage::add_placeholder() {
    const std::uint64_t id = size();
    if (id < borrowed_count_) throw Panic(format("node {} is in the borrowed range", id));
    reserve(id + 1);  // fresh rows are already zero: level, norm and lists
    // Byte 1 of the level row is the placeholder flag read by is_placeholder; level byte 0 stays
    // 0.
    levels_.row(id)[1] = 1;
    size_.store(id + 1, std::memory_order_release);
    return static_cast<NodeId>(id);
}

std::uint64_t HNSWStorage::memory_estimate(std::uint64_t nodes) const {
    // With 128 dimensions and a stride of 48 cells, 1000 nodes give 4 * (128000 + 48000) + 1000 +
    // 64000 = 769000 bytes.
    return 4 * (nodes * dimensions_ + nodes * neighbors_.stride()) + nodes + 64 * nodes;
}

}  // namespace tavrin::vector::hnsw
