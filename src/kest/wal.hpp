// The write-ahead log (base + ".wal") and its epoch file (base + ".wal.meta").
//
// The log is a plain concatenation of records, each a 20-byte header and a payload:
//   u8 kind | 3 zero bytes | u64 seq | u32 payload length | u32 CRC-32 of the payload | payload
// While the log is open, the file runs on past its last record with zero bytes reserved for the
// next ones. Overwriting space the file already holds changes only data, so syncing a record
// does not also commit the file system's journal (as growing the file at every append would);
// that takes about a third off the cost of one durable write. No record has kind 0, so the first header
// whose kind byte is 0 ends the log; a reader that treats kind 0 as just another unknown kind
// still reads the same records.
// The epoch file holds 24 zero bytes and the epoch as a u64. Every truncation starts a new
// epoch; a manifest records the epoch and the last sequence number it covers, which is how
// recovery tells records already folded into the main file from new ones.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kest/file_io.hpp"

namespace tavrin::kest {

enum class WalKind : std::uint8_t {
    Upsert = 1,
    Delete = 2,
    InsertEdge = 3,
    DeleteEdge = 4,
    // Everything before the last marker is already in the stored state. Never written here;
    // honoured when read.
    Marker = 100,
};

inline constexpr std::size_t kWalHeaderSize = 20;
inline constexpr std::uint32_t kMaxWalPayload = 104857600;  // 100 MiB

// A record as read back for recovery.
struct WalEntry {
    WalKind kind = WalKind::Upsert;
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> payload;
};

class Wal {
public:
    // Opens (creating when missing) the log at `path` and the epoch file at `path` + ".meta".
    // Scans the records to find the next sequence number and the record count. A last record
    // cut short by a crash (partial header or payload) and the reserved space behind the
    // records are cut off, so the log ends at the last whole record and later appends stay
    // readable. Fails with "WAL entry has suspicious data_len: {} bytes (max: {})" on a record
    // longer than kMaxWalPayload.
    static Wal open(const std::string& path);

    // Appends one record with the next sequence number (consumed even when the append fails),
    // reserving more zeroed space first when the record does not fit. Nothing is forced to
    // disk. On a write error the file is cut back to its previous end.
    void append(WalKind kind, std::span<const std::uint8_t> payload);
    // Forces the log to stable storage.
    void sync();
    // Starts writing the appended records to disk without waiting, so that a sync() issued
    // after some other work finds less left to do.
    void start_writeback();
    // Empties the log and moves to the next epoch, written durably to the epoch file. When the
    // epoch file cannot be written the log stays empty and the epoch unchanged.
    void truncate();

    // Every whole record after the last marker, in file order. Records whose CRC does not match
    // their payload (or that have an empty payload and a non-zero CRC) are dropped; records of
    // unknown kinds are stepped over. Fails with "WAL entry has suspicious data_len: {} bytes"
    // on an oversized record.
    std::vector<WalEntry> read_for_recovery() const;

    // Records in the log.
    std::uint64_t len() const { return entry_count_; }
    std::uint64_t epoch() const { return epoch_; }
    std::uint64_t next_seq() const { return next_seq_; }
    const std::string& path() const { return path_; }

    Wal(Wal&&) noexcept = default;
    Wal& operator=(Wal&&) noexcept = default;
    // Gives the reserved space back, so a closed log holds exactly its records.
    ~Wal();

private:
    Wal() = default;
    void write_epoch_file(std::uint64_t epoch);
    // Extends the zeroed space behind the records to at least `end`.
    void reserve(std::uint64_t end);

    std::string path_;
    std::string meta_path_;
    std::uint64_t next_seq_ = 0;
    std::uint64_t entry_count_ = 0;
    std::uint64_t epoch_ = 0;
    std::uint64_t end_ = 0;        // where the next record goes
    std::uint64_t allocated_ = 0;  // the file's length: records, then zeros
    FileDescriptor file_;
    FileDescriptor meta_file_;  // empty when the epoch file could not be opened
};

// The epoch stored in an epoch file's bytes: the u64 at offset 24 of a 32-byte file, else 0.
std::uint64_t parse_wal_epoch(std::span<const std::uint8_t> bytes);

}  // namespace tavrin::kest
