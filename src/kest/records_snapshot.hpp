// The records snapshot file (base + ".records"): the stored records plus the slots whose vectors
// the vector side file holds and the log epoch it was taken at. A vectors-only checkpoint writes
// it instead of rewriting the main file; recovery prefers it when it is newer than the main file.
//
//   "KREC" | u32 version (3) | u32 id count | per id: u32 length, UTF-8 bytes, u32 slot
//   | u32 length, deleted bitmap (portable Roaring) | u32 metadata count
//   | per entry: u32 slot, u32 length, compact JSON | u32 dense count, u32 slots (version 3 only)
//   | u32 length, written-slots bitmap | u64 log epoch (absent in older files: epoch 0)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/bitmap.hpp"
#include "kest/record_table.hpp"
#include "kest/stored_records.hpp"

namespace tavrin::kest {

struct RecordsSnapshot {
    StoredRecords records;
    // Slots whose vectors are present in the vector side file.
    Bitmap written_slots;
    // The log epoch when the snapshot was taken, before the log was truncated.
    std::uint64_t wal_epoch = 0;
};

// Writes the snapshot to `path` + ".tmp", syncs it, renames it over `path` and syncs the
// directory. Throws tavrin::Error (ErrorKind::Io) on failure; the previous snapshot is then
// left as it was.
void write_records_snapshot(const std::string& path, const RecordTable& records, const Bitmap& written_slots,
                            std::uint64_t wal_epoch);

// What reading a snapshot gave. A snapshot that is not one (missing, foreign magic or version,
// sizes beyond the format's limits) is ignored silently; one that is damaged inside (fields past
// its end, invalid UTF-8, an invalid bitmap) is reported with a reason so recovery can say why
// it falls back to the manifest.
struct RecordsSnapshotRead {
    enum class Status { Loaded, Ignored, Damaged };
    Status status = Status::Ignored;
    std::optional<RecordsSnapshot> snapshot;  // when Loaded
    std::string reason;                       // when Ignored or Damaged
};

RecordsSnapshotRead parse_records_snapshot(std::span<const std::uint8_t> bytes);
RecordsSnapshotRead read_records_snapshot(const std::string& path);

}  // namespace tavrin::kest
