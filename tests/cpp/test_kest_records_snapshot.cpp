/*
 * Tests the on-disk records snapshot: writing it, reading it back, and rejecting damaged input.
 * `write_records_snapshot` produces a file that opens with a magic word, a version and an id
 * count, and ends with a WAL epoch and a CRC-32. `read_records_snapshot` and
 * `parse_records_snapshot` turn bytes back into a `RecordsSnapshotRead` with a status, a reason
 * and an optional snapshot. The helpers build version-2 files by hand so the reader's handling of
 * older layouts can be checked without the writer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/byte_codec.hpp"
#include "core/crc32.hpp"
#include "kest/records_snapshot.hpp"
#include "test_kest_util.hpp"

namespace tavrin::kest {
namespace {

using testing::Bytes;
using testing::read_file;
using testing::TempDir;
using Status = RecordsSnapshotRead::Status;

// Appends `v` little-endian, lowest byte first: 2 becomes 02 00 00 00, the same form the header
// fields take in the first test.
void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes a bitmap as a 4-byte length followed by its portable bytes, the framing the hand-built
// version-2 file uses.
void put_bitmap(Bytes& out, const Bitmap& bitmap) {
    Bytes raw = portable_bitmap_bytes(bitmap);
    put_u32(out, static_cast<std::uint32_t>(raw.size()));
    out.insert(out.end(), raw.begin(), raw.end());
}

// The ids are listed with slot 4 before slot 2, so the read-back test can see that the writer
// reorders them by slot.
StoredRecords sample() {
    StoredRecords records;
    records.ids = {{"b", 4}, {"a", 2}};
    records.deleted.add(1);
    records.deleted.add(3);
    records.metadata = {{2, R"({"x":1})"}, {3, "{}"}};
    records.dense_slots = {2, 4};
    return records;
}

TEST(KestRecordsSnapshot, WritesTheLayoutAndReadsItBack) {
    TempDir dir;
    auto path = dir.file("db.records");
    Bitmap written;
    written.add(2);
    write_records_snapshot(path, StoredRecordsTable(sample()), written, 9);
    // The write must leave no temporary file beside the snapshot.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    Bytes bytes = read_file(path);
    Bytes head(bytes.begin(), bytes.begin() + 12);
    // Magic "KREC", version 3 and an id count of 2, each as a little-endian u32.
    EXPECT_EQ(head, (Bytes{'K', 'R', 'E', 'C', 3, 0, 0, 0, 2, 0, 0, 0}));
    // The epoch, then the CRC-32 of every byte before it.
    EXPECT_EQ(testing::le(bytes, bytes.size() - 12, 8), 9u);
    // The checksum is the last 4 bytes. It covers everything before them, the epoch included.
    EXPECT_EQ(testing::le(bytes, bytes.size() - 4, 4), tavrin::crc32(std::span(bytes).first(bytes.size() - 4)));

    auto read = read_records_snapshot(path);
    ASSERT_EQ(read.status, Status::Loaded) << read.reason;
    const RecordsSnapshot& snapshot = *read.snapshot;
    auto ids = sample().ids;
    // Sorted by slot because the snapshot stores ids in slot order rather than in the order given.
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(snapshot.records.ids, ids);  // written in slot order
    EXPECT_TRUE(snapshot.records.deleted == sample().deleted);
    EXPECT_EQ(snapshot.records.metadata, sample().metadata);
    EXPECT_EQ(snapshot.records.dense_slots, sample().dense_slots);
    EXPECT_TRUE(snapshot.written_slots == written);
    EXPECT_EQ(snapshot.wal_epoch, 9u);
}

TEST(KestRecordsSnapshot, ReadsVersionTwoAndFilesWithoutAnEpoch) {
    Bytes v2 = {'K', 'R', 'E', 'C'};
    put_u32(v2, 2);
    put_u32(v2, 2);
    // Ids are given in descending slot order, each as a 1-byte length, the byte itself and its
    // slot.
    for (auto [id, slot] : std::vector<std::pair<std::string, std::uint32_t>>{{"z", 7}, {"y", 3}}) {
        put_u32(v2, 1);
        v2.push_back(static_cast<std::uint8_t>(id[0]));
        put_u32(v2, slot);
    }
    put_bitmap(v2, Bitmap());
    put_u32(v2, 0);  // no metadata
    put_bitmap(v2, Bitmap());
    // No epoch: the file ends after the written slots.
    auto read = parse_records_snapshot(v2);
    ASSERT_EQ(read.status, Status::Loaded) << read.reason;
    // No dense-slot list is written here. The reader is expected to report the id slots, 3 and 7,
    // in ascending order.
    EXPECT_EQ(read.snapshot->records.dense_slots, (std::vector<Slot>{3, 7}));
    // A file with no epoch reads as epoch 0.
    EXPECT_EQ(read.snapshot->wal_epoch, 0u);
}

TEST(KestRecordsSnapshot, AnythingButAWholeSnapshotIsReportedAsDamaged) {
    TempDir dir;
    auto path = dir.file("db.records");
    write_records_snapshot(path, StoredRecordsTable(sample()), Bitmap(), 1);
    Bytes good = read_file(path);

    // Returns a copy of the good file with `bytes` written over it starting at `offset`.
    auto with = [&](std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
        Bytes out = good;
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
        return out;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        Status status;
    };
    // Offset 8 is the id count and offset 12 the first id's length. Offset 16 is that id's first
    // byte, because ids are stored in slot order.
    const std::vector<Case> cases = {
        {"short", Bytes{'K', 'R', 'E', 'C'}, Status::Damaged},
        {"wrong magic", with(0, {'K', 'R', 'E', 'D'}), Status::Damaged},
        {"version 4", with(4, {4}), Status::Damaged},
        {"count above the limit", with(8, {0x01, 0xE1, 0xF5, 0x05}), Status::Damaged},      // 100000001
        {"id longer than the limit", with(12, {0x01, 0x00, 0x01, 0x00}), Status::Damaged},  // 65537
        {"count past the end", with(8, {0x00, 0xE1, 0xF5, 0x05}), Status::Damaged},         // 100000000
        {"cut inside the ids", Bytes(good.begin(), good.begin() + 14), Status::Damaged},
        {"invalid UTF-8 id", with(16, {0xFF}), Status::Damaged},
        {"invalid bitmap", with(30, {0x00}), Status::Damaged},  // deleted bitmap cookie
    };
    // Each case must be damaged and must carry no partial snapshot.
    for (const auto& c : cases) {
        auto read = parse_records_snapshot(c.bytes);
        EXPECT_EQ(read.status, c.status) << c.name << ": " << read.reason;
        EXPECT_FALSE(read.snapshot.has_value()) << c.name;
    }
    // An absent file is reported as missing, not as damaged.
    EXPECT_EQ(read_records_snapshot(dir.file("missing")).status, Status::Missing);

    // Any cut of a valid file is reported as damage or read as an older file (which ends at its
    // epoch, or before it, and has no checksum), never trusted with missing fields and never a
    // crash.
    for (std::size_t length = 8; length < good.size(); ++length) {
        auto read = parse_records_snapshot(std::span(good.data(), length));
        // Dropping only the 4-byte CRC, or the CRC and the 8-byte epoch, leaves a valid
        // older-style file. Every other length must be refused.
        bool older_file = length == good.size() - 4 || length == good.size() - 12;
        EXPECT_EQ(read.status, older_file ? Status::Loaded : Status::Damaged) << length;
    }
    // The checksum catches a changed byte wherever it lies, ids and metadata text included.
    for (std::size_t at = 0; at < good.size(); ++at) {
        Bytes flipped = good;
        // Flipping one bit in any byte, header and checksum included, must make the file fail.
        flipped[at] ^= 0x20;
        EXPECT_EQ(parse_records_snapshot(flipped).status, Status::Damaged) << at;
    }
}

}  // namespace
}  // namespace tavrin::kest
