#include "kest/records_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/byte_codec.hpp"
#include "core/crc32.hpp"
#include "core/error.hpp"
#include "kest/file_io.hpp"

namespace tavrin::kest {

namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'R', 'E', 'C'};
constexpr std::uint32_t kVersion = 3;
constexpr std::uint32_t kVersionWithoutDenseSlots = 2;
constexpr std::size_t kWriteBufferBytes = 1 << 20;
constexpr std::size_t kChecksumBytes = 4;
constexpr std::size_t kEpochBytes = 8;

constexpr std::uint32_t kMaxCount = 100'000'000;
constexpr std::uint32_t kMaxIdBytes = 65536;
constexpr std::uint32_t kMaxBlobBytes = 16 * 1024 * 1024;
constexpr const char* kTruncated = "records snapshot ends before its last field";

std::uint32_t limited_count(ByteReader& in, std::size_t min_entry_bytes) {
    std::uint32_t count = in.u32();
    if (count > kMaxCount) throw ByteReadError(format("count {} exceeds maximum {}", count, kMaxCount));
    // Every entry takes at least `min_entry_bytes`: a larger count runs past the end.
    if (count > in.remaining() / min_entry_bytes) throw ByteReadError(kTruncated);
    return count;
}

std::span<const std::uint8_t> limited_bytes(ByteReader& in, std::uint32_t max, std::string_view item) {
    std::uint32_t length = in.u32();
    if (length > max) throw ByteReadError(format("{} length {} exceeds maximum {}", item, length, max));
    return in.take(length);
}

Bitmap read_bitmap(ByteReader& in, std::string_view item) {
    return read_portable_bitmap(limited_bytes(in, kMaxBlobBytes, item), item);
}

// `checksummed`: the bytes are a whole file's less its verified checksum, so they must end
// exactly at the epoch. Otherwise they are an older file, which ends at its epoch or, older
// still, at its written slots.
RecordsSnapshot parse(std::span<const std::uint8_t> bytes, bool checksummed) {
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 4) != 0) throw ByteReadError("not a records snapshot");
    ByteReader in(bytes.subspan(4), kTruncated);
    std::uint32_t version = in.u32();
    if (version != kVersion && version != kVersionWithoutDenseSlots) {
        throw ByteReadError(format("unsupported records snapshot version {}", version));
    }

    RecordsSnapshot snapshot;
    StoredRecords& records = snapshot.records;
    std::uint32_t id_count = limited_count(in, 8);
    records.ids.reserve(id_count);
    for (std::uint32_t i = 0; i < id_count; ++i) {
        auto id = limited_bytes(in, kMaxIdBytes, "id");
        if (!is_valid_utf8(id)) throw ByteReadError("records snapshot id is not valid UTF-8");
        Slot slot = in.u32();
        records.ids.emplace_back(std::string(reinterpret_cast<const char*>(id.data()), id.size()), slot);
    }
    records.deleted = read_bitmap(in, "deleted bitmap");

    std::uint32_t metadata_count = limited_count(in, 8);
    records.metadata.reserve(metadata_count);
    for (std::uint32_t i = 0; i < metadata_count; ++i) {
        Slot slot = in.u32();
        auto text = limited_bytes(in, kMaxBlobBytes, "metadata");
        records.metadata.emplace_back(slot, std::string(reinterpret_cast<const char*>(text.data()), text.size()));
    }

    if (version == kVersion) {
        std::uint32_t dense_count = limited_count(in, 4);
        records.dense_slots.reserve(dense_count);
        for (std::uint32_t i = 0; i < dense_count; ++i) records.dense_slots.push_back(in.u32());
    } else {
        // Older snapshots list no dense slots: every id's slot owns a vector.
        records.dense_slots.reserve(records.ids.size());
        for (const auto& entry : records.ids) records.dense_slots.push_back(entry.second);
        std::sort(records.dense_slots.begin(), records.dense_slots.end());
    }

    snapshot.written_slots = read_bitmap(in, "written slots bitmap");
    if (in.remaining() == kEpochBytes) {
        snapshot.wal_epoch = in.u64();
    } else if (checksummed || in.remaining() != 0) {
        // A checksum that did not match leaves its four bytes behind the epoch.
        throw ByteReadError(
            in.remaining() == kEpochBytes + kChecksumBytes
                ? "records snapshot does not match its checksum"
                : format("records snapshot has {} bytes after its written slots, not an epoch", in.remaining()));
    }
    return snapshot;
}

}  // namespace

