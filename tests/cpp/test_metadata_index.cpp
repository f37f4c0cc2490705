/*
 * Tests for the metadata index, which answers filters on record metadata from per-field bitmaps or
 * returns no answer so that the caller falls back to matching each record. The tests cover three
 * kinds of field: numeric (a sorted list of keys, each with a bitmap), keyword (terms) and
 * boolean. They check that reused answers follow every change, that numeric equality and ranges
 * hold at their edges, and that readers work alongside a writer. They also check that the byte
 * form round-trips, that truncated or inconsistent bytes are rejected with named errors, and that
 * the portable Roaring bitmaps inside the byte form are read and checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "vector/metadata/metadata_index.hpp"
#include "vector/metadata/numeric_index.hpp"
#include "core/byte_codec.hpp"
#include "vector/store/filter_scan.hpp"
#include "vector/store/record_store.hpp"

using namespace tavrin;
using namespace tavrin::vector::metadata;
using tavrin::vector::store::count_by_filter;
using tavrin::vector::store::RecordStore;

namespace {

Json js(const char* text) { return Json::parse(text); }

// The vector is sized by the cardinality first, because toUint32Array writes that many values in
// ascending order into the buffer it is given.
std::vector<std::uint32_t> slots_of(const Bitmap& b) {
    std::vector<std::uint32_t> out(b.cardinality());
    b.toUint32Array(out.data());
    return out;
}

// The index's answer to a filter: its slots, or "unknown".
std::string answer(const MetadataIndex& index, const char* filter) {
    // evaluate_bitmap returns an empty optional when the index cannot answer, which prints as
    // "unknown"; an answered but empty set prints as "[]", so the two stay apart.
    auto bitmap = parse_filter(js(filter)).evaluate_bitmap(index);
    if (!bitmap) return "unknown";
    std::string out = "[";
    for (auto s : slots_of(*bitmap)) {
        // A comma goes before every slot except the first, because only then has the string grown
        // past its opening bracket; slots 0 and 3 give "[0,3]".
        if (out.size() > 1) out += ",";
        out += std::to_string(s);
    }
    return out + "]";
}

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
    return {values.begin(), values.end()};
}

// Byte by byte: GCC 12 reports false overlaps for range inserts into byte vectors.
void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& part) {
    for (std::uint8_t b : part) out.push_back(b);
}

// Writes the value's lowest byte first, one byte per step, for `width` bytes; put_le(out, 12346,
// 4) appends 0x3A 0x30 0 0.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// Each field takes one kind even though other kinds appear in it: "n" is numeric despite a string,
// "s" is a keyword despite 3, and "b" is boolean despite 1. Null and array values give a field no
// kind, so field_count counts only three fields.
TEST(MetadataIndex, AnswersFromBitmapsOrSaysUnknown) {
    MetadataIndex index;
    index.index_json(0, js(R"({"n": 1, "s": "red", "b": true, "z": null, "l": [1]})"));
    index.index_json(1, js(R"({"n": 2.5, "s": "blue", "b": false})"));
    index.index_json(2, js(R"({"n": "three", "s": 3, "b": 1})"));
    index.index_json(3, js(R"({"n": -4, "s": "red"})"));
    index.index_json(4, js(R"([{"n": 1}])"));  // not an object: nothing indexed

    EXPECT_EQ(index.field_kind("n"), FieldKind::Numeric);
    EXPECT_EQ(index.field_kind("s"), FieldKind::Keyword);
    EXPECT_EQ(index.field_kind("b"), FieldKind::Boolean);
    EXPECT_EQ(index.field_kind("z"), std::nullopt);
    EXPECT_EQ(index.field_kind("l"), std::nullopt);
    EXPECT_EQ(index.field_count(), 3u);

    struct Case {
        const char* filter;
        const char* expected;
    };
    // Two answerable clauses in one object intersect: "red" gives {0,3} and n < 0 gives {3}, so
    // the result is [3]. $or takes the union, and an empty $in or $or answers with an empty set.
    // Any clause the index cannot answer, such as a stray kind, a missing field, $ne, $contains,
    // $not or an empty filter, makes the whole answer "unknown".
    const Case cases[] = {
        {R"({"n": 1})", "[0]"},
        {R"({"n": 7})", "[]"},
        {R"({"n": "three"})", "unknown"},  // strings of a numeric field are not indexed
        {R"({"s": "red"})", "[0,3]"},
        {R"({"s": "green"})", "[]"},
        {R"({"s": 3})", "unknown"},
        {R"({"b": true})", "[0]"},
        {R"({"b": false})", "[1]"},
        {R"({"b": 1})", "unknown"},
        {R"({"z": null})", "unknown"},
        {R"({"l": [1]})", "unknown"},
        {R"({"missing": 1})", "unknown"},
        {R"({"n": {"$gte": 1}})", "[0,1]"},
        {R"({"n": {"$gt": 1}})", "[1]"},
        {R"({"n": {"$lte": 1}})", "[0,3]"},
        {R"({"n": {"$lt": 1}})", "[3]"},
        {R"({"s": {"$gt": 1}})", "unknown"},
        {R"({"missing": {"$gt": 1}})", "unknown"},
        {R"({"s": {"$in": ["red", "blue", "green"]}})", "[0,1,3]"},
        {R"({"s": {"$in": ["red", 3]}})", "unknown"},
        {R"({"s": {"$in": ["red", null]}})", "unknown"},
        {R"({"s": {"$in": []}})", "[]"},
        {R"({"s": "red", "n": {"$lt": 0}})", "[3]"},
        {R"({"s": "red", "n": {"$ne": 0}})", "unknown"},
        {R"({"$or": [{"s": "blue"}, {"b": true}]})", "[0,1]"},
        {R"({"$or": [{"s": "blue"}, {"n": "three"}]})", "unknown"},
        {R"({"$or": []})", "[]"},
        {R"({})", "unknown"},
        {R"({"s": {"$ne": "red"}})", "unknown"},
        {R"({"s": {"$contains": "re"}})", "unknown"},
        {R"({"$not": {"s": "red"}})", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(answer(index, c.filter), c.expected);
    }
}

// A repeated filter may be answered from the index's last answer, but never after a change:
// every kind of change is followed by the same question, whose answer must be the new one.
TEST(MetadataIndex, RepeatedFilterIsNeverAnsweredFromBeforeAChange) {
    MetadataIndex index;
    index.index_json(1, js(R"({"c": "a", "p": 1.0})"));
    index.index_json(2, js(R"({"c": "b", "p": 2.0})"));
    const char* in = R"({"c": {"$in": ["a", "b", "x"]}})";
    EXPECT_EQ(answer(index, in), "[1,2]");
    // The second, identical question is the one that may be served from the kept answer, so every
    // later check asks the same filter again after a change.
    EXPECT_EQ(answer(index, in), "[1,2]");
    index.index_json(3, js(R"({"c": "x"})"));
    EXPECT_EQ(answer(index, in), "[1,2,3]");
    index.index_packed(4, PackedJson(js(R"({"c": "a"})")).view());
    EXPECT_EQ(answer(index, in), "[1,2,3,4]");
    index.remove(2);
    EXPECT_EQ(answer(index, in), "[1,3,4]");
    // bitmapOf's first argument is the count of values that follow, so this removes slots 1 and 3.
    index.remove_slots(Bitmap::bitmapOf(2, 1, 3));
    EXPECT_EQ(answer(index, in), "[4]");
    index.index_packed_all([](auto add) { add(7, PackedJson(js(R"({"c": "b"})")).view()); });
    EXPECT_EQ(answer(index, in), "[4,7]");
    MetadataIndex other;
    other.index_json(9, js(R"({"c": "a"})"));
    EXPECT_EQ(answer(other, in), "[9]");
    // After the move assignment, the index must answer from the other index's content, not from an
    // answer it kept earlier for the same filter.
    index = std::move(other);
    EXPECT_EQ(answer(index, in), "[9]");
    // Filters that differ only in a value the JSON text cannot tell apart are different keys.
    index.index_json(10, js(R"({"p": 5.0})"));
    // The filter is built as a Json value because JSON text cannot hold infinity; 99 marks an
    // "unknown" answer. Only slot 10 has "p" at this point, so $gt -inf gives 1 and $gt +inf gives
    // 0.
    const auto range = [&](double bound) {
        Json filter = Json::object();
        filter["p"] = Json{{"$gt", bound}};
        auto bitmap = parse_filter(filter).evaluate_bitmap(index);
        return bitmap ? bitmap->cardinality() : 99u;
    };
    EXPECT_EQ(range(-std::numeric_limits<double>::infinity()), 1u);
    EXPECT_EQ(range(std::numeric_limits<double>::infinity()), 0u);
    // Asking for -inf again after +inf catches a kept answer keyed by text, where the two
    // infinities could look alike and this call would wrongly get 0.
    EXPECT_EQ(range(-std::numeric_limits<double>::infinity()), 1u);
}

// The flat membership of a shared answer says what its bitmap says, at word edges and past the
// largest slot, and the kept answer is the very same object until the index changes.
TEST(MetadataIndex, SharedAnswerMembershipMatchesItsBitmap) {
    MetadataIndex index;
    std::mt19937 rng(3);
    for (Slot slot = 0; slot < 5000; ++slot) {
        // Besides about one slot in seven, slots 63 and 64 straddle a 64-bit word boundary and
        // 4999 is the largest slot, so the flat bits are checked at both edges.
        if (rng() % 7 == 0 || slot == 63 || slot == 64 || slot == 4999) index.index_json(slot, js(R"({"k": "on"})"));
    }
    const MetadataFilter filter = parse_filter(js(R"({"k": {"$in": ["on", "x"]}})"));
    const auto answer = index.evaluate_shared(filter);
    ASSERT_TRUE(answer->slots().has_value());
    const auto bits = answer->flat_bits();
    // The loop runs to 5200, past the largest slot, so membership beyond the end of the flat bits
    // must read as absent.
    for (Slot slot = 0; slot < 5200; ++slot) {
        EXPECT_EQ(FilterAnswer::contains(bits, slot), answer->slots()->contains(slot)) << slot;
    }
    // An unchanged index hands back the very same answer object, so the pointers compare equal.
    EXPECT_EQ(index.evaluate_shared(filter), answer);
    index.remove(63);
    const auto after = index.evaluate_shared(filter);
    EXPECT_NE(after, answer);
    EXPECT_FALSE(FilterAnswer::contains(after->flat_bits(), 63));
    EXPECT_TRUE(FilterAnswer::contains(answer->flat_bits(), 63));  // an answer handed out stays as it was
}

TEST(MetadataIndex, NumericEqualityIsExactPerKind) {
    MetadataIndex index;
    index.index_json(0, Json{{"x", 1}});
    index.index_json(1, Json{{"x", 1.0}});
    index.index_json(2, Json{{"x", 0.0}});
    index.index_json(3, Json{{"x", -0.0}});
    index.index_json(4, Json{{"x", 0}});
    index.index_json(5, Json{{"x", 9007199254740992ULL}});  // 2^53
    index.index_json(6, Json{{"x", 9007199254740993ULL}});  // 2^53 + 1, same float key
    index.index_json(7, Json{{"x", std::nan("")}});

    // Equality keeps integers and floats apart: integer 1 matches only slot 0, and float 1.0
    // matches only slot 1.
    EXPECT_EQ(answer(index, R"({"x": 1})"), "[0]");
    EXPECT_EQ(answer(index, R"({"x": 1.0})"), "[1]");
    // -0.0 equals 0.0 as a float, and both sit on one key, so ranges see them alike.
    EXPECT_EQ(answer(index, R"({"x": 0.0})"), "[2,3]");
    EXPECT_EQ(answer(index, R"({"x": -0.0})"), "[2,3]");
    EXPECT_EQ(answer(index, R"({"x": 0})"), "[4]");
    // Ranges ignore the kind, and NaN in slot 7 is in no range, so $gte 0 gives all slots but 7.
    EXPECT_EQ(answer(index, R"({"x": {"$gte": 0}})"), "[0,1,2,3,4,5,6]");
    EXPECT_EQ(answer(index, R"({"x": {"$lt": 0}})"), "[]");
    // $lte -0.0 takes both float zeros and the integer 0, since -0.0 compares equal to 0.
    EXPECT_EQ(answer(index, R"({"x": {"$lte": -0.0}})"), "[2,3,4]");
    // Beyond 2^53 distinct integers share a float key: only matching can tell them apart.
    EXPECT_EQ(answer(index, R"({"x": 9007199254740993})"), "unknown");
    EXPECT_EQ(answer(index, R"({"x": 9007199254740992})"), "unknown");
    // Slots 5 and 6 hold integers, so the float 2^53 matches neither of them, and the index can
    // say so exactly.
    EXPECT_EQ(answer(index, R"({"x": 9007199254740992.0})"), "[]");
    // Each $in value keeps its own kind: integer 1 gives slot 0, and float 0.0 gives the two float
    // zeros.
    EXPECT_EQ(answer(index, R"({"x": {"$in": [1, 0.0]}})"), "[0,2,3]");
}

TEST(NumericIndex, RangeEdges) {
    NumericIndex index;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double max = std::numeric_limits<double>::max();
    index.insert(Json(-inf), 0);
    index.insert(Json(-max), 1);
    index.insert(Json(-1), 2);
    index.insert(Json(0), 3);
    index.insert(Json(-0.0), 4);
    index.insert(Json(1.5), 5);
    index.insert(Json(2), 6);
    index.insert(Json(max), 7);
    index.insert(Json(inf), 8);
    index.insert(Json(nan), 9);
    // Ten inserts make eight keys: 0 and -0.0 merge into one key, and NaN is dropped.
    EXPECT_EQ(index.entries().size(), 8u);  // the zeros share a key, NaN is not indexed

    struct Case {
        double lower, upper;
        bool lower_inclusive, upper_inclusive;
        std::vector<std::uint32_t> expected;
    };
    // Exclusive infinite bounds shut out only the infinities themselves. Bounds of 0.0 and -0.0
    // are equal in either order, an inverted range such as 2 to 1 is empty, and a NaN bound
    // matches nothing.
    const Case cases[] = {
        {-inf, inf, true, true, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {-inf, inf, false, false, {1, 2, 3, 4, 5, 6, 7}},
        {0.0, 2, true, true, {3, 4, 5, 6}},
        {0.0, 2, false, false, {5}},
        {-0.0, 0.0, true, true, {3, 4}},
        {0.0, -0.0, true, true, {3, 4}},
        {0.0, 0.0, true, false, {}},
        {1.5, 1.5, true, true, {5}},
        {1.6, 1.7, true, true, {}},
        {2, 1, true, true, {}},
        {max, inf, true, true, {7, 8}},
        {max, inf, false, true, {8}},
        {-inf, -1, true, false, {0, 1}},
        {nan, inf, true, true, {}},
        {-inf, nan, true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("{} {} {} {}", c.lower, c.upper, c.lower_inclusive, c.upper_inclusive));
        EXPECT_EQ(slots_of(index.get_range(c.lower, c.upper, c.lower_inclusive, c.upper_inclusive)), c.expected);
    }
}

// Thousands of entries, so that buffered inserts are merged many times, with removals and slots
// re-indexed at new values in between; the index answers like a plain list of (value, slot),
// whether filled entry by entry or in bulk and merged once.
TEST(NumericIndex, AgreesWithAListAcrossMerges) {
    // The model is a map from slot to the value and kind that slot holds; after each round of
    // inserts and removals, the index's range and equality answers must equal a plain scan of the
    // model.
    std::mt19937 rng(7);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    struct Entry {
        double value;
        bool is_float;
    };
    std::map<Slot, Entry> model;
    NumericIndex index;
    auto value = [&]() -> Entry {
        // pick(400) / 4 - 50 runs from -50 to 49.75 in steps of 0.25, so values repeat often.
        // Integer entries use the floor, and a float zero gets a random sign.
        const double v = static_cast<double>(pick(400)) / 4 - 50;  // many repeats, both zeros
        return pick(2) ? Entry{v == 0 && pick(2) ? -0.0 : v, true} : Entry{std::floor(v), false};
    };
    auto check = [&](const NumericIndex& checked) {
        for (int q = 0; q < 20; ++q) {
            // a starts from -55 and b lies up to 24.75 above a, so some bounds fall outside the
            // range of stored values.
            const double a = static_cast<double>(pick(440)) / 4 - 55;
            const double b = a + static_cast<double>(pick(100)) / 4;
            const bool li = pick(2), ui = pick(2);
            Bitmap expected;
            for (const auto& [slot, e] : model) {
                if ((li ? e.value >= a : e.value > a) && (ui ? e.value <= b : e.value < b)) expected.add(slot);
            }
            ASSERT_EQ(slots_of(checked.get_range(a, b, li, ui)), slots_of(expected)) << a << " " << b;
            const Entry probe = value();
            Bitmap equal;
            for (const auto& [slot, e] : model) {
                // The model compares with ==, which treats -0.0 and 0.0 as equal, and also
                // compares the kind, just as the index's equality does.
                if (e.value == probe.value && e.is_float == probe.is_float) equal.add(slot);
            }
            const Json number = probe.is_float ? Json(probe.value) : Json(static_cast<std::int64_t>(probe.value));
            // get_equal is dereferenced without a check because every probe lies well below 2^53,
            // where an integer has a float key of its own.
            ASSERT_EQ(slots_of(*checked.get_equal(number)), slots_of(equal)) << probe.value;
        }
    };
    Slot next = 0;
    for (int round = 0; round < 8; ++round) {
        for (int i = 0; i < 1500; ++i) {
            const Entry e = value();
            // Now and then an existing slot is re-indexed at a new value, as an update does.
            const Slot slot =
                !model.empty() && pick(10) == 0 ? std::next(model.begin(), pick(model.size()))->first : next++;
            // The model still holds this slot only when it was picked for reuse, so a fresh slot
            // is never removed.
            if (model.count(slot)) index.remove_slots(Bitmap::bitmapOf(1, slot));
            index.insert(e.value, e.is_float, slot);
            model[slot] = e;
        }
        // After 1500 inserts, up to 300 slots are removed in one call, so each round merges the
        // buffered inserts and then drops slots from them.
        Bitmap gone;
        for (int i = 0; i < 300 && !model.empty(); ++i) {
            auto it = std::next(model.begin(), pick(model.size()));
            gone.add(it->first);
            model.erase(it);
        }
        index.remove_slots(gone);
        check(index);
    }
    NumericIndex bulk;
    // Every live entry is inserted without merging, so the first check reads them all from the
    // buffer; after merge_pending the entries must equal those the incremental index built.
    for (const auto& [slot, e] : model) bulk.insert_unmerged(e.value, e.is_float, slot);
    check(bulk);  // read while everything is still buffered
    bulk.merge_pending();
    check(bulk);
    EXPECT_EQ(bulk.entries(), index.entries());
}

TEST(MetadataIndex, RemoveDropsSlotsEverywhereAndEmptyKeys) {
    MetadataIndex index;
    index.index_json(0, js(R"({"n": 1, "s": "a", "b": true})"));
    index.index_json(1, js(R"({"n": 1, "s": "a", "b": true})"));
    index.index_json(2, js(R"({"n": 2, "s": "b", "b": false})"));
    index.remove(1);
    index.remove(2);
    // Removing slot 99, which was never indexed, must change nothing.
    index.remove(99);
    EXPECT_EQ(answer(index, R"({"n": {"$gte": 0}})"), "[0]");
    // Once the last slot of a term is removed, the term answers with an empty set rather than
    // "unknown", because the field's kind remains.
    EXPECT_EQ(answer(index, R"({"s": "b"})"), "[]");
    EXPECT_EQ(answer(index, R"({"b": false})"), "[]");
    EXPECT_EQ(answer(index, R"({"s": "a"})"), "[0]");
    // The field's kind outlives its values.
    EXPECT_EQ(index.field_kind("s"), FieldKind::Keyword);

    // Removing and re-indexing one slot replaces its values (a metadata update in place).
    index.remove(0);
    index.index_json(0, js(R"({"n": 5, "s": "c", "b": false})"));
    EXPECT_EQ(answer(index, R"({"n": 1})"), "[]");
    EXPECT_EQ(answer(index, R"({"n": 5})"), "[0]");
    EXPECT_EQ(answer(index, R"({"b": true})"), "[]");
    EXPECT_EQ(answer(index, R"({"b": false})"), "[0]");

    std::vector<std::uint8_t> bytes = index.to_bytes();
    MetadataIndex back = MetadataIndex::from_bytes(bytes);
    // The byte form must carry the removals and the in-place update: "a" now matches nothing, and
    // n = 5 is found by the range.
    EXPECT_EQ(answer(back, R"({"s": "a"})"), "[]");
    EXPECT_EQ(answer(back, R"({"n": {"$gt": 4}})"), "[0]");
}

// Random metadata and random filters: whenever the index answers, its answer is exactly the set
// of live records whose metadata matches, and count_by_filter equals a plain scan either way.
TEST(MetadataIndex, AgreesWithMatchingOnRandomData) {
    std::mt19937 rng(20240611);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // The values include both zeros, integer and float forms of the same numbers, a very large
    // float and the 2^53 neighbours, so the edges of equality are exercised at random.
    const std::vector<Json> numbers = {Json(0u), Json(1u), Json(2u), Json(5u), Json(-1), Json(-2),
                                       Json(0.0), Json(-0.0), Json(1.0), Json(2.5), Json(-1.0),
                                       Json(1e300), Json(9007199254740992ULL), Json(9007199254740993ULL),
                                       Json(9007199254740992.0)};
    const std::vector<Json> strings = {Json("x"), Json("y"), Json("xy"), Json(""), Json("yx")};
    const std::vector<Json> others = {Json(true), Json(false), Json(nullptr), Json::array({1u}),
                                      Json::array({"x"}), Json{{"k", 1u}}};
    auto any_value = [&]() -> Json {
        switch (pick(3)) {
            case 0: return numbers[pick(numbers.size())];
            case 1: return strings[pick(strings.size())];
            default: return others[pick(others.size())];
        }
    };
    // Each field leans to one kind, with strays of other kinds.
    auto value_for = [&](int field) -> Json {
        // Field "d" (index 3) takes values of any kind. Field "e" is never written, because
        // records set only the first four fields, so filters on it always hit a missing field.
        if (field == 3 || pick(5) == 0) return any_value();
        if (field == 0) return numbers[pick(numbers.size())];
        if (field == 1) return strings[pick(strings.size())];
        return Json(pick(2) == 0);
    };
    const char* fields[] = {"a", "b", "c", "d", "e"};

    RecordStore records;
    MetadataIndex index;
    MetadataIndex packed_index;  // the same records indexed from their packed form
    std::vector<std::optional<Json>> metadata_by_slot;
    for (int i = 0; i < 300; ++i) {
        std::optional<Json> metadata;
        // The first record gives a, b and c values of their leaning kinds from the start.
        if (i == 0) {
            metadata = Json{{"a", 1u}, {"b", "x"}, {"c", true}};
        } else if (pick(12) == 0) {
            metadata = pick(2) ? std::optional<Json>() : std::optional<Json>(any_value());
        } else {
            metadata = Json::object();
            for (int f = 0; f < 4; ++f) {
                if (pick(10) < 7) (*metadata)[fields[f]] = value_for(f);
            }
        }
        // Ids come from 250 names across 300 records, so repeated ids replace records, and the old
        // slot is removed from both indexes before the new one is set.
        std::string id = format("r{}", pick(250));  // some ids repeat: replacements
        if (auto old = records.slot_of(id)) {
            index.remove(*old);
            packed_index.remove(*old);
        }
        Slot slot = records.set(id, {0.0f}, metadata);
        if (metadata) {
            index.index_json(slot, *metadata);
            packed_index.index_packed(slot, PackedJson(*metadata).view());
        }
        // One entry is pushed for each set, and the list is read by slot when the expected sets
        // are built below.
        metadata_by_slot.push_back(metadata);
        // About one time in ten a random id is removed; the name may not exist, in which case
        // nothing is removed.
        if (pick(10) == 0) {
            if (auto gone = records.remove(format("r{}", pick(250)))) {
                index.remove(*gone);
                packed_index.remove(*gone);
            }
        }
    }

    // A dict value is an operator dict, so object operands go through "$eq".
    auto equal_to = [](const std::string& field, Json value) {
        return value.is_object() ? Json{{field, {{"$eq", value}}}} : Json{{field, value}};
    };
    std::function<Json(int)> random_filter = [&](int depth) -> Json {
        // Only below depth 3 can a filter pick $not, $and or $or (kinds 9 to 11), which bounds how
        // deep the nesting goes.
        std::size_t kind = depth < 3 ? pick(12) : pick(9);
        std::string field = fields[pick(5)];
        auto number = [&] { return numbers[pick(numbers.size())]; };
        switch (kind) {
            case 0: return equal_to(field, any_value());
            case 1: return Json{{field, {{"$eq", value_for(static_cast<int>(pick(4)))}}}};
            case 2: return Json{{field, {{"$ne", any_value()}}}};
            case 3: return Json{{field, {{"$gt", number()}}}};
            case 4: return Json{{field, {{"$gte", number()}, {"$lt", number()}}}};
            case 5: return Json{{field, {{"$lte", number()}}}};
            case 6: {
                Json values = Json::array();
                for (std::size_t n = pick(4); n > 0; --n) values.push_back(value_for(static_cast<int>(pick(4))));
                return Json{{field, {{"$in", values}}}};
            }
            case 7: return Json{{field, {{"$contains", strings[pick(strings.size())]}}}};
            case 8: return equal_to(field, value_for(static_cast<int>(pick(4))));
            case 9: return Json{{"$not", random_filter(depth + 1)}};
            default: {
                Json children = Json::array();
                for (std::size_t n = pick(4); n > 0; --n) children.push_back(random_filter(depth + 1));
                return Json{{kind == 10 ? "$and" : "$or", children}};
            }
        }
    };

    Bitmap deleted = records.deleted_bitmap();
    int answered = 0;
    for (int i = 0; i < 1000; ++i) {
        Json dict = random_filter(0);
        SCOPED_TRACE(json_dump(dict));
        auto filter = parse_filter(dict);
        Bitmap expected;
        for (Slot s = 0; s < metadata_by_slot.size(); ++s) {
            // The expected set comes from plain matching over live slots that have metadata, so it
            // is the truth the index must agree with whenever it answers.
            if (!deleted.contains(s) && metadata_by_slot[s] && filter.matches(*metadata_by_slot[s])) expected.add(s);
        }
        auto bitmap = filter.evaluate_bitmap(index);
        if (bitmap) {
            ++answered;
            // Deleted slots are subtracted from the index's answer before it is compared.
            EXPECT_EQ(slots_of(*bitmap - deleted), slots_of(expected));
        }
        auto packed_bitmap = filter.evaluate_bitmap(packed_index);
        // The index built from packed metadata must answer exactly when the JSON-built index
        // answers, and with the same slots.
        ASSERT_EQ(packed_bitmap.has_value(), bitmap.has_value());
        if (bitmap) EXPECT_EQ(slots_of(*packed_bitmap), slots_of(*bitmap));
        // count_by_filter must give the true count whether the index answered or the records were
        // scanned.
        EXPECT_EQ(count_by_filter(records, index, filter), expected.cardinality());
    }
    EXPECT_GT(answered, 100);  // the index answers a good share; the rest went to the scan
}

TEST(MetadataIndex, ReadersRunBesideOneWriter) {
    MetadataIndex index;
    index.index_json(0, Json{{"x", 0}, {"t", "even"}});
    std::atomic<bool> done{false};
    // The writer adds slots 1 to 3999 and, at every s ending in 9, removes s - 5 (slots 4, 14,
    // ..., 3994). That is 400 removals, which leaves 4000 - 400 = 3600 slots, each with x of 0 or
    // more.
    std::thread writer([&] {
        for (Slot s = 1; s < 4000; ++s) {
            index.index_json(s, Json{{"x", s % 50}, {"t", s % 2 ? "odd" : "even"}});
            if (s % 10 == 9) index.remove(s - 5);
        }
        done = true;
    });
    auto range = parse_filter(js(R"({"x": {"$gte": 0}})"));
    auto both = parse_filter(js(R"({"$or": [{"t": "odd"}, {"t": "even"}]})"));
    // While the writer runs, both filters must always be answerable, and no answer may hold more
    // than the 4000 slots ever indexed.
    while (!done) {
        auto a = range.evaluate_bitmap(index);
        auto b = both.evaluate_bitmap(index);
        EXPECT_TRUE(a && b);
        if (a && b) {
            EXPECT_LE(a->cardinality(), 4000u);
            EXPECT_LE(b->cardinality(), 4000u);
        }
    }
    writer.join();
    EXPECT_EQ(range.evaluate_bitmap(index)->cardinality(), 3600u);
}

TEST(MetadataIndexBytes, LayoutOfEachFieldKind) {
    // Portable bitmaps of {1} (18 bytes) and of nothing (8 bytes).
    const auto one = bytes_of({0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 1, 0});
    const auto none = bytes_of({0x3A, 0x30, 0, 0, 0, 0, 0, 0});
    auto expect = [](const std::vector<std::uint8_t>& head, std::vector<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out = head;
        for (auto& p : parts) append(out, p);
        return out;
    };
    // Inside the index's bytes, each bitmap is preceded by its length as four little-endian bytes.
    auto bitmap = [](const std::vector<std::uint8_t>& b) {
        std::vector<std::uint8_t> out;
        put_le(out, b.size(), 4);
        append(out, b);
        return out;
    };
    // Each expected form is this header followed by the kind's body. The byte after the one-letter
    // name is a tag: 1 for booleans, 0 for keywords and 2 for numerics, as the three expectations
    // below pin down.
    const auto field_head = [](char name, int tag) { return bytes_of({1, 0, 0, 0, 1, 0, 0, 0, name, tag}); };

    MetadataIndex booleans;
    booleans.index_json(1, js(R"({"b": true})"));
    // The boolean body holds the bitmap of true slots, then the bitmap of false slots; here only
    // slot 1 is true.
    EXPECT_EQ(booleans.to_bytes(), expect(field_head('b', 1), {bitmap(one), bitmap(none)}));

    MetadataIndex keywords;
    keywords.index_json(1, js(R"({"k": "v"})"));
    EXPECT_EQ(keywords.to_bytes(), expect(field_head('k', 0), {bytes_of({1, 0, 0, 0, 1, 0, 0, 0, 'v'}), bitmap(one)}));

    MetadataIndex numbers;
    numbers.index_json(1, js(R"({"n": 2.5})"));
    numbers.index_json(0, js(R"({"n": -1})"));
    // The numeric body is a count of keys, then each key as eight little-endian bytes in ascending
    // order, each followed by its bitmap. After that comes one more bitmap, here {1}.
    std::vector<std::uint8_t> entries = bytes_of({2, 0, 0, 0});
    put_le(entries, 0xBFF0000000000000ULL, 8);  // -1.0
    auto zero = bitmap(bytes_of({0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0}));
    append(entries, zero);
    put_le(entries, 0x4004000000000000ULL, 8);  // 2.5
    EXPECT_EQ(numbers.to_bytes(), expect(field_head('n', 2), {entries, bitmap(one)}));

    // An index with no fields writes only a zero count.
    EXPECT_EQ(MetadataIndex().to_bytes(), bytes_of({0, 0, 0, 0}));
}

TEST(MetadataIndexBytes, RoundTripKeepsEveryAnswerButNumericEquality) {
    MetadataIndex index;
    for (Slot s = 0; s < 5000; ++s) {
        // Every "n" value is a double, so the index sees only float numbers. "dense" is "yes" for
        // 4500 of the 5000 slots.
        index.index_json(s, Json{{"n", static_cast<double>(s % 97) / 4}, {"k", format("t{}", s % 31)},
                                 {"b", s % 3 == 0}, {"dense", s < 4500 ? "yes" : "no"}});
    }
    MetadataIndex back = MetadataIndex::from_bytes(index.to_bytes());
    EXPECT_EQ(back.field_count(), 4u);
    for (const char* filter : {R"({"n": {"$gt": 3.5}})", R"({"n": {"$lte": 0}})", R"({"k": "t7"})",
                               R"({"b": false})", R"({"dense": "yes", "n": {"$lt": 10}})",
                               R"({"k": {"$in": ["t1", "t30", "nope"]}})"}) {
        SCOPED_TRACE(filter);
        auto expected = parse_filter(js(filter)).evaluate_bitmap(index);
        auto actual = parse_filter(js(filter)).evaluate_bitmap(back);
        ASSERT_TRUE(expected && actual);
        EXPECT_EQ(*actual, *expected);
    }
    // The stored form does not say whether a number was an integer or a float.
    EXPECT_TRUE(parse_filter(js(R"({"n": 0.25})")).evaluate_bitmap(index));
    // After the round trip, float equality on "n" goes unanswered, while ranges and keyword and
    // boolean answers still match the original index.
    EXPECT_FALSE(parse_filter(js(R"({"n": 0.25})")).evaluate_bitmap(back));
    // Writing the read-back index gives a form that reads back to the same answers again.
    MetadataIndex again = MetadataIndex::from_bytes(back.to_bytes());
    EXPECT_EQ(*parse_filter(js(R"({"k": "t7"})")).evaluate_bitmap(again),
              *parse_filter(js(R"({"k": "t7"})")).evaluate_bitmap(index));
}

TEST(MetadataIndexBytes, DamagedBytesGiveErrorsNeverCrashes) {
    MetadataIndex index;
    for (Slot s = 0; s < 300; ++s) {
        index.index_json(s, Json{{"n", s % 7}, {"k", s % 2 ? "a" : "b"}, {"b", s % 5 == 0}});
    }
    const std::vector<std::uint8_t> good = index.to_bytes();
    // Every proper prefix of a good form must be rejected with a Serialization error whose message
    // starts with the fixed prefix; the full form plus one extra byte must be rejected as well.
    for (std::size_t len = 0; len < good.size(); ++len) {
        SCOPED_TRACE(len);
        try {
            MetadataIndex::from_bytes(std::span(good.data(), len));
            ADD_FAILURE() << "a truncated form was accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Serialization);
            EXPECT_EQ(std::string(e.what()).rfind("Corrupt metadata index: ", 0), 0u) << e.what();
        }
    }
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0);
    EXPECT_THROW(MetadataIndex::from_bytes(trailing), Error);

    // Mutations either read back as some index or fail cleanly.
    std::mt19937 rng(7);
    int rejected = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<std::uint8_t> bytes = good;
        // One to three random bytes are overwritten. The result may still parse as some index, and
        // evaluating on it must not crash; a rejection is counted only when it arrives as an
        // Error.
        for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
            bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        }
        try {
            MetadataIndex back = MetadataIndex::from_bytes(bytes);
            parse_filter(js(R"({"n": {"$gte": 0}})")).evaluate_bitmap(back);
        } catch (const Error&) {
            ++rejected;
        }
    }
    EXPECT_GT(rejected, 0);

    // Counts far beyond the bytes present stop at the end of the input.
    const std::vector<std::uint8_t> huge_counts[] = {
        bytes_of({0xFF, 0xFF, 0xFF, 0xFF}),
        bytes_of({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}),
        bytes_of({1, 0, 0, 0, 1, 0, 0, 0, 'x', 2, 0xFF, 0xFF, 0xFF, 0xFF}),
        bytes_of({1, 0, 0, 0, 1, 0, 0, 0, 'x', 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
        bytes_of({1, 0, 0, 0, 1, 0, 0, 0, 'x', 1, 0xFF, 0xFF, 0xFF, 0xFF}),
        bytes_of({1, 0, 0, 0, 1, 0, 0, 0, 'x', 3}),
    };
    for (const auto& bytes : huge_counts) EXPECT_THROW(MetadataIndex::from_bytes(bytes), Error);
}

TEST(MetadataIndexBytes, RejectsInconsistentContent) {
    auto field = [](char name, int tag, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> out = bytes_of({1, 0, 0, 0, 1, 0, 0, 0, name, tag});
        append(out, body);
        return out;
    };
    // An empty bitmap with its four-byte length prefix, reused as the body of every key, term and
    // boolean bitmap below.
    const auto empty = bytes_of({8, 0, 0, 0, 0x3A, 0x30, 0, 0, 0, 0, 0, 0});
    auto entry = [&](double key) {
        std::vector<std::uint8_t> out;
        put_le(out, std::bit_cast<std::uint64_t>(key), 8);
        append(out, empty);
        return out;
    };
    auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (auto& p : parts) append(out, p);
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // Numeric keys must strictly increase when compared as numbers, so 0.0 followed by -0.0 counts
    // as out of order even though their bits differ. A repeated term or field name is rejected,
    // and each case must produce exactly its message.
    const Case cases[] = {
        {"unknown kind", field('x', 3, {}), "Corrupt metadata index: unknown field kind"},
        {"numeric keys descending", field('x', 2, join({bytes_of({2, 0, 0, 0}), entry(2.0), entry(1.0)})),
         "Corrupt metadata index: numeric keys out of order"},
        {"numeric key twice", field('x', 2, join({bytes_of({2, 0, 0, 0}), entry(0.0), entry(-0.0)})),
         "Corrupt metadata index: numeric keys out of order"},
        {"NaN key", field('x', 2, join({bytes_of({1, 0, 0, 0}), entry(std::nan(""))})),
         "Corrupt metadata index: NaN numeric key"},
        {"term twice",
         field('x', 0, join({bytes_of({2, 0, 0, 0, 1, 0, 0, 0, 't'}), empty, bytes_of({1, 0, 0, 0, 't'}), empty})),
         "Corrupt metadata index: duplicate keyword term"},
        {"field twice",
         join({bytes_of({2, 0, 0, 0, 1, 0, 0, 0, 'x', 1}), empty, empty, bytes_of({1, 0, 0, 0, 'x', 1}), empty, empty}),
         "Corrupt metadata index: duplicate field name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            MetadataIndex::from_bytes(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(PortableBitmap, ReadsWhatCRoaringWritesIncludingRuns) {
    Bitmap b;
    // The first 65536 values fill container 0, and the remaining 4464 spill into container 1. The
    // values from 300000 to 320000 in steps of 3 are 6667 values in one container, more than the
    // 4096 an array container holds, so that container is a bitset.
    b.addRange(0, 70000);  // a full container and part of the next
    b.add(200000);
    for (std::uint32_t v = 300000; v < 320000; v += 3) b.add(v);  // a bitset container
    b.runOptimize();
    std::vector<std::uint8_t> out;
    ByteWriter(out).bitmap("bitmap length", b);
    // ByteWriter puts a four-byte length before the portable bytes, so the cookie sits at bytes 4
    // and 5, and the reader is handed the bytes after that prefix.
    ASSERT_EQ((out[4] | out[5] << 8), 12347);  // the run-container cookie
    Bitmap back = read_portable_bitmap(std::span(out).subspan(4), "test");
    EXPECT_EQ(back, b);

    Bitmap few;
    // Shifting by 16 puts each value in its own container, giving six containers.
    for (std::uint32_t key = 0; key < 6; ++key) few.add(key << 16);  // enough containers for offsets
    out.clear();
    ByteWriter(out).bitmap("bitmap length", few);
    EXPECT_EQ(read_portable_bitmap(std::span(out).subspan(4), "test"), few);
}

TEST(PortableBitmap, RejectsMalformedBitmaps) {
    auto no_runs = [](std::vector<std::pair<int, int>> header, std::vector<std::uint8_t> data) {
        std::vector<std::uint8_t> out;
        put_le(out, 12346, 4);
        put_le(out, header.size(), 4);
        for (auto [key, card] : header) {
            put_le(out, key, 2);
            // A Roaring container header stores the cardinality minus one.
            put_le(out, card - 1, 2);
        }
        for (std::size_t i = 0; i < header.size(); ++i) put_le(out, 0, 4);  // offsets, unchecked
        append(out, data);
        return out;
    };
    auto one_run_container = [](int card, std::vector<std::pair<int, int>> runs) {
        std::vector<std::uint8_t> out;
        put_le(out, 12347, 4);  // one container
        out.push_back(1);       // it is a run container
        put_le(out, 0, 2);
        put_le(out, card - 1, 2);
        put_le(out, runs.size(), 2);
        for (auto [start, length] : runs) {
            put_le(out, start, 2);
            put_le(out, length, 2);
        }
        return out;
    };
    // 8192 zero bytes are a 65536-bit bitset with no bits set, while the header claims 4097
    // values; a count above 4096 makes the container a bitset.
    std::vector<std::uint8_t> zero_bitset(8192, 0);
    std::vector<std::uint8_t> too_many;
    put_le(too_many, 12346, 4);
    // 70000 containers exceed the 65536 keys a 16-bit container key allows.
    put_le(too_many, 70000, 4);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* reason;
    };
    // A run's second number is its length minus one, so {65530, 10} covers 65530 to 65540, past
    // 65535. {0, 4} covers five values where the header claims three. An array of two values needs
    // four bytes and gets three, and an array of one value gets a third byte it does not use.
    const Case cases[] = {
        {"unknown cookie", bytes_of({1, 2, 3, 4, 0, 0, 0, 0}), "unknown bitmap cookie"},
        {"too many containers", too_many, "bitmap has too many containers"},
        {"keys out of order", no_runs({{1, 1}, {0, 1}}, bytes_of({0, 0, 0, 0})), "bitmap container keys out of order"},
        {"same key twice", no_runs({{1, 1}, {1, 1}}, bytes_of({0, 0, 1, 0})), "bitmap container keys out of order"},
        {"array unsorted", no_runs({{0, 2}}, bytes_of({5, 0, 3, 0})), "bitmap array values out of order"},
        {"array duplicate", no_runs({{0, 2}}, bytes_of({3, 0, 3, 0})), "bitmap array values out of order"},
        {"bitset count", no_runs({{0, 4097}}, zero_bitset), "bitmap bitset cardinality mismatch"},
        {"empty run container", one_run_container(1, {}), "bitmap run container is empty"},
        {"overlapping runs", one_run_container(8, {{0, 4}, {3, 1}}), "bitmap runs overlap or are out of order"},
        {"run past container", one_run_container(11, {{65530, 10}}), "bitmap run exceeds its container"},
        {"run count", one_run_container(3, {{0, 4}}), "bitmap run cardinality mismatch"},
        {"truncated", no_runs({{0, 2}}, bytes_of({1, 0, 2})), "truncated"},
        {"trailing", no_runs({{0, 1}}, bytes_of({1, 0, 9})), "trailing bytes after bitmap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            read_portable_bitmap(c.bytes, "test");
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Corrupt test: ") + c.reason);
        }
    }
}

TEST(MetadataIndexBytes, OversizeItemsNameThemselves) {
    // The largest u32 value passes through unchanged, and one more throws an Io error whose
    // message names the item and gives its value.
    EXPECT_EQ(stored_u32("term length", 4294967295ULL), 4294967295u);
    try {
        stored_u32("field count", 4294967296ULL);
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "field count exceeds u32::MAX: 4294967296");
        EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
}
