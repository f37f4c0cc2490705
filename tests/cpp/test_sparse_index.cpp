#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "core/byte_codec.hpp"
#include "test_kest_util.hpp"
#include "vector/sparse/sparse_index.hpp"

using namespace tavrin;
using tavrin::kest::testing::error_of;
using tavrin::vector::sparse::SlotScore;
using tavrin::vector::sparse::SparseIndex;

namespace {

SparseVector sv(std::vector<std::pair<std::uint32_t, float>> pairs) { return SparseVector::from_pairs(pairs); }

std::vector<std::uint32_t> slots_of(const std::vector<SlotScore>& hits) {
    std::vector<std::uint32_t> out;
    for (const auto& h : hits) out.push_back(h.slot);
    return out;
}

constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(SparseVector, FromPairsSortsAndKeepsTheFirstOfEachIndex) {
    const std::pair<std::uint32_t, float> pairs[] = {{5, 1.0f}, {2, 0.5f}, {5, 9.0f}};
    SparseVector v = SparseVector::from_pairs(pairs);
    EXPECT_EQ(v.indices, (std::vector<std::uint32_t>{2, 5}));
    EXPECT_EQ(v.values, (std::vector<float>{0.5f, 1.0f}));
    // A dropped duplicate is never checked; a kept non-finite weight is refused.
    EXPECT_EQ(sv({{1, 1.0f}, {1, kInf}}).values, (std::vector<float>{1.0f}));
    EXPECT_EQ(error_of([] { sv({{3, 1.0f}, {1, -kInf}}); }), "sparse vector weights must be finite, found -inf");
    EXPECT_TRUE(sv({}).indices.empty());
}

TEST(SparseVector, ValidateNamesTheFirstBrokenRule) {
    struct Case {
        SparseVector v;
        std::string error;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {{{1, 2}, {0.5f}}, "indices and values must have same length: 2 vs 1"},
        {{{1, 7, 3, 2}, {1, 1, 1, 1}}, "indices must be sorted ascending and unique: found 7 before 3"},
        {{{1, 4, 4}, {1, 1, 1}}, "indices must be sorted ascending and unique: found 4 before 4"},
        {{{1, 2, 3}, {1, kInf, nan}}, "sparse vector weights must be finite, found inf"},
        {{{0, 4294967295u}, {-1.5f, 0.0f}}, "no error"},
        {{{}, {}}, "no error"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { c.v.validate(); }), c.error);
}

TEST(SparseIndex, ScoresDotProductsBestFirst) {
    SparseIndex index;
    index.insert(0, sv({{1, 1.0f}, {2, 2.0f}}));
    index.insert(1, sv({{2, 1.0f}, {3, 4.0f}}));
    index.insert(2, sv({{9, 1.0f}}));
    auto hits = index.search(sv({{2, 3.0f}, {3, 0.5f}}), 10);
    EXPECT_EQ(hits, (std::vector<SlotScore>{{0, 6.0f}, {1, 5.0f}}));  // slot 2 shares no dimension
    EXPECT_EQ(index.search(sv({{2, 3.0f}, {3, 0.5f}}), 1), (std::vector<SlotScore>{{0, 6.0f}}));
    EXPECT_TRUE(index.search(sv({{2, 1.0f}}), 0).empty());
    EXPECT_TRUE(SparseIndex().search(sv({{2, 1.0f}}), 5).empty());
    EXPECT_TRUE(index.search(sv({{100, 1.0f}}), 5).empty());
    // k far beyond the candidates: sized by what exists, not by k.
    EXPECT_EQ(index.search(sv({{9, 2.0f}}), std::numeric_limits<std::size_t>::max()),
              (std::vector<SlotScore>{{2, 2.0f}}));
    EXPECT_EQ(index.search(sv({{9, 2.0f}}), 1'000'000'000'000ull).size(), 1u);
    // The largest slot is a slot like any other.
    index.insert(std::numeric_limits<std::uint32_t>::max(), sv({{9, 3.0f}}));
    EXPECT_EQ(index.search(sv({{9, 2.0f}}), 5),
              (std::vector<SlotScore>{{std::numeric_limits<std::uint32_t>::max(), 6.0f}, {2, 2.0f}}));
}

TEST(SparseIndex, EqualScoresEvictTheSmallerSlotFirst) {
    SparseIndex index;
    for (std::uint32_t slot : {3u, 1u, 2u}) index.insert(slot, sv({{7, 1.0f}}));
    EXPECT_EQ(slots_of(index.search(sv({{7, 1.0f}}), 2)), (std::vector<std::uint32_t>{2, 3}));

    // The same rule on a plain score map; a NaN score (opposite infinities) ranks below all.
    const SlotScore scores[] = {{10, 1.0f}, {11, std::nanf("")}, {12, -kInf}, {13, 1.0f}, {14, 5.0f}};
    EXPECT_EQ(slots_of(SparseIndex::top_k_from_scores(scores, 3)), (std::vector<std::uint32_t>{14, 10, 13}));
    EXPECT_EQ(slots_of(SparseIndex::top_k_from_scores(scores, 2)), (std::vector<std::uint32_t>{14, 13}));
    EXPECT_EQ(slots_of(SparseIndex::top_k_from_scores(scores, 99)), (std::vector<std::uint32_t>{14, 10, 13, 12, 11}));
    EXPECT_TRUE(SparseIndex::top_k_from_scores(scores, 0).empty());
}

TEST(SparseIndex, ReinsertReplacesAllPostingsOfTheSlot) {
    SparseIndex index;
    const SparseVector first = sv({{1, 1.0f}, {2, 1.0f}});
    index.insert(4, first);
    index.insert(5, sv({{2, 3.0f}}));
    const SparseVector second = sv({{2, 2.0f}, {8, 1.0f}});
    index.insert(4, second, &first);
    EXPECT_TRUE(index.search(sv({{1, 1.0f}}), 5).empty());
    EXPECT_EQ(index.search(sv({{2, 1.0f}}), 5), (std::vector<SlotScore>{{5, 3.0f}, {4, 2.0f}}));
    EXPECT_EQ(index.entry_count(), 3u);
    EXPECT_EQ(index.list_count(), 3u);  // the emptied list of dimension 1 stays
    // Replacing without saying what the slot held would leave its old postings behind.
    EXPECT_THROW(index.insert(4, first), Panic);
}

TEST(SparseIndex, RemoveAndRemapTouchOnlyTheRecordsLists) {
    SparseIndex index;
    index.insert(0, sv({{1, 1.0f}, {2, 1.0f}}));
    const SparseVector moved = sv({{1, 2.0f}, {3, 2.0f}});
    index.insert(1, moved);
    index.insert(2, sv({{1, 3.0f}, {2, 3.0f}, {3, 3.0f}}));

    index.remap_slot(1, 7, moved);
    EXPECT_FALSE(index.contains(1));
    EXPECT_TRUE(index.contains(7));
    // The entry is rewritten where it stood: the other entries keep their order.
    const auto& list1 = *index.postings(1);
    ASSERT_EQ(list1.size(), 3u);
    EXPECT_EQ(list1[0].slot, 0u);
    EXPECT_EQ(list1[1].slot, 7u);
    EXPECT_EQ(list1[2].slot, 2u);
    EXPECT_EQ(index.search(sv({{3, 1.0f}}), 5), (std::vector<SlotScore>{{2, 3.0f}, {7, 2.0f}}));

    index.remove(7, moved);
    EXPECT_FALSE(index.contains(7));
    EXPECT_EQ(index.search(sv({{1, 1.0f}}), 5), (std::vector<SlotScore>{{2, 3.0f}, {0, 1.0f}}));
    index.remove(7, moved);  // not indexed: nothing happens
    index.remap_slot(7, 9, moved);
    EXPECT_FALSE(index.contains(9));
    EXPECT_EQ(index.entry_count(), 5u);

    // Only the lists of the vector handed in are visited, whatever the other lists hold: slot 2
    // taken out with a vector naming dimension 1 alone keeps its entries in lists 2 and 3.
    index.remove(2, sv({{1, 3.0f}}));
    EXPECT_EQ(index.postings(1)->size(), 1u);
    EXPECT_EQ(index.postings(2)->size(), 2u);
    EXPECT_EQ(index.postings(3)->size(), 1u);
}

TEST(SparseIndex, FilteredSearchesAreExact) {
    // 1,000 records share dimension 0; the three that pass the filter score lowest, so no
    // search of a few times k among all of them followed by filtering would find them.
    SparseIndex index;
    for (std::uint32_t slot = 0; slot < 1000; ++slot) {
        index.insert(slot, sv({{0, 1.0f + static_cast<float>(slot)}, {slot + 1, 1.0f}}));
    }
    const std::set<std::uint32_t> wanted = {0, 1, 2};
    Bitmap allowed;
    for (auto slot : wanted) allowed.add(slot);
    const SparseVector query = sv({{0, 1.0f}});
    const std::vector<std::uint32_t> expected = {2, 1, 0};
    EXPECT_EQ(slots_of(index.search_in(query, 10, allowed)), expected);

    std::map<std::uint32_t, int> tested;
    auto hits = index.search_where(query, 10, [&](std::uint32_t slot) {
        ++tested[slot];
        return wanted.count(slot) > 0;
    });
    EXPECT_EQ(slots_of(hits), expected);
    for (const auto& [slot, times] : tested) EXPECT_EQ(times, 1) << slot;
    EXPECT_EQ(slots_of(index.search_in(query, 2, allowed)), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_TRUE(index.search_in(query, 10, Bitmap()).empty());
}

TEST(SparseIndex, StoredFormRoundTripsInItsLayout) {
    SparseIndex one;
    one.insert(3, sv({{1, 0.5f}}));
    // List count 1; dimension 1, one entry: slot 3, weight 0.5 (f32 LE); one indexed slot.
    EXPECT_EQ(one.to_bytes(), (std::vector<std::uint8_t>{1, 1, 1, 3, 0x00, 0x00, 0x00, 0x3F, 1}));

    SparseIndex index;
    std::vector<std::pair<std::uint32_t, SparseVector>> vectors = {
        {0, sv({{0, 1.0f}, {300, -2.5f}})},
        {5, sv({{300, 3.0f}, {4000000000u, 0.25f}})},
        {200000, sv({{7, 1.0f}})},
    };
    for (const auto& [slot, v] : vectors) index.insert(slot, v);
    const std::vector<std::uint8_t> bytes = index.to_bytes();
    EXPECT_EQ(SparseIndex::vectors_from_bytes(bytes), vectors);
    SparseIndex back = SparseIndex::from_bytes(bytes);
    EXPECT_EQ(back.to_bytes(), bytes);
    const SparseVector query = sv({{300, 1.0f}, {7, 1.0f}});
    EXPECT_EQ(back.search(query, 5), index.search(query, 5));
    EXPECT_EQ(SparseIndex::from_bytes(SparseIndex().to_bytes()).docs().cardinality(), 0u);

    // Every cut of a valid form is an error, never a crash or a partial index.
    const std::string decode_error = "Failed to deserialize SparseIndex: SparseIndex deserialize: ";
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(error_of([&] { SparseIndex::vectors_from_bytes(prefix); }).rfind(decode_error, 0), 0u) << cut;
    }
}

TEST(SparseIndex, DamagedStoredFormsAreRefused) {
    const std::string end_of_buffer =
        std::string("Failed to deserialize SparseIndex: SparseIndex deserialize: ") + kCompactEndOfBuffer;
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    const Case cases[] = {
        // Counts far beyond the bytes that follow are refused before anything is sized from them.
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0}, end_of_buffer},
        {{1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 3, 0, 0, 0, 0x3F, 1}, end_of_buffer},
        // A slot that needs more than 32 bits.
        {{1, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x3F, 1},
         std::string("Failed to deserialize SparseIndex: SparseIndex deserialize: ") + kCompactBadVarint},
        // The same slot twice under dimension 4: its rebuilt vector repeats an index.
        {{2, 4, 1, 3, 0, 0, 0x80, 0x3F, 4, 1, 3, 0, 0, 0, 0x40, 1},
         "Failed to deserialize SparseIndex: indices must be sorted ascending and unique: found 4 before 4"},
        {{1, 4, 1, 3, 0, 0, 0xC0, 0x7F, 1},
         "Failed to deserialize SparseIndex: sparse vector weights must be finite, found nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { SparseIndex::vectors_from_bytes(c.bytes); }), c.error);
}

TEST(SparseIndex, SlotsWhoseScoreIsZeroAreStillCandidates) {
    // A sum that cancels, and a zero weight met by a negative one (whose product is -0.0): both
    // slots were reached by the query, so both are candidates with score 0; a slot the query
    // does not reach is not.
    SparseIndex index;
    index.insert(0, sv({{1, 1.0f}, {2, 1.0f}}));
    index.insert(1, sv({{1, 0.0f}}));
    index.insert(2, sv({{5, 1.0f}}));
    const auto cancelled = index.search(sv({{1, 1.0f}, {2, -1.0f}}), 10);
    ASSERT_EQ(cancelled.size(), 2u);
    for (const SlotScore& hit : cancelled) {
        EXPECT_NE(hit.slot, 2u);
        EXPECT_EQ(hit.score, 0.0f);
        EXPECT_FALSE(std::signbit(hit.score));
    }
    const auto negative = index.search(sv({{1, -1.0f}}), 10);
    ASSERT_EQ(negative.size(), 2u);
    EXPECT_EQ(negative[0], (SlotScore{1, 0.0f}));
    EXPECT_FALSE(std::signbit(negative[0].score));
    EXPECT_EQ(negative[1], (SlotScore{0, -1.0f}));
}
