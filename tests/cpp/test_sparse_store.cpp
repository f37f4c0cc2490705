/*
 * Tests the sparse-vector side of VectorStore: writing sparse vectors onto new and existing ids,
 * exact search with and without metadata filters, hybrid rank fusion, refused writes, and
 * persistence through log replay, checkpoints, compaction and merging. The helpers in the
 * anonymous namespace build schemas and sparse vectors and turn search hits into ordered (id,
 * score) lists. Each test compares whole ordered lists, so ranking order and tie order are checked
 * along with membership.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include "test_kest_util.hpp"
#include "vector/store/vector_store.hpp"

using namespace tavrin;
using namespace tavrin::vector::store;
namespace fs = std::filesystem;
using tavrin::kest::testing::error_of;
using tavrin::kest::testing::TempDir;

namespace {

// An absent dense dimension leaves schema.dense unset, so schema_of(std::nullopt, true) gives a
// sparse-only collection. An absent max_nonzero puts no per-collection non-zero limit in the
// sparse schema.
catalog::CollectionSchema schema_of(std::optional<std::uint32_t> dense_dim, bool sparse,
                                    std::optional<std::uint32_t> max_nonzero = std::nullopt) {
    catalog::CollectionSchema schema;
    if (dense_dim) schema.dense = catalog::DenseSchema{*dense_dim};
    if (sparse) schema.sparse = catalog::SparseSchema{"inverted_exact", max_nonzero};
    return schema;
}

// The tests always pass pairs in ascending index order here. To reach the ordering error, they
// build SparseVector directly from braced index and value lists instead.
SparseVector sv(std::vector<std::pair<std::uint32_t, float>> pairs) { return SparseVector::from_pairs(pairs); }

using Answer = std::vector<std::pair<std::string, float>>;  // id, score

// Search returns distances, and negating them gives a score where higher is better. The
// expectations match an inner product: a query {1: 1} against a stored {1: 2} yields 2.0.
Answer answer(const VectorStore& store, const SparseVector& query, std::size_t k = 100,
              const std::optional<MetadataFilter>& filter = std::nullopt) {
    Answer out;
    for (const auto& hit : store.sparse_search(query, k, filter)) out.emplace_back(hit.id, -hit.distance);
    return out;
}

// The id must exist, because the slot is dereferenced unchecked. The predicate copies the record's
// metadata out and returns true.
Json metadata_of(const VectorStore& store, const std::string& id) {
    Json out;
    const auto slot = store.records().slot_of(id);
    store.records().metadata_matches(*slot, [&](const Json& m) {
        out = m;
        return true;
    });
    return out;
}

MetadataFilter filter_of(const Json& dict) { return tavrin::vector::metadata::parse_filter(dict); }

}  // namespace

// The error text reports the collection's schema flags. That is why it names dense=true and
// sparse=false for this dense-only store.
TEST(SparseStore, SetSparseOnNewAndExistingIds) {
    auto store = VectorStore::create_in_memory(schema_of(2, false));
    EXPECT_FALSE(store->has_sparse());
    EXPECT_EQ(error_of([&] {
                  store->sparse_search(sv({{1, 1.0f}}), 5, std::nullopt);
              }),
              "sparse_search requires sparse vectors in the collection schema (dense=true, sparse=false, multi=false, "
              "text=false)");

    const Slot a = store->set("a", std::vector<float>{1, 0}, Json{{"k", "x"}});
    // An existing record keeps its slot and its dense vector; its metadata is replaced.
    EXPECT_EQ(store->set_sparse("a", sv({{1, 2.0f}}), Json{{"k", "y"}}), a);
    EXPECT_TRUE(store->has_sparse());
    EXPECT_TRUE(store->schema().sparse.has_value());
    EXPECT_EQ(store->get("a")->vector, (std::vector<float>{1, 0}));
    // The old value "x" no longer matches, which shows that metadata is replaced rather than
    // merged.
    EXPECT_EQ(store->count_by_filter(filter_of({{"k", "x"}})), 0u);
    EXPECT_EQ(store->count_by_filter(filter_of({{"k", "y"}})), 1u);

    // A new id becomes a record without a dense vector.
    store->set_sparse("b", sv({{1, 1.0f}, {2, 1.0f}}), Json::object());
    // get finds nothing for a record that has no dense vector, yet the record set still holds the
    // id.
    EXPECT_FALSE(store->get("b"));
    EXPECT_TRUE(store->records().contains("b"));
    // a scores 2.0 from its weight 2 at index 1, and b scores 1.0, so a ranks first.
    EXPECT_EQ(answer(*store, sv({{1, 1.0f}})), (Answer{{"a", 2.0f}, {"b", 1.0f}}));

    // Replacing the vector drops the old postings; empty metadata replaces the old.
    store->set_sparse("a", sv({{2, 5.0f}}), Json::object());
    EXPECT_EQ(answer(*store, sv({{1, 1.0f}})), (Answer{{"b", 1.0f}}));
    EXPECT_EQ(answer(*store, sv({{2, 1.0f}})), (Answer{{"a", 5.0f}, {"b", 1.0f}}));
    EXPECT_TRUE(json_same(metadata_of(*store, "a"), Json::object()));
    // The sparse rewrite left a's dense vector in place, so dense search still finds it.
    EXPECT_EQ(store->search_with_options(std::vector<float>{1, 0}, 1, {})[0].id, "a");
}

// Each record rN has a posting at index 0 with weight N+1 and a posting only it uses at index
// N+100. This lets each query target either all records or exactly one.
TEST(SparseStore, ReplacementsDeletesAndCompactionKeepResultsOnTheRightIds) {
    auto store = VectorStore::create_in_memory(schema_of(2, true));
    Answer expected;
    for (int i = 0; i < 20; ++i) {
        const std::string id = "r" + std::to_string(i);
        store->set_hybrid_sparse(id, std::vector<float>{static_cast<float>(i), 1},
                                 sv({{0, static_cast<float>(i + 1)}, {static_cast<std::uint32_t>(i + 100), 1.0f}}),
                                 Json{{"i", i}});
    }
    // A dense replacement moves the record to a new slot and keeps its sparse vector.
    store->set("r3", std::vector<float>{9, 9}, Json{{"i", 3}});
    // r4's new sparse vector has no index 104 posting, and its weight at index 0 rises to 40.
    store->set_hybrid_sparse("r4", std::vector<float>{4, 4}, sv({{0, 40.0f}}), Json{{"i", 4}});
    EXPECT_EQ(store->delete_batch({"r5"}), 1u);
    EXPECT_EQ(store->delete_by_filter(filter_of({{"i", 7}})), 1u);
    // Descending i+1 order, skipping r5 and r7 (deleted) and r4, which goes first with weight 40.
    for (int i = 19; i >= 0; --i) {
        if (i != 5 && i != 7 && i != 4) expected.emplace_back("r" + std::to_string(i), static_cast<float>(i + 1));
    }
    expected.insert(expected.begin(), {"r4", 40.0f});
    EXPECT_EQ(answer(*store, sv({{0, 1.0f}})), expected);
    EXPECT_TRUE(answer(*store, sv({{104, 1.0f}})).empty());  // r4's old postings are gone

    // Compaction renumbers every slot: the rebuilt index names the same records.
    EXPECT_EQ(store->compact(), 4u);
    EXPECT_EQ(store->records().slot_count(), 18u);
    EXPECT_EQ(answer(*store, sv({{0, 1.0f}})), expected);
    // r3's index 103 posting survived both the move and the renumbering. A query weight of 2 times
    // the stored 1 gives 2.0.
    EXPECT_EQ(answer(*store, sv({{103, 2.0f}})), (Answer{{"r3", 2.0f}}));
    EXPECT_TRUE(answer(*store, sv({{105, 1.0f}})).empty());
    store->set_sparse("new", sv({{103, 1.0f}}), Json::object());
    // A write after compaction joins the rebuilt index. With equal scores, r3 is listed before
    // new.
    EXPECT_EQ(answer(*store, sv({{103, 1.0f}})), (Answer{{"r3", 1.0f}, {"new", 1.0f}}));
}

// Record sN scores N+1 on index 0, and only s0 to s2 are tagged rare. An exact filter must
// therefore return just those three, even though 997 higher-scoring records fail it.
TEST(SparseStore, FiltersAreExactThroughTheBitmapAndThePredicate) {
    auto store = VectorStore::create_in_memory(schema_of(std::nullopt, true));
    for (int i = 0; i < 1000; ++i) {
        const bool rare = i < 3;
        store->set_sparse("s" + std::to_string(i), sv({{0, static_cast<float>(i + 1)}}),
                          Json{{"tag", rare ? "rare" : "common"}, {"text", rare ? "a needle" : "hay"}});
    }
    const Answer rare = {{"s2", 3.0f}, {"s1", 2.0f}, {"s0", 1.0f}};
    const MetadataFilter by_tag = filter_of({{"tag", "rare"}});
    const MetadataFilter by_text = filter_of({{"text", {{"$contains", "needle"}}}});
    // An equality filter can be answered from the metadata index, while $contains cannot. The two
    // assertions prove that both filter paths are exercised.
    ASSERT_TRUE(by_tag.evaluate_bitmap(store->metadata_index()));
    ASSERT_FALSE(by_text.evaluate_bitmap(store->metadata_index()));  // answered record by record
    EXPECT_EQ(answer(*store, sv({{0, 1.0f}}), 10, by_tag), rare);
    EXPECT_EQ(answer(*store, sv({{0, 1.0f}}), 10, by_text), rare);
    // With k=2 the filter is applied before the cut. The two best matching records come back, not
    // the two best overall.
    EXPECT_EQ(answer(*store, sv({{0, 1.0f}}), 2, by_text), (Answer{{"s2", 3.0f}, {"s1", 2.0f}}));
    // Deleted records leave the index: they take no place among the k best.
    store->delete_batch({"s2", "s999"});
    EXPECT_EQ(answer(*store, sv({{0, 1.0f}}), 10, by_text), (Answer{{"s1", 2.0f}, {"s0", 1.0f}}));
    // The highest score left is s998 with 999, because s999 was deleted.
    EXPECT_EQ(answer(*store, sv({{0, 1.0f}}), 1), (Answer{{"s998", 999.0f}}));
    // k is bounded by the candidates that exist, not allocated for.
    EXPECT_EQ(store->sparse_search(sv({{0, 1.0f}}), 1'000'000'000'000ull, std::nullopt).size(), 998u);
    EXPECT_TRUE(store->sparse_search(sv({{0, 1.0f}}), 0, std::nullopt).empty());
    EXPECT_EQ(error_of([&] {
                  // Indices {2, 1} are out of order, so the query is rejected before any search.
                  store->sparse_search(SparseVector{{2, 1}, {1.0f, 1.0f}}, 5, std::nullopt);
              }),
              "indices must be sorted ascending and unique: found 2 before 1");
}

// a sits at dense distance 0, b at 1 and c at 5. On the sparse side, b scores 3 and a scores 1,
// and c has no sparse vector.
TEST(SparseStore, HybridSearchFusesRanks) {
    auto store = VectorStore::create_in_memory(schema_of(2, true));
    store->set_hybrid_sparse("a", std::vector<float>{0, 0}, sv({{1, 1.0f}}), Json::object());
    store->set_hybrid_sparse("b", std::vector<float>{1, 0}, sv({{1, 3.0f}}), Json::object());
    store->set("c", std::vector<float>{5, 0}, Json::object());
    const std::vector<float> dense_query{0, 0};
    const SparseVector sparse_query = sv({{1, 1.0f}});
    // alpha weights the dense ranks and 1 - alpha weights the sparse ranks. With alpha 0.25, b
    // gets 0.25/62 for dense rank 1 plus 0.75/61 for sparse rank 0.
    auto fused = [&](double alpha, std::size_t k = 10) {
        Answer out;
        for (const auto& hit : store->hybrid_sparse_search(dense_query, sparse_query, k, alpha, std::nullopt)) {
            out.emplace_back(hit.id, -hit.distance);
        }
        return out;
    };
    // Dense ranks a, b, c; sparse ranks b, a. Rank r adds weight / (r + 61).
    EXPECT_EQ(
        fused(0.25),
        (Answer{{"b", 0.25f / 62.0f + 0.75f / 61.0f}, {"a", 0.25f / 61.0f + 0.75f / 62.0f}, {"c", 0.25f / 63.0f}}));
    EXPECT_EQ(fused(1.0), (Answer{{"a", 1.0f / 61.0f}, {"b", 1.0f / 62.0f}, {"c", 1.0f / 63.0f}}));
    // With alpha 0, c appears nowhere because it has no sparse vector, so only two hits remain.
    EXPECT_EQ(fused(0.0), (Answer{{"b", 1.0f / 61.0f}, {"a", 1.0f / 62.0f}}));
    EXPECT_EQ(fused(0.25, 1).size(), 1u);
    // Only three records exist, so a huge k yields three hits.
    EXPECT_EQ(fused(0.5, 1'000'000'000'000ull).size(), 3u);
    // NaN is rejected along with out-of-range values, and the message echoes the value given.
    for (const auto& [alpha, text] :
         std::vector<std::pair<double, std::string>>{{std::nan(""), "nan"}, {1.5, "1.5"}, {-0.1, "-0.1"}}) {
        EXPECT_EQ(error_of([&] { fused(alpha); }), "alpha must be between 0.0 and 1.0, got " + text);
    }

    auto sparse_only = VectorStore::create_in_memory(schema_of(std::nullopt, true));
    EXPECT_EQ(error_of([&] { sparse_only->hybrid_sparse_search(dense_query, sparse_query, 5, 0.5, std::nullopt); }),
              "hybrid_sparse_search requires dense vectors in the collection schema (dense=false, sparse=true, "
              "multi=false, text=false)");
}

TEST(SparseStore, RefusedWritesChangeNothing) {
    TempDir dir;
    // Every refusal is checked in both in-memory and file-backed stores, and both with a
    // max_nonzero of 2 and with no limit.
    for (const bool persistent : {false, true}) {
        for (const std::optional<std::uint32_t> max_nonzero :
             {std::optional<std::uint32_t>(2), std::optional<std::uint32_t>()}) {
            const auto schema = schema_of(2, true, max_nonzero);
            auto store = persistent ? VectorStore::create(dir.file(max_nonzero ? "limited" : "open"), schema)
                                    : VectorStore::create_in_memory(schema);
            store->set_hybrid_sparse("a", std::vector<float>{1, 1}, sv({{1, 1.0f}}), Json{{"k", 1}});
            const Answer before = answer(*store, sv({{1, 1.0f}, {2, 1.0f}, {3, 1.0f}}));
            // The log length is recorded so that each refused write can be shown to append
            // nothing.
            const std::uint64_t logged = store->wal_len();

            const SparseVector three = sv({{1, 1.0f}, {2, 1.0f}, {3, 1.0f}});
            SparseVector too_long;
            // The inclusive bound gives 1048577 entries, one beyond 1048576.
            for (std::uint32_t i = 0; i <= 1048576; ++i) {
                too_long.indices.push_back(i);
                too_long.values.push_back(1.0f);
            }
            // 65537 characters is one over the 65536 maximum stated in the error.
            const std::string long_id(65537, 'x');
            struct Case {
                std::function<void()> write;
                std::string error;
            };
            std::vector<Case> cases = {
                {[&] {
                     store->set_sparse(long_id, sv({{1, 1.0f}}), Json::object());
                 },
                 "String ID length 65537 exceeds maximum 65536"},
                {[&] {
                     store->set_hybrid_sparse(long_id, std::vector<float>{1, 1}, sv({{1, 1.0f}}), Json::object());
                 },
                 "String ID length 65537 exceeds maximum 65536"},
                {[&] {
                     store->set_sparse("a", SparseVector{{3, 1}, {1.0f, 1.0f}}, Json::object());
                 },
                 "indices must be sorted ascending and unique: found 3 before 1"},
                {[&] {
                     // The sparse part is valid but the dense vector has one dimension instead of
                     // two. The whole write must still be refused.
                     store->set_hybrid_sparse("a", std::vector<float>{1}, sv({{2, 1.0f}}), Json::object());
                 },
                 "Vector dimension mismatch: store expects 2, got 1"},
            };
            // With a limit of 2, three non-zeros are refused for an existing id, a new id and a
            // hybrid write alike. Without a limit, only the oversized vector is refused.
            if (max_nonzero) {
                const std::string too_many =
                    "sparse vector has 3 non-zeros, more than the collection's max_nonzero of 2";
                cases.push_back({[&] { store->set_sparse("a", three, Json::object()); }, too_many});
                cases.push_back({[&] { store->set_sparse("z", three, Json::object()); }, too_many});
                cases.push_back({[&] {
                                     store->set_hybrid_sparse("a", std::vector<float>{2, 2}, three, Json::object());
                                 },
                                 too_many});
            } else {
                cases.push_back(
                    {[&] { store->set_sparse("a", too_long, Json::object()); }, "Sparse length exceeds maximum"});
                cases.push_back({[&] {
                                     store->set_hybrid_sparse("z", std::vector<float>{2, 2}, too_long, Json::object());
                                 },
                                 "Sparse length exceeds maximum"});
            }
            // After every refusal, the answers, slot count, a's dense vector, a's metadata and the
            // log length must all be unchanged.
            for (const auto& c : cases) {
                EXPECT_EQ(error_of(c.write), c.error) << persistent;
                EXPECT_EQ(answer(*store, sv({{1, 1.0f}, {2, 1.0f}, {3, 1.0f}})), before);
                EXPECT_EQ(store->records().slot_count(), 1u);
                EXPECT_EQ(store->get("a")->vector, (std::vector<float>{1, 1}));
                EXPECT_TRUE(json_same(metadata_of(*store, "a"), Json{{"k", 1}}));
                EXPECT_EQ(store->wal_len(), logged);
            }
        }
    }
}

TEST(SparseStore, LogReplayAndCheckpointsGiveTheSameAnswers) {
    TempDir dir;
    const std::string base = dir.file("db");
    const std::vector<SparseVector> queries = {sv({{1, 1.0f}}), sv({{2, 1.0f}, {3, 0.5f}}), sv({{9, 1.0f}})};
    const MetadataFilter filter = filter_of({{"text", {{"$contains", "keep"}}}});
    // For each query, collects the unfiltered answer and the answer filtered to text containing
    // "keep".
    auto answers = [&](const VectorStore& store) {
        std::vector<Answer> out;
        for (const auto& q : queries) {
            out.push_back(answer(store, q));
            out.push_back(answer(store, q, 100, filter));
        }
        return out;
    };

    std::unique_ptr<VectorStore> store = VectorStore::create(base, schema_of(2, true));
    store->set_hybrid_sparse("h1", std::vector<float>{1, 0}, sv({{1, 1.0f}, {2, 2.0f}}), Json{{"text", "keep"}});
    store->set_hybrid_sparse("h2", std::vector<float>{0, 1}, sv({{1, 3.0f}, {3, 1.0f}}), Json{{"text", "drop"}});
    store->set("d", std::vector<float>{1, 1}, Json::object());
    store->set_sparse("d", sv({{9, 4.0f}}), Json{{"text", "keep"}});  // in place, dense vector kept
    store->set_sparse("s", sv({{1, 0.5f}, {9, 1.0f}}), Json{{"text", "drop"}});
    store->set("h1", std::vector<float>{2, 0}, Json{{"text", "keep"}});  // new slot, sparse carried
    store->update_metadata("s", Json{{"text", "keep too"}});             // a sparse-only record
    store->set_hybrid_sparse("gone", std::vector<float>{3, 3}, sv({{1, 9.0f}}), Json::object());
    store->delete_batch({"gone"});
    // Record gone scored 9.0 but was deleted, so it is absent. The order is h2 3, h1 1, s 0.5.
    ASSERT_EQ(answer(*store, queries[0]), (Answer{{"h2", 3.0f}, {"h1", 1.0f}, {"s", 0.5f}}));
    // s passes because its updated text "keep too" contains "keep".
    ASSERT_EQ(answer(*store, queries[0], 100, filter), (Answer{{"h1", 1.0f}, {"s", 0.5f}}));

    // The store is reset before reopening, so the reopened store reads the same base path only
    // after the old one is released. The answers and both dense vectors must match the snapshot.
    auto reopen = [&] {
        const std::vector<Answer> before = answers(*store);
        store.reset();
        store = VectorStore::open(base);
        EXPECT_TRUE(store->has_sparse());
        EXPECT_EQ(answers(*store), before);
        EXPECT_EQ(store->get("d")->vector, (std::vector<float>{1, 1}));
        EXPECT_EQ(store->get("h1")->vector, (std::vector<float>{2, 0}));
    };
    reopen();  // from the log alone
    store->flush();
    reopen();  // from the stored index
    // The log's automatic checkpoint must keep the sparse writes made since the last main file:
    // in-place changes (of a sparse-only and of a dense record) and a record moved to a new slot.
    store->set_sparse("s", sv({{1, 0.25f}, {9, 2.0f}}), Json{{"text", "keep too"}});
    store->set_sparse("d", sv({{9, 4.0f}, {12, 1.0f}}), Json{{"text", "keep"}});
    store->set("h2", std::vector<float>{0, 2}, Json{{"text", "drop"}});
    // Forces the checkpoint that the comment above refers to, rather than waiting for it to happen
    // automatically.
    store->checkpoint_wal();
    reopen();
    // d's new vector keeps 4.0 at index 9, and s now has 2.0 there.
    EXPECT_EQ(answer(*store, queries[2]), (Answer{{"d", 4.0f}, {"s", 2.0f}}));
    EXPECT_EQ(answer(*store, queries[0]), (Answer{{"h2", 3.0f}, {"h1", 1.0f}, {"s", 0.25f}}));
    // A checkpoint after compaction writes every slot anew.
    store->set_hybrid_sparse("gone", std::vector<float>{3, 3}, sv({{1, 9.0f}}), Json::object());
    store->delete_batch({"gone"});
    // Compaction renumbers slots before the flush writes the stored index.
    store->compact();
    store->flush();
    reopen();
    // Stored index plus a log on top of it.
    store->set_sparse("d", sv({{9, 4.0f}}), Json{{"text", "keep"}});
    store->set_sparse("s2", sv({{12, 1.0f}}), Json::object());
    reopen();
    EXPECT_EQ(answer(*store, sv({{12, 1.0f}})), (Answer{{"s2", 1.0f}}));
}

// The sparse-only store is dropped without a flush, while the dense store gains its sparse index
// through enable_sparse. Both must reopen with sparse enabled even though neither holds any sparse
// vector.
TEST(SparseStore, AnEnabledIndexSurvivesReopenEvenEmpty) {
    TempDir dir;
    {
        auto sparse_only = VectorStore::create(dir.file("sparse"), schema_of(std::nullopt, true));
        auto dense = VectorStore::create(dir.file("dense"), schema_of(2, false));
        dense->enable_sparse();
        dense->flush();
    }
    for (const char* name : {"sparse", "dense"}) {
        auto store = VectorStore::open(dir.file(name));
        EXPECT_TRUE(store->has_sparse()) << name;
        EXPECT_TRUE(store->schema().sparse.has_value()) << name;
        EXPECT_TRUE(answer(*store, sv({{1, 1.0f}})).empty()) << name;
    }
}

TEST(SparseStore, MergeBringsSparseVectorsAlong) {
    auto other = VectorStore::create_in_memory(schema_of(2, true));
    other->set_hybrid_sparse("x", std::vector<float>{1, 0}, sv({{4, 2.0f}}), Json::object());
    other->set("y", std::vector<float>{0, 1}, Json::object());
    auto store = VectorStore::create_in_memory(schema_of(2, false));
    store->set("y", std::vector<float>{0, 1}, Json::object());
    // Both of other's records arrive: o_y does not collide with the existing y. The receiving
    // store gains a sparse index it was not created with.
    EXPECT_EQ(store->merge_from_with_prefix(*other, std::string("o_")), 2u);
    EXPECT_TRUE(store->has_sparse());
    // Only o_x carries a sparse vector, so it is the only hit.
    EXPECT_EQ(answer(*store, sv({{4, 1.0f}})), (Answer{{"o_x", 2.0f}}));
}
