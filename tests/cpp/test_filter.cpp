/*
 * Tests that dictionary-shaped JSON filters parse into MetadataFilter trees, that bad filters fail
 * with exact messages, and that parsed filters match metadata the same way whether it is read as
 * Json or as a PackedJson view. describe turns a parsed tree into one line, so each table row
 * compares two strings. The FilterOnStore fixture keeps a RecordStore and a MetadataIndex in step.
 * It then checks count_by_filter, which may answer from the index, against ids_matching_filter,
 * which scans records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "vector/metadata/metadata_index.hpp"
#include "vector/store/filter_scan.hpp"
#include "vector/store/record_store.hpp"

using namespace tavrin;
using namespace tavrin::vector::store;
using namespace tavrin::vector::metadata;

namespace {

// Every table row is written as JSON text and parsed here, so filters and metadata share one
// notation.
Json js(const char* text) { return Json::parse(text); }

// A compact rendering of a parsed filter, so parse results read as one line per case.
std::string describe(const MetadataFilter& f) {
    using F = MetadataFilter;
    // Children are joined by commas with no spaces and rendered by recursing into describe, so an
    // And with two equalities reads "And(Eq(b,2),Eq(c,3))".
    auto list = [](const std::vector<MetadataFilter>& fs) {
        std::string out;
        for (std::size_t i = 0; i < fs.size(); ++i) {
            if (i > 0) out += ",";
            out += describe(fs[i]);
        }
        return out;
    };
    // Range bounds are printed as doubles, so a bound of true shows as 1, 3 shows as 3 and 2.5
    // shows as 2.5, as the table expects.
    auto num = [](double x) { return format("{}", x); };
    // Each branch handles one alternative of the node variant. Eq, Ne and In print their operands
    // through json_dump, so strings keep their quotes. Contains prints its text bare, giving
    // "Contains(a,ab)".
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, F::Eq>) return "Eq(" + v.field + "," + json_dump(v.value) + ")";
            if constexpr (std::is_same_v<T, F::Ne>) return "Ne(" + v.field + "," + json_dump(v.value) + ")";
            if constexpr (std::is_same_v<T, F::Gte>) return "Gte(" + v.field + "," + num(v.bound) + ")";
            if constexpr (std::is_same_v<T, F::Lt>) return "Lt(" + v.field + "," + num(v.bound) + ")";
            if constexpr (std::is_same_v<T, F::Gt>) return "Gt(" + v.field + "," + num(v.bound) + ")";
            if constexpr (std::is_same_v<T, F::Lte>) return "Lte(" + v.field + "," + num(v.bound) + ")";
            // The In values are wrapped in a Json array so they print in the same notation as an
            // Eq operand.
            if constexpr (std::is_same_v<T, F::In>) return "In(" + v.field + "," + json_dump(Json(v.values)) + ")";
            if constexpr (std::is_same_v<T, F::Contains>) return "Contains(" + v.field + "," + v.text + ")";
            if constexpr (std::is_same_v<T, F::And>) return "And(" + list(v.filters) + ")";
            if constexpr (std::is_same_v<T, F::Or>) return "Or(" + list(v.filters) + ")";
            // Not holds its child through a pointer, so it is dereferenced before recursing.
            if constexpr (std::is_same_v<T, F::Not>) return "Not(" + describe(*v.filter) + ")";
        },
        f.node);
}

}  // namespace

TEST(FilterParse, Table) {
    struct Case {
        const char* dict;
        const char* parsed;
    };
    // The rows pin down several rules. A single field becomes a bare node, while several fields or
    // operators become an And in key order. An empty dict, or a field with an empty operator dict,
    // becomes And(). When combinators appear together, $and wins over $or, $or wins over $not, and
    // $not wins over plain fields, which are then dropped. An unrecognised $-key whose value is an
    // operator dict is treated as a field name.
    const Case cases[] = {
        {R"({})", "And()"},
        {R"({"$and": []})", "And()"},
        {R"({"$or": []})", "Or()"},
        {R"({"a": 1})", "Eq(a,1)"},
        {R"({"a": "x", "b": null})", "And(Eq(a,\"x\"),Eq(b,null))"},
        {R"({"a": [1, "x"]})", "Eq(a,[1,\"x\"])"},
        {R"({"$weird": {"$eq": 5}})", "Eq($weird,5)"},
        {R"({"a": {"$eq": {"k": 1}}})", "Eq(a,{\"k\":1})"},
        {R"({"a": {"$ne": -2}})", "Ne(a,-2)"},
        {R"({"a": {"$gt": 3}})", "Gt(a,3)"},
        {R"({"a": {"$gte": 2.5}})", "Gte(a,2.5)"},
        {R"({"a": {"$lt": -1}})", "Lt(a,-1)"},
        {R"({"a": {"$lte": true}})", "Lte(a,1)"},
        {R"({"a": {"$in": [1, "x", null]}})", "In(a,[1,\"x\",null])"},
        {R"({"a": {"$in": []}})", "In(a,[])"},
        {R"({"a": {"$contains": "ab"}})", "Contains(a,ab)"},
        {R"({"a": {"$gt": 3, "$lt": 9}})", "And(Gt(a,3),Lt(a,9))"},
        {R"({"a": {}})", "And()"},
        {R"({"a": 1, "$or": [{"b": 2}]})", "Or(Eq(b,2))"},
        {R"({"$and": [{"a": 1}], "$or": [{"b": 2}], "$not": {"c": 3}})", "And(Eq(a,1))"},
        {R"({"$or": [{"a": 1}], "$not": {"c": 3}})", "Or(Eq(a,1))"},
        {R"({"$not": {"a": 1}, "b": 2})", "Not(Eq(a,1))"},
        {R"({"$not": {"$not": {}}})", "Not(Not(And()))"},
        {R"({"$and": [{"a": {"$gte": 1}}, {"$or": [{"b": "x"}, {"c": {"$ne": true}}]}]})",
         "And(Gte(a,1),Or(Eq(b,\"x\"),Ne(c,true)))"},
    };
    for (const Case& c : cases) {
        // The trace attaches the input text to any failure, so a failing row can be told apart
        // inside the loop.
        SCOPED_TRACE(c.dict);
        EXPECT_EQ(describe(parse_filter(js(c.dict))), c.parsed);
    }
}

TEST(FilterParse, ErrorsTable) {
    struct Case {
        const char* dict;
        const char* message;
        bool type_error;
    };
    // Structural mistakes are Error with kind InvalidArgument, and operand type mistakes are
    // FilterTypeError, named with Python type names such as str, NoneType and list. An error
    // inside $not or $or carries the same message as one at top level.
    const Case cases[] = {
        {R"({"$and": {"a": 1}})", "$and must be an array of filters", false},
        {R"({"$and": [{"a": 1}, 2]})", "Each $and element must be a dict", false},
        {R"({"$or": "a"})", "$or must be an array of filters", false},
        {R"({"$or": [[]]})", "Each $or element must be a dict", false},
        {R"({"$not": [{"a": 1}]})", "$not must be a filter dict", false},
        {R"({"a": {"$regex": "x"}})", "Unknown filter operator: $regex", false},
        {R"({"$nor": [{"a": 1}]})", "Unknown filter operator: $nor", false},
        {R"({"$or": [{"a": {"$gt": 1, "$like": 2}}]})", "Unknown filter operator: $like", false},
        {R"({"$not": {"$and": 3}})", "$and must be an array of filters", false},
        {R"({"a": {"$gt": "3"}})", "$gt value must be an int or float, got str", true},
        {R"({"a": {"$lte": null}})", "$lte value must be an int or float, got NoneType", true},
        {R"({"a": {"$in": "xy"}})", "$in value must be a list, got str", true},
        {R"({"a": {"$contains": ["x"]}})", "$contains value must be a str, got list", true},
        {R"([1])", "filter must be a dict, got list", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dict);
        try {
            parse_filter(js(c.dict));
            // ADD_FAILURE records the failure without leaving the loop, so the remaining rows
            // still run.
            ADD_FAILURE() << "no error";
        } catch (const FilterTypeError& e) {
            EXPECT_TRUE(c.type_error);
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const Error& e) {
            EXPECT_FALSE(c.type_error);
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
        }
    }
}

TEST(FilterParse, NonFiniteOperands) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Equality operands compare against metadata, where NaN and infinities were stored as null.
    Json eq = {{"a", {{"$eq", nan}}}, {"b", {{"$in", Json::array({inf, 1})}}}, {"c", -inf}};
    // NaN given to $eq, infinity inside $in and a bare -inf all become null, so the filter renders
    // with null where the numbers were.
    EXPECT_EQ(describe(parse_filter(eq)), "And(Eq(a,null),In(b,[null,1]),Eq(c,null))");
    EXPECT_TRUE(parse_filter(eq).matches(js(R"({"a": null, "b": null, "c": null})")));
    // Range operands keep Python's float semantics: NaN matches nothing, infinities bound.
    Json m = js(R"({"a": 5})");
    // Any comparison with a NaN bound is false, so neither $gt nor $lte matches 5.
    EXPECT_FALSE(parse_filter({{"a", {{"$gt", nan}}}}).matches(m));
    EXPECT_FALSE(parse_filter({{"a", {{"$lte", nan}}}}).matches(m));
    // An infinite bound still orders: 5 < inf holds, and 5 > inf does not.
    EXPECT_TRUE(parse_filter({{"a", {{"$lt", inf}}}}).matches(m));
    EXPECT_FALSE(parse_filter({{"a", {{"$gt", inf}}}}).matches(m));
}

TEST(FilterMatch, Table) {
    struct Case {
        const char* filter;
        const char* metadata;
        bool expected;
    };
    // Ordering compares numbers across kinds while equality does not. For example,
    // 18446744073709551615 (about 1.84e19) is greater than 1e19. Negative zero orders as zero:
    // -0.0 < 0 is false and 0 <= -0.0 is true.
    const Case cases[] = {
        // Equality is by kind and value: the integer 1 is not the float 1.0.
        {R"({"x": 1})", R"({"x": 1})", true},
        {R"({"x": 1})", R"({"x": 1.0})", false},
        {R"({"x": 1.0})", R"({"x": 1.0})", true},
        {R"({"x": -3})", R"({"x": -3})", true},
        {R"({"x": true})", R"({"x": 1})", false},
        {R"({"x": "1"})", R"({"x": 1})", false},
        {R"({"x": null})", R"({"x": null})", true},
        {R"({"x": null})", R"({})", false},
        {R"({"x": [1, {"k": "v"}]})", R"({"x": [1, {"k": "v"}]})", true},
        {R"({"x": [1, {"k": "v"}]})", R"({"x": [1.0, {"k": "v"}]})", false},
        {R"({"x": {"$eq": {"a": 1, "b": 2}}})", R"({"x": {"b": 2, "a": 1}})", true},
        {R"({"x": {"$eq": {"a": 1}}})", R"({"x": {"a": 1, "b": 2}})", false},
        // Field names are exact top-level keys, never paths.
        {R"({"x.y": 1})", R"({"x": {"y": 1}})", false},
        {R"({"x.y": 1})", R"({"x.y": 1})", true},
        // Ne holds for missing fields and for non-object metadata.
        {R"({"x": {"$ne": 1}})", R"({"x": 1})", false},
        {R"({"x": {"$ne": 1}})", R"({"x": 1.0})", true},
        {R"({"x": {"$ne": 1}})", R"({})", true},
        {R"({"x": {"$ne": 1}})", R"([1])", true},
        {R"({"x": 1})", R"("x")", false},
        // Ordering operators take any number kind and nothing else.
        {R"({"x": {"$gt": 1}})", R"({"x": 1})", false},
        {R"({"x": {"$gt": 1}})", R"({"x": 1.5})", true},
        {R"({"x": {"$gte": 1}})", R"({"x": 1})", true},
        {R"({"x": {"$gte": 1.5}})", R"({"x": 1})", false},
        {R"({"x": {"$lt": 0}})", R"({"x": -1})", true},
        {R"({"x": {"$lt": 0}})", R"({"x": -0.0})", false},
        {R"({"x": {"$lte": -0.0}})", R"({"x": 0})", true},
        {R"({"x": {"$lte": 2}})", R"({"x": 2.0})", true},
        {R"({"x": {"$gt": 0}})", R"({"x": "5"})", false},
        {R"({"x": {"$gt": 0}})", R"({"x": true})", false},
        {R"({"x": {"$gt": 0}})", R"({"x": [5]})", false},
        {R"({"x": {"$lt": 10}})", R"({})", false},
        {R"({"x": {"$gt": 1e19}})", R"({"x": 18446744073709551615})", true},
        // In uses the same equality as Eq.
        {R"({"x": {"$in": [1, "a"]}})", R"({"x": "a"})", true},
        {R"({"x": {"$in": [1, "a"]}})", R"({"x": 1.0})", false},
        {R"({"x": {"$in": [null]}})", R"({"x": null})", true},
        {R"({"x": {"$in": [null]}})", R"({})", false},
        {R"({"x": {"$in": []}})", R"({"x": 1})", false},
        // Contains is a substring test on strings only.
        {R"({"x": {"$contains": "ell"}})", R"({"x": "hello"})", true},
        {R"({"x": {"$contains": "ell"}})", R"({"x": ["ell"]})", false},
        {R"({"x": {"$contains": ""}})", R"({"x": ""})", true},
        {R"({"x": {"$contains": ""}})", R"({"x": 3})", false},
        {R"({"x": {"$contains": "é"}})", R"({"x": "café"})", true},
        // Combinators.
        {R"({})", R"({})", true},
        {R"({})", R"(null)", true},
        {R"({"$and": []})", R"({"x": 1})", true},
        {R"({"$or": []})", R"({"x": 1})", false},
        {R"({"x": {"$gt": 1, "$lt": 3}})", R"({"x": 2})", true},
        {R"({"x": {"$gt": 1, "$lt": 3}})", R"({"x": 3})", false},
        {R"({"$or": [{"x": 1}, {"y": "a"}]})", R"({"y": "a"})", true},
        {R"({"$not": {"x": 1}})", R"({"x": 1})", false},
        {R"({"$not": {"x": 1}})", R"({})", true},
        {R"({"$not": {"$not": {"x": 1}}})", R"({"x": 1})", true},
        {R"({"$not": {"$not": {"$not": {"x": 1}}}})", R"({"x": 1})", false},
        {R"({"x": 1, "$or": [{"y": 2}]})", R"({"y": 2})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " on " + c.metadata);
        // The filter is parsed once and then run against two forms of the same metadata.
        const MetadataFilter filter = parse_filter(js(c.filter));
        EXPECT_EQ(filter.matches(js(c.metadata)), c.expected);
        // The packed form, read in place, answers alike.
        EXPECT_EQ(filter.matches(PackedJson(js(c.metadata)).view()), c.expected);
    }
}

TEST(FilterMatch, MatchesEverythingOnlyForEmptyAnd) {
    // Only an And with no children reports matches_everything; an empty Or matches nothing, so it
    // must report false.
    EXPECT_TRUE(parse_filter(js("{}")).matches_everything());
    EXPECT_TRUE(parse_filter(js(R"({"$and": []})")).matches_everything());
    EXPECT_FALSE(parse_filter(js(R"({"$or": []})")).matches_everything());
    EXPECT_FALSE(parse_filter(js(R"({"a": 1})")).matches_everything());
    // The values tag() returns for an Eq node and a Not node are pinned here, so a change to them
    // fails this test.
    EXPECT_EQ(parse_filter(js(R"({"a": 1})")).tag(), 0u);
    EXPECT_EQ(parse_filter(js(R"({"$not": {"a": 1}})")).tag(), 10u);
}

// Count and delete see live records that have metadata; the index answers when it can.
class FilterOnStore : public ::testing::Test {
protected:
    // The index entries of an id's current slot are removed before set stores the replacement, so
    // a replaced record leaves nothing behind in the index. A record stored without metadata is
    // never indexed. Every record gets the same one-element vector, because only metadata matters
    // in these tests.
    void put(const std::string& id, std::optional<Json> metadata) {
        if (auto old = records.slot_of(id)) index.remove(*old);
        Slot slot = records.set(id, {0.0f}, metadata);
        if (metadata) index.index_json(slot, *metadata);
    }
    void drop(const std::string& id) {
        // remove yields a slot only when the id was present, so dropping an unknown id touches
        // neither the store nor the index.
        if (auto slot = records.remove(id)) index.remove(*slot);
    }
    // count passes the index to count_by_filter, while ids scans the records alone. Comparing the
    // two checks the index answer against a scan.
    std::uint64_t count(const char* filter) { return count_by_filter(records, index, parse_filter(js(filter))); }
    std::vector<std::string> ids(const char* filter) { return ids_matching_filter(records, parse_filter(js(filter))); }

    RecordStore records;
    MetadataIndex index;
};

TEST_F(FilterOnStore, CountAndDeleteSkipRecordsWithoutMetadata) {
    put("a", js(R"({"x": 1, "tag": "red"})"));
    put("b", js(R"({"x": 2, "tag": "blue"})"));
    put("c", std::nullopt);
    put("d", js(R"({"tag": "red"})"));
    put("b", js(R"({"x": 3, "tag": "red"})"));  // replaced: the old slot is tombstoned
    drop("d");

    // After the puts and the drop, the live records are a {x:1}, b {x:3} and c with no metadata.
    // $ne 5 therefore counts a and b only, even though $ne holds on an empty object.
    EXPECT_EQ(count(R"({"x": {"$ne": 5}})"), 2u);
    EXPECT_EQ(ids(R"({"x": {"$ne": 5}})"), (std::vector<std::string>{"a", "b"}));
    // The search paths, by contrast, offer an empty object for a record without metadata.
    EXPECT_TRUE(parse_filter(js(R"({"x": {"$ne": 5}})")).matches(Json::object()));

    // The empty filter also skips c, so it counts 2 rather than 3.
    EXPECT_EQ(count("{}"), 2u);
    EXPECT_EQ(count(R"({"tag": "red"})"), 2u);    // answered by the index
    EXPECT_EQ(count(R"({"tag": "blue"})"), 0u);   // only a tombstoned slot held it
    // Only b, with x=3, reaches 2, because a has x=1.
    EXPECT_EQ(count(R"({"x": {"$gte": 2}})"), 1u);
    EXPECT_EQ(ids(R"({"x": {"$gte": 2}})"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(count(R"({"$or": []})"), 0u);
}

TEST_F(FilterOnStore, LaterValuesOfAnotherKindAreCountedByScanning) {
    put("n", js(R"({"f": 7})"));
    put("s", js(R"({"f": "seven"})"));
    put("t", js(R"({"f": "seven", "g": 1.0})"));
    put("u", js(R"({"g": 1})"));
    // The first value stored under f was the number 7, so the index records f as Numeric, and its
    // later string values are not indexed as strings.
    EXPECT_EQ(index.field_kind("f"), vector::metadata::FieldKind::Numeric);
    auto by_string = parse_filter(js(R"({"f": "seven"})"));
    // A string equality on a Numeric field has no bitmap answer, so count_by_filter falls back to
    // scanning and finds s and t.
    EXPECT_FALSE(by_string.evaluate_bitmap(index).has_value());
    EXPECT_EQ(count_by_filter(records, index, by_string), 2u);
    // The integer 1 and the float 1.0 share an index key but not an answer.
    EXPECT_EQ(count(R"({"g": 1})"), 1u);
    EXPECT_EQ(ids(R"({"g": 1})"), (std::vector<std::string>{"u"}));
    EXPECT_EQ(count(R"({"g": 1.0})"), 1u);
    EXPECT_EQ(count(R"({"g": {"$in": [1, 1.0]}})"), 2u);
    // The $in list joins the numeric match n with the string matches s and t, for 3.
    EXPECT_EQ(count(R"({"f": {"$in": [7, "seven"]}})"), 3u);
}
