/*
 * Checks VectorStore, which holds records of an id, a vector and JSON metadata, created either
 * with_defaults from a dimension and metric or from a CollectionSchema. A dimension of 0 is fixed
 * by the first vector stored, and a non-finite vector is rejected before anything is stored.
 * set_batch builds the engine on its first non-empty batch; once the engine exists, a batch's
 * lengths are all checked before storing. Without an engine, items are stored up to the first
 * wrong length. The tests also pin id order, delete counts, in-place metadata updates, schema
 * validation messages and the metric a quantized schema uses.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vector/store/vector_store.hpp"

using namespace tavrin;
using namespace tavrin::vector::store;
using tavrin::catalog::CollectionSchema;

namespace {
// Returns the message of an Error that fn throws, or an empty string when fn returns normally.
// Other exception types are not caught.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}
}  // namespace

// Dimension 0 leaves the size open until the first set fixes it at 3. The rejected 2-float set
// then leaves only "a" live.
TEST(VectorStore, FirstSetFixesDimensionThenMismatchIsRejected) {
    auto store = VectorStore::with_defaults(0, distance::Metric::L2);
    std::vector<float> v3{1, 2, 3}, v2{1, 2};
    store->set("a", v3, Json::object());
    EXPECT_EQ(store->dimensions(), 3u);
    EXPECT_EQ(error_of([&] { store->set("b", v2, Json::object()); }),
              "Vector dimension mismatch: store expects 3, got 2");
    EXPECT_EQ(store->records().live_count(), 1u);
}

// A rejected vector changes nothing: the dimension stays 0 and no slot is taken.
TEST(VectorStore, NonFiniteVectorChangesNothing) {
    auto store = VectorStore::with_defaults(0, distance::Metric::L2);
    std::vector<float> bad{1, NAN};
    EXPECT_EQ(error_of([&] { store->set("a", bad, Json::object()); }),
              "Engine insert failed: Invalid vector: contains NaN or Inf");
    EXPECT_EQ(store->dimensions(), 0u);
    EXPECT_EQ(store->records().slot_count(), 0u);
    // The finite "x" comes first, yet slot_count stays 0 after the batch fails on "y", so no item
    // of a rejected batch is stored.
    std::vector<BatchItem> batch{{"x", {1, 2}}, {"y", {INFINITY, 0}}};
    EXPECT_EQ(error_of([&] { store->set_batch(batch); }), "Engine insert failed: Invalid vector: contains NaN or Inf");
    EXPECT_EQ(store->records().slot_count(), 0u);
}

// An empty batch returns no slots and builds no engine.
TEST(VectorStore, BatchBuildsIndexOnceAndChecksDimensions) {
    auto store = VectorStore::with_defaults(0, distance::Metric::L2);
    EXPECT_TRUE(store->set_batch({}).empty());
    EXPECT_FALSE(store->has_engine());
    // Each item takes a new slot even when its id repeats, so the two "a" items get slots 0 and 2.
    // get("a") returns the later vector, and only two records stay live.
    auto slots = store->set_batch({{"a", {1, 2}}, {"b", {3, 4}}, {"a", {5, 6}}});
    EXPECT_EQ(slots, (std::vector<Slot>{0, 1, 2}));
    EXPECT_TRUE(store->has_engine());
    EXPECT_EQ(store->get("a")->vector, (std::vector<float>{5, 6}));
    EXPECT_EQ(store->records().live_count(), 2u);
    // With an index present, every new item's length is checked before any is stored.
    EXPECT_EQ(error_of([&] { store->set_batch({{"c", {1, 2}}, {"d", {1}}}); }), "Vector dimension mismatch");
    EXPECT_FALSE(store->records().contains("c"));
}

// The store starts with dimension 2, and the first batch fails, so no engine exists. In the second
// batch "a" is stored, "b" fails with the per-item message, and "c" is never reached.
TEST(VectorStore, BatchWithoutIndexStopsAtFirstWrongLength) {
    auto store = VectorStore::with_defaults(2, distance::Metric::L2);
    EXPECT_EQ(error_of([&] { store->set_batch({{"a", {1, 2, 3}}}); }),
              "Vector dimension mismatch: store expects 2, got 3");
    EXPECT_EQ(error_of([&] { store->set_batch({{"a", {1, 2}}, {"b", {1}}, {"c", {1, 2}}}); }),
              "Vector dimension mismatch: expected 2, got 1");
    EXPECT_TRUE(store->records().contains("a"));
    EXPECT_FALSE(store->records().contains("c"));
}

// Setting "a" again moves it to the end of ids(), giving b, c, a. delete_batch counts each id it
// actually removed, so the repeated "b" and the missing "zz" add nothing beyond 1.
TEST(VectorStore, DeleteGetIdsAndMetadataUpdate) {
    auto store = VectorStore::with_defaults(0, distance::Metric::L2);
    std::vector<float> v{1};
    for (const char* id : {"a", "b", "c"}) store->set(id, v, Json{{"k", id}});
    store->set("a", v, Json::object());
    EXPECT_EQ(store->ids(), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(store->delete_batch({"b", "b", "zz"}), 1u);
    EXPECT_EQ(store->delete_batch({"nope"}), 0u);
    EXPECT_FALSE(store->get("b"));
    auto slot = store->records().slot_of("c");
    // Changing metadata keeps the record in the same slot.
    store->update_metadata("c", Json{{"k", "new"}});
    EXPECT_EQ(store->records().slot_of("c"), slot);
    EXPECT_EQ(store->get("c")->metadata["k"], "new");
    EXPECT_EQ(error_of([&] { store->update_metadata("zz", Json::object()); }), "Vector with ID 'zz' not found");
}

// Each setup starts from a default schema, which enables no modality and whose metric is not Dot,
// as the third case shows. Each message is the first rule the schema breaks: a dense and
// multi-vector conflict, multi-vector needing dot, multi-vector with sparse, and a d_proj of 16
// above a token_dim of 8.
TEST(VectorStore, SchemaChecks) {
    struct Case {
        std::function<void(CollectionSchema&)> setup;
        std::string message;
    };
    std::vector<Case> cases = {
        {[](CollectionSchema&) {}, "collection schema must enable at least one modality"},
        {[](CollectionSchema& s) {
             s.dense = catalog::DenseSchema{4};
             s.multi = catalog::MultiVectorSchema{8};
         },
         "dense and multi-vector primary schemas cannot both be enabled"},
        {[](CollectionSchema& s) {
             s.sparse = catalog::SparseSchema{};
             s.multi = catalog::MultiVectorSchema{8};
         },
         "multi-vector schemas require metric='dot'"},
        {[](CollectionSchema& s) {
             s.metric = distance::Metric::Dot;
             s.sparse = catalog::SparseSchema{};
             s.multi = catalog::MultiVectorSchema{8};
         },
         "multi-vector + sparse schema creation is not supported yet"},
        {[](CollectionSchema& s) {
             s.metric = distance::Metric::Dot;
             s.multi = catalog::MultiVectorSchema{8};
             s.multi->d_proj = 16;
         },
         "multi-vector d_proj cannot exceed token_dim"},
    };
    for (auto& c : cases) {
        CollectionSchema schema;
        c.setup(schema);
        EXPECT_EQ(error_of([&] { VectorStore::create_in_memory(schema); }), c.message);
    }
}

// A Cosine schema with Sq8 dense quantization yields a store whose metric() is L2, and quantized()
// is already true right after creation.
TEST(VectorStore, QuantizedSchemaUsesEuclidean) {
    CollectionSchema schema;
    schema.metric = distance::Metric::Cosine;
    schema.dense = catalog::DenseSchema{8, catalog::DenseQuantization::Sq8};
    auto store = VectorStore::create_in_memory(schema);
    EXPECT_EQ(store->metric(), distance::Metric::L2);
    EXPECT_EQ(store->schema().dense->quantization, catalog::DenseQuantization::Sq8);
    EXPECT_TRUE(store->quantized());  // rescoring is on from the start
}

// modality_error returns the Error rather than throwing it. Its message names the operation and
// the missing modality and lists which modalities the schema enables.
TEST(VectorStore, ModalityError) {
    CollectionSchema schema;
    schema.sparse = catalog::SparseSchema{};
    auto store = VectorStore::create_in_memory(schema);
    EXPECT_STREQ(store->modality_error("search", "dense vectors").what(),
                 "search requires dense vectors in the collection schema (dense=false, sparse=true, multi=false, "
                 "text=false)");
}
