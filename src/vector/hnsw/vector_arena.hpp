// Dense vectors by row, in chunks that never move: the one in-memory copy of a collection's
// vectors, shared by the record store (row = record slot) and the graphs built over it
// (node id = slot, so node n reads row n).
//
// A row is written once and never changes afterwards: a record's vector is fixed for the life
// of its slot (a new vector takes a new slot). Whoever first has the floats of a row writes
// them: the record store for the vectors it holds in memory, a graph for a node whose record
// serves its vector from a file map. A later write of the same row finds it written and leaves
// it as it is, so two graphs over one store (a rebuild while searches still read the old one)
// never write under each other's readers.
//
// Readers hold raw row pointers while writers append rows: growing only allocates new chunks.
// The arena is held by shared ownership, so a graph view that outlives its record store (a
// compaction or reload replaced it) keeps the rows it reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "vector/hnsw/chunked_array.hpp"

namespace tavrin::vector::hnsw {

class VectorArena {
public:
    // dimensions > 0. Rows are padded to 16 floats, so each starts 64-byte aligned.
    explicit VectorArena(std::size_t dimensions);
    VectorArena(const VectorArena&) = delete;
    VectorArena& operator=(const VectorArena&) = delete;

    std::size_t dimensions() const { return dimensions_; }

    // Makes rows [0, rows) addressable; unwritten rows read as zeros. Safe to call from several
    // writers at once; readers of existing rows are unaffected.
    void reserve(std::uint64_t rows);
    // Writes `values` (dimensions floats) as the row unless the row was already written, and
    // returns the row. A written row must hold the same floats (Panic otherwise: a row never
    // changes under its readers). Rows are written by one writer at a time each.
    const float* put(std::uint64_t row, const float* values);
    bool is_written(std::uint64_t row) const {
        if (row >= capacity_.load(std::memory_order_acquire)) return false;
        return std::atomic_ref<std::uint8_t>(*written_.row(row)).load(std::memory_order_acquire) != 0;
    }

    // Starts loading the row's written flag, for a scan about to test many scattered rows.
    void prefetch_written_flag(std::uint64_t row) const {
        if (row < capacity_.load(std::memory_order_relaxed)) __builtin_prefetch(written_.row(row));
    }

    // The row's floats; the row must have been reserved.
    const float* row(std::uint64_t row) const { return rows_.row(row); }

    // Rows written so far, and the bytes they occupy.
    std::uint64_t written_rows() const { return written_count_.load(std::memory_order_relaxed); }
    std::uint64_t written_bytes() const { return written_rows() * rows_.width() * sizeof(float); }

private:
    std::size_t dimensions_;
    ChunkedArray<float> rows_;
    ChunkedArray<std::uint8_t> written_;  // one flag byte per row
    std::mutex grow_lock_;
    std::atomic<std::uint64_t> capacity_{0};
    std::atomic<std::uint64_t> written_count_{0};
};

}  // namespace tavrin::vector::hnsw
