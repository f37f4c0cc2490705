// The graph and the record store hold one copy of each vector: the graph reads the rows of the
// store's vector arena. These tests cover what that sharing can break: which floats a node
// reads, views that outlive the store, rows a graph must fill itself, and the graph file.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/error.hpp"
#include "vector/hnsw/graph_file.hpp"
#include "vector/hnsw/segment.hpp"
#include "vector/store/record_store.hpp"

using namespace tavrin;
using namespace tavrin::vector::hnsw;
using tavrin::distance::Metric;
using tavrin::vector::store::MappedVector;
using tavrin::vector::store::NewRecord;
using tavrin::vector::store::RecordStore;
using tavrin::vector::store::Slot;

namespace {

constexpr std::size_t kDim = 12;  // not a multiple of 16: rows are padded

std::vector<float> vector_of(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    return v;
}

NewRecord record(const std::string& id, std::vector<float> vector) {
    NewRecord r;
    r.id = id;
    r.vector = std::move(vector);
    return r;
}

HNSWIndex index_over(const RecordStore& records) {
    return HNSWIndex(kDim, HNSWIndex::default_params(8, 50), Metric::L2, records.vector_arena());
}

}  // namespace

TEST(SharedVectors, GraphNodesReadTheRecordsOwnRows) {
    RecordStore records;
    for (std::uint32_t i = 0; i < 40; ++i) records.upsert(record("r" + std::to_string(i), vector_of(i)));
    records.upsert(record("r3", vector_of(1000)));  // a replacement takes slot 40
    HNSWIndex index = index_over(records);
    for (Slot slot = 0; slot < records.slot_count(); ++slot) index.insert(slot, *records.get_vector(slot));

    for (Slot slot = 0; slot < records.slot_count(); ++slot) {
        // The very same floats, not an equal copy.
        ASSERT_EQ(index.storage().vector(slot), records.get_vector(slot)->data()) << slot;
    }
    EXPECT_EQ(records.arena_bytes(), 41u * 16 * 4);  // nothing was added by the graph
    EXPECT_EQ(index.search(vector_of(1000), 1, 20).at(0).first, 40u);
    EXPECT_EQ(index.search(vector_of(3), 1, 20).at(0).first, 3u);  // the replaced node still routes
}

TEST(SharedVectors, MappedRecordsAreCopiedOnceIntoTheirRow) {
    // Records served from a map (a reopened store) leave their arena rows empty: the graph fills
    // them, and a second graph over the same store (a rebuild) reuses what the first one wrote.
    std::vector<float> file;
    for (std::uint32_t i = 0; i < 30; ++i) {
        const std::vector<float> v = vector_of(i);
        file.insert(file.end(), v.begin(), v.end());
    }
    const auto map = MemoryMap::from_bytes(file.data(), file.size() * 4);
    RecordStore records;
    for (std::uint32_t i = 0; i < 30; ++i) {
        NewRecord r;
        r.id = "m" + std::to_string(i);
        r.mapped_vector.emplace(map, MappedVector{0, std::uint64_t{i} * kDim * 4, kDim});
        records.upsert(std::move(r));
    }
    records.upsert(record("owned", vector_of(500)));  // slot 30, in the arena

    HNSWIndex first = index_over(records);
    for (Slot slot = 0; slot < records.slot_count(); ++slot) first.insert(slot, *records.get_vector(slot));
    const std::vector<std::span<const float>> spans = [&] {
        std::vector<std::span<const float>> out;
        for (Slot slot = 0; slot < records.slot_count(); ++slot) out.push_back(*records.get_vector(slot));
        return out;
    }();
    HNSWIndex second = HNSWIndex::build_parallel_from_refs(kDim, spans, HNSWIndex::default_params(8, 50), Metric::L2,
                                                           records.vector_arena());
    EXPECT_EQ(records.arena_bytes(), 31u * 16 * 4);
    for (Slot slot = 0; slot < 30; ++slot) {
        EXPECT_NE(first.storage().vector(slot), records.get_vector(slot)->data());  // the record reads the map
        EXPECT_EQ(first.storage().vector(slot), second.storage().vector(slot));
        ASSERT_EQ(std::memcmp(first.storage().vector(slot), records.get_vector(slot)->data(), kDim * 4), 0);
    }
    EXPECT_EQ(second.storage().vector(30), records.get_vector(30)->data());
    EXPECT_EQ(second.search(vector_of(17), 1, 20).at(0).first, 17u);

    // A row holds one vector for good: other floats for it are a broken invariant.
    const std::vector<float> other = vector_of(999);
    EXPECT_THROW(records.vector_arena()->put(5, other.data()), Panic);
}

TEST(SharedVectors, ViewsOutliveTheStoreTheyReadFrom) {
    // A compaction or a reload drops the record store while searches still hold a view of the
    // old graph: the view keeps the arena its nodes read.
    PublishedViewSlot published;
    {
        auto records = std::make_unique<RecordStore>();
        for (std::uint32_t i = 0; i < 200; ++i) records->upsert(record(std::to_string(i), vector_of(i)));
        SegmentManager manager(index_over(*records));
        for (Slot slot = 0; slot < 200; ++slot) manager.index().insert(slot, *records->get_vector(slot));
        published.publish_from(&manager);
        records.reset();
    }
    const auto view = published.load();
    for (std::uint32_t i : {0u, 77u, 199u}) EXPECT_EQ(view->search(vector_of(i), 1, 30).at(0).first, i);
}

TEST(SharedVectors, GraphFileHoldsZerosForPlaceholdersOverDeletedRecords) {
    // Rebuilt graphs make deleted slots placeholders; the shared row still holds the deleted
    // record's vector, which the graph file must not carry.
    RecordStore records;
    for (std::uint32_t i = 0; i < 6; ++i) records.upsert(record(std::to_string(i), vector_of(i)));
    records.remove("2");
    std::vector<std::span<const float>> spans(6);
    for (Slot slot = 0; slot < 6; ++slot) {
        if (!records.is_deleted(slot)) spans[slot] = *records.get_vector(slot);
    }
    const HNSWIndex index = HNSWIndex::build_parallel_from_refs(kDim, spans, HNSWIndex::default_params(8, 50),
                                                                Metric::L2, records.vector_arena());
    const HNSWIndex back = decode_graph(encode_graph(index));
    for (Slot slot = 0; slot < 6; ++slot) {
        const std::vector<float> expected = slot == 2 ? std::vector<float>(kDim) : vector_of(slot);
        ASSERT_EQ(std::memcmp(back.storage().vector(slot), expected.data(), kDim * 4), 0) << slot;
    }
}
