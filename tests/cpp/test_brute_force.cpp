/*
 * Tests for exhaustive search over a RecordStore and for the packed scan beside it. The query
 * checks fail in a fixed order. Results hold only live records that have a dense vector, and ties
 * keep slot order. A zero vector under Cosine gets a NaN distance and ranks last. The parallel
 * scan and the packed scans, over float rows or quantized blocks, must give the exact scan's slots
 * and distance bits. rescore_results and slots_to_search_results drop deleted and unknown slots,
 * keep the order they are given, and copy metadata into each hit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "core/error.hpp"
#include "distance/distance.hpp"
#include "distance/ops.hpp"
#include "vector/search/exhaustive.hpp"
#include "vector/store/exhaustive_scan.hpp"

using namespace tavrin::vector::search;
using namespace tavrin::vector::store;
using tavrin::Json;

namespace {

// Returns the message of the tavrin::Error that validate_search_query throws, or an empty string
// when the query passes. Only tavrin::Error is caught, so any other exception still fails the
// test.
std::string error_of(Metric metric, std::vector<float> query, std::size_t dims, std::size_t k) {
    try {
        validate_search_query(metric, query, dims, k);
    } catch (const tavrin::Error& e) {
        return e.what();
    }
    return "";
}

// Drops the distances so a ranking can be compared by slot alone.
std::vector<Slot> slots_of(const std::vector<SlotDistance>& pairs) {
    std::vector<Slot> out;
    for (const auto& p : pairs) out.push_back(p.first);
    return out;
}

}  // namespace

// Each case breaks only the first check it should trip, which pins the order. A query of the wrong
// length holding a NaN, with k=0, reports k. The same query with k=1 reports the length. The
// values are checked before the Cosine zero-vector rule. A zero query passes under L2 and Dot.
TEST(BruteForce, QueryValidationOrder) {
    const float nan = std::nanf("");
    const struct {
        Metric metric;
        std::vector<float> query;
        std::size_t k;
        const char* message;
    } cases[] = {
        {Metric::L2, {nan}, 0, "Invalid search parameters: k=0. Requirement: k > 0"},
        {Metric::L2, {nan}, 1, "Query dimension mismatch: expected 2, got 1"},
        {Metric::L2, {1, INFINITY}, 1, "Query vector contains invalid values (NaN or Infinity)"},
        {Metric::Cosine, {0, 0}, 1, "Cannot search cosine index with zero vector query"},
        {Metric::L2, {0, 0}, 1, ""},
        {Metric::Dot, {0, 0}, 1, ""},
    };
    // The collection's dimension is fixed at 2 for every case.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.metric, c.query, 2, c.k), c.message);
}

TEST(BruteForce, EmptyAndFullyDeletedCollections) {
    RecordStore records(2);
    const std::vector<float> q = {1, 1};
    // A store with no records gives an empty result rather than an error.
    EXPECT_TRUE(brute_force_search(records, q, 5, Metric::L2).empty());
    records.set("a", {1, 2}, std::nullopt);
    records.set("b", {3, 4}, std::nullopt);
    records.remove("a");
    records.remove("b");
    EXPECT_TRUE(brute_force_search(records, q, 5, Metric::L2).empty());
    // The filter accepts everything, yet nothing comes back, so deleted slots are never offered to
    // it.
    EXPECT_TRUE(brute_force_filtered(records, q, 5, Metric::L2, [](Slot) { return true; }).empty());
}

TEST(BruteForce, TiesKeepSlotOrderAndDistancesAreExact) {
    RecordStore records(2);
    // Ten records, all at distance 5 from the origin except slot 6 (farther).
    const float points[10][2] = {{3, 4}, {4, 3}, {0, 5}, {5, 0}, {-3, 4}, {-4, -3}, {6, 8}, {0, -5}, {-5, 0}, {3, -4}};
    for (int i = 0; i < 10; ++i) records.set("r" + std::to_string(i), {points[i][0], points[i][1]}, std::nullopt);
    const std::vector<float> origin = {0, 0};
    // Slots 0 to 5 and 7 to 9 all tie at 5. Asking for three returns the lowest slots, so ties
    // break by ascending slot.
    const auto got = brute_force_search(records, origin, 3, Metric::L2);
    EXPECT_EQ(slots_of(got), (std::vector<Slot>{0, 1, 2}));
    for (const auto& [slot, d] : got) EXPECT_EQ(d, 5.0f);  // Euclidean, not squared

    // 100 records, k = 3: the three closest, ascending.
    RecordStore many(1);
    // 37 and 100 share no factor, so (i*37)%100 runs through 0 to 99 once each. The query 41.6 is
    // nearest 42 (0.4), 41 (0.6) and 43 (1.4).
    for (int i = 0; i < 100; ++i) many.set("m" + std::to_string(i), {float((i * 37) % 100)}, std::nullopt);
    const std::vector<float> q = {41.6f};
    const auto top = brute_force_search(many, q, 3, Metric::L2);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_NEAR(top[0].second, 0.4f, 1e-4);
    EXPECT_NEAR(top[1].second, 0.6f, 1e-4);
    EXPECT_NEAR(top[2].second, 1.4f, 1e-4);
}

// Slots follow insertion order and are not renumbered on delete, so "north" stays slot 4 after
// slot 2 is removed.
TEST(BruteForce, SkipsDeletedAndVectorlessRecordsAndSortsCosineNaNLast) {
    RecordStore records(2);
    records.set("zero", {0, 0}, std::nullopt);  // slot 0: NaN under Cosine
    records.set("east", {1, 0}, std::nullopt);  // slot 1
    records.set("gone", {1, 0.1f}, std::nullopt);  // slot 2, deleted below
    NewRecord bare;
    bare.id = "bare";  // slot 3: no dense vector
    records.upsert(std::move(bare));
    records.set("north", {0, 1}, std::nullopt);  // slot 4
    records.remove("gone");

    const std::vector<float> q = {1, 0};
    // "east" is at Cosine distance 0 and "north" at 1. The zero vector's NaN is cut by k=2.
    const auto two = brute_force_search(records, q, 2, Metric::Cosine);
    EXPECT_EQ(slots_of(two), (std::vector<Slot>{1, 4}));
    // With room for every record, the NaN distance comes after all finite ones, not where a plain
    // comparison would place it.
    const auto all = brute_force_search(records, q, 10, Metric::Cosine);
    ASSERT_EQ(slots_of(all), (std::vector<Slot>{1, 4, 0}));
    EXPECT_TRUE(std::isnan(all[2].second));

    std::vector<Slot> asked;
    // The filter is called once per live record with a vector, in slot order. Slot 2 is deleted
    // and slot 3 has no vector, so neither is offered.
    const auto filtered = brute_force_filtered(records, q, 10, Metric::Dot, [&](Slot s) {
        asked.push_back(s);
        return s != 1;
    });
    EXPECT_EQ(asked, (std::vector<Slot>{0, 1, 4}));  // live records with a vector, once each
    EXPECT_EQ(slots_of(filtered), (std::vector<Slot>{0, 4}));
    // Slot 0 (zero vector) and slot 4 (orthogonal) both score -0.0 under Dot. Float == treats -0.0
    // as equal to 0.0f.
    EXPECT_EQ(filtered[0].second, 0.0f);  // -dot: -0.0 and -0.0 tie, slot order
}

TEST(BruteForce, ParallelScanMatchesASortedReference) {
    const std::size_t n = 3000, dim = 1024;  // large enough for the pool
    RecordStore records(dim);
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> small(-2, 2);  // few distinct values: many exact ties
    std::vector<std::vector<float>> data(n, std::vector<float>(dim));
    for (std::size_t i = 0; i < n; ++i) {
        // Only rows with i%3==0 are nonzero, so two thirds of the rows are all zeros and share one
        // distance. The rest take few distinct values, so ties reach the top 50.
        for (float& x : data[i]) x = float(small(rng)) * (i % 3 == 0 ? 1.0f : 0.0f);
        records.set("v" + std::to_string(i), data[i], std::nullopt);
    }
    const std::vector<float> q(dim, 0.5f);
    for (Metric metric : {Metric::L2, Metric::Dot}) {
        std::vector<SlotDistance> expected;
        const float root = tavrin::distance::query_root_norm(metric, q.data(), dim);
        for (Slot s = 0; s < n; ++s)
            expected.emplace_back(s, tavrin::distance::exact_distance(metric, q.data(), root, data[s].data(), dim));
        // A stable sort keeps slot order among equal distances. The parallel result must match
        // that order and every distance exactly, not just the set of slots.
        std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.second < b.second; });
        expected.resize(50);
        EXPECT_EQ(brute_force_search(records, q, 50, metric), expected);
    }
}

// Packed rows under L2 are ruled out by an inner-product bound before any exact distance: the
// answer must still be the exact scan's, bit for bit, whatever the data does to that bound.
TEST(BruteForce, PackedRowsGiveTheExactScansAnswerBitForBit) {
    // Each case varies one property of the data that could make the packed scan's pruning or
    // blocking differ from the exact scan.
    struct Case {
        const char* name;
        std::size_t rows, dim, k;
        float scale;           // spread of the elements
        bool ties;             // few distinct values: many rows at equal distance
        bool varied_norms;     // rows' norms spread over three orders of magnitude
        bool nan_row = false;  // one row holds a NaN (damaged data): it ranks last
    };
    const Case cases[] = {
        {"clustered 128d", 1000, 128, 10, 1.0f, false, false},
        {"length not a multiple of 16", 301, 20, 7, 1.0f, false, false},
        {"fewer rows than one block", 9, 33, 5, 1.0f, false, false},
        {"k above the row count", 40, 16, 100, 1.0f, false, false},
        {"exact ties", 700, 64, 25, 1.0f, true, false},
        {"norms far apart", 800, 96, 10, 1.0f, false, true},
        {"tiny elements", 500, 48, 10, 1e-20f, false, false},
        {"elements near overflow", 200, 32, 10, 1e18f, false, false},
        {"many blocks, k large", 6000, 24, 80, 1.0f, false, false},
        {"scanned in parallel", 5000, 512, 10, 1.0f, false, false},
        {"a NaN row", 40, 16, 100, 1.0f, false, false, true},
    };
    std::mt19937 rng(21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::normal_distribution<float> normal;
        std::uniform_int_distribution<int> small(-1, 1);
        std::vector<float> floats(c.rows * c.dim);
        std::vector<float> centre(c.dim);
        for (float& x : centre) x = normal(rng) * c.scale;
        for (std::size_t i = 0; i < c.rows; ++i) {
            // i%4 gives factors of 10^-1.5, 10^-0.5, 10^0.5 and 10^1.5, about 0.032 to 31.6.
            const float norm_factor = c.varied_norms ? std::pow(10.0f, float(i % 4) - 1.5f) : 1.0f;
            for (std::size_t j = 0; j < c.dim; ++j) {
                const float noise = c.ties ? float(small(rng)) : 0.1f * normal(rng);
                floats[i * c.dim + j] = (centre[j] + noise * c.scale) * norm_factor;
            }
        }
        // Element 3 of row 5 becomes NaN, and only in the case that asks for it.
        if (c.nan_row) floats[5 * c.dim + 3] = std::numeric_limits<float>::quiet_NaN();
        std::vector<ScanEntry> entries;
        // Slots are 3i+1, so row 2 carries slot 7. Results must report each entry's slot, not its
        // position in the vector.
        for (std::size_t i = 0; i < c.rows; ++i) entries.push_back({Slot(3 * i + 1), floats.data() + i * c.dim});
        std::vector<float> squared_norms;
        const double max_root_norm = squared_norms_of(entries, c.dim, squared_norms);
        // With float rows only, and with the rows' quantized blocks where this processor ranks
        // those.
        const QuantizedBlocks quantized = make_quantized_blocks(entries, c.dim);
        // The first packing has an empty quantized view, so only float rows are used. A second
        // packing with quantized blocks is added only when this processor has the int8 block
        // kernel.
        std::vector<PackedEntries> packings{{entries, squared_norms, max_root_norm, {}}};
        if (tavrin::distance::l2_ranking_int8_block16_kernel() != nullptr) {
            // Only whole groups of 16 rows get blocks, and dimensions are counted in groups of 4,
            // rounded up. For 301 rows of 20 dims that is 288 × 5 = 1440. Nine rows give no
            // blocks.
            EXPECT_EQ(quantized.view().blocks.size(), c.rows / 16 * 16 * ((c.dim + 3) / 4));
            packings.push_back({entries, squared_norms, max_root_norm, quantized.view()});
        }
        // Trials 0 and 1 use a copy of stored row (trial*7) % rows as the query, so one distance
        // is 0. Trials 2 and 3 draw fresh points near the centre.
        for (int trial = 0; trial < 4; ++trial) {
            // A query on a stored row (distance 0 among near-equal ones), then near the cluster.
            std::vector<float> q(floats.begin() + std::ptrdiff_t(trial * 7 % c.rows * c.dim),
                                 floats.begin() + std::ptrdiff_t((trial * 7 % c.rows + 1) * c.dim));
            if (trial > 1) {
                for (std::size_t j = 0; j < c.dim; ++j) q[j] = centre[j] + 0.05f * c.scale * normal(rng);
            }
            for (Metric metric : {Metric::L2, Metric::Dot, Metric::Cosine}) {
                SCOPED_TRACE(testing::Message() << "trial " << trial << " metric " << int(metric));
                // The reference is the exact scan over the same entries, computed once per metric
                // and query and shared by both packings.
                const auto expected = exact_top_k(entries, q, c.k, metric);
                for (const PackedEntries& packed : packings) {
                    SCOPED_TRACE(packed.quantized.blocks.empty() ? "float rows" : "quantized blocks");
                    const auto got = exact_top_k(packed, q, c.k, metric);
                    ASSERT_EQ(got.size(), expected.size());
                    for (std::size_t i = 0; i < got.size(); ++i) {
                        EXPECT_EQ(got[i].first, expected[i].first) << "rank " << i;
                        // The 32-bit patterns are compared instead of the floats, so +0 and -0
                        // count as different and a NaN matches only the same NaN.
                        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].second),
                                  std::bit_cast<std::uint32_t>(expected[i].second))
                            << "rank " << i;
                    }
                }
            }
        }
    }
}

TEST(BruteForce, RescoringAndResultAssembly) {
    RecordStore records(2);
    records.set("a", {0, 0}, Json{{"tag", "x"}});   // slot 0
    records.set("b", {3, 4}, std::nullopt);        // slot 1
    records.set("c", {0, 3}, std::nullopt);        // slot 2
    records.set("d", {0, -3}, std::nullopt);       // slot 3
    const std::vector<float> q = {0, 0};

    // Candidates with approximate (squared) distances; slot 0 is deleted afterwards.
    const std::vector<SlotDistance> candidates = {{0, 0.0f}, {3, 9.0f}, {2, 9.0f}, {1, 25.0f}, {9, 1.0f}};
    records.remove("a");
    // Each live candidate is recomputed as a Euclidean distance: slots 3 and 2 give 3 and slot 1
    // gives 5. Deleted slot 0 and unknown slot 9 are dropped. Slots 3 and 2 tie and stay in input
    // order, not slot order.
    const auto rescored = rescore_results(records, q, candidates, 3, Metric::L2);
    EXPECT_EQ(rescored, (std::vector<SlotDistance>{{3, 3.0f}, {2, 3.0f}, {1, 5.0f}}));  // ties keep input order

    // Result assembly keeps the candidates' distances and order as given, so "d" carries 9.0, the
    // squared value, and comes first.
    const auto results = slots_to_search_results(records, candidates);
    ASSERT_EQ(results.size(), 3u);  // deleted slot 0 and unknown slot 9 dropped
    EXPECT_EQ(results[0].id, "d");
    EXPECT_EQ(results[0].distance, 9.0f);
    EXPECT_EQ(results[1].id, "c");
    EXPECT_EQ(results[2].id, "b");
    EXPECT_EQ(results[2].metadata.json(), Json::object());  // none, or an empty object
    EXPECT_FALSE(results[2].explanation);
    // "e" takes slot 4, not the slot freed when "a" was removed.
    records.set("e", {1, 1}, Json{{"k", 1}});
    const std::vector<SlotDistance> one = {{4, 2.0f}};
    const auto hit = slots_to_search_results(records, one);
    // The hit holds its own copy: a later change of the record's metadata leaves it as it was.
    records.update_metadata(4, Json{{"k", 2}});
    EXPECT_EQ(hit[0].metadata.json(), (Json{{"k", 1}}));
    EXPECT_EQ(slots_to_search_results(records, one)[0].metadata.json(), (Json{{"k", 2}}));
}
