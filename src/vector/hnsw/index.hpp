// The HNSW graph index of one collection's dense vectors.
//
// Node id = record slot, on every path: a vector entering at a slot beyond the node count
// first fills the gap with placeholder nodes (zero vector, no links, never an entry point), so
// no search reaches them and results are slots without translation.
//
// One writer at a time inserts (the store's index lock); searches read without locks. The
// storage is shared with published views (see segment.hpp), which stay valid while the writer
// appends because storage chunks never move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "distance/metric.hpp"
#include "vector/hnsw/error.hpp"
#include "vector/hnsw/storage.hpp"
#include "vector/hnsw/types.hpp"

namespace tavrin::vector::hnsw {

// The part of a graph a search may see: nodes below node_count, walked from the entry point.
struct GraphSnapshot {
    const HNSWStorage* storage = nullptr;
    std::uint64_t node_count = 0;
    std::optional<NodeId> entry_point;
    std::uint8_t entry_level = 0;
    distance::Metric metric = distance::Metric::L2;
};

// k nearest nodes, ascending by (distance, id). Errors, in this order: DimensionMismatch,
// InvalidVector (NaN or infinite element), then an empty result for k = 0 or no entry point,
// InvalidSearchParams when ef < k, InvalidParams for a zero query under Cosine.
std::vector<SlotDistance> search_graph(const GraphSnapshot& graph, std::span<const float> query, std::size_t k,
                                       std::size_t ef);
// Filtered k-NN: the walk goes through every node while only nodes passing `accept` become
// results, keeping the max(ef, k) closest of them and stopping once no unexpanded node is closer
// than the worst of those. Same errors except the NaN and ef < k checks.
std::vector<SlotDistance> search_graph_with_filter(const GraphSnapshot& graph, std::span<const float> query,
                                                   std::size_t k, std::size_t ef, NodePredicate accept);

class HNSWIndex {
public:
    // Fixed parameters besides m, ef_construction and the metric.
    static HNSWParams default_params(std::size_t m, std::size_t ef_construction);

    // An empty index. Throws InvalidParams for dimensions 0, m outside [1, 128] or
    // ef_construction 0. Node vectors are rows of `arena` when given (a record store's, whose
    // row n holds slot n's vector when the store keeps it in memory; see vector_arena.hpp),
    // else of an arena of the index's own.
    HNSWIndex(std::size_t dimensions, HNSWParams params, distance::Metric metric,
              std::shared_ptr<VectorArena> arena = nullptr);
    // An index over existing storage (the graph file reader).
    HNSWIndex(std::shared_ptr<HNSWStorage> storage, HNSWParams params, distance::Metric metric,
              std::optional<NodeId> entry_point, std::uint64_t rng_state);
    HNSWIndex(HNSWIndex&&) noexcept = default;
    HNSWIndex& operator=(HNSWIndex&&) noexcept = default;
    HNSWIndex(const HNSWIndex&) = delete;
    HNSWIndex& operator=(const HNSWIndex&) = delete;

    // Appends the vector as the next node and returns its id.
    NodeId insert(std::span<const float> vector);
    // Inserts the vector as node `slot`, first padding ids [len(), slot) with placeholders.
    // Throws DimensionMismatch, InvalidVector, or InvalidParams when slot < len(); nothing
    // changes on error. Over a shared arena, `vector` is the slot's record vector: the arena
    // row itself, or the floats to put there when the record reads them from a file map.
    void insert(NodeId slot, std::span<const float> vector);
    // Pads the graph with placeholders up to `node_count` nodes.
    void pad_to(std::uint64_t node_count);

    std::vector<SlotDistance> search(std::span<const float> query, std::size_t k, std::size_t ef) const {
        return search_graph(snapshot(), query, k, ef);
    }
    std::vector<SlotDistance> search_with_filter(std::span<const float> query, std::size_t k, std::size_t ef,
                                                 NodePredicate accept) const {
        return search_graph_with_filter(snapshot(), query, k, ef, accept);
    }

    // A complete index whose node i is vectors[i]; an empty span makes node i a placeholder.
    // Levels are drawn in input order before any linking; the first 1,000 nodes are linked
    // in order, the rest concurrently on the thread pool. `arena` as for the constructor.
    // Throws DimensionMismatch or InvalidVector for the first bad vector.
    static HNSWIndex build_parallel_from_refs(std::size_t dimensions, std::span<const std::span<const float>> vectors,
                                              HNSWParams params, distance::Metric metric,
                                              std::shared_ptr<VectorArena> arena = nullptr);

    // Building blocks, exposed for the bulk build and for tests.
    std::uint8_t random_level();
    // Links an added node into the graph from `entry` with beam width `ef`.
    void insert_into_graph_from_entry(NodeId node, const float* vector, std::uint8_t level, NodeId entry,
                                      std::size_t ef);
    // Picks at most `limit` diverse neighbours from candidates measured to a common base.
    std::vector<NodeId> select_neighbors_heuristic(std::vector<Candidate> candidates, std::size_t limit) const;

    GraphSnapshot snapshot() const;
    std::uint64_t len() const { return storage_->size(); }
    bool is_empty() const { return len() == 0; }
    std::size_t dimensions() const { return storage_->dimensions(); }
    const HNSWParams& params() const { return params_; }
    distance::Metric metric() const { return metric_; }
    std::optional<NodeId> entry_point() const { return entry_point_; }
    std::uint64_t rng_state() const { return rng_state_; }
    std::uint64_t memory_estimate() const { return storage_->memory_estimate(len()); }
    const HNSWStorage& storage() const { return *storage_; }
    std::shared_ptr<const HNSWStorage> shared_storage() const { return storage_; }

private:
    void check_vector(std::span<const float> vector) const;
    // Links an added node from the current entry point and promotes it when it is higher.
    void link(NodeId node, std::size_t ef);
    void add_reverse_link(NodeId neighbor, NodeId node, std::size_t level);
    float node_distance(NodeId a, NodeId b) const;

    std::shared_ptr<HNSWStorage> storage_;
    HNSWParams params_;
    distance::Metric metric_;
    std::optional<NodeId> entry_point_;
    std::uint64_t rng_state_;
};

}  // namespace tavrin::vector::hnsw
