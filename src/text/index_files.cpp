#include "text/index_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/byte_codec.hpp"
#include "core/crc32.hpp"
#include "core/error.hpp"

namespace tavrin::text {

namespace {

constexpr char kSnapshotMagic[8] = {'t', 'v', 'r', 'n', 't', 'e', 'x', 't'};
constexpr char kLogMagic[8] = {'t', 'v', 'r', 'n', '-', 'l', 'o', 'g'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kLogHeaderBytes = 24;
// The log is replaced by a snapshot once it would pass the snapshot's size (replaying it then
// costs about what loading the snapshot does), but not before it holds this much: small indexes
// would otherwise rewrite their snapshot at nearly every commit.
constexpr std::uint64_t kMinLogBytesBeforeSnapshot = std::uint64_t{1} << 20;

// Files of the Xapian databases that earlier versions kept here.
constexpr const char* kOlderFormatFiles[] = {"iamglass", "iamchert", "iamhoney", "postlist.glass"};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void put_le(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t get_le(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
    return load_le(bytes.data() + at, width);
}

[[noreturn]] void throw_damaged(const std::string& dir, std::string_view file, std::string_view reason) {
    throw Error(format("Text index at {}: the {} is damaged ({}); remove the directory and write the records' texts "
                       "again to rebuild it",
                       dir, file, reason),
                ErrorKind::Storage);
}

void sync_directory(const std::string& dir) {
    const kest::FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) kest::throw_io_error("open", dir);
    if (::fsync(fd.get()) != 0) kest::throw_io_error("sync", dir);
}

void sync_data(int fd, const std::string& path) {
    if (::fdatasync(fd) != 0) kest::throw_io_error("sync", path);
}

std::string read_whole(int fd, const std::string& path) {
    std::string bytes(kest::file_length(fd, path), '\0');
    kest::read_exact_at(fd, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()}, 0, path);
    return bytes;
}

std::string log_header(std::uint64_t generation) {
    std::string header(kLogMagic, sizeof kLogMagic);
    put_le(header, kFormatVersion, 4);
    put_le(header, generation, 8);
    put_le(header, crc32(as_bytes(header)), 4);
    return header;
}

}  // namespace

bool IndexFiles::holds_older_format(const std::filesystem::path& dir) {
    for (const char* name : kOlderFormatFiles) {
        std::error_code ec;
        if (std::filesystem::exists(dir / name, ec)) return true;
    }
    return false;
}

IndexFiles IndexFiles::open(const std::filesystem::path& dir, catalog::TokenizerPreset preset, InvertedIndex& index,
                            std::vector<std::string>& frames) {
    IndexFiles files;
    files.dir_ = dir.string();
    files.snapshot_path_ = (dir / "snapshot").string();
    files.log_path_ = (dir / "log").string();
    files.name_ = catalog::tokenizer_preset_name(preset);
    if (holds_older_format(dir)) {
        throw Error(format("Text index at {}: it was written by an older version of tavrin (a Xapian database), "
                           "which this version does not read; remove the directory and write the records' texts "
                           "again to rebuild it",
                           files.dir_),
                    ErrorKind::Storage);
    }

    const std::string lock_path = (dir / "lock").string();
    files.lock_ = kest::open_file(lock_path, O_RDWR | O_CREAT);
    if (::flock(files.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        throw Error(format("Text index at {}: failed to open: another handle has it open", files.dir_),
                    ErrorKind::Storage);
    }

    std::optional<kest::FileDescriptor> snapshot = kest::open_existing_file(files.snapshot_path_);
    if (!snapshot) {
        std::error_code ec;
        if (std::filesystem::exists(files.log_path_, ec)) throw_damaged(files.dir_, "snapshot", "missing");
        // A new index: its (empty) snapshot and log are durable before anything is committed, so
        // the tokenizer is checked at every later open.
        index = InvertedIndex();
        files.write_snapshot(index);
        return files;
    }
    const std::string stored = read_whole(snapshot->get(), files.snapshot_path_);
    snapshot.reset();
    const std::span<const std::uint8_t> bytes = as_bytes(stored);
    constexpr std::size_t kFixed = 8 + 4 + 8 + 4 + 8 + 4;
    if (bytes.size() < kFixed || std::memcmp(bytes.data(), kSnapshotMagic, 8) != 0) {
        throw_damaged(files.dir_, "snapshot", "not a text index snapshot");
    }
    const std::uint64_t version = get_le(bytes, 8, 4);
    if (version != kFormatVersion) {
        throw Error(format("Text index at {}: its format version {} is not one this version of tavrin reads",
                           files.dir_, version),
                    ErrorKind::Storage);
    }
    if (crc32(bytes.first(bytes.size() - 4)) != get_le(bytes, bytes.size() - 4, 4)) {
        throw_damaged(files.dir_, "snapshot", "checksum mismatch");
    }
    files.generation_ = get_le(bytes, 12, 8);
    const std::uint64_t name_length = get_le(bytes, 20, 4);
    if (name_length > bytes.size() - kFixed) throw_damaged(files.dir_, "snapshot", "header out of bounds");
    const std::string name(stored, 24, name_length);
    const std::size_t content_at = 24 + name_length + 8;
    const std::uint64_t content_length = get_le(bytes, 24 + name_length, 8);
    if (content_length != bytes.size() - content_at - 4) {
        throw_damaged(files.dir_, "snapshot", "content length mismatch");
    }
    if (name != files.name_) {
        throw Error(format("text index schema mismatch: the index at {} was built with tokenizer '{}', not '{}'",
                           files.dir_, name, files.name_),
                    ErrorKind::Storage);
    }
    try {
        index = InvertedIndex::decode(bytes.subspan(content_at, content_length));
    } catch (const SnapshotDecodeError& e) {
        throw_damaged(files.dir_, "snapshot", e.what());
    }
    files.snapshot_bytes_ = bytes.size();

    files.log_ = kest::open_file(files.log_path_, O_RDWR | O_CREAT);
    const std::string log = read_whole(files.log_.get(), files.log_path_);
    const std::span<const std::uint8_t> log_bytes = as_bytes(log);
    if (log.size() < kLogHeaderBytes || log.compare(0, kLogHeaderBytes, log_header(files.generation_)) != 0) {
        // A log of an older snapshot, or one whose creation a crash cut short: the snapshot
        // holds all it had.
        files.reset_log();
        return files;
    }
    std::size_t at = kLogHeaderBytes;
    while (log_bytes.size() - at >= kFrameHeaderBytes) {
        const std::uint64_t length = get_le(log_bytes, at, 4);
        if (length > log_bytes.size() - at - kFrameHeaderBytes) break;
        const auto payload = log_bytes.subspan(at + kFrameHeaderBytes, length);
        if (crc32(payload) != get_le(log_bytes, at + 4, 4)) break;
        frames.emplace_back(log, at + kFrameHeaderBytes, length);
        at += kFrameHeaderBytes + length;
    }
    files.log_bytes_ = at;
    if (at < log.size()) {
        // A commit that a crash interrupted: it never returned, and the next frame goes here.
        kest::set_file_length(files.log_.get(), at, files.log_path_);
        sync_data(files.log_.get(), files.log_path_);
    }
    return files;
}

void IndexFiles::reset_log() {
    if (!log_.is_open()) log_ = kest::open_file(log_path_, O_RDWR | O_CREAT);
    const std::string header = log_header(generation_);
    kest::set_file_length(log_.get(), 0, log_path_);
    kest::write_all_at(log_.get(), as_bytes(header), 0, log_path_);
    kest::sync_file(log_.get(), log_path_);
    sync_directory(dir_);  // the log may be new
    log_bytes_ = header.size();
}

void IndexFiles::write_snapshot(const InvertedIndex& index) {
    const std::uint64_t generation = generation_ + 1;
    std::string bytes(kSnapshotMagic, sizeof kSnapshotMagic);
    put_le(bytes, kFormatVersion, 4);
    put_le(bytes, generation, 8);
    put_le(bytes, name_.size(), 4);
    bytes.append(name_);
    const std::size_t length_at = bytes.size();
    put_le(bytes, 0, 8);
    index.encode(bytes);
    const std::uint64_t content_length = bytes.size() - length_at - 8;
    store_le(reinterpret_cast<std::uint8_t*>(bytes.data()) + length_at, content_length, 8);
    put_le(bytes, crc32(as_bytes(bytes)), 4);

    const std::string temporary = snapshot_path_ + ".tmp";
    try {
        const kest::FileDescriptor file = kest::open_file(temporary, O_WRONLY | O_CREAT | O_TRUNC);
        kest::write_all_at(file.get(), as_bytes(bytes), 0, temporary);
        kest::sync_file(file.get(), temporary);
        if (std::rename(temporary.c_str(), snapshot_path_.c_str()) != 0) kest::throw_io_error("rename", temporary);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // In place: the next open reads this snapshot (once the directory reaches the disk), and
    // the log of the previous one is stale.
    generation_ = generation;
    snapshot_bytes_ = bytes.size();
    snapshot_due_ = true;
    sync_directory(dir_);
    try {
        reset_log();
        snapshot_due_ = false;
    } catch (const Error&) {
        // The snapshot is durable, and with it everything it holds; a log that failed to start
        // again is only not trusted: the next commit writes a snapshot. A new index, though,
        // fails to open.
        if (log_bytes_ == 0) throw;
    }
}

void IndexFiles::commit(std::string& frame, const InvertedIndex& index) {
    if (snapshot_due_ || log_bytes_ + frame.size() > std::max(snapshot_bytes_, kMinLogBytesBeforeSnapshot)) {
        write_snapshot(index);
        return;
    }
    const auto payload = as_bytes(frame).subspan(kFrameHeaderBytes);
    auto* header = reinterpret_cast<std::uint8_t*>(frame.data());
    store_le(header, payload.size(), 4);
    store_le(header + 4, crc32(payload), 4);
    try {
        kest::write_all_at(log_.get(), as_bytes(frame), log_bytes_, log_path_);
        sync_data(log_.get(), log_path_);
    } catch (...) {
        // Whatever reached the log after its last whole frame is not trusted again: the next
        // commit writes a snapshot.
        snapshot_due_ = true;
        throw;
    }
    log_bytes_ += frame.size();
}

}  // namespace tavrin::text