void write_records_snapshot(const std::string& path, const RecordTable& records, const Bitmap& written_slots,
                            std::uint64_t wal_epoch) {
    // The three per-slot lists come out of one pass over the table; each is preceded by its
    // count, so they are gathered first and written after.
    std::vector<std::uint8_t> ids, metadata, dense;
    ByteWriter id_out(ids), metadata_out(metadata), dense_out(dense);
    std::size_t id_count = 0, metadata_count = 0, dense_count = 0;
    records.visit(0, records.slot_count(), [&](const SlotRecord& record) {
        if (record.id) {
            id_out.length_prefixed("id length", *record.id);
            id_out.u32(record.slot);
            ++id_count;
        }
        if (record.metadata) {
            metadata_out.u32(record.slot);
            metadata_out.length_prefixed("metadata length", *record.metadata);
            ++metadata_count;
        }
        if (record.dense) {
            dense_out.u32(record.slot);
            ++dense_count;
        }
    });

    const std::string tmp_path = path + ".tmp";
    {
        FileDescriptor fd = open_file(tmp_path, O_WRONLY | O_CREAT | O_TRUNC);
        // Every block on its way to the file also goes into the checksum that ends the file.
        std::uint64_t offset = 0;
        std::uint32_t checksum = 0;
        BufferedWriter writer(
            [&](std::span<const std::uint8_t> block) {
                write_all_at(fd.get(), block, offset, tmp_path);
                offset += block.size();
                checksum = crc32_update(checksum, block);
            },
            kWriteBufferBytes);
        // Fields go through the buffer; the three per-slot lists are written as they are.
        ByteWriter out(writer.buffer());
        out.raw(kMagic);
        out.u32(kVersion);
        out.u32(stored_u32("id count", id_count));
        writer.write(ids);
        out.bitmap("deleted bitmap length", records.deleted());
        out.u32(stored_u32("metadata count", metadata_count));
        writer.write(metadata);
        out.u32(stored_u32("dense slot count", dense_count));
        writer.write(dense);
        out.bitmap("written slots bitmap length", written_slots);
        out.u64(wal_epoch);
        writer.flush();
        std::uint8_t trailer[kChecksumBytes];
        store_le(trailer, checksum, kChecksumBytes);
        write_all_at(fd.get(), trailer, offset, tmp_path);
        sync_file(fd.get(), tmp_path);
    }
    if (std::rename(tmp_path.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp_path.c_str());
        errno = err;
        throw_io_error("rename records snapshot to", path);
    }
    sync_parent_directory(path);
}

void remove_records_snapshot(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return;
        throw_io_error("remove", path);
    }
    sync_parent_directory(path);
}

RecordsSnapshotRead parse_records_snapshot(std::span<const std::uint8_t> bytes) {
    RecordsSnapshotRead result;
    try {
        // A file written with its checksum is trusted only when the checksum holds.
        const bool checksummed =
            bytes.size() >= 8 + kChecksumBytes &&
            crc32(bytes.first(bytes.size() - kChecksumBytes)) == load_le(&bytes[bytes.size() - kChecksumBytes], 4);
        result.snapshot = parse(checksummed ? bytes.first(bytes.size() - kChecksumBytes) : bytes, checksummed);
        result.status = RecordsSnapshotRead::Status::Loaded;
    } catch (const Error& e) {
        result.status = RecordsSnapshotRead::Status::Damaged;
        result.reason = e.what();
    }
    return result;
}

