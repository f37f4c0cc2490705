/*
 * Exercises the on-disk life of a VectorStore: logged writes replayed after a drop, flush
 * checkpoints that empty the log, reopening with the graph read from the mapped vector file, and
 * recovery from interrupted flushes, checkpoints and creates. Each test works in its own TempDir
 * and names the store by a base path, from which the store and kest::StorePaths derive every file
 * name. Crashes are simulated by copying, renaming or restoring those files between a store's
 * destruction and the next open. The Maintenance tests check that compact renumbers slots and that
 * merge skips live ids and checks dimensions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#include "kest/checkpoint.hpp"
#include "vector/store/vector_store.hpp"

using namespace tavrin;
using namespace tavrin::vector::store;
namespace fs = std::filesystem;

namespace {

// A directory unique to this process and this object's address, removed with everything in it when
// the object dies, so each test starts empty and leaves nothing behind.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("tavrin-persist-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    // Only a base name: the store adds its own suffixes, so "db" becomes the "db.kest" seen in the
    // error messages below.
    std::string base(const char* name) const { return (path / name).string(); }
};

catalog::CollectionSchema dense_schema(std::uint32_t dim) {
    catalog::CollectionSchema schema;
    schema.dense = catalog::DenseSchema{dim};
    return schema;
}

std::vector<float> vec(float a, float b) { return {a, b}; }

// Vectors are compared element for element and metadata with json_same; an ASSERT failure here
// returns from this helper only, not from the calling test.
void expect_record(const VectorStore& store, const std::string& id, std::vector<float> v, const Json& meta) {
    auto got = store.get(id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->vector, v) << id;
    EXPECT_TRUE(json_same(got->metadata, meta)) << id << " " << got->metadata.dump();
}

}  // namespace

// Nothing is flushed, so reopening must replay the log in order: the second set of "a" wins, "b"
// is deleted, and update_metadata replaces k=2 with k=3, leaving one live record.
TEST(Persistence, LoggedWritesSurviveADropWithoutFlush) {
    TempDir dir;
    auto base = dir.base("db");
    {
        auto store = VectorStore::create(base, dense_schema(2));
        store->set("a", vec(1, 2), Json{{"k", 1}});
        store->set("b", vec(3, 4), Json::object());
        store->set("a", vec(5, 6), Json{{"k", 2}});
        store->delete_batch({"b"});
        store->update_metadata("a", Json{{"k", 3}});
    }
    auto store = VectorStore::open(base);
    EXPECT_EQ(store->records().live_count(), 1u);
    expect_record(*store, "a", vec(5, 6), Json{{"k", 3}});
    EXPECT_FALSE(store->get("b"));
    auto hits = store->search_with_options(vec(5, 6), 1, {});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "a");
}

TEST(Persistence, FlushCheckpointsAndReopensFromMappedVectors) {
    TempDir dir;
    auto base = dir.base("db");
    {
        auto store = VectorStore::create(base, dense_schema(2));
        std::vector<BatchItem> batch;
        for (int i = 0; i < 300; ++i) batch.push_back({"r" + std::to_string(i), vec(i, -i), Json{{"i", i}}});
        // 300 records minus r7 plus "late" is 300 live after reopen, which needs both the
        // checkpoint and the replay of the log written after it.
        store->set_batch(batch);  // unlogged: durable only through the flush
        store->delete_batch({"r7"});
        store->flush();
        EXPECT_EQ(store->wal_len(), 0u);
        store->set("late", vec(0.5, 0.5), Json::object());  // logged after the checkpoint
    }
    {
        auto store = VectorStore::open(base);
        EXPECT_EQ(store->records().live_count(), 300u);
        expect_record(*store, "r42", vec(42, -42), Json{{"i", 42}});
        expect_record(*store, "late", vec(0.5, 0.5), Json::object());
        EXPECT_FALSE(store->get("r7"));
        EXPECT_TRUE(store->has_engine());
        auto hits = store->search_with_options(vec(100, -100), 3, {});
        ASSERT_EQ(hits.size(), 3u);
        // The query equals r100's own vector, so r100 must come first at distance zero.
        EXPECT_EQ(hits[0].id, "r100");
        store->set("r1", vec(9, 9), Json::object());
        store->flush();  // incremental: only the new slots are written
    }
    auto store = VectorStore::open(base);
    expect_record(*store, "r1", vec(9, 9), Json::object());
    expect_record(*store, "late", vec(0.5, 0.5), Json::object());
    // Overwriting r1 adds no record, so the count stays at 300 across the second flush.
    EXPECT_EQ(store->records().live_count(), 300u);
}

namespace {

// Standard normal components, fixed by the seed so that each run builds the same data.
std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> out(n, std::vector<float>(dim));
    for (auto& v : out)
        for (float& x : v) x = normal(rng);
    return out;
}

std::vector<BatchItem> batch_of(const std::vector<std::vector<float>>& vectors, const std::string& prefix) {
    std::vector<BatchItem> batch;
    for (std::size_t i = 0; i < vectors.size(); ++i) batch.push_back({prefix + std::to_string(i), vectors[i]});
    return batch;
}

// Ids and distances of the top ten, compared exactly before and after a reopen.
std::vector<std::pair<std::string, float>> hits_of(const VectorStore& store, std::span<const float> query) {
    std::vector<std::pair<std::string, float>> out;
    for (const auto& hit : store.search_with_options(query, 10, {})) out.emplace_back(hit.id, hit.distance);
    return out;
}

// The graph's vector for `slot` is the record store's own floats, not a copy of them.
bool graph_reads_record_in_place(const VectorStore& store, Slot slot) {
    // Compares addresses, not values: true only when the graph's storage points into the record
    // store's memory for that slot.
    return store.published_view()->graph().storage->vector(slot) == store.records().get_vector(slot)->data();
}

// Snapshots the store's six files as they are at this moment; files not yet written are skipped,
// and any earlier copy at the destination is overwritten.
void copy_store_files(const std::string& from, const std::string& to) {
    const auto a = kest::StorePaths::from_base(from), b = kest::StorePaths::from_base(to);
    for (auto [src, dst] : {std::pair{a.main, b.main}, {a.wal, b.wal}, {a.wal_meta, b.wal_meta}, {a.vecs, b.vecs},
                            {a.records, b.records}, {a.segments, b.segments}}) {
        if (fs::exists(src)) fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    }
}

}  // namespace

TEST(Persistence, ReopenedGraphReadsLiveVectorsInPlaceAndCopiesDeletedOnes) {
    TempDir dir;
    auto base = dir.base("db");
    const auto data = random_vectors(20000, 32, 11);
    const auto queries = random_vectors(20, 32, 12);
    std::vector<std::vector<std::pair<std::string, float>>> before;
    {
        auto store = VectorStore::create(base, dense_schema(32));
        store->set_batch(batch_of(data, "r"));
        std::vector<std::string> deleted;
        for (std::size_t i = 0; i < data.size(); i += 5) deleted.push_back("r" + std::to_string(i));
        // Every fifth of 20000 records, 4000 in all, counting from r0.
        store->delete_batch(deleted);  // 20 %: below the compaction threshold
        store->flush();
        for (const auto& q : queries) before.push_back(hits_of(*store, q));
    }
    auto store = VectorStore::open(base);
    // Search results after reopening must equal those before it, ids and distances alike.
    for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(hits_of(*store, queries[i]), before[i]) << "query " << i;

    const auto view = store->published_view();
    ASSERT_EQ(view->len(), data.size());
    for (Slot slot = 1; slot < data.size(); slot += 97) {
        // Records were added in order, so a slot number that is a multiple of five is one of the
        // deleted records and is skipped.
        if (slot % 5 != 0) ASSERT_TRUE(graph_reads_record_in_place(*store, slot)) << "slot " << slot;
    }
    // A deleted slot is zero in the vector file the first checkpoint wrote, yet its node still
    // routes searches with the vector it was linked with.
    std::vector<float> in_file(32, 1.0f);
    std::ifstream vecs(kest::StorePaths::from_base(base).vecs, std::ios::binary);
    // Slot 5 begins 5 * 32 floats * 4 bytes = 640 bytes in; the buffer starts at 1.0 so a short or
    // failed read cannot pass as zeros.
    vecs.seekg(5 * 32 * 4);
    vecs.read(reinterpret_cast<char*>(in_file.data()), 32 * 4);
    EXPECT_EQ(in_file, std::vector<float>(32, 0.0f));
    const float* node5 = view->graph().storage->vector(5);
    EXPECT_EQ(std::vector<float>(node5, node5 + 32), data[5]);
}

// 2000 records, 200 deleted (i = 3, 13, ...), compacted to 1800 slots, then 300 more added for
// 2100; restoring the graph file saved before compact gives open a graph numbered for the old
// slots.
TEST(Persistence, GraphFileOfTheNumberingBeforeACompactionIsRebuilt) {
    TempDir dir;
    auto base = dir.base("db");
    const auto paths = kest::StorePaths::from_base(base);
    const auto data = random_vectors(2000, 8, 21);
    {
        auto store = VectorStore::create(base, dense_schema(8));
        store->set_batch(batch_of(data, "r"));
        std::vector<std::string> deleted;
        for (std::size_t i = 3; i < data.size(); i += 10) deleted.push_back("r" + std::to_string(i));
        store->delete_batch(deleted);
        store->flush();
        fs::copy_file(paths.segments, paths.segments + ".old");
        store->compact();
        store->set_batch(batch_of(random_vectors(300, 8, 22), "n"));  // more slots than the old graph's nodes
        store->flush();
    }
    fs::rename(paths.segments + ".old", paths.segments);
    auto store = VectorStore::open(base);
    EXPECT_EQ(store->published_view()->len(), 2100u);
    // A rebuilt graph holds its own copies of the vectors, so slot 0 is not read in place.
    EXPECT_FALSE(graph_reads_record_in_place(*store, 0));  // the stale graph was not loaded
    for (std::size_t i = 0; i < data.size(); i += 7) {
        // These indices are the deleted records.
        if (i % 10 == 3) continue;
        auto hits = store->search_with_options(data[i], 1, {});
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].id, "r" + std::to_string(i));
    }
}

TEST(Persistence, GraphFileAheadOfTheManifestIsLoadedWithTheReplayedSlots) {
    // A flush that wrote the graph file but stopped before its checkpoint: the log still holds
    // the writes whose nodes the graph file already has.
    TempDir dir;
    // "crashed" gets the files with the 70 writes only in the log, then the graph file the
    // completed flush wrote, so its graph is ahead of its checkpoint.
    auto base = dir.base("db"), crashed = dir.base("crashed");
    const auto data = random_vectors(1000, 8, 31);
    // 70 is more than 1000 / 16 = 62.5.
    const auto logged = random_vectors(70, 8, 32);  // more than 1/16 of the nodes: the flush rewrites the graph
    {
        auto store = VectorStore::create(base, dense_schema(8));
        store->set_batch(batch_of(data, "r"));
        store->flush();
        for (std::size_t i = 0; i < logged.size(); ++i) store->set("w" + std::to_string(i), logged[i], Json::object());
        copy_store_files(base, crashed);
        store->flush();
    }
    fs::copy_file(kest::StorePaths::from_base(base).segments, kest::StorePaths::from_base(crashed).segments,
                  fs::copy_options::overwrite_existing);
    auto store = VectorStore::open(crashed);
    // 1000 checkpointed records plus 70 replayed from the log.
    ASSERT_EQ(store->records().live_count(), 1070u);
    EXPECT_EQ(store->published_view()->len(), 1070u);
    EXPECT_TRUE(graph_reads_record_in_place(*store, 10));  // loaded, not rebuilt
    const Slot replayed = *store->records().slot_of("w50");
    // A replayed slot's vector in the graph comes from the graph file, not from the record store.
    EXPECT_FALSE(graph_reads_record_in_place(*store, replayed));
    const float* node = store->published_view()->graph().storage->vector(replayed);
    EXPECT_EQ(std::vector<float>(node, node + 8), logged[50]);
    auto hits = store->search_with_options(logged[50], 1, {});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "w50");
}

TEST(Persistence, CreateRefusesAnExistingStoreAndOpenAMissingOne) {
    TempDir dir;
    auto base = dir.base("db");
    // reset destroys the store at once, so its files exist before the second create.
    VectorStore::create(base, dense_schema(2)).reset();
    try {
        VectorStore::create(base, dense_schema(2));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "store already exists at " + base + ".kest");
    }
    try {
        VectorStore::open(dir.base("nope"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "store does not exist at " + dir.base("nope") + "; use VectorStore::create(path, schema)");
    }
}

TEST(Persistence, InterruptedFullCheckpointIsCompletedAtOpen) {
    TempDir dir;
    auto base = dir.base("db");
    auto paths = kest::StorePaths::from_base(base);
    {
        auto store = VectorStore::create(base, dense_schema(2));
        store->set_batch({{"a", vec(1, 1)}, {"b", vec(2, 2)}});
        store->flush();
    }
    // Stage a second state's files as a full checkpoint leaves them just before its renames.
    fs::copy_file(paths.main, paths.main + ".keep");
    fs::copy_file(paths.vecs, paths.vecs + ".keep");
    {
        auto store = VectorStore::open(base);
        store->set_batch({{"c", vec(3, 3)}});
        store->flush();
    }
    // The newer state that holds "c" goes to the .tmp names and the older one takes the live
    // names; open must see the marker and finish the renames, which is why "c" is found.
    fs::rename(paths.main, paths.main + ".tmp");
    fs::rename(paths.vecs, paths.vecs + ".tmp");
    fs::rename(paths.main + ".keep", paths.main);
    fs::rename(paths.vecs + ".keep", paths.vecs);
    { std::ofstream(kest::checkpoint_marker_path(paths)); }
    auto store = VectorStore::open(base);
    EXPECT_FALSE(fs::exists(kest::checkpoint_marker_path(paths)));
    expect_record(*store, "c", vec(3, 3), Json::object());
    expect_record(*store, "a", vec(1, 1), Json::object());
}

TEST(Maintenance, CompactRenumbersAndTheNextCheckpointReplacesTheVectorFile) {
    TempDir dir;
    auto base = dir.base("db");
    {
        auto store = VectorStore::create(base, dense_schema(2));
        std::vector<BatchItem> batch;
        for (int i = 0; i < 10; ++i) batch.push_back({"r" + std::to_string(i), vec(i, i), Json{{"i", i}}});
        store->set_batch(batch);
        store->flush();
        // With nothing deleted, compact reclaims no slots.
        EXPECT_EQ(store->compact(), 0u);
        store->delete_batch({"r1", "r4", "r8"});
        EXPECT_EQ(store->compact(), 3u);
        EXPECT_EQ(store->records().slot_count(), 7u);
        // The seven survivors keep their order, r0 r2 r3 r5 r6 r7 r9, so r9 moves to slot 6.
        EXPECT_EQ(store->records().slot_of("r9"), std::optional<Slot>(6));
        auto hits = store->search_with_options(vec(9, 9), 1, {});
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].id, "r9");
        store->flush();
    }
    auto store = VectorStore::open(base);
    EXPECT_EQ(store->records().live_count(), 7u);
    expect_record(*store, "r9", vec(9, 9), Json{{"i", 9}});
    expect_record(*store, "r0", vec(0, 0), Json{{"i", 0}});
    EXPECT_FALSE(store->get("r4"));
}

TEST(Maintenance, CompactingEverythingDropsTheGraph) {
    // Compacting away the only record leaves no engine, yet a later set must still be found by
    // search.
    auto store = VectorStore::with_defaults(0, distance::Metric::L2);
    store->set("a", vec(1, 1), Json::object());
    store->delete_batch({"a"});
    EXPECT_EQ(store->compact(), 1u);
    EXPECT_FALSE(store->has_engine());
    store->set("b", vec(2, 2), Json::object());
    auto hits = store->search_with_options(vec(2, 2), 1, {});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "b");
}

TEST(Maintenance, MergeSkipsLiveIdsAndChecksDimensions) {
    auto mine = VectorStore::with_defaults(0, distance::Metric::L2);
    auto theirs = VectorStore::with_defaults(0, distance::Metric::L2);
    theirs->set("a", vec(1, 1), Json{{"from", "theirs"}});
    theirs->set("b", vec(2, 2), Json::object());
    try {
        // Per the error message, the empty store's dimension is 0 and the other's is 2, so the
        // merge is refused.
        mine->merge_from_with_prefix(*theirs, std::nullopt);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Dimension mismatch: self=0, other=2");
    }
    mine->set("sub/a", vec(9, 9), Json{{"from", "mine"}});
    mine->set("gone", vec(5, 5), Json::object());
    mine->delete_batch({"gone"});  // a tombstone: the rebuilt graph keeps node id = slot
    // With prefix "sub/", "a" becomes "sub/a", which is already live and is skipped; only "sub/b"
    // is added, so one.
    EXPECT_EQ(mine->merge_from_with_prefix(*theirs, std::string("sub/")), 1u);
    expect_record(*mine, "sub/a", vec(9, 9), Json{{"from", "mine"}});
    auto hits = mine->search_with_options(vec(2, 2), 1, {});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "sub/b");
}

// A leftover temporary file, with no main file, is not a store: create must succeed and the store
// must reopen.
TEST(Persistence, ACreateCutShortLeavesNoStore) {
    TempDir dir;
    auto base = dir.base("db");
    auto paths = kest::StorePaths::from_base(base);
    // What a create killed before its rename leaves: a partial file under the temporary name.
    { std::ofstream(paths.main + ".tmp") << "partial"; }
    EXPECT_FALSE(fs::exists(paths.main));
    auto store = VectorStore::create(base, dense_schema(2));
    store->set("a", vec(1, 2), Json::object());
    store.reset();
    expect_record(*VectorStore::open(base), "a", vec(1, 2), Json::object());
}
