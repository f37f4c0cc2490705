// The walks shared by insertion and search, generic over the distance kind so each inner loop
// is compiled once per metric. Internal to the graph index.
//
// Every walk is bounded by `node_count`: ids at or beyond it (nodes appended after a view was
// published) are neither returned nor expanded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "distance/distance.hpp"
#include "distance/metric.hpp"
#include "distance/ops.hpp"
#include "vector/hnsw/storage.hpp"
#include "vector/hnsw/types.hpp"
#include "vector/hnsw/visited.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavrin::vector::hnsw::walk {

// Index distance from a fixed base vector to graph nodes, one functor type per distance kind:
// one node at a time, or four at once (the same values, computed side by side).
struct L2Distance {
    const HNSWStorage& storage;
    const float* base;
    distance::KernelFn l2;
    distance::Kernel4Fn l2_x4;
    float operator()(NodeId node) const { return l2(base, storage.vector(node), storage.dimensions()); }
    void operator()(const NodeId* nodes, float* out) const {
        const float* rows[4] = {storage.vector(nodes[0]), storage.vector(nodes[1]), storage.vector(nodes[2]),
                                storage.vector(nodes[3])};
        l2_x4(base, rows, storage.dimensions(), out);
    }
};

struct NegDotDistance {
    const HNSWStorage& storage;
    const float* base;
    distance::KernelFn dot;
    distance::Kernel4Fn dot_x4;
    float operator()(NodeId node) const { return -dot(base, storage.vector(node), storage.dimensions()); }
    void operator()(const NodeId* nodes, float* out) const {
        const float* rows[4] = {storage.vector(nodes[0]), storage.vector(nodes[1]), storage.vector(nodes[2]),
                                storage.vector(nodes[3])};
        dot_x4(base, rows, storage.dimensions(), out);
        for (std::size_t j = 0; j < 4; ++j) out[j] = -out[j];
    }
};

// Node norms are kept at insertion; the same kernel computes them, so the value equals
// recomputing both norms for every pair.
struct CosineDistance {
    const HNSWStorage& storage;
    const float* base;
    double base_root_norm;
    distance::KernelFn dot;
    distance::Kernel4Fn dot_x4;
    float operator()(NodeId node) const {
        return distance::cosine_distance(base, storage.vector(node), storage.dimensions(), base_root_norm,
                                         storage.root_norm(node), dot);
    }
    void operator()(const NodeId* nodes, float* out) const {
        const float* rows[4] = {storage.vector(nodes[0]), storage.vector(nodes[1]), storage.vector(nodes[2]),
                                storage.vector(nodes[3])};
        float dots[4];
        dot_x4(base, rows, storage.dimensions(), dots);
        for (std::size_t j = 0; j < 4; ++j) {
            out[j] = distance::cosine_distance_from(base, rows[j], storage.dimensions(), base_root_norm,
                                                    storage.root_norm(nodes[j]), [&] { return dots[j]; });
        }
    }
};

// Calls fn(distance functor) for the metric's distance kind, measured from `base`.
template <typename Fn>
decltype(auto) with_distance(distance::Metric metric, const HNSWStorage& storage, const float* base,
                             double base_root_norm, Fn&& fn) {
    switch (metric) {
        case distance::Metric::Cosine:
            return fn(CosineDistance{storage, base, base_root_norm, distance::dot_product_kernel(),
                                     distance::dot_product_x4_kernel()});
        case distance::Metric::Dot:
            return fn(NegDotDistance{storage, base, distance::dot_product_kernel(), distance::dot_product_x4_kernel()});
        case distance::Metric::L2: break;
    }
    return fn(
        L2Distance{storage, base, distance::l2_distance_squared_kernel(), distance::l2_distance_squared_x4_kernel()});
}

inline void prefetch(const void* address) {
#if defined(__x86_64__)
    _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
    __builtin_prefetch(address);
#endif
}

// A walk scores the neighbours of a node one after another, and each score waits on memory
// unless its vector was requested early: vectors are prefetched this many neighbours ahead, up
// to this many bytes each (the hardware prefetcher follows the rest of a longer vector). Eight
// ahead and 512 bytes measured fastest: at 128 dimensions 2, 4, 12 and 16 ahead were slower,
// and so were 256 bytes (four ahead had measured best at 128 and 768 when one node was scored
// at a time).
inline constexpr std::size_t kPrefetchAhead = 8;
inline constexpr std::size_t kPrefetchVectorBytes = 512;

