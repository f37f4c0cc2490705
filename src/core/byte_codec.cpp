/*
 * Implements the fixed-width and compact codecs, plus a structural checker for portable Roaring
 * bitmaps. Writers only append to a vector the caller owns. Readers move a position through a span
 * and throw on the first fault: ByteReadError for fixed width, CompactDecodeError for compact.
 * read_portable_bitmap runs BitmapCheck over the whole span before CRoaring parses it, and counts
 * are checked against the remaining bytes before callers allocate.
 */
#include "core/byte_codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tavrin {

// ---- Fixed width ----------------------------------------------------------------------------

std::uint32_t stored_u32(std::string_view item, std::uint64_t value) {
    // The check happens on the 64-bit value before narrowing, so an oversized length throws
    // instead of wrapping to its low 32 bits.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        throw Error(format("{} exceeds u32::MAX: {}", item, value), ErrorKind::Io);
    }
    return static_cast<std::uint32_t>(value);
}

// Stores the bit pattern, so NaN payloads and -0.0 round-trip exactly.
void ByteWriter::f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }

void ByteWriter::f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }

void ByteWriter::f32s(std::span<const float> values) {
    static_assert(sizeof(float) == 4);
    auto bytes = std::as_bytes(values);
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
    out_.insert(out_.end(), first, first + bytes.size());
}

void ByteWriter::length_prefixed(std::string_view item, std::span<const std::uint8_t> bytes) {
    // stored_u32 runs before anything is appended, so an oversized input throws with the buffer
    // unchanged.
    u32(stored_u32(item, bytes.size()));
    raw(bytes);
}

void ByteWriter::length_prefixed(std::string_view item, std::string_view bytes) {
    u32(stored_u32(item, bytes.size()));
    raw(bytes);
}

void ByteWriter::bitmap(std::string_view item, const Bitmap& bitmap) {
    // Passing true here and to write selects the portable layout; the size and the bytes written
    // must use the same layout.
    const std::size_t size = bitmap.getSizeInBytes(true);
    u32(stored_u32(item, size));
    const std::size_t at = out_.size();
    // Grows the buffer to the exact size and lets CRoaring serialize in place, with no
    // intermediate copy.
    out_.resize(at + size);
    bitmap.write(reinterpret_cast<char*>(out_.data() + at), true);
}

float ByteReader::f32() { return std::bit_cast<float>(u32()); }

double ByteReader::f64() { return std::bit_cast<double>(u64()); }

void ByteReader::f32s(std::size_t count, std::vector<float>& out) {
    // Dividing the remainder keeps a huge count from overflowing count * 4. With 10 bytes left, a
    // count of 3 is refused and a count of 2 passes.
    if (count > remaining() / 4) throw ByteReadError(truncated_);
    auto raw = take(count * 4);
    out.resize(count);
    std::memcpy(out.data(), raw.data(), raw.size());
}

std::uint32_t ByteReader::count(std::size_t min_element_bytes) {
    const std::uint32_t n = u32();
    // A min_element_bytes of zero disables the check. The limit counts bytes after the count
    // itself: with 10 left and 4-byte elements, n = 3 is truncation.
    if (min_element_bytes > 0 && n > remaining() / min_element_bytes) throw ByteReadError(truncated_);
    return n;
}

std::vector<std::uint8_t> portable_bitmap_bytes(const Bitmap& bitmap) {
    std::vector<std::uint8_t> out(bitmap.getSizeInBytes(true));
    bitmap.write(reinterpret_cast<char*>(out.data()), true);
    return out;
}

namespace {

// Portable Roaring format constants.
constexpr std::uint32_t kCookieNoRuns = 12346;
constexpr std::uint32_t kCookieWithRuns = 12347;
constexpr std::size_t kMaxContainers = 65536;
constexpr std::size_t kNoOffsetThreshold = 4;
constexpr std::size_t kMaxArrayCardinality = 4096;
constexpr std::size_t kBitsetWords = 1024;

// Checks the containers of one portable bitmap; every refusal names the bitmap's owner.
class BitmapCheck {
public:
    BitmapCheck(std::span<const std::uint8_t> bytes, std::string_view what)
        : what_(what), in_(bytes, format("Corrupt {}: truncated", what)) {}

    [[noreturn]] void fail(std::string_view reason) const {
        throw ByteReadError(format("Corrupt {}: {}", what_, reason));
    }

