/*
 * Tests the multi-vector store's search paths and the byte form of stored token matrices. Small
 * stores of random documents are filled through set_multi_batch. search_multi is then compared
 * with the brute-force and rerank searches, and explained results are checked against plain ones.
 * MultiVecStorage is written to bytes, read back, and fed damaged bytes to check each refusal
 * message.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_kest_util.hpp"
#include "vector/store/multi_vec_storage.hpp"
#include "vector/store/vector_store.hpp"

using namespace tavrin;
using tavrin::kest::testing::error_of;
using vector::store::MultiSearchOptions;
using vector::store::MultiVecStorage;
using vector::store::MultiVectorItem;
using vector::store::MultiVectorSettings;
using vector::store::VectorStore;

namespace {

// Each call draws from the shared rng, so successive documents and queries differ but stay
// reproducible for a given seed.
TokenMatrix random_tokens(std::mt19937& rng, std::uint32_t dim, std::size_t count) {
    std::normal_distribution<float> normal;
    std::vector<float> values(dim * count);
    for (float& v : values) v = normal(rng);
    return TokenMatrix(dim, std::move(values));
}

std::vector<std::string> ids_of(const std::vector<vector::search::SearchResult>& results) {
    std::vector<std::string> ids;
    for (const auto& r : results) ids.push_back(r.id);
    return ids;
}

// A store of small encodings (1 repetition, 4 partitions, no projection: 16 floats), so that a
// few thousand documents index quickly.
std::unique_ptr<VectorStore> small_store(std::size_t documents, std::mt19937& rng) {
    auto store =
        VectorStore::multi_vector_with(4, MultiVectorSettings{1, 2, 7, std::nullopt, std::nullopt, std::nullopt});
    std::vector<MultiVectorItem> items;
    for (std::size_t i = 0; i < documents; ++i) items.push_back({"d" + std::to_string(i), random_tokens(rng, 4, 3)});
    store->set_multi_batch(std::move(items));
    return store;
}

}  // namespace

// search_multi must return the exact brute-force top ten up to kExhaustiveMultiLimit documents,
// and the index's reranked picks from one document past it.
TEST(MultiVectorStore, ExactScoringUpToTheLimitThenTheIndex) {
    std::mt19937 rng(3);
    const TokenMatrix query = random_tokens(rng, 4, 2);
    const std::size_t limit = VectorStore::kExhaustiveMultiLimit;
    // limit and limit + 1 sit on either side of the switch, so each store size exercises one path.
    for (std::size_t documents : {limit, limit + 1}) {
        auto store = small_store(documents, rng);
        const auto chosen = ids_of(store->search_multi(query, 10, MultiSearchOptions{true, 1, std::nullopt}));
        const auto exact = ids_of(store->search_multi_bruteforce(query, 10, false));
        const auto reranked = ids_of(store->search_multi_rerank(query, 10, 1, false));
        // With one candidate per result the index's picks rarely equal the exact top ten.
        ASSERT_NE(exact, reranked);
        EXPECT_EQ(chosen, documents <= VectorStore::kExhaustiveMultiLimit ? exact : reranked) << documents;
    }
}

TEST(MultiVectorStore, ExplanationsCarryTheScoreAndTheMatches) {
    std::mt19937 rng(5);
    auto store = small_store(50, rng);
    const TokenMatrix query = random_tokens(rng, 4, 3);
    const auto plain = store->search_multi_bruteforce(query, 5, false);
    const auto explained = store->search_multi_bruteforce(query, 5, true);
    ASSERT_EQ(ids_of(plain), ids_of(explained));
    for (std::size_t i = 0; i < explained.size(); ++i) {
        ASSERT_TRUE(explained[i].explanation);
        const Json& e = *explained[i].explanation;
        // The result's distance is the negated MaxSim score. A three-token query gives one match
        // and one sub-score per query token.
        EXPECT_FLOAT_EQ(e["score"].get<float>(), -plain[i].distance);
        EXPECT_EQ(e["matches"].size(), 3u);
        EXPECT_EQ(e["sub_scores"].size(), 3u);
        EXPECT_FALSE(plain[i].explanation);
    }
    // 1000 candidates per result far exceed the 50 documents, so the rerank sees every document
    // and reproduces the brute-force order.
    EXPECT_EQ(ids_of(store->search_multi_rerank(query, 5, 1000, true)), ids_of(plain));
}

TEST(MultiVecStorage, StoredBytesRoundTripAndRefuseDamage) {
    const TokenMatrix a(2, {1, 2, 3, 4}), b(2, {5, 6});
    // Slots are given out of order and the count is 5. Tokens are stored in slot order: slot 1's
    // two tokens at 0 and 1, then slot 3's one token at 2.
    const auto storage = MultiVecStorage::from_slot_tokens(2, {{3, &b}, {1, &a}}, 5);
    ASSERT_EQ(storage.slot_count(), 5u);
    const std::vector<std::uint8_t> vectors(storage.vector_bytes().begin(), storage.vector_bytes().end());
    // One 6-byte (u32, u16) entry per slot, so byte 3 * 6 is the start of slot 3's entry.
    const auto offsets = storage.offset_bytes();
    const auto back = MultiVecStorage::from_bytes(vectors, offsets, 2);
    EXPECT_EQ(back.get_tokens(1), a);
    EXPECT_EQ(back.get_tokens(3), b);
    // Unused slots 0 and 4 and slot 9, past the count of 5, give no tokens.
    EXPECT_FALSE(back.get_tokens(0) || back.get_tokens(4) || back.get_tokens(9));

    // The six floats take 24 bytes; dropping 8 removes one 2-float token, leaving 2 tokens, so
    // slot 3's entry at token 2 no longer fits.
    std::vector<std::uint8_t> short_vectors(vectors.begin(), vectors.end() - 8);  // one token fewer
    std::vector<std::uint8_t> bad_entry = offsets;
    bad_entry[3 * 6] = 200;  // slot 3 starts far past the tokens
    // The first three cases break alignment: 5 bytes is not whole floats, 7 bytes is not whole
    // entries, and 6 floats do not split into dimension 4.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { MultiVecStorage::from_bytes(std::span(vectors).first(5), offsets, 2); },
         "Vector bytes not aligned to f32"},
        {[&] { MultiVecStorage::from_bytes(vectors, std::span(offsets).first(7), 2); },
         "Offset bytes not aligned to (u32, u16)"},
        {[&] { MultiVecStorage::from_bytes(vectors, offsets, 4); }, "Vector count 6 not divisible by dimension 4"},
        {[&] { MultiVecStorage::from_bytes(short_vectors, offsets, 2); },
         "Token entry of slot 3 (tokens 2 to 3) lies beyond the 2 stored tokens"},
        {[&] { MultiVecStorage::from_bytes(vectors, bad_entry, 2); },
         "Token entry of slot 3 (tokens 200 to 201) lies beyond the 3 stored tokens"},
    };
    for (const auto& [call, message] : cases) EXPECT_EQ(error_of(call), message);
}
