// The write-ahead log (base + ".wal") and its epoch file (base + ".wal.meta").
//
// The log is a plain concatenation of records, each a 20-byte header and a payload:
//   u8 kind | 3 zero bytes | u64 seq | u32 payload length | u32 CRC-32 of the payload | payload
// While the log is open, the file runs on past its last record with zero bytes reserved for the
// next ones. Overwriting space the file already holds changes only data, so syncing a record
// does not also commit the file system's journal (as growing the file at every append would);
// that takes about a third off the cost of one durable write. No record has kind 0, so a header
// whose kind byte is 0 is not a record. When the disk has no room for the reserve, smaller
// steps are tried and then none: a record is refused only when it does not fit itself.
// The epoch file holds 24 zero bytes and the epoch as a u64. Every truncation starts a new
// epoch; a manifest records the epoch and the last sequence number it covers, which is how
// recovery tells records already folded into the main file from new ones.
//
// Reading trusts a record only when it is intact: a known kind, zero padding, a payload that
// lies in the file, matches its CRC and decodes exactly as its kind (the CRC covers only the
// payload, so a changed kind byte shows as a payload that is not of that kind), and a sequence
// number above the previous record's. The intact records from the start are the log. Whatever
// follows them is a torn last record (an append a crash cut short), the zeroed reserve, or
// nothing, and the log ends there; unless intact records lie behind it: then those bytes are
// damage in the middle of the log, and replaying around them would apply later writes without
// the damaged one (a delete lost, its record back). Opening refuses such a log; recovering the
// store keeps the records before the damage and preserves the damaged log under a new name.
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

// What reading a log's bytes found.
struct WalScan {
    std::uint64_t end = 0;      // where the intact records from the start end
    std::uint64_t records = 0;  // those records
    std::uint64_t max_seq = 0;  // the largest sequence number among them; 0 when none
    // Intact records found behind `end`. When there are none the log simply ends at `end`;
    // when there are, the bytes at `end` are damage in the middle of the log.
    std::uint64_t records_after = 0;

    bool damaged() const { return records_after > 0; }
};

// Reads a log's bytes as described above.
WalScan scan_wal(std::span<const std::uint8_t> bytes);

// A record as read back for recovery.
struct WalEntry {
    WalKind kind = WalKind::Upsert;
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> payload;
};

class Wal {
public:
    // Opens (creating when missing) the log at `path` and the epoch file at `path` + ".meta".
    // Scans the records to find the next sequence number and the record count. Whatever
    // follows the intact records (a torn last record, the reserved space) is cut off, so the
    // log ends at the last whole record and later appends stay readable. A log damaged in the
    // middle is left as it is and refused with an error that names the file, the offset of the
    // damage, the intact records behind it and tavrin.recover(path).
    static Wal open(const std::string& path);

    // Appends one record with the next sequence number (consumed even when the append fails),
    // reserving more zeroed space first when the record does not fit. Nothing is forced to
    // disk. On a write error the file is cut back to its previous end, and the error says why
    // ("No space left on device" only when the record itself has no room).
    void append(WalKind kind, std::span<const std::uint8_t> payload);
    // Where the log ends now, to cut it back to when a group of appends fails part way.
    struct Mark {
        std::uint64_t end = 0;
        std::uint64_t records = 0;
    };
    Mark mark() const { return Mark{end_, entry_count_}; }
    // Drops the records appended since `mark` from the file (best effort: the records are
    // dropped from this log's count and position in any case, and a later append overwrites
    // them). Sequence numbers are not reused.
    void cut_back_to(Mark mark);
    // Forces the log to stable storage.
    void sync();
    // Starts writing the appended records to disk without waiting, so that a sync() issued
    // after some other work finds less left to do.
    void start_writeback();
    // Empties the log and moves to the next epoch, written durably to the epoch file. When the
    // epoch file cannot be written the log stays empty and the epoch unchanged.
    void truncate();

    // Every record after the last marker, in file order. Fails when the records open() found
    // intact no longer are.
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
    // Extends the zeroed space behind the records to at least `end` when the disk has room;
    // otherwise the record is written past the file's end without reserved space.
    void reserve(std::uint64_t end);
    // Writes zeros over [allocated_, target); false when the disk refused them, with the file
    // cut back to allocated_.
    bool fill_zeros(std::uint64_t target);

    std::string path_;
    std::string meta_path_;
    std::uint64_t next_seq_ = 0;
    // The last record holds the largest sequence number: appends fail until truncation.
    bool sequence_exhausted_ = false;
    std::uint64_t entry_count_ = 0;
    std::uint64_t epoch_ = 0;
    std::uint64_t end_ = 0;        // where the next record goes
    std::uint64_t allocated_ = 0;  // the file's length: records, then zeros
    FileDescriptor file_;
    FileDescriptor meta_file_;  // empty when the epoch file could not be opened
};

// The epoch stored in an epoch file's bytes: the u64 at offset 24 of a 32-byte file, else 0.
// The log epoch file (log + ".meta"): 32 bytes, the epoch as a u64 at offset 24. Bytes 0-3 hold
// the CRC-32 of the epoch's 8 bytes and bytes 4-23 are zero; a file whose first 24 bytes are all
// zero was written before the epoch had its checksum and is read unchecked. Read strictly: any
// other length, a checksum that does not match or other bytes that are not zero make the file
// damaged. An empty or missing file is a log that was never truncated (epoch 0).
struct LogEpochFile {
    enum class Status { Absent, Valid, Damaged };
    Status status = Status::Absent;
    std::uint64_t epoch = 0;  // when Valid
    std::string reason;       // when Damaged
};

LogEpochFile parse_log_epoch_file(std::span<const std::uint8_t> bytes);
// Reads the file at `path`; a file that cannot be read is Damaged, with the reason.
LogEpochFile read_log_epoch_file(const std::string& path);

}  // namespace tavrin::kest
