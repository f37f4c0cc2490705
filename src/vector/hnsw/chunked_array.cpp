/*
 * Backs ChunkedArray chunks with private anonymous mappings, zero-filled by the kernel; a failed
 * mapping is reported as std::bad_alloc, like a failed allocation.
 */
#include "vector/hnsw/chunked_array.hpp"

#include <sys/mman.h>

#include <new>

namespace tavrin::vector::hnsw::detail {

void* map_zeroed(std::size_t bytes) {
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return memory;
}

void unmap(void* memory, std::size_t bytes) { ::munmap(memory, bytes); }

}  // namespace tavrin::vector::hnsw::detail
