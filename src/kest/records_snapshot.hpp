// The records snapshot file (base + ".records"): the stored records plus the slots whose vectors
// the vector side file holds and the log epoch it was taken at. A vectors-only checkpoint writes
// it instead of rewriting the main file; open uses it when its epoch is newer than the main
// file's manifest.
//
//   "KREC" | u32 version (3) | u32 id count | per id: u32 length, UTF-8 bytes, u32 slot
//   | u32 length, deleted bitmap (portable Roaring) | u32 metadata count
//   | per entry: u32 slot, u32 length, compact JSON | u32 dense count, u32 slots (version 3 only)
//   | u32 length, written-slots bitmap | u64 log epoch (absent in older files: epoch 0)
//   | u32 CRC-32 of every byte before it (absent in older files)
//
// The checksum follows the last field, so a reader that stops at the epoch reads these files as
// before. A file whose last four bytes are not the checksum of the rest is read as an older file
// and must then end exactly at its epoch or at its written slots.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/bitmap.hpp"
#include "kest/paths.hpp"
#include "kest/record_table.hpp"
#include "kest/stored_records.hpp"
#include "kest/wal.hpp"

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

// Removes the snapshot once a main file newer than it is in place, and syncs the directory.
// A missing file is not an error; any other failure throws tavrin::Error (ErrorKind::Io).
void remove_records_snapshot(const std::string& path);

struct RecordsSnapshotRead {
    enum class Status { Missing, Loaded, Damaged };
    Status status = Status::Missing;
    std::optional<RecordsSnapshot> snapshot;  // when Loaded
    std::string reason;                       // when Damaged: which rule the bytes broke
};

RecordsSnapshotRead parse_records_snapshot(std::span<const std::uint8_t> bytes);
RecordsSnapshotRead read_records_snapshot(const std::string& path);

// Chooses the records an open starts from: the snapshot when its epoch is newer than the epoch
// the main file's manifest covers (`manifest_epoch`, absent for a main file that no checkpoint
// wrote), else nothing (the manifest). File times play no part: they do not survive copies and
// cannot order two files written within one clock tick.
//
// Each checkpoint records the log epoch it covered and then moves the log to the next epoch, and
// a main-file rewrite removes the snapshot before it moves the log on. So the epoch file is at
// least the manifest's epoch and at most one past the newest checkpoint's, and a snapshot found
// while the log has moved past the manifest's epoch was written after the main file. Throws
// tavrin::Error (ErrorKind::Storage) naming the file when the choice depends on a file that is
// damaged, missing or inconsistent with the others: a needed snapshot that cannot be read, a
// log that moved past a snapshot that is not there, an epoch file behind the files it must
// follow. Never falls back to an older state.
std::optional<RecordsSnapshot> choose_records_snapshot(const StorePaths& paths,
                                                       std::optional<std::uint64_t> manifest_epoch,
                                                       const LogEpochFile& epoch_file, RecordsSnapshotRead snapshot);

}  // namespace tavrin::kest
