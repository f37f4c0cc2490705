// Node insertion: level draw, linking a node into every level it lives on, the neighbour
// selection heuristic and the reverse links that keep lists bounded.
#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/rng.hpp"
#include "vector/hnsw/graph_walk.hpp"
#include "vector/hnsw/index.hpp"
#include "vector/hnsw/visited.hpp"

namespace tavrin::vector::hnsw {

// Starts from HNSWParams' default values and overrides only m and ef_construction.
HNSWParams HNSWIndex::default_params(std::size_t m, std::size_t ef_construction) {
    HNSWParams params;
    params.m = m;
    params.ef_construction = ef_construction;
    return params;
}

namespace {
void check_params(std::size_t dimensions, const HNSWParams& params) {
    if (dimensions == 0) throw HNSWError::invalid_params("dimensions must be greater than 0");
    // kMaxM is 128, which keeps 2m within kNeighborBufferSize.
    if (params.m == 0 || params.m > NeighborMatrix::kMaxM) {
        throw HNSWError::invalid_params(format("m must be between 1 and {}, got {}", NeighborMatrix::kMaxM, params.m));
    }
    if (params.ef_construction == 0) throw HNSWError::invalid_params("ef_construction must be greater than 0");
}
}  // namespace

HNSWIndex::HNSWIndex(std::size_t dimensions, HNSWParams params, distance::Metric metric,
                     std::shared_ptr<VectorArena> arena)
    : params_(params), metric_(metric), rng_state_(params.seed) {
    // Runs before storage is created, so bad parameters throw before any allocation. The
    // constructor over existing storage does not call it.
    check_params(dimensions, params);
    storage_ = std::make_shared<HNSWStorage>(dimensions, params.m, params.max_level, std::move(arena));
}

HNSWIndex::HNSWIndex(std::shared_ptr<HNSWStorage> storage, HNSWParams params, distance::Metric metric,
                     std::optional<NodeId> entry_point, std::uint64_t rng_state)
    : storage_(std::move(storage)), params_(params), metric_(metric), entry_point_(entry_point),
      rng_state_(rng_state) {}

GraphSnapshot HNSWIndex::snapshot() const {
    GraphSnapshot graph;
    graph.storage = storage_.get();
    graph.node_count = storage_->size();
    graph.entry_point = entry_point_;
    // 0 when there is no entry point; search_graph then returns an empty result anyway.
    graph.entry_level = entry_point_ ? storage_->level(*entry_point_) : 0;
    graph.metric = metric_;
    return graph;
}

void HNSWIndex::check_vector(std::span<const float> vector) const {
    if (vector.size() != dimensions()) throw HNSWError::dimension_mismatch(dimensions(), vector.size());
    for (float x : vector) {
        // std::isfinite rejects NaN as well as positive and negative infinity.
        if (!std::isfinite(x)) throw HNSWError::invalid_vector();
    }
}

std::uint8_t HNSWIndex::random_level() { return tavrin::random_level(rng_state_, params_.ml, params_.max_level); }

NodeId HNSWIndex::insert(std::span<const float> vector) {
    // The slot equals len(), so the slot check passes and pad_to adds nothing.
    const auto id = static_cast<NodeId>(len());
    insert(id, vector);
    return id;
}

void HNSWIndex::insert(NodeId slot, std::span<const float> vector) {
    check_vector(vector);
    if (slot < len()) throw HNSWError::invalid_params(format("slot {} is already in the graph", slot));
    // Padding happens only after both checks, so a rejected call leaves the graph and rng_state_
    // untouched.
    pad_to(slot);
    const std::uint8_t level = random_level();
    const NodeId id = storage_->add_node(vector.data(), level, metric_ == distance::Metric::Cosine);
    link(id, params_.ef_construction);
}

void HNSWIndex::pad_to(std::uint64_t node_count) {
    // Example: with len() 3, pad_to(6) adds placeholders 3, 4 and 5, while pad_to(2) does nothing.
    if (node_count > len()) storage_->reserve(node_count);
    while (len() < node_count) storage_->add_placeholder();
}

void HNSWIndex::link(NodeId node, std::size_t ef) {
    // The first linked node becomes the entry point with no links. Placeholders never reach link,
    // so they never become the entry point.
    if (!entry_point_) {
        entry_point_ = node;
        return;
    }
    const std::uint8_t level = storage_->level(node);
    insert_into_graph_from_entry(node, storage_->vector(node), level, *entry_point_, ef);
    // Strictly higher only: a node at the entry's own level leaves the entry point unchanged.
    if (storage_->level(*entry_point_) < level) entry_point_ = node;
}

void HNSWIndex::insert_into_graph_from_entry(NodeId node, const float* vector, std::uint8_t level, NodeId entry,
                                             std::size_t ef) {
    const HNSWStorage& storage = *storage_;
    const std::uint64_t node_count = storage.size();
    std::vector<NodeId> entries;
    std::vector<Candidate> found;
    std::vector<std::pair<std::size_t, std::vector<NodeId>>> reverse_links;
    walk::with_distance(metric_, storage, vector, storage.root_norm(node), [&](const auto& dist) {
        NodeId current = entry;
        float current_distance = dist(entry);
        const std::size_t entry_level = storage.level(entry);
        // Greedy descent runs only through levels above the node's own, from entry_level down to
        // level + 1, and moves current closer each step.
        if (entry_level >= std::size_t{level} + 1) {
            walk::greedy_descent(dist, storage, node_count, current, current_distance, entry_level, level + 1);
        }
        entries.assign(1, current);
        // Runs lc = level, ..., 0. For example, level 2 visits lists 2, 1 and 0.
        for (std::size_t lc = level + 1; lc-- > 0;) {
            {
                ScratchLease scratch;
                walk::search_layer(dist, storage, node_count, *scratch, entries, lc, ef);
                found.assign(scratch->results.begin(), scratch->results.end());
            }
            // The node is already in storage below node_count, so the walk can return it; it is
            // removed to avoid a self-link.
            std::erase_if(found, [node](const Candidate& c) { return c.id == node; });
            // Level 0 holds twice as many ids (m0): with m = 16 that is 32, and 16 above.
            const std::size_t limit = lc == 0 ? 2 * params_.m : params_.m;
            std::vector<NodeId> selected = select_neighbors_heuristic(std::move(found), limit);
            storage_->neighbors().set_neighbors(node, lc, selected);
            // The chosen neighbours seed the next level down. An empty selection keeps the
            // previous entries.
            if (!selected.empty()) entries = selected;
            // Levels above max_levels have no blocks: write_locked would ignore them.
            if (lc <= storage.max_levels()) reverse_links.emplace_back(lc, std::move(selected));
        }
    });
    // Only now is the node linked to: in a concurrent build, a walk that reached it through an
    // upper level before its lower lists were written would find a dead end there, and a node
    // linked from such a walk could pick it as its only neighbour. No level's walk reads the
    // reverse links of the levels above, so the order changes nothing for a single writer.
    for (const auto& [lc, selected] : reverse_links) {
        for (NodeId neighbor : selected) add_reverse_link(neighbor, node, lc);
    }
}

void HNSWIndex::add_reverse_link(NodeId neighbor, NodeId node, std::size_t level) {
    NeighborMatrix& neighbors = storage_->neighbors();
    const std::size_t limit = neighbors.capacity(level);
    NodeId list[kNeighborBufferSize + 1];
    // The lock covers read, prune and write, so two reverse links added to one neighbour at the
    // same time cannot overwrite each other.
    neighbors.lock(neighbor);
    std::size_t count = neighbors.read(neighbor, level, list);
    // An already-present link changes nothing and writes nothing.
    if (std::find(list, list + count, node) == list + count) {
        list[count++] = node;
        if (count <= limit) {
            neighbors.write_locked(neighbor, level, {list, count});
        } else {
            std::vector<Candidate> candidates;
            candidates.reserve(count);
            for (std::size_t i = 0; i < count; ++i) candidates.push_back({node_distance(neighbor, list[i]), list[i]});
            const std::vector<NodeId> kept = select_neighbors_heuristic(std::move(candidates), limit);
            neighbors.write_locked(neighbor, level, kept);
        }
    }
    neighbors.unlock(neighbor);
}

float HNSWIndex::node_distance(NodeId a, NodeId b) const {
    const HNSWStorage& storage = *storage_;
    const float* va = storage.vector(a);
    const float* vb = storage.vector(b);
    const std::size_t n = storage.dimensions();
    switch (metric_) {
        case distance::Metric::L2: return distance::l2_distance_squared(va, vb, n);
        case distance::Metric::Cosine:
            return distance::cosine_distance(va, vb, n, storage.root_norm(a), storage.root_norm(b));
        // Dot falls through to the negated dot product, so a larger dot product is a smaller
        // distance.
        case distance::Metric::Dot: break;
    }
    return -distance::dot_product(va, vb, n);
}

std::vector<NodeId> HNSWIndex::select_neighbors_heuristic(std::vector<Candidate> candidates, std::size_t limit) const {
    std::sort(candidates.begin(), candidates.end(), CandidateLess{});
    std::vector<NodeId> selected;
    if (candidates.size() <= limit) {
        for (const Candidate& c : candidates) {
            // When everything fits, nothing is rejected; only an id equal to the one just kept is
            // skipped.
            if (selected.empty() || selected.back() != c.id) selected.push_back(c.id);
        }
        return selected;
    }
    // Keep a candidate only if it is at least as close to the base as to every neighbour
    // already kept: lists then spread in direction instead of clustering. A NaN comparison
    // does not reject. Rejected candidates do not fill up the list.
    selected.reserve(limit);
    for (const Candidate& c : candidates) {
        if (selected.size() >= limit) break;
        if (std::find(selected.begin(), selected.end(), c.id) != selected.end()) continue;
        bool diverse = true;
        for (NodeId r : selected) {
            // Example: a candidate 1.0 from the base but 0.6 from an already kept neighbour is
            // rejected.
            if (c.distance > node_distance(c.id, r)) {
                diverse = false;
                break;
            }
        }
        if (diverse) selected.push_back(c.id);
    }
    return selected;
}

}  // namespace tavrin::vector::hnsw
