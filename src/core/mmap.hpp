// A read-only shared memory map of a whole file. Vectors written by a checkpoint are served
// from such maps in place; holders keep the map alive through a shared pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrin {

class MemoryMap {
public:
    // Maps the file read-only. Throws tavrin::Error (ErrorKind::Io) when it cannot.
    static std::shared_ptr<const MemoryMap> open_read_only(const std::string& path);
    // Maps `size` bytes copied from `data` into anonymous memory; for tests and for callers
    // that need a map-shaped buffer without a file.
    static std::shared_ptr<const MemoryMap> from_bytes(const void* data, std::size_t size);

    ~MemoryMap();
    MemoryMap(const MemoryMap&) = delete;
    MemoryMap& operator=(const MemoryMap&) = delete;

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    MemoryMap(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace tavrin
