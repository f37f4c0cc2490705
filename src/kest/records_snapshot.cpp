#include "kest/records_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/byte_codec.hpp"
#include "core/error.hpp"
#include "kest/file_io.hpp"

namespace tavrin::kest {

namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'R', 'E', 'C'};
constexpr std::uint32_t kVersion = 3;
constexpr std::uint32_t kVersionWithoutDenseSlots = 2;
constexpr std::size_t kWriteBufferBytes = 1 << 20;

constexpr std::uint32_t kMaxCount = 100'000'000;
constexpr std::uint32_t kMaxIdBytes = 65536;
constexpr std::uint32_t kMaxBlobBytes = 16 * 1024 * 1024;
constexpr const char* kTruncated = "records snapshot ends before its last field";

// Thrown inside the parser for a snapshot that is not ours to read.
struct NotASnapshot {
    std::string reason;
};

std::uint32_t limited_count(ByteReader& in, std::size_t min_entry_bytes) {
    std::uint32_t count = in.u32();
    if (count > kMaxCount) throw NotASnapshot{format("count {} exceeds maximum {}", count, kMaxCount)};
    // Every entry takes at least `min_entry_bytes`: a larger count runs past the end.
    if (count > in.remaining() / min_entry_bytes) throw ByteReadError(kTruncated);
    return count;
}

std::span<const std::uint8_t> limited_bytes(ByteReader& in, std::uint32_t max, std::string_view item) {
    std::uint32_t length = in.u32();
    if (length > max) throw NotASnapshot{format("{} length {} exceeds maximum {}", item, length, max)};
    return in.take(length);
}

Bitmap read_bitmap(ByteReader& in, std::string_view item) {
    return read_portable_bitmap(limited_bytes(in, kMaxBlobBytes, item), item);
}

RecordsSnapshot parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 4) != 0) throw NotASnapshot{"not a records snapshot"};
    ByteReader in(bytes.subspan(4), kTruncated);
    std::uint32_t version = in.u32();
    if (version != kVersion && version != kVersionWithoutDenseSlots) {
        throw NotASnapshot{format("unsupported records snapshot version {}", version)};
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
    snapshot.wal_epoch = in.remaining() == 0 ? 0 : in.u64();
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
        BufferedWriter writer = file_writer(fd.get(), tmp_path, kWriteBufferBytes);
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

RecordsSnapshotRead parse_records_snapshot(std::span<const std::uint8_t> bytes) {
    RecordsSnapshotRead result;
    try {
        result.snapshot = parse(bytes);
        result.status = RecordsSnapshotRead::Status::Loaded;
    } catch (const NotASnapshot& e) {
        result.status = RecordsSnapshotRead::Status::Ignored;
        result.reason = e.reason;
    } catch (const Error& e) {
        result.status = RecordsSnapshotRead::Status::Damaged;
        result.reason = e.what();
    }
    return result;
}

RecordsSnapshotRead read_records_snapshot(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    try {
        FileDescriptor fd = open_file(path, O_RDONLY);
        bytes.resize(file_length(fd.get(), path));
        read_exact_at(fd.get(), bytes, 0, path);
    } catch (const Error& e) {
        RecordsSnapshotRead result;
        result.reason = e.what();
        return result;
    }
    return parse_records_snapshot(bytes);
}

}  // namespace tavrin::kest
