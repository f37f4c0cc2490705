#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/packed_json.hpp"

using namespace tavrin;

namespace {

std::vector<std::uint8_t> pack(const Json& value) {
    std::vector<std::uint8_t> out;
    pack_json(value, out);
    return out;
}

// Same kind and value all the way down, and the same bits for floats (-0.0 is not 0.0 here).
void expect_identical(const Json& a, const Json& b) {
    ASSERT_EQ(a.type(), b.type()) << json_dump(a) << " vs " << json_dump(b);
    switch (a.type()) {
        case Json::value_t::number_float:
            EXPECT_EQ(std::signbit(a.get<double>()), std::signbit(b.get<double>()));
            EXPECT_EQ(a.get<double>(), b.get<double>());
            return;
        case Json::value_t::array:
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t i = 0; i < a.size(); ++i) expect_identical(a[i], b[i]);
            return;
        case Json::value_t::object: {
            ASSERT_EQ(a.size(), b.size());
            auto ib = b.begin();
            for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
                EXPECT_EQ(ia.key(), ib.key());
                expect_identical(ia.value(), ib.value());
            }
            return;
        }
        default: EXPECT_EQ(a, b);
    }
}

Json nested(int levels, bool objects) {
    Json value = "leaf";
    for (int i = 0; i < levels; ++i) value = objects ? Json{{"k", value}} : Json::array({value});
    return value;
}

std::vector<Json> awkward_values() {
    return {
        nullptr,
        true,
        false,
        Json(std::uint64_t{0}),
        Json(std::int64_t{0}),  // a signed zero integer stays signed
        Json(std::int64_t{5}),
        Json(std::uint64_t{5}),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::numeric_limits<std::int64_t>::max()),
        Json(std::numeric_limits<std::uint64_t>::max()),
        Json(-1),
        Json(0.0),
        Json(-0.0),
        Json(1.0),
        Json(5e-324),
        Json(std::numeric_limits<double>::max()),
        Json(-1.5e300),
        "",
        "plain",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\ \" \n \t",
        std::string("nul\0inside", 10),
        std::string(300, 'x'),  // a length past one varint byte
        Json::array(),
        Json::object(),
        Json::parse(R"([[], {}, [[]], {"": {}}])"),
        Json::parse(R"({"b": 1, "a": [1, -2, 3.5, "x", null, true], "\u00e9": {"z": false, "y": {}}, "": 0})"),
        Json{{"n", -0.0},
             {"big", std::numeric_limits<std::uint64_t>::max()},
             {"neg", std::numeric_limits<std::int64_t>::min()}},
        nested(128, true),
        nested(128, false),
        nested(kMaxPackedDepth, true),
    };
}

TEST(PackedJson, RoundTripsAwkwardValuesExactly) {
    for (const Json& value : awkward_values()) {
        SCOPED_TRACE(json_dump(value).substr(0, 200));
        const auto bytes = pack(value);
        expect_identical(unpack_json(bytes), value);
        // The owning form and its copies hold the same bytes.
        PackedJson owned(value);
        PackedJson copy = owned;
        EXPECT_EQ(std::vector<std::uint8_t>(copy.bytes().begin(), copy.bytes().end()), bytes);
        expect_identical(copy.json(), value);
    }
}

TEST(PackedJson, TextParsesStraightIntoTheSameBytes) {
    const char* texts[] = {
        "null",
        "true",
        "0",
        "-0",
        "-0.0",
        "18446744073709551615",
        "-9223372036854775808",
        "1e400x",
        "18446744073709551616",  // past u64: nlohmann makes it a float
        R"({"b": 2, "a": 1, "c": {"z": [1, {"y": 2, "x": 3}], "a": null}})",
        R"({"k": 1, "k": [1, 2], "j": 0, "k": {"last": true}})",  // the last of equal keys wins
        R"([{"dup": 1, "dup": 2}, [], {}, "\u00e9\ud83d\ude00"])",
        R"({"": {"": {"": []}}})",
        "[1, 2,]",
        "{\"a\" 1}",
        "",
        "[1] 2",
        "\"\xff\"",
        // Numbers at and past the edges of their kinds, and malformed ones.
        "1e400",
        "-1e400",
        "1e-400",
        "4.9e-324",
        "123456789012345678901234567890",
        "-9223372036854775809",
        "0.1e1",
        "1E+2",
        "-0e-0",
        "01",
        "1.",
        ".5",
        "-",
        "+1",
        "1e",
        "1e+",
        "--1",
        "1.e3",
        "-01",
        // Escapes, surrogates and raw bytes in strings.
        R"("\u00e9\ud83d\ude00\n\/\b\f\r\t\"\\")",
        R"("\ud83d")",
        R"("\ude00")",
        R"("\ud83d\u0041")",
        R"("\x")",
        R"("\u12")",
        R"("\u12G4")",
        "\"a\x01b\"",
        "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"abc",
        "\"ab\\",
        "\"ab\\\"",
        // Literals, whitespace and structure.
        "tru",
        "nul",
        "falsey",
        " \t\n\r[ 1 , 2 ]\r\n ",
        "\f1",
        "[1,]",
        "{,}",
        "{\"a\":}",
        "{\"a\":1,}",
        "{\"a\"}",
        "{1:2}",
        "[",
        "]",
        "{",
        "[[[]]",
        "\"\"",
        "{\"\":\"\"}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Json parsed = Json::parse(text, nullptr, false);
        std::vector<std::uint8_t> bytes;
        const bool ok = pack_json_text(text, bytes);
        EXPECT_EQ(ok, !parsed.is_discarded());
        if (ok) {
            EXPECT_EQ(bytes, pack(parsed));
        }
    }
    std::vector<std::uint8_t> bytes;
    const std::string deep = std::string(kMaxPackedDepth + 1, '[') + std::string(kMaxPackedDepth + 1, ']');
    EXPECT_FALSE(pack_json_text(deep, bytes));
    EXPECT_TRUE(pack_json_text(deep.substr(1, deep.size() - 2), bytes));
}