inline void prefetch_vector(const HNSWStorage& storage, NodeId node) {
    const char* p = reinterpret_cast<const char*>(storage.vector(node));
    const std::size_t bytes = std::min<std::size_t>(storage.dimensions() * sizeof(float), kPrefetchVectorBytes);
    for (std::size_t offset = 0; offset < bytes; offset += 64) prefetch(p + offset);
}

// Scores list[0, count) in order, calling visit(node, distance) for each, with the vectors
// prefetched ahead. Nodes are scored four at a time, the rest one by one.
template <typename Distance, typename Visit>
inline void score_neighbors(const Distance& dist, const HNSWStorage& storage, const NodeId* list, std::size_t count,
                            Visit&& visit) {
    for (std::size_t i = 0; i < std::min(count, kPrefetchAhead); ++i) prefetch_vector(storage, list[i]);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        for (std::size_t ahead = i + kPrefetchAhead; ahead < std::min(count, i + 4 + kPrefetchAhead); ++ahead) {
            prefetch_vector(storage, list[ahead]);
        }
        float distances[4];
        dist(list + i, distances);
        for (std::size_t j = 0; j < 4; ++j) visit(list[i + j], distances[j]);
    }
    for (; i < count; ++i) {
        if (i + kPrefetchAhead < count) prefetch_vector(storage, list[i + kPrefetchAhead]);
        visit(list[i], dist(list[i]));
    }
}

// Heaps over scratch vectors: `candidates` pops the closest, `results` the farthest.
inline void push_min(std::vector<Candidate>& heap, Candidate c) {
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), CandidateGreater{});
}
inline Candidate pop_min(std::vector<Candidate>& heap) {
    std::pop_heap(heap.begin(), heap.end(), CandidateGreater{});
    const Candidate c = heap.back();
    heap.pop_back();
    return c;
}
inline void push_max(std::vector<Candidate>& heap, Candidate c) {
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), CandidateLess{});
}
inline void pop_max(std::vector<Candidate>& heap) {
    std::pop_heap(heap.begin(), heap.end(), CandidateLess{});
    heap.pop_back();
}
// Pushes into a max-heap bounded to `limit` entries, dropping the farthest on overflow.
inline void push_bounded(std::vector<Candidate>& heap, Candidate c, std::size_t limit) {
    push_max(heap, c);
    if (heap.size() > limit) pop_max(heap);
}
// Whether a node at distance d may enter a max-heap bounded to `limit` entries.
inline bool admits(const std::vector<Candidate>& heap, float d, std::size_t limit) {
    return heap.size() < limit || distance_less(d, heap.front().distance);
}

// Moves `current` greedily towards the base on each level from `top` down to `bottom` (>= 1):
// on a level, scan the current node's list, move to the closest neighbour strictly closer than
// the current node (the first one on ties), repeat until a scan finds no improvement.
template <typename Distance>
void greedy_descent(const Distance& dist, const HNSWStorage& storage, std::uint64_t node_count, NodeId& current,
                    float& current_distance, std::size_t top, std::size_t bottom) {
    const NeighborMatrix& neighbors = storage.neighbors();
    NodeId list[kNeighborBufferSize];
    for (std::size_t level = top; level >= bottom && level >= 1; --level) {
        if (level > neighbors.max_levels()) continue;
        for (bool moved = true; moved;) {
            moved = false;
            const std::size_t read = neighbors.read(current, level, list);
            const std::size_t count = std::remove_if(list, list + read, [&](NodeId n) { return n >= node_count; }) - list;
            NodeId best = current;
            float best_distance = current_distance;
            score_neighbors(dist, storage, list, count, [&](NodeId n, float d) {
                if (distance_less(d, best_distance)) {
                    best = n;
                    best_distance = d;
                }
            });
            if (best != current) {
                current = best;
                current_distance = best_distance;
                moved = true;
            }
        }
    }
}

// Marks and keeps the ids of `list` that are inside the graph and not yet visited; returns how
// many were kept (compacted to the front of `list`).
inline std::size_t take_unvisited(VisitedList& visited, std::uint64_t node_count, NodeId* list, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (list[i] < node_count) prefetch(visited.mark_address(list[i]));
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const NodeId n = list[i];
        if (n >= node_count || visited.visited(n)) continue;
        visited.mark(n);
        list[kept++] = n;
    }
    return kept;
}