    void run() {
        // With runs, the low 16 bits identify the format and the high 16 bits hold the container
        // count minus one. Without runs, the whole word must match and the count follows as a
        // separate u32.
        const std::uint32_t cookie = in_.u32();
        std::size_t container_count = 0;
        std::span<const std::uint8_t> run_flags;
        if ((cookie & 0xFFFF) == kCookieWithRuns) {
            container_count = (cookie >> 16) + 1;
            // Holds one flag bit per container, rounded up to whole bytes, so 9 containers need 2
            // bytes.
            run_flags = in_.take((container_count + 7) / 8);
        } else if (cookie == kCookieNoRuns) {
            container_count = in_.u32();
            // Only this form needs the limit, because the run form's 16-bit count plus one cannot
            // exceed it.
            if (container_count > kMaxContainers) fail("bitmap has too many containers");
        } else {
            fail("unknown bitmap cookie");
        }
        // Each header entry is 4 bytes: a 16-bit key, then the cardinality minus one.
        auto header = in_.take(4 * container_count);
        // Offsets let a reader seek; containers are checked in sequence, so they are skipped.
        if (run_flags.empty() || container_count >= kNoOffsetThreshold) in_.take(4 * container_count);

        // Starting at -1 admits key 0 first, while strictly increasing keys also reject
        // duplicates.
        std::int64_t previous_key = -1;
        for (std::size_t i = 0; i < container_count; ++i) {
            const auto key = static_cast<std::int64_t>(load_le(&header[4 * i], 2));
            // The cardinality is stored minus one, so a raw 0 means one value and 0xFFFF means
            // 65536.
            const std::size_t cardinality = load_le(&header[4 * i + 2], 2) + 1;
            if (key <= previous_key) fail("bitmap container keys out of order");
            previous_key = key;
            // Container i is flagged by bit i % 8 of byte i / 8; for example, container 10 reads
            // bit 2 of byte 1.
            const bool is_run = !run_flags.empty() && ((run_flags[i / 8] >> (i % 8)) & 1) != 0;
            if (is_run) {
                run_container(cardinality);
            } else if (cardinality <= kMaxArrayCardinality) {
                array_container(cardinality);
            } else {
                bitset_container(cardinality);
            }
        }
        // Requiring exact consumption refuses appended bytes before CRoaring reads the span.
        if (in_.remaining() != 0) fail("trailing bytes after bitmap");
    }

private:
    void array_container(std::size_t cardinality) {
        auto values = in_.take(2 * cardinality);
        for (std::size_t i = 1; i < cardinality; ++i) {
            // The strict comparison rejects both unsorted and repeated values.
            if (load_le(&values[2 * i], 2) <= load_le(&values[2 * (i - 1)], 2)) fail("bitmap array values out of order");
        }
    }

    void bitset_container(std::size_t cardinality) {
        // A bitset always spans 8192 bytes, whatever its cardinality, and its popcount must match
        // the header.
        auto words = in_.take(8 * kBitsetWords);
        std::size_t count = 0;
        for (std::size_t i = 0; i < kBitsetWords; ++i) count += std::popcount(load_le(&words[8 * i], 8));
        if (count != cardinality) fail("bitmap bitset cardinality mismatch");
    }

    void run_container(std::size_t cardinality) {
        const std::size_t run_count = in_.u16();
        if (run_count == 0) fail("bitmap run container is empty");
        auto runs = in_.take(4 * run_count);
        std::size_t count = 0;
        std::int64_t previous_end = -1;
        for (std::size_t i = 0; i < run_count; ++i) {
            const auto start = static_cast<std::int64_t>(load_le(&runs[4 * i], 2));
            // A run covers length + 1 values: start 10, length 2 covers 10, 11 and 12.
            const auto length = static_cast<std::int64_t>(load_le(&runs[4 * i + 2], 2));
            // Each start is compared with the previous run's last value, so after 10..12 a start
            // of 13 passes and 12 fails.
            if (start <= previous_end) fail("bitmap runs overlap or are out of order");
            // The last covered value must fit in 16 bits; start 0xFFF0 with length 0x10 would
            // reach 0x10000.
            if (start + length > 0xFFFF) fail("bitmap run exceeds its container");
            previous_end = start + length;
            count += static_cast<std::size_t>(length) + 1;
        }
        if (count != cardinality) fail("bitmap run cardinality mismatch");
    }

    std::string_view what_;
    ByteReader in_;
};

}  // namespace

