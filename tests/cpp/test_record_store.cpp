/*
 * Tests for RecordStore, which maps string ids to numbered slots that hold a dense vector,
 * optional sparse and multi vectors and optional JSON metadata. The dense vector is either owned
 * or read in place from a memory map. In these tests a write never overwrites a slot: replacing an
 * id appends a slot and tombstones the old one, and deleting tombstones the slot. restore and
 * restore_all rebuild the slot table from stored state and can leave holes, and the first dense
 * vector fixes the dimension. The tests also cover dirty-slot tracking, readers running during
 * writes, json_same, compaction, and the id index under heavy churn.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unordered_map>

#include "core/error.hpp"
#include "vector/store/record_store.hpp"

using namespace tavrin;
using namespace tavrin::vector::store;

namespace {
// Builds the metadata object {"v": v}, so a test can tell which write a record came from by
// reading its value.
Json meta(int v) { return Json{{"v", v}}; }
}  // namespace

// Slots are handed out in write order: a gets 0, b gets 1, and the second write of a takes slot 2
// rather than overwriting 0. live_ids and dense_slots list live records in slot order, so b at
// slot 1 comes before a at slot 2.
TEST(RecordStore, ReplacementTakesNewSlotAndTombstonesOld) {
    RecordStore rs;
    EXPECT_EQ(rs.set("a", {1, 2}, meta(1)), 0u);
    EXPECT_EQ(rs.set("b", {3, 4}, meta(2)), 1u);
    EXPECT_EQ(rs.set("a", {5, 6}, meta(3)), 2u);
    EXPECT_EQ(rs.live_count(), 2u);
    EXPECT_FALSE(rs.is_live(0));
    EXPECT_TRUE(rs.is_live(2));
    auto a = rs.get("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->vector->to_vec(), (std::vector<float>{5, 6}));
    EXPECT_EQ((*a->metadata)["v"], 3);
    // The tombstoned slot keeps its id for readers that skip the liveness check.
    EXPECT_FALSE(rs.get_by_slot(0));
    EXPECT_EQ(rs.get_id(0), "a");
    EXPECT_EQ(rs.live_ids(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(rs.dense_slots(), (std::vector<Slot>{1, 2}));
}

// remove returns the tombstoned slot only the first time. A repeat remove of the same id, or a
// remove of an id never set, gives nullopt, and the tombstone still counts in deleted_count.
TEST(RecordStore, DeleteOnceAndUnknown) {
    RecordStore rs;
    rs.set("a", {1}, std::nullopt);
    EXPECT_EQ(rs.remove("a"), std::optional<Slot>(0));
    EXPECT_EQ(rs.remove("a"), std::nullopt);
    EXPECT_EQ(rs.remove("zz"), std::nullopt);
    EXPECT_EQ(rs.live_count(), 0u);
    EXPECT_EQ(rs.deleted_count(), 1u);
    EXPECT_FALSE(rs.contains("a"));
}

// The sparse-only record leaves dimensions at 0, and the first dense vector fixes it at 3. The
// 2-float write then throws before storing anything, so the store still has two slots (s and a)
// and no b.
TEST(RecordStore, FirstVectorFixesDimensionAndMismatchStoresNothing) {
    RecordStore rs;
    NewRecord sparse_only{"s", std::nullopt, std::nullopt, SparseVector{{1}, {0.5f}}, std::nullopt, std::nullopt};
    rs.upsert(sparse_only);
    EXPECT_EQ(rs.dimensions(), 0u);  // a record without a dense vector does not fix it
    rs.set("a", {1, 2, 3}, std::nullopt);
    EXPECT_EQ(rs.dimensions(), 3u);
    try {
        rs.set("b", {1, 2}, std::nullopt);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Vector dimension mismatch: expected 3, got 2");
    }
    EXPECT_EQ(rs.live_count(), 2u);
    EXPECT_EQ(rs.slot_count(), 2u);
    EXPECT_FALSE(rs.contains("b"));
}

TEST(RecordStore, SetCarriesSparseAndMultiForward) {
    RecordStore rs;
    rs.upsert({"a", std::vector<float>{1, 2}, std::nullopt, SparseVector{{3}, {1.5f}}, MultiVectors{2, {1, 1}},
               std::nullopt});
    // s is a new slot (1), yet the sparse and multi vectors it reports are the ones slot 0
    // carried; set_without_vector at t also carries the dense {9, 9} forward.
    Slot s = rs.set("a", {9, 9}, std::nullopt);
    EXPECT_EQ(rs.get_sparse(s), (SparseVector{{3}, {1.5f}}));
    EXPECT_EQ(rs.get_multi(s), (MultiVectors{2, {1, 1}}));
    Slot t = rs.set_without_vector("a", meta(7));
    EXPECT_EQ(rs.get_vector(t)->size(), 2u);
    EXPECT_EQ((*rs.get_vector(t))[0], 9.0f);
    EXPECT_EQ(rs.get_sparse(t), (SparseVector{{3}, {1.5f}}));
}

// take_dirty_slots first clears the mark left by the initial set, so the later check sees only
// what update_metadata marked. The update stays in slot 0 instead of taking a new one, and a slot
// never handed out throws.
TEST(RecordStore, MetadataUpdateInPlaceAndMissingSlot) {
    RecordStore rs;
    rs.set("a", {1}, meta(1));
    rs.take_dirty_slots();
    rs.update_metadata(0, meta(2));
    EXPECT_EQ((*rs.get("a")->metadata)["v"], 2);
    EXPECT_TRUE(rs.take_dirty_slots().contains(0));
    try {
        rs.update_metadata(5, meta(1));
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Slot 5 not found");
    }
}

// iter_metadata yields an entry for every slot, including a's tombstone at 0. iter_live pairs each
// live slot with its record, here only slot 1 with b.
TEST(RecordStore, IterMetadataIncludesTombstonesIterLiveDoesNot) {
    RecordStore rs;
    rs.set("a", {1}, meta(1));
    rs.set("b", {2}, meta(2));
    rs.remove("a");
    EXPECT_EQ(rs.iter_metadata().size(), 2u);
    auto live = rs.iter_live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].first, 1u);
    EXPECT_EQ(live[0].second.id, "b");
}

// Both writes of a mark their slots, so the tombstoned slot 0 is dirty along with slot 1. A take
// empties the set, and restore_dirty_slots puts a taken set back so the next take returns it
// again.
TEST(RecordStore, DirtySlotsTakenAndRestored) {
    RecordStore rs;
    rs.set("a", {1}, std::nullopt);
    rs.set("a", {2}, std::nullopt);
    Bitmap dirty = rs.take_dirty_slots();
    EXPECT_EQ(dirty.cardinality(), 2u);
    EXPECT_TRUE(rs.take_dirty_slots().isEmpty());
    rs.restore_dirty_slots(dirty);
    EXPECT_EQ(rs.take_dirty_slots().cardinality(), 2u);
}

// The map holds 6 floats in 24 bytes. Byte offset 12 is float index 3, so m reads {4, 5, 6}.
TEST(RecordStore, MappedVectorsReadInPlace) {
    std::vector<float> floats{1, 2, 3, 4, 5, 6};
    auto map = MemoryMap::from_bytes(floats.data(), floats.size() * 4);
    RecordStore rs;
    rs.upsert({"m", std::nullopt, std::make_pair(map, MappedVector{0, 12, 3}), std::nullopt, std::nullopt,
               std::nullopt});
    rs.upsert({"n", std::nullopt, std::make_pair(map, MappedVector{0, 0, 3}), std::nullopt, std::nullopt,
               std::nullopt});
    // Slot 0 is m, and its span must point into the map bytes themselves.
    auto v = rs.get_vector(0);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->data(), reinterpret_cast<const float*>(map->data() + 12));  // no copy
    EXPECT_EQ(rs.get("m")->vector->to_vec(), (std::vector<float>{4, 5, 6}));
    // Both records used the same map, so add_mmap finds it already registered and returns its
    // existing index, 0.
    EXPECT_EQ(rs.add_mmap(map), 0u);  // registered once
    // Offset 16 with 3 floats would end at byte 28, past the 24-byte map. The next call uses an
    // offset so close to the 64-bit limit that adding 8 bytes wraps around; both must panic.
    EXPECT_THROW(mmap_f32_slice(*map, 16, 3), Panic);
    EXPECT_THROW(mmap_f32_slice(*map, ~0ull - 3, 2), Panic);
}

// The reader accepts only records whose four floats are equal, so a record mixing two writes would
// fail on v[0] != v[3]. After 20000 replacements of k, exactly one slot is live.
TEST(RecordStore, ConcurrentReadersSeeConsistentRecords) {
    RecordStore rs;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            auto r = rs.get("k");
            if (r) {
                auto v = r->vector->to_vec();
                ASSERT_EQ(v.size(), 4u);
                ASSERT_EQ(v[0], v[3]);
            }
        }
    });
    for (int i = 0; i < 20000; ++i) {
        float f = static_cast<float>(i);
        rs.set("k", {f, f, f, f}, std::nullopt);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(rs.live_count(), 1u);
}

// json_same keeps integer apart from float (5 vs 5.0) and signed -1 apart from unsigned max. A
// parsed 5 equals an int64 5, and nested objects and arrays compare by keys and content.
TEST(JsonSame, NumberKindsAndIntegerRepresentations) {
    EXPECT_TRUE(json_same(Json(std::int64_t{5}), Json::parse("5")));
    EXPECT_FALSE(json_same(Json(5), Json(5.0)));
    EXPECT_FALSE(json_same(Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615ull})));
    EXPECT_TRUE(json_same(Json::parse(R"({"a":[1,"x"]})"), Json{{"a", {std::int64_t{1}, "x"}}}));
    EXPECT_FALSE(json_same(Json::parse(R"({"a":1})"), Json::parse(R"({"b":1})")));
}

// The table grows to the highest restored slot plus one, 5. Slots 1 and 2 stay holes, slot 3 is a
// tombstone, and a restored again at 4 supersedes slot 0. Restoring slot 2 after slot 4 panics,
// and the next set continues at 5.
TEST(RecordStore, RestoreLeavesHolesAndTombstones) {
    RecordStore rs;
    rs.restore(0, {"a", std::vector<float>{1, 2}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false);
    rs.restore(3, {"b", std::vector<float>{3, 4}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true);
    rs.restore(4, {"a", std::vector<float>{5, 6}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false);
    EXPECT_EQ(rs.slot_count(), 5u);
    EXPECT_EQ(rs.live_count(), 1u);
    EXPECT_EQ(rs.dimensions(), 2u);
    EXPECT_FALSE(rs.get_by_slot(1));  // hole
    EXPECT_FALSE(rs.is_live(3));
    EXPECT_FALSE(rs.is_live(0));  // superseded by slot 4
    EXPECT_EQ(rs.slot_of("a"), std::optional<Slot>(4));
    EXPECT_THROW(rs.restore(2, {"c"}, false), Panic);
    EXPECT_EQ(rs.set("c", {7, 8}, std::nullopt), 5u);
}

// Restoring every slot at once must leave the store restore() slot by slot leaves: holes,
// tombstones, and of two live slots under one id the later one, across every id shard and
// through several growths of their tables.
TEST(RecordStore, RestoreAllMatchesRestoreOneByOne) {
    // There are 6000 slots but only 4500 distinct ids, and every slot whose remainder by 7 is 3 is
    // deleted. For example, id0 sits at slots 0 and 4500; 4500 % 7 is 6, so slot 4500 is live and
    // wins.
    constexpr Slot kSlots = 6000;
    auto id_of = [](Slot slot) { return "id" + std::to_string(slot % 4500); };  // the last 1,500 repeat ids
    auto is_deleted = [](Slot slot) { return slot % 7 == 3; };
    RecordStore one_by_one;
    Bitmap deleted;
    for (Slot slot = 0; slot < kSlots; ++slot) {
        if (is_deleted(slot)) deleted.add(slot);
        one_by_one.restore(slot, {id_of(slot), std::nullopt, std::nullopt, std::nullopt, std::nullopt, meta(slot)},
                           is_deleted(slot));
    }
    RecordStore at_once;
    // restore_all takes the slot count, the deleted bitmap and a callback that builds each slot's
    // record.
    at_once.restore_all(kSlots, deleted, [&](Slot slot) {
        return StoredRecord(std::nullopt, id_of(slot), std::nullopt, std::nullopt, meta(static_cast<int>(slot)));
    });

    EXPECT_EQ(at_once.slot_count(), one_by_one.slot_count());
    EXPECT_EQ(at_once.live_count(), one_by_one.live_count());
    EXPECT_EQ(at_once.deleted_count(), one_by_one.deleted_count());
    EXPECT_EQ(at_once.live_ids().size(), one_by_one.live_count());
    for (Slot slot = 0; slot < kSlots; ++slot) {
        ASSERT_EQ(at_once.is_live(slot), one_by_one.is_live(slot)) << slot;
        ASSERT_EQ(at_once.slot_of(id_of(slot)), one_by_one.slot_of(id_of(slot))) << slot;
    }
    EXPECT_EQ(at_once.get("id4499")->metadata, meta(4499));
    EXPECT_EQ(at_once.get("id0")->metadata, meta(4500));  // the later slot of a repeated id
    EXPECT_EQ(at_once.set("new", {1, 2}, meta(1)), kSlots);
    // Calling restore_all on a store that already holds slots panics.
    EXPECT_THROW(at_once.restore_all(1, Bitmap(), [](Slot) { return StoredRecord(); }), Panic);
}

// The id index against a plain map under inserts, replacements, deletes and re-inserts of
// deleted ids, through several table growths and with many erased entries to reuse.
TEST(RecordStore, IdIndexAgreesWithAModelUnderChurn) {
    // This runs 60000 operations over 5000 ids. The top 4 bits of a draw range over 0 to 15, so
    // values below 3 make about 3 in 16 operations removes; the rest are sets.
    RecordStore rs;
    std::unordered_map<std::string, Slot> model;
    std::uint64_t state = 12345;
    // A 64-bit linear congruential step with a fixed seed, so every run replays the same
    // operations.
    auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull; };
    for (int op = 0; op < 60000; ++op) {
        std::string id = "id" + std::to_string((next() >> 33) % 5000);
        if ((next() >> 60) < 3) {
            auto removed = rs.remove(id);
            auto it = model.find(id);
            ASSERT_EQ(removed.has_value(), it != model.end()) << id;
            if (it != model.end()) {
                EXPECT_EQ(*removed, it->second);
                model.erase(it);
            }
        } else {
            // The model records whatever slot set returns, so replacements and re-inserts of
            // deleted ids are checked against the slots actually handed out.
            model[id] = rs.set(id, {1.0f}, std::nullopt);
        }
    }
    EXPECT_EQ(rs.live_count(), model.size());
    // The index must hold exactly the model's id-to-slot pairs: nothing stale from removes or
    // replacements.
    EXPECT_EQ(rs.id_to_slot_ref(), model);
    for (int i = 0; i < 5000; ++i) {
        std::string id = "id" + std::to_string(i);
        auto it = model.find(id);
        EXPECT_EQ(rs.slot_of(id), it == model.end() ? std::nullopt : std::optional<Slot>(it->second)) << id;
    }
    EXPECT_FALSE(rs.slot_of("id5000"));
}

// An empty metadata object is kept apart from no metadata; the rare payloads survive updates
// and compaction.
TEST(RecordStore, EmptyMetadataAndPayloadsKeepTheirMeaning) {
    // Slots are empty 0, none 1, sparse 2, and none again at 3. Slot 0 therefore still holds the
    // empty object that get_result_fields_by_slot and metadata_matches read.
    RecordStore rs;
    rs.set("empty", {1}, Json::object());
    rs.set("none", {2}, std::nullopt);
    rs.upsert({"sparse", std::vector<float>{3}, std::nullopt, SparseVector{{1}, {0.5f}}, std::nullopt, meta(3)});
    rs.remove("none");
    rs.set("none", {2}, std::nullopt);
    EXPECT_EQ(rs.get("empty")->metadata, Json::object());
    EXPECT_FALSE(rs.get("none")->metadata.has_value());
    EXPECT_EQ(rs.get_result_fields_by_slot(0)->second, Json::object());
    EXPECT_TRUE(rs.metadata_matches(0, [](const Json& m) { return m.is_object() && m.empty(); }));

    auto compacted = rs.compacted();
    // The compacted copy leaves the source whole.
    EXPECT_EQ(rs.get("sparse")->metadata, meta(3));
    EXPECT_EQ(rs.get_sparse(*rs.slot_of("sparse")), (SparseVector{{1}, {0.5f}}));
    EXPECT_EQ(compacted->get("empty")->metadata, Json::object());
    EXPECT_FALSE(compacted->get("none")->metadata.has_value());
    Slot sparse = *compacted->slot_of("sparse");
    EXPECT_EQ(compacted->get_sparse(sparse), (SparseVector{{1}, {0.5f}}));
    EXPECT_EQ(compacted->get("sparse")->metadata, meta(3));
    // update_sparse with nullopt clears the slot's sparse vector, and a later call sets a new one
    // in the same slot.
    compacted->update_sparse(sparse, std::nullopt);
    EXPECT_FALSE(compacted->get_sparse(sparse));
    compacted->update_sparse(sparse, SparseVector{{2}, {1.0f}});
    EXPECT_EQ(compacted->get_sparse(sparse), (SparseVector{{2}, {1.0f}}));
}
