#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "core/byte_codec.hpp"
#include "test_kest_util.hpp"
#include "vector/sparse/sparse_index.hpp"

using namespace tavrin;
using tavrin::kest::testing::error_of;
using tavrin::vector::sparse::Posting;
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
    // The entry moves to its new slot's place: lists stay in slot order.
    EXPECT_EQ(index.postings(1), (std::vector<Posting>{{0, 1.0f}, {2, 3.0f}, {7, 2.0f}}));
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
    EXPECT_EQ(index.postings(1).size(), 1u);
    EXPECT_EQ(index.postings(2).size(), 2u);
    EXPECT_EQ(index.postings(3).size(), 1u);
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

// --- Pruned search against the full computation ---------------------------------------------

namespace {

using tavrin::vector::sparse::PostingList;

// A random collection: `docs` slots spread over `slot_range`, dimensions drawn with a skew so
// that the first ones fill whole chunks (bitmaps) and the rest stay sparse; weights from a
// small set when `ties`, so that many scores are equal.
struct RandomIndex {
    SparseIndex index;
    std::map<std::uint32_t, SparseVector> vectors;  // slot -> what it is indexed with
    std::mt19937_64 rng;

    explicit RandomIndex(std::uint64_t seed) : rng(seed) {}

    float weight(bool ties) {
        if (ties) return 0.25f * static_cast<float>(rng() % 8);  // zero included
        return 0.05f + std::gamma_distribution<float>(2.0f, 0.4f)(rng);
    }
    SparseVector vector(std::uint32_t dims, std::size_t nonzeros, bool ties) {
        std::vector<std::pair<std::uint32_t, float>> pairs;
        for (std::size_t i = 0; i < nonzeros; ++i) {
            const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
            pairs.emplace_back(static_cast<std::uint32_t>(std::pow(dims, u * u)) - 1, weight(ties));
        }
        return SparseVector::from_pairs(pairs);
    }
    void put(std::uint32_t slot, SparseVector v) {
        auto it = vectors.find(slot);
        index.insert(slot, v, it == vectors.end() ? nullptr : &it->second);
        vectors[slot] = std::move(v);
    }
    void drop(std::uint32_t slot) {
        auto it = vectors.find(slot);
        if (it == vectors.end()) return;
        index.remove(slot, it->second);
        vectors.erase(it);
    }
    void move(std::uint32_t from, std::uint32_t to) {
        auto it = vectors.find(from);
        if (it == vectors.end() || vectors.count(to)) return;
        index.remap_slot(from, to, it->second);
        vectors[to] = it->second;
        vectors.erase(from);
    }
    // Every list as the vectors say it should be.
    void check_lists() const {
        std::map<std::uint32_t, std::vector<Posting>> expected;
        for (const auto& [slot, v] : vectors) {
            for (std::size_t i = 0; i < v.indices.size(); ++i) expected[v.indices[i]].push_back({slot, v.values[i]});
        }
        std::uint64_t entries = 0;
        for (const auto& [dimension, list] : expected) {
            ASSERT_EQ(index.postings(dimension), list) << "dimension " << dimension;
            entries += list.size();
        }
        EXPECT_EQ(index.entry_count(), entries);
        EXPECT_EQ(index.docs().cardinality(), vectors.size());
    }
};

// The pruned search must take the query, and give the full computation's answer to the bit.
void expect_pruned_exact(const SparseIndex& index, const SparseVector& query, std::size_t k, const Bitmap* allowed,
                         const std::string& where) {
    auto admits = [&](std::uint32_t slot) { return allowed == nullptr || allowed->contains(slot); };
    std::map<std::uint32_t, int> accepted;
    auto accept = [&](std::uint32_t slot) {
        ++accepted[slot];
        return slot % 3 != 1;
    };
    const auto pruned = index.search_pruned(query, k, allowed, [](std::uint32_t) { return true; });
    ASSERT_TRUE(pruned.has_value()) << where;
    const auto reference = index.search_exhaustive(query, k, admits);
    ASSERT_EQ(*pruned, reference) << where;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*pruned)[i].score), std::bit_cast<std::uint32_t>(reference[i].score))
            << where;
    }
    // A test run only for a slot about to enter the k best, once per slot.
    const auto tested = index.search_pruned(query, k, allowed, accept);
    ASSERT_TRUE(tested.has_value());
    for (const auto& [slot, times] : accepted) ASSERT_EQ(times, 1) << where << " slot " << slot;
    EXPECT_EQ(*tested, index.search_exhaustive(query, k, [&](std::uint32_t slot) {
        return admits(slot) && slot % 3 != 1;
    })) << where;
}

}  // namespace

