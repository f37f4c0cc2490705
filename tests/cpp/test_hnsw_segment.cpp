/*
 * Tests the published read views of a growing HNSW index. SegmentManager owns the index that
 * inserts go to. PublishedViewSlot holds the latest view published from a manager, or none after
 * publishing from nullptr. A loaded view keeps its length, memory figure and search results as of
 * publication, and it keeps the underlying storage alive until the view itself is released. One
 * test races two reader threads against a writer that keeps inserting and republishing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "vector/hnsw/segment.hpp"

using namespace tavrin::vector::hnsw;
using tavrin::distance::Metric;

namespace {
// Draws a vector from a unit normal around centre in every coordinate, so vectors built with
// different centres form separate clusters.
std::vector<float> random_vector(std::mt19937& rng, std::size_t dim, float centre) {
    std::normal_distribution<float> normal(centre, 1.0f);
    std::vector<float> v(dim);
    for (float& x : v) x = normal(rng);
    return v;
}
}  // namespace

// The first 300 nodes cluster around 10 and the later ones around 0, the query point. A stale view
// therefore shows up clearly: any new node would outrank every old one.
TEST(HnswSegment, ViewIsUnaffectedByLaterInserts) {
    std::mt19937 rng(1);
    SegmentManager manager(HNSWIndex(8, HNSWIndex::default_params(16, 100), Metric::L2));
    for (int i = 0; i < 300; ++i) manager.index().insert(random_vector(rng, 8, 10.0f));
    PublishedViewSlot slot;
    EXPECT_EQ(slot.load(), nullptr);
    // The view captures the index as it stands: 300 nodes.
    slot.publish_from(&manager);
    const auto view = slot.load();
    const std::uint64_t memory = view->total_memory();

    // Later nodes sit right at the query, and a gap of placeholders precedes them.
    const std::vector<float> query(8, 0.0f);
    // Explicit slots from 310 onward leave slots 300..309 as placeholders.
    for (int i = 0; i < 300; ++i) manager.index().insert(static_cast<NodeId>(310 + i), random_vector(rng, 8, 0.0f));

    // Both lengths stay at the published 300 even though the index now spans 610 slots.
    EXPECT_EQ(view->len(), 300u);
    EXPECT_EQ(view->mutable_len(), 300u);
    EXPECT_EQ(view->total_memory(), memory);
    // Only old slots may appear, even though the new nodes are far closer to the query.
    for (const auto& [slot_id, d] : view->search(query, 20, 100)) EXPECT_LT(slot_id, 300u);
    for (const auto& [slot_id, d] : view->search_with_filter(query, 20, 100, [](NodeId) { return true; }))
        EXPECT_LT(slot_id, 300u);

    // Republishing replaces the slot's view. The old view held in `view` stays valid.
    slot.publish_from(&manager);
    const auto fresh = slot.load();
    EXPECT_EQ(fresh->len(), 610u);
    // The 300 new nodes near the origin fill all 20 results, so none of them falls below slot 310.
    for (const auto& [slot_id, d] : fresh->search(query, 20, 100)) EXPECT_GE(slot_id, 310u);
    // All nodes are still in one mutable, unbounded segment, so nothing is frozen and the
    // generation has not moved.
    EXPECT_EQ(fresh->frozen_len(), 0u);
    EXPECT_EQ(fresh->generation(), 0u);
    // The 169 cells per node follow the stride rule of the graph-file test with m = 16: 33 + 8 *
    // 17.
    EXPECT_EQ(fresh->segment_capacity(), SIZE_MAX);
    // 4 (610 * 8 floats + 610 * 169 cells) + 610 level bytes + 64 * 610 locks
    EXPECT_EQ(fresh->total_memory(), 4u * (610 * 8 + 610 * 169) + 610 + 64 * 610);

    // Publishing from nullptr clears the slot, so later loads return nullptr.
    slot.publish_from(nullptr);
    EXPECT_EQ(slot.load(), nullptr);
}

// A view shares ownership of the storage. Replacing the manager must not free storage that a live
// view still reads.
TEST(HnswSegment, OldStorageLivesUntilItsLastViewIsDropped) {
    std::mt19937 rng(2);
    auto manager = std::make_unique<SegmentManager>(HNSWIndex(4, HNSWIndex::default_params(8, 50), Metric::Cosine));
    for (int i = 0; i < 50; ++i) manager->index().insert(random_vector(rng, 4, 1.0f));
    auto view = manager->read_view();
    // A weak_ptr observes the storage without keeping it alive, so expiry shows when the last
    // owner goes away.
    std::weak_ptr<const HNSWStorage> storage = manager->index().shared_storage();
    // Destroys the first manager; after this, only the view still refers to the old storage.
    manager = std::make_unique<SegmentManager>(HNSWIndex(4, HNSWIndex::default_params(8, 50), Metric::Cosine));
    // The storage survives because the view still holds it.
    ASSERT_FALSE(storage.expired());
    EXPECT_EQ(view->search(random_vector(rng, 4, 1.0f), 5, 20).size(), 5u);
    // Dropping the only remaining view frees the storage.
    view.reset();
    EXPECT_TRUE(storage.expired());
}

// Each reader loads a view, searches it and checks the invariants on every round: exactly 10
// results, every slot below that view's length, and distances in non-decreasing order. Meanwhile
// the writer keeps inserting.
TEST(HnswSegment, SearchesRaceAWriterSafely) {
    const std::size_t dim = 16;
    SegmentManager manager(HNSWIndex(dim, HNSWIndex::default_params(8, 40), Metric::L2));
    PublishedViewSlot slot;
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) manager.index().insert(random_vector(rng, dim, 0.0f));
    slot.publish_from(&manager);

    std::atomic<bool> done{false};
    std::atomic<int> violations{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        // Counters are atomics because both readers write them at once; each reader seeds its own
        // rng.
        readers.emplace_back([&, t] {
            std::mt19937 local(100 + t);
            while (!done.load()) {
                // Loads a new view each round, so readers switch between published views while the
                // writer runs.
                const auto view = slot.load();
                const auto q = random_vector(local, dim, 0.0f);
                const auto got = view->search(q, 10, 40);
                // 200 nodes are published before the readers start, so every view has at least 10
                // to return.
                if (got.size() != 10) ++violations;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    if (got[i].first >= view->len()) ++violations;
                    // Results must come nearest first; one out of order counts as a violation.
                    if (i > 0 && got[i].second < got[i - 1].second) ++violations;
                }
            }
        });
    }
    // The writer inserts into the manager's index and publishes every tenth insert, so readers
    // only see published snapshots.
    for (int i = 0; i < 3000; ++i) {
        manager.index().insert(random_vector(rng, dim, 0.0f));
        if (i % 10 == 0) slot.publish_from(&manager);
    }
    // Readers finish their current round before exiting, and join waits for that.
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(violations.load(), 0);
}
