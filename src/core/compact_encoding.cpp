/*
 * Encodes and decodes the tagless binary format. CompactWriter appends each value to a caller's
 * byte vector, and CompactReader walks a span with a single cursor, pos_, that every read
 * advances. Integers use 7 data bits per byte, with the high bit meaning "more follows". Strings
 * and byte strings are a varint length, then the raw bytes. Each reader method checks the bytes it
 * needs before advancing and throws CompactDecodeError at the first bad value, and string reads
 * also pass the strict UTF-8 check at the end of the file.
 */
#include "core/compact_encoding.hpp"

#include <algorithm>
#include <bit>

#include <cstring>

namespace tavrin {

// Low 7 bits go first: 300 is written as 0xAC (0x2C with the continuation bit set), then 0x02.
// Values below 128 take one byte, and a full 64-bit value takes ten.
void CompactWriter::varint(std::uint64_t value) {
    while (value >= 0x80) {
        out_.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
}

void CompactWriter::f32(float value) {
    std::uint32_t bits;
    // memcpy takes the float's bit pattern as an integer; the shifts then emit it least
    // significant byte first, whatever the host byte order.
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void CompactWriter::string(std::string_view value) {
    // The length counts bytes, not characters, and no terminator is written.
    varint(value.size());
    out_.insert(out_.end(), value.begin(), value.end());
}

void CompactWriter::bytes(std::span<const std::uint8_t> value) {
    varint(value.size());
    out_.insert(out_.end(), value.begin(), value.end());
}

void CompactReader::refuse(std::string_view detail) {
    throw CompactDecodeError(format("Invalid value for its type: {}", detail));
}

std::span<const std::uint8_t> CompactReader::take(std::size_t length) {
    // The check comes before subspan, so a short buffer throws instead of reaching past the span.
    if (length > remaining()) throw CompactDecodeError(kCompactEndOfBuffer);
    auto part = bytes_.subspan(pos_, length);
    pos_ += length;
    return part;
}

// max_bytes bounds the loop so an unterminated run cannot shift past 64 bits. last_byte_max limits
// the final byte to the bits still free: for u64, nine bytes hold 63 bits, so a tenth byte may
// only be 0 or 1.
std::uint64_t CompactReader::varint(int max_bytes, std::uint8_t last_byte_max) {
    std::uint64_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
        if (pos_ >= bytes_.size()) throw CompactDecodeError(kCompactEndOfBuffer);
        std::uint8_t byte = bytes_[pos_++];
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            // Only a terminating byte in the last allowed position is range checked; earlier bytes
            // carry a full 7 bits.
            if (i == max_bytes - 1 && byte > last_byte_max) throw CompactDecodeError(kCompactBadVarint);
            return value;
        }
    }
    // Reached when max_bytes bytes all had the continuation bit set.
    throw CompactDecodeError(kCompactBadVarint);
}

std::uint8_t CompactReader::u8() { return take(1)[0]; }

bool CompactReader::boolean() {
    std::uint8_t byte = u8();
    if (byte > 1) throw CompactDecodeError(kCompactBadBool);
    return byte == 1;
}

bool CompactReader::option_tag() {
    std::uint8_t byte = u8();
    if (byte > 1) throw CompactDecodeError(kCompactBadOption);
    return byte == 1;
}

void CompactReader::skip_varints(std::uint64_t n) {
    // Eight bytes at a time while the varints left outnumber the terminators a word can hold.
    const std::uint8_t* p = bytes_.data() + pos_;
    const std::uint8_t* end = bytes_.data() + bytes_.size();
    while (n >= 8 && end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        // Each byte with its high bit clear ends one varint, so popcount gives the number of
        // varints that finish in this word.
        n -= static_cast<std::uint64_t>(std::popcount(~word & 0x8080808080808080ULL));
        p += 8;
    }
    // The tail goes byte by byte so that it stops exactly after the n-th terminator.
    for (; n > 0; ++p) {
        if (p == end) throw CompactDecodeError(kCompactEndOfBuffer);
        if (*p < 0x80) --n;
    }
    pos_ = static_cast<std::size_t>(p - bytes_.data());
}

std::size_t CompactReader::zero_run(std::size_t max) {
    // Clamped to the bytes left, so neither loop reads past the span.
    const std::size_t limit = std::min(max, bytes_.size() - pos_);
    const std::uint8_t* start = bytes_.data() + pos_;
    std::size_t run = 0;
    // Whole zero words are skipped first; the first non-zero word is left to the byte loop, which
    // counts its leading zeros.
    for (; run + 8 <= limit; run += 8) {
        std::uint64_t word;
        std::memcpy(&word, start + run, 8);
        if (word != 0) break;
    }
    while (run < limit && start[run] == 0) ++run;
    pos_ += run;
    return run;
}

// Ten bytes with a final byte of at most 1 cover exactly 64 bits.
std::uint64_t CompactReader::u64() { return varint(10, 0x01); }

float CompactReader::f32() {
    auto raw = take(4);
    // Assembled little-endian to match CompactWriter::f32.
    std::uint32_t bits = static_cast<std::uint32_t>(raw[0]) | (static_cast<std::uint32_t>(raw[1]) << 8) |
                         (static_cast<std::uint32_t>(raw[2]) << 16) | (static_cast<std::uint32_t>(raw[3]) << 24);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

std::span<const std::uint8_t> CompactReader::bytes_view() {
    std::uint64_t length = u64();
    // The length is compared as a 64-bit value before narrowing to size_t, so a huge length cannot
    // wrap to a small one.
    if (length > remaining()) throw CompactDecodeError(kCompactEndOfBuffer);
    return take(static_cast<std::size_t>(length));
}

std::vector<std::uint8_t> CompactReader::bytes() {
    auto view = bytes_view();
    return {view.begin(), view.end()};
}

std::string CompactReader::string() {
    auto view = bytes_view();
    // The std::string is built only after the whole byte range has passed as UTF-8.
    if (!is_valid_utf8(view)) throw CompactDecodeError(kCompactBadUtf8);
    return {reinterpret_cast<const char*>(view.data()), view.size()};
}

std::uint32_t CompactReader::enumeration(std::uint32_t variant_count, std::string_view type_name) {
    std::uint32_t index = u32();
    // refuse never returns, so an index is returned only when it is below variant_count.
    if (index >= variant_count) refuse(format("variant index {} out of range for {}", index, type_name));
    return index;
}

std::size_t CompactReader::count(std::size_t min_element_bytes) {
    std::uint64_t n = u64();
    // Example: with 10 bytes left and elements of at least 2 bytes, any count above 5 is refused.
    // A min_element_bytes of 0 turns the check off.
    if (min_element_bytes > 0 && n > remaining() / min_element_bytes) throw CompactDecodeError(kCompactEndOfBuffer);
    return static_cast<std::size_t>(n);
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        std::uint8_t b0 = bytes[i];
        // ASCII bytes stand alone.
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2;
            if (b0 == 0xE0) lo = 0xA0;        // overlong
            if (b0 == 0xED) hi = 0x9F;        // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3;
            if (b0 == 0xF0) lo = 0x90;        // overlong
            if (b0 == 0xF4) hi = 0x8F;        // above U+10FFFF
        } else {
            return false;
        }
        // n - i counts the lead byte too, so more than `extra` bytes must remain. E2 82 at the
        // very end gives n - i = 2 for extra = 2 and is refused.
        if (n - i <= extra) return false;
        if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
        // Bytes after the second only need the 10xxxxxx continuation form; the lead's special
        // limits apply to the second byte alone.
        for (std::size_t k = 2; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace tavrin
