#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "kest/checkpoint.hpp"
#include "vector/store/vector_store.hpp"

using namespace tavrin;
using namespace tavrin::vector::store;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("tavrin-persist-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string base(const char* name) const { return (path / name).string(); }
};

catalog::CollectionSchema dense_schema(std::uint32_t dim) {
    catalog::CollectionSchema schema;
    schema.dense = catalog::DenseSchema{dim};
    return schema;
}

std::vector<float> vec(float a, float b) { return {a, b}; }

void expect_record(const VectorStore& store, const std::string& id, std::vector<float> v, const Json& meta) {
    auto got = store.get(id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->vector, v) << id;
    EXPECT_TRUE(json_same(got->metadata, meta)) << id << " " << got->metadata.dump();
}

}  // namespace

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
        EXPECT_EQ(hits[0].id, "r100");
        store->set("r1", vec(9, 9), Json::object());
        store->flush();  // incremental: only the new slots are written
    }
    auto store = VectorStore::open(base);
    expect_record(*store, "r1", vec(9, 9), Json::object());
    expect_record(*store, "late", vec(0.5, 0.5), Json::object());
    EXPECT_EQ(store->records().live_count(), 300u);
}

TEST(Persistence, CreateRefusesAnExistingStoreAndOpenAMissingOne) {
    TempDir dir;
    auto base = dir.base("db");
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
        EXPECT_EQ(store->compact(), 0u);
        store->delete_batch({"r1", "r4", "r8"});
        EXPECT_EQ(store->compact(), 3u);
        EXPECT_EQ(store->records().slot_count(), 7u);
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
        mine->merge_from_with_prefix(*theirs, std::nullopt);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Dimension mismatch: self=0, other=2");
    }
    mine->set("sub/a", vec(9, 9), Json{{"from", "mine"}});
    mine->set("gone", vec(5, 5), Json::object());
    mine->delete_batch({"gone"});  // a tombstone: the rebuilt graph keeps node id = slot
    EXPECT_EQ(mine->merge_from_with_prefix(*theirs, std::string("sub/")), 1u);
    expect_record(*mine, "sub/a", vec(9, 9), Json{{"from", "mine"}});
    auto hits = mine->search_with_options(vec(2, 2), 1, {});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "sub/b");
}