TEST(PackedJson, EmptyObjectAndAbsentTakeNoAllocation) {
    PackedJson absent;
    PackedJson none(std::nullopt);
    PackedJson empty(Json::object());
    PackedJson from_bytes = PackedJson::from_packed(pack(Json::object()));
    EXPECT_FALSE(absent.has_value());
    EXPECT_FALSE(none.has_value());
    EXPECT_FALSE(absent.to_optional().has_value());
    for (const PackedJson* value : {&absent, &empty, &from_bytes}) {
        EXPECT_EQ(value->heap_bytes(), 0u);
        expect_identical(value->json(), Json::object());
    }
    EXPECT_TRUE(empty.has_value());
    EXPECT_TRUE(from_bytes.has_value());
    PackedJson one(Json{{"a", 1}});
    EXPECT_GT(one.heap_bytes(), 0u);
    PackedJson moved = std::move(one);
    EXPECT_FALSE(one.has_value());  // NOLINT: the moved-from state is what is tested
    expect_identical(one.json(), Json::object());
    expect_identical(moved.json(), Json{{"a", 1}});
}

TEST(PackedJson, RefusesWhatItCannotHold) {
    EXPECT_THROW(pack(nested(kMaxPackedDepth + 1, false)), Error);
    EXPECT_THROW(pack(Json::binary({1, 2})), Error);
}

// Every prefix of a valid encoding, and bytes that claim more than they hold, are errors.
TEST(PackedJson, DamagedBytesAreErrorsNotCrashes) {
    const Json value = Json::parse(R"({"a": [1, -2, 3.5, "text", {"b": null}], "c": true, "d": 18446744073709551615})");
    const auto bytes = pack(value);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        const std::span<const std::uint8_t> prefix(bytes.data(), n);
        EXPECT_THROW(unpack_json(prefix), CompactDecodeError);
    }
    std::vector<std::uint8_t> trailing = bytes;
    trailing.push_back(0);
    EXPECT_THROW(unpack_json(trailing), CompactDecodeError);

    const std::vector<std::vector<std::uint8_t>> damaged = {
        {9},                                                                    // unknown tag
        {0xFF},                                                                 // unknown tag
        {6, 0x85, 0x80, 0x80, 0x80, 0x10},                                      // a string longer than the bytes
        {7, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0},                                   // an array count past the bytes
        {8, 1, 5, 'a'},                                                         // a key cut short
        {3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // a varint that never ends
        {5, 0, 0, 0},                                                           // a float cut short
    };
    for (const auto& bad : damaged) {
        SCOPED_TRACE(int(bad[0]));
        EXPECT_THROW(unpack_json(bad), CompactDecodeError);
        // The same damage as the value of a member, read by the in-place readers.
        std::vector<std::uint8_t> member = {8, 1, 1, 'k'};
        member.insert(member.end(), bad.begin(), bad.end());
        EXPECT_THROW(unpack_json(member), CompactDecodeError);
        EXPECT_THROW(PackedJsonView(member).field("k"), CompactDecodeError);
        EXPECT_THROW(PackedJsonView(member).for_each_field([](std::string_view, const PackedValue&) {}),
                     CompactDecodeError);
    }
    // Nesting past the limit ends in an error, not a stack overflow: arrays of one element.
    std::vector<std::uint8_t> deep;
    for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {7, 1});
    deep.push_back(0);
    EXPECT_THROW(unpack_json(deep), CompactDecodeError);
    std::vector<std::uint8_t> deep_field = {8, 1, 1, 'k'};
    deep_field.insert(deep_field.end(), deep.begin(), deep.end());
    EXPECT_THROW(PackedJsonView(deep_field).field("k"), CompactDecodeError);
}

