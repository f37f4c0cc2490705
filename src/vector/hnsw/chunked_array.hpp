// Fixed-width rows in chunks that never move once allocated.
//
// Chunk k holds kFirstChunkRows << k rows, so 25 chunk pointers cover every 32-bit node id and
// a row's address is one bit scan away. Readers keep raw pointers into rows while a writer
// appends: growing allocates new chunks and never touches existing ones. Chunks come from
// anonymous memory maps, zero-filled and committed page by page as rows are written.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tavrin::vector::hnsw {

namespace detail {
void* map_zeroed(std::size_t bytes);
void unmap(void* memory, std::size_t bytes);
}  // namespace detail

template <typename T>
class ChunkedArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr unsigned kFirstChunkBits = 8;
    static constexpr std::uint64_t kFirstChunkRows = std::uint64_t{1} << kFirstChunkBits;
    static constexpr unsigned kMaxChunks = 25;

    // `width` elements of T per row.
    explicit ChunkedArray(std::size_t width) : width_(width) {
        for (auto& chunk : chunks_) chunk.store(nullptr, std::memory_order_relaxed);
    }
    ~ChunkedArray() {
        for (unsigned k = 0; k < kMaxChunks; ++k) {
            if (T* chunk = chunks_[k].load(std::memory_order_relaxed)) detail::unmap(chunk, chunk_bytes(k));
        }
    }
    ChunkedArray(const ChunkedArray&) = delete;
    ChunkedArray& operator=(const ChunkedArray&) = delete;

    // Makes rows [0, rows) addressable; new rows are all zeros. One writer at a time; readers
    // of existing rows are unaffected.
    void reserve(std::uint64_t rows) {
        while (capacity_ < rows) {
            const unsigned k = chunk_index(capacity_);
            chunks_[k].store(static_cast<T*>(detail::map_zeroed(chunk_bytes(k))), std::memory_order_release);
            capacity_ += kFirstChunkRows << k;
        }
    }

    std::uint64_t capacity() const { return capacity_; }
    std::size_t width() const { return width_; }

    // The row's first element. The row must have been reserved.
    T* row(std::uint64_t index) const {
        const std::uint64_t x = index + kFirstChunkRows;
        const unsigned top = 63 - static_cast<unsigned>(std::countl_zero(x));
        const std::uint64_t offset = x - (std::uint64_t{1} << top);
        return chunks_[top - kFirstChunkBits].load(std::memory_order_acquire) + offset * width_;
    }

private:
    static unsigned chunk_index(std::uint64_t index) {
        return 63 - static_cast<unsigned>(std::countl_zero(index + kFirstChunkRows)) - kFirstChunkBits;
    }
    std::size_t chunk_bytes(unsigned k) const { return (kFirstChunkRows << k) * width_ * sizeof(T); }

    std::size_t width_;
    std::atomic<T*> chunks_[kMaxChunks];
    std::uint64_t capacity_ = 0;
};

}  // namespace tavrin::vector::hnsw
