/*
 * Keeps rows of floats padded to a multiple of 16 with a written flag per row; reserve grows both
 * arrays under a lock, and put writes a row once and afterwards only checks that later writes
 * match.
 */
#include "vector/hnsw/vector_arena.hpp"

#include <algorithm>
#include <cstring>

#include "core/error.hpp"

namespace tavrin::vector::hnsw {

namespace {
// Rounds up to a multiple of 16: 100 dimensions give 112 floats per row.
std::size_t padded(std::size_t dimensions) { return (dimensions + 15) / 16 * 16; }
}  // namespace

VectorArena::VectorArena(std::size_t dimensions) : dimensions_(dimensions), rows_(padded(dimensions)), written_(1) {
    if (dimensions == 0) throw Panic("a vector arena needs dimensions greater than 0");
}

void VectorArena::reserve(std::uint64_t rows) {
    // Fast path without the lock; capacity_ is the smaller of the two arrays' capacities, so every
    // row below it has both a float row and a flag.
    if (rows <= capacity_.load(std::memory_order_acquire)) return;
    std::lock_guard guard(grow_lock_);
    rows_.reserve(rows);
    written_.reserve(rows);
    capacity_.store(std::min(rows_.capacity(), written_.capacity()), std::memory_order_release);
}

const float* VectorArena::put(std::uint64_t row, const float* values) {
    reserve(row + 1);
    float* out = rows_.row(row);
    std::atomic_ref<std::uint8_t> written(*written_.row(row));
    if (written.load(std::memory_order_acquire) != 0) {
        if (values != out && std::memcmp(values, out, dimensions_ * sizeof(float)) != 0) {
            throw Panic(format("vector row {} was written with other floats", row));
        }
        return out;
    }
    // The floats are copied before the flag's release store, so a reader seeing the flag set sees
    // the whole row.
    std::memcpy(out, values, dimensions_ * sizeof(float));
    written.store(1, std::memory_order_release);
    written_count_.fetch_add(1, std::memory_order_relaxed);
    return out;
}

}  // namespace tavrin::vector::hnsw