TEST(PackedJson, FieldsReadInPlace) {
    const auto bytes = pack(Json::parse(R"({"a": 1, "b": [1, {"x": 2}], "c": "text", "d": -0.0, "e": -7})"));
    const PackedJsonView view(bytes);
    EXPECT_EQ(view.field("a")->tag, PackedTag::Unsigned);
    EXPECT_EQ(view.field("a")->unsigned_value, 1u);
    EXPECT_EQ(view.field("c")->text, "text");
    EXPECT_TRUE(std::signbit(view.field("d")->float_value));
    EXPECT_EQ(view.field("e")->integer_value, -7);
    expect_identical(view.field("b")->json(), Json::parse(R"([1, {"x": 2}])"));
    EXPECT_FALSE(view.field("x").has_value());   // inside a nested object only
    EXPECT_FALSE(view.field("bb").has_value());  // between two keys
    EXPECT_FALSE(view.field("").has_value());
    EXPECT_FALSE(PackedJsonView(pack(Json::array({1}))).field("a").has_value());

    std::vector<std::string> keys;
    view.for_each_field([&](std::string_view key, const PackedValue&) { keys.emplace_back(key); });
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(PackedJson, SameKindEqualityMatchesJsonSame) {
    const std::vector<Json> values = {
        nullptr,
        true,
        false,
        Json(std::uint64_t{1}),
        Json(std::int64_t{1}),
        Json(-1),
        Json(1.0),
        Json(-0.0),
        Json(0.0),
        Json(std::numeric_limits<std::uint64_t>::max()),
        Json(-1.0),
        "1",
        "",
        Json::array({1}),
        Json::array({1.0}),
        Json{{"a", 1}},
        Json{{"a", 1u}},
        Json::object(),
    };
    for (const Json& a : values) {
        const auto bytes = pack(a);
        CompactReader in(bytes);
        const PackedValue packed = read_packed_value(in);
        for (const Json& b : values) {
            EXPECT_EQ(packed_same(packed, b), json_same(a, b)) << json_dump(a) << " vs " << json_dump(b);
        }
    }
}

}  // namespace

// The JSON text written for the log and the main file, from a Json and from packed bytes: the
// same text nlohmann writes, which reads back to the same value of the same kind.
TEST(JsonText, MatchesNlohmannAndReadsBackTheSameValue) {
    std::vector<Json> values = awkward_values();
    // Escapes at every offset within an 8-byte word, and runs of plain bytes around them.
    for (const char* special : {"\"", "\\", "\x01", "\x1f", "\n", "\xc3\xa9", "\xf0\x9f\x98\x80", "\x7f"}) {
        for (std::size_t at = 0; at < 17; ++at) {
            values.emplace_back(std::string(at, 'a') + special + std::string(9, 'b'));
        }
    }
    for (const Json& value : values) {
        SCOPED_TRACE(value.dump().substr(0, 120));
        const std::string expected = value.dump();
        std::string from_tree;
        append_json_text(value, from_tree);
        EXPECT_EQ(from_tree, expected);
        std::string from_packed;
        append_json_text(PackedJsonView(pack(value)), from_packed);
        EXPECT_EQ(from_packed, expected);
        const Json back = Json::parse(from_packed);
        EXPECT_TRUE(json_same(back, value));
        if (value.is_number_float()) {
            EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(value.get<double>()));
        }
    }
}

TEST(JsonText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\xff!", "a\xef\xbf\xbd!"},                                                // a byte no sequence starts with
        {"\xc3", "\xef\xbf\xbd"},                                                    // a sequence cut short at the end
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                    // an overlong form
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                    // a surrogate
        {"\xf4\x90\x80\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},  // past U+10FFFF
    };
    for (const auto& [bytes, replaced] : cases) {
        std::string text;
        append_json_text(Json(bytes), text);
        EXPECT_EQ(text, "\"" + replaced + "\"");
        EXPECT_EQ(Json::parse(text).get<std::string>(), replaced);
    }
    // Numbers JSON cannot hold are written as null, as nlohmann writes them.
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        std::string text;
        append_json_text(Json(v), text);
        EXPECT_EQ(text, "null");
    }
}

// Text parsed into the packed form against nlohmann's parser on many small mutations of valid
// JSON: the same verdict, and the same value where both accept it.
TEST(PackedJson, TextParserAgreesWithNlohmannOnMutatedText) {
    const std::string seeds[] = {
        R"({"category": "c3", "price": 12.5, "flag": true, "n": -7, "tags": ["a", "b\u00e9"], "o": {"x": null}})",
        R"([0, -0, 1e3, -2.5E-3, 18446744073709551615, "\ud83d\ude00", "cafÃ©", {}, []])",
    };
    const std::string alphabet = "{}[]\",:.-+eE0123456789tfnu\\ \x01\x7f\xc3\xa9\xff";
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[round % 2];
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
            const std::size_t at = rng() % (text.size() + 1);
            switch (rng() % 3) {
                case 0:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[rng() % alphabet.size()]);
                    break;
                case 1:
                    if (at < text.size()) text.erase(at, 1);
                    break;
                default:
                    if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()];
                    break;
            }
        }
        SCOPED_TRACE(text);
        const Json parsed = Json::parse(text, nullptr, false);
        std::vector<std::uint8_t> bytes;
        const bool ok = pack_json_text(text, bytes);
        ASSERT_EQ(ok, !parsed.is_discarded());
        if (ok) {
            ASSERT_EQ(bytes, pack(parsed));
        }
    }
}
