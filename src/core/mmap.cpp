/*
 * Creates read-only memory maps, either of a whole file or of a copy of caller bytes, and returns
 * them behind shared pointers whose destructor unmaps. A zero-size source is never mapped: data()
 * is then null and size() is zero.
 */
#include "core/mmap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"

namespace tavrin {

std::shared_ptr<const MemoryMap> MemoryMap::open_read_only(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw Error(format("Failed to open {}: {}", path, std::strerror(errno)), ErrorKind::Io);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        ::close(fd);
        throw Error(format("Failed to stat {}: {}", path, std::strerror(err)), ErrorKind::Io);
    }
    auto size = static_cast<std::size_t>(st.st_size);
    void* base = nullptr;
    if (size > 0) {
        // A shared mapping stays valid after the descriptor is closed below.
        base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) {
            int err = errno;
            ::close(fd);
            throw Error(format("Failed to map {}: {}", path, std::strerror(err)), ErrorKind::Io);
        }
    }
    ::close(fd);
    return std::shared_ptr<const MemoryMap>(new MemoryMap(static_cast<std::uint8_t*>(base), size));
}

std::shared_ptr<const MemoryMap> MemoryMap::from_bytes(const void* data, std::size_t size) {
    void* base = nullptr;
    if (size > 0) {
        base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        // The anonymous memory is filled while it is writable, then made read-only to match a file
        // map.
        std::memcpy(base, data, size);
        ::mprotect(base, size, PROT_READ);
    }
    return std::shared_ptr<const MemoryMap>(new MemoryMap(static_cast<std::uint8_t*>(base), size));
}

MemoryMap::~MemoryMap() {
    // Only a mapped region is released; the zero-size case holds null.
    if (data_ != nullptr && size_ > 0) ::munmap(data_, size_);
}

}  // namespace tavrin
