// Node data of the graph: one vector, one level byte and one root norm per node, plus the
// neighbour lists. Everything lives in chunks that never move, so a published view can keep
// reading nodes it knows about while the writer appends new ones.
//
// Node n's vector is row n of a vector arena (vector_arena.hpp). A graph over a record store
// shares the store's arena, where the records' vectors already are, so it holds no copy of
// them; a graph on its own has an arena of its own. A graph loaded at open may instead serve
// its first nodes from the store's vector file (see borrowed_vectors.hpp); nodes appended later
// read the arena.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "vector/hnsw/borrowed_vectors.hpp"
#include "vector/hnsw/chunked_array.hpp"
#include "vector/hnsw/neighbor_matrix.hpp"
#include "vector/hnsw/types.hpp"
#include "vector/hnsw/vector_arena.hpp"

namespace tavrin::vector::hnsw {

class HNSWStorage {
public:
    // dimensions > 0 and 1 <= m <= NeighborMatrix::kMaxM (checked by the index). Node vectors
    // are rows of `arena` (of the same dimension), or of an arena of its own when null.
    HNSWStorage(std::size_t dimensions, std::size_t m, std::size_t max_levels,
                std::shared_ptr<VectorArena> arena = nullptr);
    HNSWStorage(const HNSWStorage&) = delete;
    HNSWStorage& operator=(const HNSWStorage&) = delete;

    // Appends a node whose vector is `vector` (dimensions floats) and returns its id, which is
    // the previous node count. The floats go to the arena's row for the id unless that row was
    // written already, which it must then hold (a shared arena: the record's own vector).
    // No neighbour list is written. The root norm is kept only `with_root_norm` (only Cosine
    // reads it: other graphs leave those pages untouched). One writer at a time.
    NodeId add_node(const float* vector, std::uint8_t level, bool with_root_norm = true);
    // Appends a node no search can reach: level 0, no links, and a zero vector in the graph
    // file. Its arena row is not touched (a shared arena may hold a deleted record's vector
    // there, which is never read as this node's).
    NodeId add_placeholder();
    // Makes room for `nodes` nodes in advance.
    void reserve(std::uint64_t nodes);

    // Serves the vectors of nodes [0, vectors->count()) from `vectors`; those nodes are then
    // added with add_borrowed_node. Only on an empty storage, best before reserve(), which then
    // makes no owned rows for them.
    void borrow(std::unique_ptr<const BorrowedVectors> vectors);
    // Appends the next node, whose vector the borrowed vectors serve, and returns its id. The
    // root norm is computed only `with_root_norm` (Cosine graphs): it reads the vector, and so a
    // page of the vector file, which a graph that never reads norms need not touch at open.
    NodeId add_borrowed_node(std::uint8_t level, bool with_root_norm);

    std::uint64_t size() const { return size_.load(std::memory_order_acquire); }
    std::size_t dimensions() const { return dimensions_; }
    std::size_t max_levels() const { return neighbors_.max_levels(); }

    const float* vector(NodeId node) const {
        return node < borrowed_count_ ? borrowed_->vector(node) : arena_->row(node);
    }
    std::uint8_t level(NodeId node) const { return levels_.row(node)[0]; }
    bool is_placeholder(NodeId node) const { return levels_.row(node)[1] != 0; }
    // distance::root_norm(vector), kept so Cosine distances need one dot product per pair (0 for
    // nodes added without it). A double: the norm of a float vector may exceed the
    // float range.
    double root_norm(NodeId node) const { return *root_norms_.row(node); }

    // The arena node vectors past the borrowed range are read from.
    const std::shared_ptr<VectorArena>& arena() const { return arena_; }

    NeighborMatrix& neighbors() { return neighbors_; }
    const NeighborMatrix& neighbors() const { return neighbors_; }

    // Estimated bytes for `nodes` nodes: 4 (vector floats + neighbour cells) + level bytes +
    // 64 per node lock.
    std::uint64_t memory_estimate(std::uint64_t nodes) const;

private:
    std::size_t dimensions_;
    std::unique_ptr<const BorrowedVectors> borrowed_;
    std::uint64_t borrowed_count_ = 0;
    // Vectors of the nodes at and past borrowed_count_, node n in row n.
    std::shared_ptr<VectorArena> arena_;
    // Per node: its level, and 1 for a placeholder.
    ChunkedArray<std::uint8_t> levels_;
    ChunkedArray<double> root_norms_;
    NeighborMatrix neighbors_;
    std::atomic<std::uint64_t> size_{0};
};

}  // namespace tavrin::vector::hnsw
