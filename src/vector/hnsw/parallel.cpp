// Bulk build: every node added first (levels drawn in input order), the first 1,000 linked in
// order so the upper structure is settled, the rest linked concurrently on the thread pool.
//
// The concurrent phase links with a beam a quarter wider than the sequential one. Nodes linked
// at the same time cannot see each other's links yet, so each finds a slightly worse
// neighbourhood than it would alone; the quarter makes up for it. Measured against hnswlib's
// build (M 16, ef_construction 100, 2 threads, three builds each), recall@10 at search ef 10 to
// 100 is then at least hnswlib's on 100,000 x 128 synthetic vectors and on 50,000 x 384 sentence
// embeddings, for about the same linking work. Twice the beam, as this build once used, bought a
// little more recall for 1.7 times the work at 384 dimensions.
//
// The sequential part is kept short. Real collections often arrive in an order where neighbours
// follow each other (passages of one document, say), and a graph linked strictly in that order
// came out worse than one linked from interleaved streams: shortening the part from 10,000 to
// 1,000 nodes raised recall@10 at ef 20 on the sentence embeddings from 0.951 to 0.957 (three
// builds each), and it keeps both cores busy sooner.
#include <algorithm>
#include <mutex>

#include "core/thread_pool.hpp"
#include "vector/hnsw/index.hpp"

namespace tavrin::vector::hnsw {

namespace {
constexpr std::size_t kSequentialNodes = 1000;

std::size_t concurrent_beam(std::size_t ef_construction) { return ef_construction + (ef_construction + 3) / 4; }
}

HNSWIndex HNSWIndex::build_parallel_from_refs(std::size_t dimensions, std::span<const std::span<const float>> vectors,
                                              HNSWParams params, distance::Metric metric,
                                              std::shared_ptr<VectorArena> arena) {
    HNSWIndex index(dimensions, params, metric, std::move(arena));
    HNSWStorage& storage = *index.storage_;
    const std::size_t n = vectors.size();
    if (n > std::size_t{UINT32_MAX} + 1) throw HNSWError::invalid_batch_size(n);
    storage.reserve(n);
    for (const std::span<const float>& vector : vectors) {
        if (vector.empty()) {
            storage.add_placeholder();
            continue;
        }
        index.check_vector(vector);
        const std::uint8_t level = index.random_level();
        storage.add_node(vector.data(), level, metric == distance::Metric::Cosine);
    }

    const std::size_t sequential_end = std::min(n, kSequentialNodes);
    for (std::size_t i = 0; i < sequential_end; ++i) {
        if (!vectors[i].empty()) index.link(static_cast<NodeId>(i), params.ef_construction);
    }
    if (n <= kSequentialNodes) return index;

    // Workers share the entry point: read before linking, promoted after linking a higher node.
    std::mutex entry_lock;
    std::optional<NodeId> entry = index.entry_point_;
    std::uint8_t entry_level = entry ? storage.level(*entry) : 0;
    parallel_for_each(kSequentialNodes, n, [&](std::size_t i) {
        if (vectors[i].empty()) return;
        const auto node = static_cast<NodeId>(i);
        const std::uint8_t level = storage.level(node);
        NodeId from;
        {
            std::lock_guard guard(entry_lock);
            if (!entry) {
                entry = node;
                entry_level = level;
                return;
            }
            from = *entry;
        }
        index.insert_into_graph_from_entry(node, storage.vector(node), level, from,
                                           concurrent_beam(params.ef_construction));
        std::lock_guard guard(entry_lock);
        if (level > entry_level) {
            entry = node;
            entry_level = level;
        }
    });
    index.entry_point_ = entry;
    return index;
}

}  // namespace tavrin::vector::hnsw