Bitmap read_portable_bitmap(std::span<const std::uint8_t> bytes, std::string_view what) {
    BitmapCheck check(bytes, what);
    check.run();
    try {
        return Bitmap::readSafe(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } catch (const std::runtime_error&) {
        // A library failure is rethrown as ByteReadError naming the owner. fail never returns, so
        // nothing follows it.
        check.fail("unreadable bitmap");
    }
}

// ---- Compact --------------------------------------------------------------------------------

void CompactWriter::varint(std::uint64_t value) {
    // Each byte carries seven bits, lowest first, with the high bit meaning more follows; 300
    // becomes 0xAC, 0x02.
    while (value >= 0x80) {
        out_.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
}

void CompactWriter::f32(float value) {
    std::uint32_t bits;
    // Emitted byte by byte from the bits, so the output is little-endian whatever the host order.
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void CompactWriter::f64(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void CompactWriter::string(std::string_view value) {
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
    if (length > remaining()) throw CompactDecodeError(kCompactEndOfBuffer);
    auto part = bytes_.subspan(pos_, length);
    pos_ += length;
    return part;
}

std::uint64_t CompactReader::varint(int max_bytes, std::uint8_t last_byte_max) {
    std::uint64_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
        if (pos_ >= bytes_.size()) throw CompactDecodeError(kCompactEndOfBuffer);
        std::uint8_t byte = bytes_[pos_++];
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            // The last allowed byte may carry only the bits that still fit. For u32, 28 bits
            // precede it, leaving 4, hence 0x0F. For u64, 63 bits leave 1, hence 0x01.
            if (i == max_bytes - 1 && byte > last_byte_max) throw CompactDecodeError(kCompactBadVarint);
            return value;
        }
    }
    // Reached when every allowed byte had its continuation bit set.
    throw CompactDecodeError(kCompactBadVarint);
}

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
        // Counts the bytes below 0x80 in the word, each ending a varint. A word holds at most
        // eight, so while n is at least 8 this never overshoots.
        n -= static_cast<std::uint64_t>(std::popcount(~word & 0x8080808080808080ULL));
        p += 8;
    }
    // The tail walks single bytes and stops just after the nth terminator; running out throws with
    // pos_ unchanged.
    for (; n > 0; ++p) {
        if (p == end) throw CompactDecodeError(kCompactEndOfBuffer);
        if (*p < 0x80) --n;
    }
    pos_ = static_cast<std::size_t>(p - bytes_.data());
}

std::size_t CompactReader::zero_run(std::size_t max) {
    // A max beyond the buffer stops at its end.
    const std::size_t limit = std::min(max, bytes_.size() - pos_);
    const std::uint8_t* start = bytes_.data() + pos_;
    std::size_t run = 0;
    for (; run + 8 <= limit; run += 8) {
        std::uint64_t word;
        std::memcpy(&word, start + run, 8);
        // A non-zero word ends the fast path, and the byte loop then finds the first non-zero byte
        // inside it.
        if (word != 0) break;
    }
    while (run < limit && start[run] == 0) ++run;
    pos_ += run;
    return run;
}

float CompactReader::f32() {
    auto raw = take(4);
    std::uint32_t bits = static_cast<std::uint32_t>(raw[0]) | (static_cast<std::uint32_t>(raw[1]) << 8) |
                         (static_cast<std::uint32_t>(raw[2]) << 16) | (static_cast<std::uint32_t>(raw[3]) << 24);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

double CompactReader::f64() { return std::bit_cast<double>(load_le(take(8).data(), 8)); }

std::span<const std::uint8_t> CompactReader::bytes_view() {
    std::uint64_t length = u64();
    // The length is checked while still 64-bit, so the size_t cast cannot truncate it.
    if (length > remaining()) throw CompactDecodeError(kCompactEndOfBuffer);
    return take(static_cast<std::size_t>(length));
}

std::vector<std::uint8_t> CompactReader::bytes() {
    auto view = bytes_view();
    return {view.begin(), view.end()};
}

std::string CompactReader::string() {
    auto view = bytes_view();
    // Validates the raw bytes before building the std::string.
    if (!is_valid_utf8(view)) throw CompactDecodeError(kCompactBadUtf8);
    return {reinterpret_cast<const char*>(view.data()), view.size()};
}

std::uint32_t CompactReader::enumeration(std::uint32_t variant_count, std::string_view type_name) {
    std::uint32_t index = u32();
    if (index >= variant_count) refuse(format("variant index {} out of range for {}", index, type_name));
    return index;
}

std::size_t CompactReader::count(std::size_t min_element_bytes) {
    std::uint64_t n = u64();
    // Same rule as ByteReader::count, but with a varint count; 9 bytes left with 4-byte elements
    // allows at most 2.
    if (min_element_bytes > 0 && n > remaining() / min_element_bytes) throw CompactDecodeError(kCompactEndOfBuffer);
    return static_cast<std::size_t>(n);
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        std::uint8_t b0 = bytes[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 are refused as leads because they only form overlong sequences, and so are F5
        // and above, which exceed the Unicode range.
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
        // At least extra bytes must follow the lead; otherwise the sequence is cut short.
        if (n - i <= extra) return false;
        // Only the second byte has a narrowed range: E0 80 80 is refused as overlong and ED A0 80
        // as a surrogate.
        if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace tavrin
