// The text index on disk, in its own directory:
//
//   lock       held (flock) by the one handle that has the index open
//   snapshot   the whole index at some commit: a header, the index's stored form
//              (InvertedIndex::encode), a CRC32 over all of it
//   log        the commits since that snapshot, one frame each
//
//   snapshot = "tvrntext" | u32 version | u64 generation | u32 name length | tokenizer name
//              | u64 content length | content | u32 CRC32 of everything before it
//   log      = "tvrn-log" | u32 version | u64 generation | u32 CRC32 of those 20 bytes
//              | frame*
//   frame    = u32 payload length | u32 CRC32 of the payload | payload (changes.hpp)
//
// All integers little-endian. A log belongs to the snapshot of its generation; a log of another
// generation (or with a torn header) holds nothing the snapshot lacks, since a snapshot is made
// durable before its log is started again. A commit appends one frame and syncs the log, or
// writes a new snapshot (to a temporary name, synced, renamed, directory synced) when the log
// would outgrow the snapshot. At open, the frames are replayed up to the first one that is torn
// or fails its CRC (a commit interrupted by a crash), and the log is cut there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/schema.hpp"
#include "kest/file_io.hpp"
#include "text/inverted_index.hpp"

namespace tavrin::text {

class IndexFiles {
public:
    // Opens the index in `dir` (which exists), taking its lock. A new directory gets an empty
    // snapshot and log, durably. Fills `index` from the snapshot and `frames` with the payloads
    // of the log's whole frames, to replay. Throws tavrin::Error: ErrorKind::Storage for a
    // damaged, foreign or mismatched index, ErrorKind::Io for the system's failures.
    static IndexFiles open(const std::filesystem::path& dir, catalog::TokenizerPreset preset, InvertedIndex& index,
                           std::vector<std::string>& frames);
    // Whether `dir` holds the Xapian database that earlier versions kept there.
    static bool holds_older_format(const std::filesystem::path& dir);

    IndexFiles(IndexFiles&&) noexcept = default;
    IndexFiles& operator=(IndexFiles&&) noexcept = default;

    // Makes one commit durable: `frame` is its log frame (8 header bytes left free, then the
    // payload) and `index` the index with the commit applied. Appends the frame, or writes a new
    // snapshot of `index` when the log would outgrow the snapshot. On failure nothing the next
    // open reads has changed, or it holds the whole commit (a snapshot renamed into place whose
    // directory sync failed); the next commit then writes a snapshot whatever its size.
    void commit(std::string& frame, const InvertedIndex& index);

    std::uint64_t snapshot_bytes() const { return snapshot_bytes_; }
    std::uint64_t log_bytes() const { return log_bytes_; }

    static constexpr std::size_t kFrameHeaderBytes = 8;

private:
    IndexFiles() = default;
    // Writes a snapshot of `index` and starts a new log.
    void write_snapshot(const InvertedIndex& index);
    void reset_log();

    std::string dir_;
    std::string snapshot_path_;
    std::string log_path_;
    std::string name_;  // the tokenizer's
    kest::FileDescriptor lock_;
    kest::FileDescriptor log_;
    std::uint64_t generation_ = 0;
    std::uint64_t snapshot_bytes_ = 0;
    std::uint64_t log_bytes_ = 0;  // up to the end of the last whole frame
    bool snapshot_due_ = false;    // the log cannot be trusted to follow the snapshot
};

}  // namespace tavrin::text
