// k-NN search and filtered search over a graph snapshot.
#include <algorithm>
#include <cmath>

#include "distance/distance.hpp"
#include "vector/hnsw/graph_walk.hpp"
#include "vector/hnsw/index.hpp"
#include "vector/hnsw/visited.hpp"

namespace tavrin::vector::hnsw {

namespace {

// Checked before any distance code reads the query, since those distances read as many floats from
// the query as the storage has dimensions.
void check_query_dimension(const GraphSnapshot& graph, std::span<const float> query) {
    const std::size_t dimensions = graph.storage->dimensions();
    if (query.size() != dimensions) throw HNSWError::dimension_mismatch(dimensions, query.size());
}

// Root norm of the query for Cosine; a zero query has no direction to compare.
double checked_query_root_norm(const GraphSnapshot& graph, std::span<const float> query) {
    // The norm is only computed and checked for Cosine graphs; other metrics receive 0.
    if (graph.metric != distance::Metric::Cosine) return 0.0;
    const double norm = distance::root_norm(query.data(), query.size());
    if (norm == 0.0) throw HNSWError::invalid_params("Cosine distance requires a non-zero norm vector");
    return norm;
}

// The entry point and its distance after the greedy descent to level 1.
template <typename Distance>
Candidate descend(const Distance& dist, const GraphSnapshot& graph) {
    // Callers check that entry_point is set before this runs; the walk starts at entry_level and
    // stops at level 1, so layer 0 starts from the closest node found above it.
    NodeId current = *graph.entry_point;
    float current_distance = dist(current);
    walk::greedy_descent(dist, *graph.storage, graph.node_count, current, current_distance, graph.entry_level, 1);
    return {current_distance, current};
}

}  // namespace

std::vector<SlotDistance> search_graph(const GraphSnapshot& graph, std::span<const float> query, std::size_t k,
                                       std::size_t ef) {
    check_query_dimension(graph, query);
    for (float x : query) {
        if (!std::isfinite(x)) throw HNSWError::invalid_vector();
    }
    // The dimension and finiteness checks come first, so a bad query throws even when k is 0 or
    // the graph is empty.
    if (k == 0 || !graph.entry_point) return {};
    // A beam narrower than k is rejected rather than widened: k = 10 with ef = 5 throws here.
    if (ef < k) throw HNSWError::invalid_search_params(k, ef);
    const double root_norm = checked_query_root_norm(graph, query);

    return walk::with_distance(graph.metric, *graph.storage, query.data(), root_norm, [&](const auto& dist) {
        const Candidate start = descend(dist, graph);
        // The lease is taken after the descent, which does not use the scratch, and it is held
        // until ascending_results has copied the best k out of the results heap.
        ScratchLease scratch;
        const NodeId entry = start.id;
        walk::search_layer(dist, *graph.storage, graph.node_count, *scratch, {&entry, 1}, 0, ef);
        return walk::ascending_results(scratch->results, k);
    });
}

std::vector<SlotDistance> search_graph_with_filter(const GraphSnapshot& graph, std::span<const float> query,
                                                   std::size_t k, std::size_t ef, NodePredicate accept) {
    check_query_dimension(graph, query);
    if (k == 0 || !graph.entry_point) return {};
    const double root_norm = checked_query_root_norm(graph, query);
    // Unlike search_graph, a narrow beam is widened: k = 10 with ef = 4 searches with width 10.
    const std::size_t width = std::max(ef, k);

    return walk::with_distance(graph.metric, *graph.storage, query.data(), root_norm, [&](const auto& dist) {
        const Candidate start = descend(dist, graph);
        ScratchLease scratch;
        walk::search_layer_filtered(dist, *graph.storage, graph.node_count, *scratch, start.id, width, accept);
        // Only nodes the predicate accepted are in matches, so fewer than k results come back when
        // too few pass.
        return walk::ascending_results(scratch->matches, k);
    });
}

}  // namespace tavrin::vector::hnsw
