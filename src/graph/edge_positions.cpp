/*
 * An open-addressing table with linear probing that maps an edge's (source, target, type) key to
 * its two list positions. home hashes the key onto a power-of-two slot range, and slot_of probes
 * forward from there. find_or_insert keeps the table at most three quarters full. erase shifts
 * entries back so that no probe run is ever broken. grow_to rebuilds the whole table.
 */
#include "graph/edge_positions.hpp"

#include <utility>

namespace tavrin::graph {

std::size_t EdgePositions::home(std::uint32_t source, std::uint32_t target, std::uint32_t type) const {
    std::uint64_t h = (std::uint64_t{source} << 32 | target) * 0x9E3779B97F4A7C15ull;
    h ^= (std::uint64_t{type} + 1) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    // The mask is only a correct modulus because every size the table takes, 64 and then
    // doublings, is a power of two.
    return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

// The slot holding the key, or the free slot where its probe ends; slots_ is never full.
std::size_t EdgePositions::slot_of(std::uint32_t source, std::uint32_t target, std::uint32_t type) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(source, target, type);; i = (i + 1) & mask) {
        const Entry& e = slots_[i];
        if (e.source == kEmpty || (e.source == source && e.target == target && e.type == type)) return i;
    }
}

const EdgePositions::Entry* EdgePositions::find(std::uint32_t source, std::uint32_t target, std::uint32_t type) const {
    // A table that has never grown has no slots, so probing it would index an empty vector.
    if (size_ == 0) return nullptr;
    const Entry& e = slots_[slot_of(source, target, type)];
    return e.source == kEmpty ? nullptr : &e;
}

EdgePositions::Entry* EdgePositions::find(std::uint32_t source, std::uint32_t target, std::uint32_t type) {
    return const_cast<Entry*>(std::as_const(*this).find(source, target, type));
}

EdgePositions::Entry& EdgePositions::find_or_insert(std::uint32_t source, std::uint32_t target, std::uint32_t type,
                                                    bool& added) {
    // This grows before the lookup, even when the key turns out to be present. With 64 slots, 48
    // entries fit; a 49th gives 196 > 192 and the table moves to 128 slots. Growing moves entries,
    // so earlier Entry pointers become stale.
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    Entry& e = slots_[slot_of(source, target, type)];
    added = e.source == kEmpty;
    if (added) {
        e = Entry{source, target, type, 0, 0};
        ++size_;
    }
    return e;
}

void EdgePositions::erase(std::uint32_t source, std::uint32_t target, std::uint32_t type) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = slot_of(source, target, type);
    if (slots_[hole].source == kEmpty) return;
    // Later entries of the same probe run move back into the hole unless that would put them
    // before their home slot; the run then stays unbroken for every key in it.
    for (std::size_t i = (hole + 1) & mask; slots_[i].source != kEmpty; i = (i + 1) & mask) {
        const std::size_t want = home(slots_[i].source, slots_[i].target, slots_[i].type);
        // The test is whether `want` lies cyclically outside (hole, i]. With hole 5, i 7 and want
        // 6, the entry stays put.
        const bool can_move = hole <= i ? (want <= hole || want > i) : (want <= hole && want > i);
        if (can_move) {
            slots_[hole] = slots_[i];
            hole = i;
        }
    }
    slots_[hole].source = kEmpty;
    --size_;
}

void EdgePositions::reserve(std::size_t count) {
    std::size_t capacity = slots_.empty() ? 64 : slots_.size();
    while (count * 4 > capacity * 3) capacity *= 2;
    if (capacity > slots_.size()) grow_to(capacity);
}

void EdgePositions::grow() { grow_to(slots_.empty() ? 64 : slots_.size() * 2); }

void EdgePositions::grow_to(std::size_t capacity) {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(capacity, Entry{kEmpty, 0, 0, 0, 0});
    for (const Entry& e : old) {
        if (e.source != kEmpty) slots_[slot_of(e.source, e.target, e.type)] = e;
    }
}

}  // namespace tavrin::graph
