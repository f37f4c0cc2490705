/*
 * Writes compact JSON text straight from either a Json value or packed metadata bytes. Strings are
 * scanned eight bytes at a time, and only words that hold a control byte, quote, backslash or
 * non-ASCII byte drop to a per-byte path. Bytes that need nothing are copied as one run once an
 * escape or the end is reached. Floats always carry a decimal point or an exponent so they read
 * back as floats. The packed path reads through CompactReader under the same depth limit as
 * unpacking, without building a Json.
 */
#include "core/json_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/error.hpp"
#include "core/unicode.hpp"

namespace tavrin {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of the eight bytes of `word` needs a look of its own: a control character, '"',
// '\\', or a byte of a multi-byte UTF-8 sequence.
bool word_needs_care(std::uint64_t word) {
    // Subtracting 0x20 from each byte borrows into the high bit of any byte below 0x20, and
    // and-ing with ~word drops bytes whose high bit was already set. Only whether any high bit
    // survives is used, so borrows that cross into the next byte after a hit do not matter.
    const std::uint64_t control = (word - kOnes * 0x20) & ~word;
    // XOR turns each '"' byte into zero; (x - ones) & ~x then marks a zero byte in its high bit.
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t has_quote = (quote - kOnes) & ~quote;
    const std::uint64_t has_backslash = (backslash - kOnes) & ~backslash;
    // Including `word` itself flags every byte at or above 0x80. A false result therefore means
    // all eight bytes are printable ASCII other than '"' and '\\'.
    return ((control | has_quote | has_backslash | word) & kHighBits) != 0;
}

void append_escaped(unsigned char byte, std::string& out) {
    switch (byte) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: {
            constexpr char kHex[] = "0123456789abcdef";
            const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
            out.append(escape, sizeof escape);
        }
    }
}

void append_string(std::string_view s, std::string& out) {
    // The extra two bytes are for the quotes; escapes may still grow the string.
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet appended, which need no escaping
    std::size_t i = 0;
    while (i < s.size()) {
        // A true word test only sends the loop to the per-byte checks below, which decide byte by
        // byte. The last fewer-than-eight bytes always go that way.
        if (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            if (!word_needs_care(word)) {
                i += 8;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(s[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\' && byte < 0x80) {
            ++i;
            continue;
        }
        if (byte >= 0x80) {
            // A well-formed multi-byte sequence stays in the pending run unchanged.
            if (const std::size_t length = utf8_sequence_length(s, i)) {
                i += length;
                continue;
            }
        }
        // The pending run is flushed before the replacement or escape is written, and a new run
        // starts after this byte.
        out.append(s.data() + run, i - run);
        if (byte >= 0x80) {
            // Only this one byte is replaced and scanning resumes at the next, so each stray byte
            // gets its own U+FFFD.
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no well-formed sequence
        } else {
            append_escaped(byte, out);
        }
        run = ++i;
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

template <typename Integer>
void append_integer(Integer value, std::string& out) {
    // 24 characters hold the 20 digits of the largest uint64_t, or a sign and 19 digits.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void append_float(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char digits[32];
    // to_chars without a format gives the shortest text that reads back to the same double.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
    // The shortest form of 2.0 is "2", which would read back as an integer.
    if (std::string_view(digits, end - digits).find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_packed(CompactReader& in, std::string& out, int depth) {
    // The depth is checked before reading, so nesting beyond kMaxPackedDepth throws instead of
    // recursing without bound.
    if (depth > kMaxPackedDepth) {
        throw CompactDecodeError(format("packed JSON nests deeper than {} levels", kMaxPackedDepth));
    }
    const PackedValue head = read_packed_head(in);
    switch (head.tag) {
        case PackedTag::Null: out += "null"; return;
        case PackedTag::False: out += "false"; return;
        case PackedTag::True: out += "true"; return;
        case PackedTag::Unsigned: append_integer(head.unsigned_value, out); return;
        case PackedTag::Integer: append_integer(head.integer_value, out); return;
        case PackedTag::Float: append_float(head.float_value, out); return;
        case PackedTag::String: append_string(head.text, out); return;
        case PackedTag::Array:
            out += '[';
            // The count was bounded by the bytes left when the head was read, and each element
            // read is bounds checked.
            for (std::uint64_t i = 0; i < head.unsigned_value; ++i) {
                if (i > 0) out += ',';
                append_packed(in, out, depth + 1);
            }
            out += ']';
            return;
        case PackedTag::Object:
            out += '{';
            for (std::uint64_t i = 0; i < head.unsigned_value; ++i) {
                if (i > 0) out += ',';
                // Keys are taken raw; append_string replaces any byte that is not UTF-8.
                const auto key = in.bytes_view();
                append_string(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), out);
                out += ':';
                append_packed(in, out, depth + 1);
            }
            out += '}';
            return;
    }
}

}  // namespace

void append_json_text(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_unsigned: append_integer(value.get<std::uint64_t>(), out); return;
        case Json::value_t::number_integer: append_integer(value.get<std::int64_t>(), out); return;
        case Json::value_t::number_float: append_float(value.get<double>(), out); return;
        case Json::value_t::string: append_string(value.get_ref<const std::string&>(), out); return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : value) {
                if (!first) out += ',';
                first = false;
                append_json_text(element, out);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            // items() walks the std::map, so keys come out in ascending byte order.
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                append_string(key, out);
                out += ':';
                append_json_text(member, out);
            }
            out += '}';
            return;
        }
        default: out += "null"; return;  // null; binary and discarded values have no JSON text
    }
}

void append_json_text(PackedJsonView value, std::string& out) {
    // Reading starts at depth 0 on the view's bytes, and damaged bytes surface as
    // CompactDecodeError from the reader.
    CompactReader in(value.bytes());
    append_packed(in, out, 0);
}

}  // namespace tavrin