// Beam search on one level from `entries` with width `ef`. Starts a visited generation; leaves
// the best nodes found in scratch.results (a max-heap of at most ef entries).
template <typename Distance>
void search_layer(const Distance& dist, const HNSWStorage& storage, std::uint64_t node_count, SearchScratch& scratch,
                  std::span<const NodeId> entries, std::size_t level, std::size_t ef) {
    auto& candidates = scratch.candidates;
    auto& results = scratch.results;
    VisitedList& visited = scratch.visited;
    candidates.clear();
    results.clear();
    visited.start(node_count);
    for (NodeId entry : entries) {
        if (entry >= node_count || visited.visited(entry)) continue;
        visited.mark(entry);
        const Candidate c{dist(entry), entry};
        push_min(candidates, c);
        push_bounded(results, c, ef);
    }
    if (level > storage.max_levels()) return;

    const NeighborMatrix& neighbors = storage.neighbors();
    NodeId list[kNeighborBufferSize];
    while (!candidates.empty()) {
        const Candidate c = pop_min(candidates);
        if (results.size() >= ef && distance_less(results.front().distance, c.distance)) break;
        const std::size_t fresh = take_unvisited(visited, node_count, list, neighbors.read(c.id, level, list));
        score_neighbors(dist, storage, list, fresh, [&](NodeId n, float d) {
            if (!admits(results, d, ef)) return;
            push_min(candidates, {d, n});
            push_bounded(results, {d, n}, ef);
            // An admitted node is likely expanded soon: start fetching its list.
            if (level == 0) prefetch(neighbors.level0_block(n));
        });
        if (!candidates.empty()) prefetch(neighbors.level0_block(candidates.front().id));
    }
}

// The level-0 walk of a filtered search. Every node routes the walk, but only nodes passing
// `accept` enter scratch.matches, an ef-wide max-heap, and the walk stops once the closest
// unexpanded candidate is farther than the worst of ef matches. The stopping rule thus adapts
// to the filter: a beam bounded by nodes of any kind would stop after seeing only a fraction
// of ef matches when few nodes pass. While fewer than ef matches are known, every neighbour is
// a candidate, so rare matches are searched for rather than given up on (callers answer very
// selective filters with an exact scan instead). The predicate is asked at most once per node,
// and only about nodes close enough to enter.
template <typename Distance>
void search_layer_filtered(const Distance& dist, const HNSWStorage& storage, std::uint64_t node_count,
                           SearchScratch& scratch, NodeId entry, std::size_t ef, NodePredicate accept) {
    auto& candidates = scratch.candidates;
    auto& matches = scratch.matches;
    VisitedList& visited = scratch.visited;
    candidates.clear();
    matches.clear();
    visited.start(node_count);

    const Candidate first{dist(entry), entry};
    visited.mark(entry);
    push_min(candidates, first);
    if (accept(entry)) push_bounded(matches, first, ef);

    const NeighborMatrix& neighbors = storage.neighbors();
    NodeId list[kNeighborBufferSize];
    while (!candidates.empty()) {
        const Candidate c = pop_min(candidates);
        if (matches.size() >= ef && distance_less(matches.front().distance, c.distance)) break;
        const std::size_t fresh = take_unvisited(visited, node_count, list, neighbors.read(c.id, 0, list));
        score_neighbors(dist, storage, list, fresh, [&](NodeId n, float d) {
            if (!admits(matches, d, ef)) return;
            push_min(candidates, {d, n});
            prefetch(neighbors.level0_block(n));
            if (accept(n)) push_bounded(matches, {d, n}, ef);
        });
        if (!candidates.empty()) prefetch(neighbors.level0_block(candidates.front().id));
    }
}

// A max-heap emptied into ascending (distance, id) order, at most `k` entries, as results.
inline std::vector<SlotDistance> ascending_results(std::vector<Candidate>& heap, std::size_t k) {
    std::sort(heap.begin(), heap.end(), CandidateLess{});
    const std::size_t n = std::min(k, heap.size());
    std::vector<SlotDistance> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(heap[i].id, heap[i].distance);
    return out;
}

}  // namespace tavrin::vector::hnsw::walk