TEST(SparseIndex, PrunedSearchIsTheFullComputationToTheBit) {
    struct Case {
        const char* name;
        std::uint32_t docs;
        std::uint32_t slot_step;  // slots 0, step, 2 step, ...: one chunk or many
        std::uint32_t dims;
        std::size_t nonzeros;
        bool ties;
    };
    const Case cases[] = {
        // Dense lists of over 8,192 entries in one chunk turn into bitmaps.
        {"bitmaps", 20000, 1, 3000, 40, false},
        {"ties", 6000, 1, 50, 6, true},
        // Slots spread over many chunks and windows, with long runs of empty windows.
        {"spread", 3000, 997, 400, 12, false},
    };
    for (const Case& c : cases) {
        RandomIndex r(c.docs);
        for (std::uint32_t i = 0; i < c.docs; ++i) r.put(i * c.slot_step, r.vector(c.dims, c.nonzeros, c.ties));
        Bitmap tenth;
        for (const auto& [slot, v] : r.vectors) {
            if (r.rng() % 10 == 0) tenth.add(slot);
        }
        // Nearly every slot of the range, indexed or not: the filter is read in runs that many
        // windows share, and the windows a query skips must be skipped in it too.
        Bitmap most;
        most.addRange(0, std::uint64_t{c.docs} * c.slot_step + 5000);
        for (std::uint32_t slot = 0; slot < c.docs * c.slot_step; slot += 7) most.remove(slot);
        auto check_all = [&](const std::string& stage) {
            for (int q = 0; q < 12; ++q) {
                SparseVector query = r.vector(c.dims, 1 + q * 2, c.ties);
                if (q == 0) query.values.assign(query.values.size(), 1.0f);
                for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{97}, std::size_t{1} << 40}) {
                    const std::string where =
                        std::string(c.name) + " " + stage + " query " + std::to_string(q) + " k " + std::to_string(k);
                    expect_pruned_exact(r.index, query, k, nullptr, where);
                    expect_pruned_exact(r.index, query, k, &tenth, where + " filtered");
                    expect_pruned_exact(r.index, query, k, &most, where + " most allowed");
                }
            }
        };
        check_all("built");
        SparseIndex::use_portable_kernels(true);
        check_all("built, portable kernels");
        SparseIndex::use_portable_kernels(false);
        r.check_lists();

        // Removals (tombstones, then lists rewritten once they pass half), moves to new slots at
        // the end and to free slots inside, replacements in place with other dimensions.
        const std::uint32_t end = c.docs * c.slot_step;
        std::vector<std::uint32_t> slots;
        for (const auto& [slot, v] : r.vectors) slots.push_back(slot);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const std::uint32_t slot = slots[i];
            switch (r.rng() % 5) {
                case 0:
                case 1: r.drop(slot); break;
                case 2: r.move(slot, end + static_cast<std::uint32_t>(i)); break;
                case 3: r.put(slot, r.vector(c.dims, c.nonzeros, c.ties)); break;
                default: break;
            }
        }
        for (std::uint32_t i = 0; i < 200; ++i) r.move(end + i * 5, end / 2 + i * 2 + 1);
        r.check_lists();
        check_all("changed");
    }
}

