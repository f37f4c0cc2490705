// Per-thread working memory of graph searches: the visited marks and the heap buffers.
//
// A node is visited in the current search when its mark equals the generation; starting a
// search bumps the generation instead of clearing the marks, and only when the counter reaches
// its largest value are all marks cleared. The memory is kept for the thread's lifetime, so a
// search allocates nothing once the thread has seen a graph of that size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vector/hnsw/types.hpp"

namespace tavrin::vector::hnsw {

class VisitedList {
public:
    // Begins a new generation for a graph of `node_count` nodes.
    void start(std::uint64_t node_count) {
        if (marks_.size() <= node_count) marks_.resize(node_count + 1, 0);
        if (generation_ == UINT32_MAX) {
            std::fill(marks_.begin(), marks_.end(), 0u);
            generation_ = 1;
        } else {
            ++generation_;
        }
    }
    bool visited(NodeId node) const { return marks_[node] == generation_; }
    void mark(NodeId node) { marks_[node] = generation_; }
    const std::uint32_t* mark_address(NodeId node) const { return marks_.data() + node; }

    std::uint32_t generation() const { return generation_; }
    // Moves the counter, e.g. to its largest value to exercise the wrap-around.
    void set_generation(std::uint32_t generation) { generation_ = generation; }

private:
    std::vector<std::uint32_t> marks_;
    std::uint32_t generation_ = 1;
};

struct SearchScratch {
    VisitedList visited;
    std::vector<Candidate> candidates;  // min-heap of nodes to expand
    std::vector<Candidate> results;     // max-heap of the best nodes found
    std::vector<Candidate> matches;     // max-heap of the best nodes passing a filter
};

// The calling thread's scratch, borrowed exclusively until the lease ends. Borrowing it twice
// on one thread is a programming error (Panic).
class ScratchLease {
public:
    ScratchLease();
    ~ScratchLease();
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    SearchScratch& operator*() const { return *scratch_; }
    SearchScratch* operator->() const { return scratch_; }

private:
    SearchScratch* scratch_;
};

// Runs fn(VisitedList&) with the calling thread's visited list borrowed.
template <typename Fn>
decltype(auto) with_visited_list(Fn&& fn) {
    ScratchLease lease;
    return fn(lease->visited);
}

}  // namespace tavrin::vector::hnsw
