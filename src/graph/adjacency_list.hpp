// One node's edges in one direction. The far ends sit in one array and each edge's type, weight
// and metadata reference in three more, all in one allocation: walks read only the far ends, so
// a list of sixteen edges is one cache line instead of four.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace tavrin::graph {

// One edge as a node's list holds it: the far end, the type, the weight and the edge's metadata
// reference (shared by the outgoing and the incoming entry of an edge).
struct Adjacent {
    std::uint32_t other;
    std::uint32_t type;
    float weight;
    std::uint32_t metadata;
};

class AdjacencyList {
public:
    AdjacencyList() = default;
    AdjacencyList(AdjacencyList&&) noexcept = default;
    AdjacencyList& operator=(AdjacencyList&&) noexcept = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

    [[gnu::always_inline]] Adjacent operator[](std::size_t i) const {
        return Adjacent{others()[i], types()[i], std::bit_cast<float>(column(kWeights)[i]), column(kMetadata)[i]};
    }
    Adjacent back() const { return (*this)[size_ - 1]; }
    // The far ends and the types, size() of each.
    const std::uint32_t* others() const { return column(kOthers); }
    const std::uint32_t* types() const { return column(kTypes); }

    void set(std::size_t i, const Adjacent& a) {
        column(kOthers)[i] = a.other;
        column(kTypes)[i] = a.type;
        set_payload(i, a.weight, a.metadata);
    }
    void set_payload(std::size_t i, float weight, std::uint32_t metadata) {
        column(kWeights)[i] = std::bit_cast<std::uint32_t>(weight);
        column(kMetadata)[i] = metadata;
    }
    void push_back(const Adjacent& a) {
        if (size_ == capacity_) grow();
        set(size_++, a);
    }
    void pop_back() { --size_; }
    // Keeps the first `count` entries.
    void truncate(std::size_t count) { size_ = static_cast<std::uint32_t>(std::min<std::size_t>(count, size_)); }
    // Empties the list and gives its memory back.
    void release() { *this = AdjacencyList(); }

    // Iteration yields entries by value (`for (const Adjacent& a : list)` binds each one).
    class Iterator {
    public:
        Iterator(const AdjacencyList* list, std::size_t i) : list_(list), i_(i) {}
        [[gnu::always_inline]] Adjacent operator*() const { return (*list_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return i_ != other.i_; }

    private:
        const AdjacencyList* list_;
        std::size_t i_;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size_}; }

private:
    // The four columns, `capacity_` cells each, one after another.
    enum Column : std::size_t { kOthers = 0, kTypes = 1, kWeights = 2, kMetadata = 3 };
    const std::uint32_t* column(Column c) const { return cells_.get() + c * capacity_; }
    std::uint32_t* column(Column c) { return cells_.get() + c * capacity_; }

    void grow() {
        // Positions are 32-bit everywhere in the edge store; a list cannot outgrow them.
        if (capacity_ > std::numeric_limits<std::uint32_t>::max() / 2)
            throw std::length_error("adjacency list too long");
        const std::uint32_t capacity = capacity_ == 0 ? 2 : capacity_ * 2;
        auto cells = std::make_unique_for_overwrite<std::uint32_t[]>(std::size_t{capacity} * 4);
        for (std::size_t c = 0; c < 4; ++c) {
            std::copy_n(cells_.get() + c * capacity_, size_, cells.get() + c * capacity);
        }
        cells_ = std::move(cells);
        capacity_ = capacity;
    }

    std::unique_ptr<std::uint32_t[]> cells_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

}  // namespace tavrin::graph