TEST(SparseIndex, PrunedSearchTakesOnlyWhatItsBoundsCover) {
    SparseIndex index;
    for (std::uint32_t slot = 0; slot < 100; ++slot) index.insert(slot, sv({{1, 1.0f + slot % 7}, {2, 0.5f}}));
    index.insert(100, sv({{3, -1.0f}, {4, 2.0f}}));
    auto all = [](std::uint32_t) { return true; };
    auto pruned = [&](const SparseVector& q) { return index.search_pruned(q, 3, nullptr, all).has_value(); };
    EXPECT_TRUE(pruned(sv({{1, 1.0f}, {2, 0.0f}})));
    EXPECT_TRUE(pruned(sv({{9, 1.0f}})));               // reaches nothing
    EXPECT_FALSE(pruned(sv({{1, 1.0f}, {2, -0.5f}})));  // a negative query weight
    EXPECT_FALSE(pruned(sv({{1, 1.0f}, {3, 1.0f}})));   // a list holding a negative weight
    EXPECT_FALSE(pruned(sv({{1, 0.0f}})));              // no weight above zero
    std::vector<std::pair<std::uint32_t, float>> long_query;
    for (std::uint32_t d = 0; d <= SparseIndex::kMaxPrunedTerms; ++d) {
        long_query.emplace_back(d, 1.0f);
        index.insert(1000 + d, sv({{d + 1000, 1.0f}}));
    }
    for (std::uint32_t d = 0; d <= SparseIndex::kMaxPrunedTerms; ++d) long_query[d].first = d + 1000;
    EXPECT_FALSE(pruned(SparseVector::from_pairs(long_query)));
    // Whatever path answers, the answer is the full computation's.
    for (const SparseVector& q : {sv({{1, 1.0f}, {2, -0.5f}}), sv({{1, 1.0f}, {3, 1.0f}, {4, 1.0f}})}) {
        EXPECT_EQ(index.search(q, 3), index.search_exhaustive(q, 3, all));
    }
    // Taking the negative entry out lets the list back in.
    index.remove(100, sv({{3, -1.0f}, {4, 2.0f}}));
    EXPECT_TRUE(pruned(sv({{1, 1.0f}, {3, 1.0f}})));
}

TEST(SparseIndex, PrunedSearchKeepsOverflowAndTinyScoresExact) {
    // Products that overflow to infinity (equal infinite scores rank by slot) and products below
    // the normal range, where rounding is absolute rather than relative.
    SparseIndex index;
    const float huge = std::numeric_limits<float>::max() / 2;
    const float tiny = std::numeric_limits<float>::denorm_min() * 3;
    for (std::uint32_t slot = 0; slot < 400; ++slot) {
        const float big = slot % 50 == 0 ? huge : 1.0f + static_cast<float>(slot % 13);
        index.insert(slot,
                     sv({{1, big}, {2, slot % 3 == 0 ? tiny : tiny * static_cast<float>(slot % 5)}, {3, 1e-30f}}));
    }
    auto all = [](std::uint32_t) { return true; };
    for (const SparseVector& q :
         {sv({{1, 4.0f}, {2, 1.0f}}), sv({{2, 1.0f}, {3, 1e-10f}}), sv({{2, 0.5f}}), sv({{1, 1e-30f}, {3, 2.0f}})}) {
        for (std::size_t k : {std::size_t{1}, std::size_t{5}, std::size_t{20}}) {
            const auto pruned = index.search_pruned(q, k, nullptr, all);
            ASSERT_TRUE(pruned.has_value());
            EXPECT_EQ(*pruned, index.search_exhaustive(q, k, all));
        }
    }
    // Eight slots overflow alike: the three kept are those an equal score keeps, the largest.
    EXPECT_EQ(index.search(sv({{1, 4.0f}}), 3), (std::vector<SlotScore>{{250, kInf}, {300, kInf}, {350, kInf}}));
}
