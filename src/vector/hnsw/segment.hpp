// The index as the store holds it, and the read views searches use.
//
// The store keeps one writable index in a SegmentManager (under its index lock) and publishes
// PublishedSegmentViews through a PublishedViewSlot. Publishing is O(1): a view is an immutable
// descriptor (shared storage, node count, entry point and its level at publication), never a
// copy. Storage chunks never move, so a view stays valid while the writer appends; a search on
// a view never returns or expands a node at or beyond the view's node count, so it sees the
// graph's records exactly as they were published. A rebuild creates new storage; the old one
// lives until its last view is dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "vector/hnsw/index.hpp"

namespace tavrin::vector::hnsw {

// The read interface of a published index.
class VectorEngineView {
public:
    virtual ~VectorEngineView() = default;
    virtual std::size_t len() const = 0;
    virtual bool is_empty() const = 0;
    virtual std::vector<SlotDistance> search(std::span<const float> query, std::size_t k, std::size_t ef) const = 0;
    virtual std::vector<SlotDistance> search_with_filter(std::span<const float> query, std::size_t k, std::size_t ef,
                                                         NodePredicate accept) const = 0;
    virtual std::size_t frozen_len() const = 0;
    virtual std::size_t mutable_len() const = 0;
    virtual std::uint64_t generation() const = 0;
    virtual std::size_t segment_capacity() const = 0;
    virtual std::uint64_t total_memory() const = 0;
};

class PublishedSegmentView final : public VectorEngineView {
public:
    explicit PublishedSegmentView(const HNSWIndex& index)
        : storage_(index.shared_storage()), graph_(index.snapshot()), params_(index.params()) {}

    // Number of nodes at publication, placeholders and deleted records' nodes included.
    std::size_t len() const override { return static_cast<std::size_t>(graph_.node_count); }
    bool is_empty() const override { return graph_.node_count == 0; }
    // Errors are HNSWError (a tavrin::Error carrying the index's text).
    std::vector<SlotDistance> search(std::span<const float> query, std::size_t k, std::size_t ef) const override {
        return search_graph(graph_, query, k, ef);
    }
    std::vector<SlotDistance> search_with_filter(std::span<const float> query, std::size_t k, std::size_t ef,
                                                 NodePredicate accept) const override {
        return search_graph_with_filter(graph_, query, k, ef, accept);
    }
    std::size_t frozen_len() const override { return 0; }
    std::size_t mutable_len() const override { return len(); }
    std::uint64_t generation() const override { return 0; }
    std::size_t segment_capacity() const override { return std::numeric_limits<std::size_t>::max(); }
    // 4 (vector floats + neighbour cells) + one byte per level + 64 per node lock, in bytes.
    std::uint64_t total_memory() const override { return storage_->memory_estimate(graph_.node_count); }

    const GraphSnapshot& graph() const { return graph_; }
    std::size_t dimensions() const { return storage_->dimensions(); }
    distance::Metric metric() const { return graph_.metric; }
    const HNSWParams& params() const { return params_; }

private:
    std::shared_ptr<const HNSWStorage> storage_;  // keeps graph_.storage alive
    GraphSnapshot graph_;
    HNSWParams params_;
};

// Owner of the one writable index of a collection.
class SegmentManager {
public:
    explicit SegmentManager(HNSWIndex index) : index_(std::move(index)) {}

    HNSWIndex& index() { return index_; }
    const HNSWIndex& index() const { return index_; }
    // A view of the index as it is now.
    std::shared_ptr<const PublishedSegmentView> read_view() const {
        return std::make_shared<const PublishedSegmentView>(index_);
    }

private:
    HNSWIndex index_;
};

// The slot searches load their view from; empty while the collection has no index. Loading
// takes no lock a writer holds; a view lives as long as any search holds it.
class PublishedViewSlot {
public:
    void publish(std::shared_ptr<const PublishedSegmentView> view) {
        slot_.store(std::move(view), std::memory_order_release);
    }
    // Publishes the manager's current state, or no view without a manager.
    void publish_from(const SegmentManager* manager) { publish(manager ? manager->read_view() : nullptr); }
    std::shared_ptr<const PublishedSegmentView> load() const { return slot_.load(std::memory_order_acquire); }

private:
    std::atomic<std::shared_ptr<const PublishedSegmentView>> slot_;
};

}  // namespace tavrin::vector::hnsw
