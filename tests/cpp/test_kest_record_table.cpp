#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kest/file.hpp"
#include "kest/header.hpp"
#include "test_kest_util.hpp"

namespace tavrin::kest {
namespace {

// The manifest a main file holds, found through its footer.
KestManifest stored_manifest(const KestFile& file) {
    std::span<const std::uint8_t> bytes(file.main_map()->data(), file.main_map()->size());
    const std::uint64_t offset = KestFooter::from_bytes(bytes.last<kFooterSize>()).manifest_offset;
    return decode_manifest(bytes.subspan(offset + kManifestHeaderSize));
}

using testing::Bytes;
using testing::TempDir;

// Records of slots [0, n): id "id<s>", metadata on every third slot, a dense vector on each.
StoredRecords records_of(Slot n) {
    StoredRecords records;
    for (Slot s = 0; s < n; ++s) {
        records.ids.emplace_back("id" + std::to_string(s), s);
        if (s % 3 == 0) records.metadata.emplace_back(s, R"({"n":)" + std::to_string(s) + "}");
        records.dense_slots.push_back(s);
    }
    return records;
}

void tombstone(StoredRecords& records, Slot slot) {
    std::erase_if(records.ids, [&](const auto& e) { return e.second == slot; });
    std::erase(records.dense_slots, slot);
    records.deleted.add(slot);
}

void set_metadata(StoredRecords& records, Slot slot, const std::string& text) {
    std::erase_if(records.metadata, [&](const auto& e) { return e.first == slot; });
    records.metadata.emplace_back(slot, text);
    std::sort(records.metadata.begin(), records.metadata.end());
}

// The manifest's record lists in slot order, for comparison whatever order they were written in.
StoredRecords sorted(StoredRecords records) {
    std::sort(records.ids.begin(), records.ids.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::sort(records.metadata.begin(), records.metadata.end());
    return records;
}

void expect_same(const StoredRecords& stored, const StoredRecords& expected) {
    StoredRecords a = sorted(stored), b = sorted(expected);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.metadata, b.metadata);
    EXPECT_EQ(a.dense_slots, b.dense_slots);
    EXPECT_TRUE(a.deleted == b.deleted);
}

Bitmap slots(std::initializer_list<Slot> list) {
    Bitmap out;
    for (Slot s : list) out.add(s);
    return out;
}

// Successive incremental checkpoints re-encode the chunks of the slots reported changed (by
// this checkpoint or by vectors-only ones since the last rewrite) and copy every other chunk's
// bytes from the current main file; the result reads back exactly as the records.
TEST(KestRecordTable, IncrementalManifestsReencodeOnlyChangedChunks) {
    TempDir dir;
    auto base = dir.file("db");
    const Slot n = 4 * kRecordChunkSlots - 100;  // four chunks, the last one partial
    StoredRecords records = records_of(n);
    const VectorSource no_vectors{0, 0, nullptr};
    {
        KestFile file = KestFile::create(base, 0);
        Bitmap all;
        all.addRange(0, n);
        file.checkpoint_incremental(StoredRecordsTable(records), no_vectors, all, CheckpointData{});

        // Changes in chunks 0, 1 and 3 (growing the last), reported as dirty.
        tombstone(records, 5);
        set_metadata(records, kRecordChunkSlots + 7, R"({"changed":true})");
        for (Slot s = n; s < n + 200; ++s) {
            records.ids.emplace_back("new" + std::to_string(s), s);
            records.dense_slots.push_back(s);
        }
        Bitmap dirty = slots({5, kRecordChunkSlots + 7});
        dirty.addRange(n, n + 200);
        // Chunk 2 changes without being reported: its bytes are copied, so the change is absent.
        StoredRecords expected = records;
        set_metadata(records, 2 * kRecordChunkSlots + 3, R"({"unreported":1})");
        file.checkpoint_incremental(StoredRecordsTable(records), no_vectors, dirty, CheckpointData{});
        EXPECT_EQ(file.count(), records.ids.size());

        auto stored = stored_manifest(file);
        expect_same(stored.records, expected);
        EXPECT_EQ(stored.max_slot, n + 199);
        EXPECT_EQ(stored.slot_to_id.size(), expected.ids.size());

        // A change handed to a vectors-only checkpoint reaches the next manifest even when that
        // manifest's own dirty set is empty.
        records = expected;
        set_metadata(records, 3 * kRecordChunkSlots + 1, R"({"later":2})");
        file.checkpoint_vectors_only(StoredRecordsTable(records), no_vectors, slots({3 * kRecordChunkSlots + 1}));
        file.checkpoint_incremental(StoredRecordsTable(records), no_vectors, Bitmap(), CheckpointData{});
    }
    KestFile reopened = KestFile::open(base);
    expect_same(reopened.manifest().records, records);
    EXPECT_EQ(reopened.config().at("count"), records.ids.size());

    // A full checkpoint trusts nothing cached: everything, the unreported change included, is
    // encoded again.
    set_metadata(records, 2 * kRecordChunkSlots + 3, R"({"unreported":1})");
    reopened.checkpoint_full(StoredRecordsTable(records), no_vectors, CheckpointData{});
    auto stored = stored_manifest(reopened);
    expect_same(stored.records, records);
}

// After open, a caller whose records are the manifest's can let the first incremental checkpoint
// copy the manifest's chunks; a manifest whose lists are not in slot order (as older files
// wrote ids, in hash order) offers no layout, and everything is encoded again.
TEST(KestRecordTable, ReopenedManifestChunksAreReusedOnlyWhenInSlotOrder) {
    const Slot n = 2 * kRecordChunkSlots + 10;
    const VectorSource no_vectors{0, 0, nullptr};
    for (bool slot_order : {true, false}) {
        TempDir dir;
        auto base = dir.file("db");
        StoredRecords records = records_of(n);
        {
            KestFile file = KestFile::create(base, 0);
            if (slot_order) {
                file.write_kest_manifest(StoredRecordsTable(records), CheckpointData{});
            } else {
                // Write the same records with the ids listed backwards, as hash order would.
                KestManifest manifest;
                manifest.records = records;
                std::reverse(manifest.records.ids.begin(), manifest.records.ids.end());
                for (const auto& [id, slot] : manifest.records.ids) manifest.slot_to_id.emplace_back(slot, id);
                manifest.max_slot = n - 1;
                auto bytes = encode_manifest(manifest);
                auto header = ManifestHeader::make(bytes).to_bytes();
                Bytes main(kHeaderSize, 0);
                auto head = KestHeader{}.to_bytes();
                std::copy(head.begin(), head.end(), main.begin());
                main.insert(main.end(), header.begin(), header.end());
                main.insert(main.end(), bytes.begin(), bytes.end());
                auto footer = KestFooter::make(kHeaderSize, main.size()).to_bytes();
                main.insert(main.end(), footer.begin(), footer.end());
                testing::write_file(base + ".kest", main);
            }
        }
        KestFile file = KestFile::open(base);
        file.reuse_manifest_records(n);
        file.release_manifest_payload();

        set_metadata(records, 1, R"({"reported":1})");
        StoredRecords expected = records;
        set_metadata(records, kRecordChunkSlots + 1, R"({"unreported":1})");
        file.checkpoint_incremental(StoredRecordsTable(records), no_vectors, slots({1}), CheckpointData{});
        auto stored = stored_manifest(file);
        expect_same(stored.records, slot_order ? expected : records);
    }
}

}  // namespace
}  // namespace tavrin::kest
