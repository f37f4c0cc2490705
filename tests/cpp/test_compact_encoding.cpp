/*
 * Checks the compact byte codec from both sides. CompactWriter output is compared with fixed byte
 * vectors, and CompactReader is given hand-built inputs that must decode, skip or fail, with each
 * failure matched by its exception text against the kCompact constants. encode runs a writer
 * callback over a fresh buffer and returns the bytes. decode_fault runs a reader callback and
 * reports which CompactDecodeError it raised. u32, u64, sizes and lengths are written as base-128
 * varints, low seven bits first, with the high bit marking that more bytes follow; u8 and f32 are
 * raw.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/byte_codec.hpp"

namespace tavrin {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const std::function<void(CompactWriter&)>& write) {
    Bytes out;
    CompactWriter writer(out);
    write(writer);
    return out;
}

// A read that completes returns no fault, which equals none of the fault constants, so a case that
// decodes cleanly fails its comparison; exceptions of other types propagate and fail the test.
std::string decode_fault(const Bytes& bytes, const std::function<void(CompactReader&)>& read) {
    CompactReader reader(bytes);
    try {
        read(reader);
    } catch (const CompactDecodeError& e) {
        return e.what();
    }
    return "no fault";
}

TEST(CompactEncoding, EncodesKnownByteVectors) {
    struct Case {
        const char* name;
        std::function<void(CompactWriter&)> write;
        Bytes expected;
    };
    // Worked varint: 300 is 0b1_0010_1100, so its low seven bits 0x2C go first with the
    // continuation bit as 0xAC, then 300 >> 7 = 2 ends it as 0x02. Strings and byte strings are a
    // varint length and then the raw bytes. f32 1.0 is the little-endian IEEE pattern 0x3F800000.
    const std::vector<Case> cases = {
        {"u64 0", [](auto& w) { w.u64(0); }, {0x00}},
        {"u64 127", [](auto& w) { w.u64(127); }, {0x7F}},
        {"u64 128", [](auto& w) { w.u64(128); }, {0x80, 0x01}},
        {"u64 300", [](auto& w) { w.u64(300); }, {0xAC, 0x02}},
        {"u64 16384", [](auto& w) { w.u64(16384); }, {0x80, 0x80, 0x01}},
        {"u32 max", [](auto& w) { w.u32(4294967295u); }, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {"u64 max",
         [](auto& w) { w.u64(std::numeric_limits<std::uint64_t>::max()); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"u8 200 is raw", [](auto& w) { w.u8(200); }, {0xC8}},
        {"absent optional", [](auto& w) { w.option_tag(false); }, {0x00}},
        {"optional u8 16",
         [](auto& w) {
             w.option_tag(true);
             w.u8(16);
         },
         {0x01, 0x10}},
        {"optional u32 300",
         [](auto& w) {
             w.option_tag(true);
             w.u32(300);
         },
         {0x01, 0xAC, 0x02}},
        {"string abc", [](auto& w) { w.string("abc"); }, {0x03, 0x61, 0x62, 0x63}},
        {"empty string", [](auto& w) { w.string(""); }, {0x00}},
        {"f32 1.0", [](auto& w) { w.f32(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
        {"map a->1",
         [](auto& w) {
             w.size(1);
             w.string("a");
             w.u64(1);
         },
         {0x01, 0x01, 0x61, 0x01}},
        {"bools", [](auto& w) { w.boolean(false); w.boolean(true); }, {0x00, 0x01}},
        {"enumeration 2", [](auto& w) { w.enumeration(2); }, {0x02}},
        {"byte string", [](auto& w) { w.bytes(Bytes{9, 8}); }, {0x02, 0x09, 0x08}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.write), c.expected) << c.name;
    }
}

// The values straddle the byte boundaries 127/128 and 16383/16384 and the u32 limit 2^32-1/2^32;
// remaining() of zero shows each read consumed exactly what was written.
TEST(CompactEncoding, VarintsRoundTripAtWidthLimits) {
    const std::vector<std::uint64_t> values = {0, 1, 127, 128, 255, 16383, 16384, 4294967295ull,
                                               4294967296ull, std::numeric_limits<std::uint64_t>::max()};
    for (auto v : values) {
        Bytes bytes = encode([&](auto& w) { w.u64(v); });
        CompactReader reader(bytes);
        EXPECT_EQ(reader.u64(), v);
        EXPECT_EQ(reader.remaining(), 0u);
    }
    // Four 0xFF bytes carry 28 bits and the final 0x0F the last four, the longest input u32
    // accepts.
    Bytes max32 = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    CompactReader reader(max32);
    EXPECT_EQ(reader.u32(), 4294967295u);
}

TEST(CompactEncoding, SkippingVarintsLandsWhereDecodingThemWould) {
    // Mixed widths, so that varints straddle the eight-byte words the skip reads at once.
    std::vector<std::uint64_t> values;
    // Every seventh value is a power of two up to 2^39, taking up to six bytes, and the rest are
    // below 130, taking one byte, or two for 128 and 129.
    for (std::uint64_t i = 0; i < 200; ++i) values.push_back(i % 7 == 0 ? 1ull << (i % 40) : i % 130);
    Bytes bytes = encode([&](auto& w) {
        for (auto v : values) w.u64(v);
        w.u32(4242);
    });
    for (std::size_t skipped : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                std::size_t{63}, values.size()}) {
        CompactReader reader(bytes);
        reader.skip_varints(skipped);
        if (skipped < values.size()) {
            EXPECT_EQ(reader.u64(), values[skipped]) << skipped;
        } else {
            EXPECT_EQ(reader.u32(), 4242u);
            EXPECT_EQ(reader.remaining(), 0u);
        }
    }
    // 200 values plus the u32 make 201 varints, so 202 runs off the end; twenty bytes that all
    // carry the continuation bit hold no complete varint and are also reported as end of buffer.
    EXPECT_EQ(decode_fault(bytes, [&](auto& r) { r.skip_varints(values.size() + 2); }), kCompactEndOfBuffer);
    EXPECT_EQ(decode_fault(Bytes(20, 0x80), [](auto& r) { r.skip_varints(1); }), kCompactEndOfBuffer);

    // Zero runs stop at the first other byte, at the limit asked for, or at the end.
    Bytes zeros(19, 0);
    zeros.push_back(5);
    zeros.insert(zeros.end(), 3, 0);
    CompactReader reader(zeros);
    // zero_run consumes what it counts: 19 here stops before the 5, the next call stops at its
    // limit of 2, and the last at the end with one zero left.
    EXPECT_EQ(reader.zero_run(100), 19u);
    EXPECT_EQ(reader.u32(), 5u);
    EXPECT_EQ(reader.zero_run(2), 2u);
    EXPECT_EQ(reader.zero_run(100), 1u);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(CompactEncoding, DecodeFaultsCarryTheirDescriptions) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<void(CompactReader&)> read;
        std::string fault;
    };
    // The fifth u32 byte may carry only four bits, so 0x1F sets bit 32; the tenth u64 byte may
    // carry only bit 63, so 0x02 is refused. The huge length is refused against the input, not
    // attempted. count's argument acts as a per-element byte size: two four-byte elements need
    // eight bytes and only seven follow.
    const std::vector<Case> cases = {
        {"u32 bits beyond 31", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, [](auto& r) { r.u32(); }, kCompactBadVarint},
        {"u32 six bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, [](auto& r) { r.u32(); }, kCompactBadVarint},
        {"u64 tenth byte 02",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
         [](auto& r) { r.u64(); },
         kCompactBadVarint},
        {"u64 eleven bytes",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
         [](auto& r) { r.u64(); },
         kCompactBadVarint},
        {"lone continuation byte", {0x80}, [](auto& r) { r.u64(); }, kCompactEndOfBuffer},
        {"empty input u8", {}, [](auto& r) { r.u8(); }, kCompactEndOfBuffer},
        {"short f32", {0x00, 0x00, 0x80}, [](auto& r) { r.f32(); }, kCompactEndOfBuffer},
        {"string longer than input", {0x05, 0x61}, [](auto& r) { r.string(); }, kCompactEndOfBuffer},
        {"huge string length",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         [](auto& r) { r.string(); },
         kCompactEndOfBuffer},
        {"bool 02", {0x02}, [](auto& r) { r.boolean(); }, kCompactBadBool},
        {"option tag 02", {0x02}, [](auto& r) { r.option_tag(); }, kCompactBadOption},
        {"invalid utf-8", {0x02, 0xC3, 0x28}, [](auto& r) { r.string(); }, kCompactBadUtf8},
        {"utf-8 surrogate", {0x03, 0xED, 0xA0, 0x80}, [](auto& r) { r.string(); }, kCompactBadUtf8},
        {"utf-8 overlong", {0x02, 0xC0, 0x80}, [](auto& r) { r.string(); }, kCompactBadUtf8},
        {"count beyond input", {0x03, 0x00, 0x00}, [](auto& r) { r.count(1); }, kCompactEndOfBuffer},
        {"count of 4-byte elements", {0x02, 0, 0, 0, 0, 0, 0, 0}, [](auto& r) { r.count(4); }, kCompactEndOfBuffer},
    };
    // The UTF-8 cases cover a lead byte followed by a non-continuation byte, an encoded surrogate
    // and an overlong form of zero.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_fault(c.bytes, c.read), c.fault) << c.name;
    }
}

TEST(CompactEncoding, LenientWhereTheFormatAllows) {
    // Non-minimal varints within the width limits read as their value.
    Bytes non_minimal = {0x80, 0x00};
    CompactReader reader(non_minimal);
    EXPECT_EQ(reader.u32(), 0u);

    // Trailing bytes after a value are ignored.
    Bytes trailing = {0x03, 0x61, 0x62, 0x63, 0xFF, 0xFF};
    CompactReader text(trailing);
    EXPECT_EQ(text.string(), "abc");
    EXPECT_EQ(text.remaining(), 2u);

    // Valid multi-byte UTF-8 passes.
    std::string snowman = "\xE2\x98\x83 \xF0\x9F\x98\x80";
    Bytes encoded = encode([&](auto& w) { w.string(snowman); });
    CompactReader utf8(encoded);
    EXPECT_EQ(utf8.string(), snowman);

    // A count that fits is returned as is.
    Bytes list = {0x02, 0x00, 0x00};
    CompactReader counted(list);
    EXPECT_EQ(counted.count(1), 2u);
}

TEST(CompactEncoding, EnumerationIndexOutOfRangeIsRefused) {
    Bytes bytes = {0x08};
    CompactReader reader(bytes);
    try {
        // The first argument is the number of variants, so indexes 0 to 7 pass, and the name is
        // carried into the error text.
        reader.enumeration(8, "SectionKind");
        FAIL() << "index 8 accepted";
    } catch (const CompactDecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("SectionKind"), std::string::npos) << e.what();
    }
    Bytes ok = {0x07};
    CompactReader in_range(ok);
    EXPECT_EQ(in_range.enumeration(8, "SectionKind"), 7u);
}

}  // namespace
}  // namespace tavrin