namespace {

// The whole file, or nothing when it does not exist.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
    std::optional<FileDescriptor> fd = open_existing_file(path);
    if (!fd) return std::nullopt;
    std::vector<std::uint8_t> bytes(file_length(fd->get(), path));
    read_exact_at(fd->get(), bytes, 0, path);
    return bytes;
}

[[noreturn]] void refuse(const std::string& message) { throw Error(message, ErrorKind::Storage); }

}  // namespace

RecordsSnapshotRead read_records_snapshot(const std::string& path) {
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = read_whole_file(path);
    } catch (const Error& e) {
        RecordsSnapshotRead result;
        result.status = RecordsSnapshotRead::Status::Damaged;
        result.reason = e.what();
        return result;
    }
    if (!bytes) return RecordsSnapshotRead{};
    return parse_records_snapshot(*bytes);
}

std::optional<RecordsSnapshot> choose_records_snapshot(const StorePaths& paths,
                                                       std::optional<std::uint64_t> manifest_epoch,
                                                       const LogEpochFile& epoch_file, RecordsSnapshotRead snapshot) {
    // A main file that no checkpoint wrote is a new store's: no snapshot can be newer, and its
    // whole log is replayed whatever the epoch.
    if (!manifest_epoch) return std::nullopt;
    const std::uint64_t covered = *manifest_epoch;
    if (epoch_file.status == LogEpochFile::Status::Damaged) {
        refuse(format("Log epoch file {} is damaged: {}", paths.wal_meta, epoch_file.reason));
    }
    const std::uint64_t log = epoch_file.epoch;
    // Without the epoch file the log would count as never truncated: its records would be
    // replayed on top of a manifest that already holds them.
    if (log < covered) {
        refuse(epoch_file.status == LogEpochFile::Status::Absent
                   ? format("Log epoch file {} is empty or missing, but the main file {} covers log epoch {}",
                            paths.wal_meta, paths.main, covered)
                   : format("Log epoch file {} holds epoch {}, behind the log epoch {} that the main file {} covers",
                            paths.wal_meta, log, covered, paths.main));
    }

    if (snapshot.status == RecordsSnapshotRead::Status::Loaded) {
        const std::uint64_t taken = snapshot.snapshot->wal_epoch;
        if (taken > log) {
            refuse(format("Records snapshot {} was taken at log epoch {}, past the epoch {} in the log epoch file {}",
                          paths.records, taken, log, paths.wal_meta));
        }
        if (taken > covered) {
            // The log is in the snapshot's epoch (a crash came before its truncation) or in the
            // next; any later epoch means a newer checkpoint's snapshot is gone.
            if (log > taken + 1) {
                refuse(
                    format("Records snapshot {} is stale: it covers log epoch {}, but the log epoch file {} "
                           "holds epoch {}",
                           paths.records, taken, paths.wal_meta, log));
            }
            return std::move(snapshot.snapshot);
        }
        // Older than the main file: superseded by it.
    } else if (snapshot.status == RecordsSnapshotRead::Status::Damaged && log > covered) {
        // The main-file rewrite removes the snapshot before the log leaves the manifest's epoch:
        // one found now was written after the main file and holds writes it does not.
        refuse(format("Records snapshot {} is damaged: {}", paths.records, snapshot.reason));
    }
    // After a main-file rewrite the log moves one epoch on; a further move was a vectors-only
    // checkpoint, whose snapshot holds what the main file and the log no longer do.
    if (log > covered + 1) {
        refuse(snapshot.status == RecordsSnapshotRead::Status::Missing
                   ? format("Records snapshot {} is missing: the log epoch file {} holds epoch {}, so a checkpoint "
                            "after the main file {} (log epoch {}) wrote one",
                            paths.records, paths.wal_meta, log, paths.main, covered)
                   : format("Records snapshot {} is stale: it covers log epoch {}, but the log epoch file {} "
                            "holds epoch {}",
                            paths.records, snapshot.snapshot->wal_epoch, paths.wal_meta, log));
    }
    return std::nullopt;
}

}  // namespace tavrin::kest
