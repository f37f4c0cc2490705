// POSIX file plumbing shared by the main file, the side files and the write-ahead log: an owned
// descriptor, whole writes and reads at an offset, syncs, the advisory lock, and the
// write-to-temporary-then-rename replacement of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/buffered_writer.hpp"

namespace tavrin::kest {

inline constexpr const char* kLockedMessage = "Database is locked by another process";

// Owns one file descriptor; -1 when empty.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// Every function below throws tavrin::Error (ErrorKind::Io) naming the operation, the path and
// the system's reason.
[[noreturn]] void throw_io_error(const std::string& action, const std::string& path);

// Opens with `flags` (O_CLOEXEC added) and permission bits 0666 when it creates the file.
FileDescriptor open_file(const std::string& path, int flags);
// Opens an existing file for reading; nothing when it does not exist (any other failure throws
// tavrin::Error, ErrorKind::Io).
std::optional<FileDescriptor> open_existing_file(const std::string& path);
std::uint64_t file_length(int fd, const std::string& path);
void set_file_length(int fd, std::uint64_t length, const std::string& path);
void write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset, const std::string& path);
// Reads exactly bytes.size() bytes at `offset`; fewer available is an error.
void read_exact_at(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset, const std::string& path);
void sync_file(int fd, const std::string& path);
// Forces the directory holding `path` to stable storage so a rename in it is durable. Best
// effort: a directory that cannot be opened or synced is ignored.
void sync_parent_directory(const std::string& path);
// Exclusive, non-blocking whole-file advisory lock. Throws kLockedMessage on any failure.
void lock_exclusive(int fd);

// A buffered writer that fills the file from offset 0 on, front to back.
BufferedWriter file_writer(int fd, const std::string& path, std::size_t capacity);

}  // namespace tavrin::kest
