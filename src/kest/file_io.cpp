/*
 * Implements the POSIX helpers declared in file_io.hpp. Positional reads and writes loop until the
 * whole span is transferred and retry calls interrupted by a signal. Failures become tavrin::Error
 * of kind Io carrying the system's reason. The buffered writer keeps its own running offset, so
 * successive flushed blocks fill the file front to back.
 */
#include "kest/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/error.hpp"

namespace tavrin::kest {

// Closes only a descriptor that is open and then marks it empty, so a later reset or the
// destructor never closes the same number twice.
void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void throw_io_error(const std::string& action, const std::string& path) {
    // errno is read here, so this must be called straight after the failing system call, before
    // anything else can overwrite errno.
    throw Error(format("Failed to {} {}: {}", action, path, std::strerror(errno)), ErrorKind::Io);
}

FileDescriptor open_file(const std::string& path, int flags) {
    // The 0666 bits matter only when `flags` include O_CREAT, and the process umask narrows them
    // further.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) throw_io_error("open", path);
    return FileDescriptor(fd);
}

std::uint64_t file_length(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_io_error("stat", path);
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<FileDescriptor> open_existing_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is the only failure that is not an error.
        if (errno == ENOENT) return std::nullopt;
        throw_io_error("open", path);
    }
    return FileDescriptor(fd);
}

void set_file_length(int fd, std::uint64_t length, const std::string& path) {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) throw_io_error("set the length of", path);
}

void write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset, const std::string& path) {
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // A short write advances the data pointer, the remaining count and the offset, then loops.
        // For example, writing 10000 bytes where pwrite returns 4096 makes the next call write
        // 5904 bytes at offset + 4096.
        ssize_t n = ::pwrite(fd, data, left, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_io_error("write", path);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void read_exact_at(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset, const std::string& path) {
    std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::pread(fd, data, left, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_io_error("read", path);
        }
        // A zero return means end of file before the span was filled, and retrying would loop
        // forever.
        if (n == 0) throw Error(format("Failed to read {}: unexpected end of file", path), ErrorKind::Io);
        data += n;
        left -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void sync_file(int fd, const std::string& path) {
    if (::fsync(fd) != 0) throw_io_error("sync", path);
}

void sync_parent_directory(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, which stands for the current directory.
    if (parent.empty()) parent = ".";
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

void lock_exclusive(int fd) {
    // LOCK_NB makes a lock held elsewhere fail at once instead of blocking.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) throw Error(kLockedMessage, ErrorKind::Io);
}

BufferedWriter file_writer(int fd, const std::string& path, std::size_t capacity) {
    return BufferedWriter(
        [fd, path, offset = std::uint64_t{0}](std::span<const std::uint8_t> block) mutable {
            write_all_at(fd, block, offset, path);
            offset += block.size();
        },
        capacity);
}

}  // namespace tavrin::kest
