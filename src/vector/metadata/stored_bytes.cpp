/*
 * Writes little-endian integers, doubles, raw bytes and length-prefixed portable Roaring bitmaps,
 * and reads them back through ByteReader. ByteReader bounds-checks every take and turns each
 * failure into a Serialization error that names the item being read. read_portable_bitmap walks
 * the portable layout in order (cookie, optional run flags, container header, optional offsets,
 * container bodies) and checks each body against its header. Only after the whole span is consumed
 * does it hand the same bytes to Bitmap::readSafe.
 */
#include "vector/metadata/stored_bytes.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/error.hpp"

namespace tavrin::vector::metadata {

namespace {

// Portable Roaring format constants.
constexpr std::uint32_t kCookieNoRuns = 12346;
constexpr std::uint32_t kCookieWithRuns = 12347;
constexpr std::size_t kMaxContainers = 65536;
// With the run cookie, the offset table is present only when there are at least this many
// containers; with the no-run cookie it is always present.
constexpr std::size_t kNoOffsetThreshold = 4;
// A non-run container with at most this many values is a sorted array of u16; above that it is a
// bitset of 1024 64-bit words, which is 65536 bits.
constexpr std::size_t kMaxArrayCardinality = 4096;
constexpr std::size_t kBitsetWords = 1024;

std::uint64_t load_le(const std::uint8_t* p, std::size_t width) {
    std::uint64_t value = 0;
    // Byte i supplies bits 8i to 8i+7, so the result does not depend on the host's byte order.
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return value;
}

void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void check_array_container(ByteReader& in, std::size_t cardinality) {
    auto values = in.take(2 * cardinality);
    for (std::size_t i = 1; i < cardinality; ++i) {
        // Values must strictly increase, which rejects duplicates as well as disorder.
        if (load_le(&values[2 * i], 2) <= load_le(&values[2 * (i - 1)], 2)) in.fail("bitmap array values out of order");
    }
}

void check_bitset_container(ByteReader& in, std::size_t cardinality) {
    auto words = in.take(8 * kBitsetWords);
    std::size_t count = 0;
    for (std::size_t i = 0; i < kBitsetWords; ++i) count += std::popcount(load_le(&words[8 * i], 8));
    if (count != cardinality) in.fail("bitmap bitset cardinality mismatch");
}

void check_run_container(ByteReader& in, std::size_t cardinality) {
    std::size_t run_count = in.u16();
    if (run_count == 0) in.fail("bitmap run container is empty");
    auto runs = in.take(4 * run_count);
    std::size_t count = 0;
    std::int64_t previous_end = -1;
    for (std::size_t i = 0; i < run_count; ++i) {
        auto start = static_cast<std::int64_t>(load_le(&runs[4 * i], 2));
        // A run stores its start and its length minus one. Start 10 with length 2 covers 10, 11
        // and 12, so the next run must start at 13 or later.
        auto length = static_cast<std::int64_t>(load_le(&runs[4 * i + 2], 2));
        if (start <= previous_end) in.fail("bitmap runs overlap or are out of order");
        // The run's last value, start plus length, must stay within the 16-bit range of the
        // container.
        if (start + length > 0xFFFF) in.fail("bitmap run exceeds its container");
        previous_end = start + length;
        count += static_cast<std::size_t>(length) + 1;
    }
    if (count != cardinality) in.fail("bitmap run cardinality mismatch");
}

}  // namespace

std::uint32_t stored_u32(std::string_view item, std::uint64_t value) {
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        throw Error(format("{} exceeds u32::MAX: {}", item, value), ErrorKind::Io);
    }
    return static_cast<std::uint32_t>(value);
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) { append_le(out, value, 4); }

void append_f64(std::vector<std::uint8_t>& out, double value) {
    append_le(out, std::bit_cast<std::uint64_t>(value), 8);
}

void append_bytes(std::vector<std::uint8_t>& out, std::string_view bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_bitmap(std::vector<std::uint8_t>& out, const Bitmap& bitmap, std::string_view item) {
    std::size_t size = bitmap.getSizeInBytes(true);
    append_u32(out, stored_u32(item, size));
    std::size_t at = out.size();
    out.resize(at + size);
    bitmap.write(reinterpret_cast<char*>(out.data() + at), true);
}

std::uint8_t ByteReader::u8() { return static_cast<std::uint8_t>(load_le(take(1).data(), 1)); }
std::uint16_t ByteReader::u16() { return static_cast<std::uint16_t>(load_le(take(2).data(), 2)); }
std::uint32_t ByteReader::u32() { return static_cast<std::uint32_t>(load_le(take(4).data(), 4)); }
double ByteReader::f64() { return std::bit_cast<double>(load_le(take(8).data(), 8)); }

std::span<const std::uint8_t> ByteReader::take(std::size_t count) {
    // The length is checked against remaining() before subspan, so short input fails as truncated
    // instead of reading past the span; pos_ moves only on success.
    if (count > remaining()) fail("truncated");
    auto part = bytes_.subspan(pos_, count);
    pos_ += count;
    return part;
}

std::string ByteReader::string(std::size_t count) {
    auto part = take(count);
    return {reinterpret_cast<const char*>(part.data()), part.size()};
}

Bitmap ByteReader::bitmap() {
    std::uint32_t length = u32();
    return read_portable_bitmap(take(length), what_);
}

void ByteReader::fail(std::string_view reason) const {
    throw Error(format("Corrupt {}: {}", what_, reason), ErrorKind::Serialization);
}

Bitmap read_portable_bitmap(std::span<const std::uint8_t> bytes, std::string_view what) {
    ByteReader in(bytes, what);
    std::uint32_t cookie = in.u32();
    std::size_t container_count = 0;
    std::span<const std::uint8_t> run_flags;
    if ((cookie & 0xFFFF) == kCookieWithRuns) {
        // With runs, the upper 16 bits hold the container count minus one, so the count never
        // exceeds 65536 and needs no limit check. The run flags then take one bit per container:
        // 10 containers need 2 bytes.
        container_count = (cookie >> 16) + 1;
        run_flags = in.take((container_count + 7) / 8);
    } else if (cookie == kCookieNoRuns) {
        container_count = in.u32();
        if (container_count > kMaxContainers) in.fail("bitmap has too many containers");
    } else {
        in.fail("unknown bitmap cookie");
    }
    // Each header entry is 4 bytes: the container's 16-bit key, then its cardinality minus one.
    auto header = in.take(4 * container_count);
    // Offsets let a reader seek; containers are checked in sequence, so they are skipped.
    if (run_flags.empty() || container_count >= kNoOffsetThreshold) in.take(4 * container_count);

    std::int64_t previous_key = -1;
    for (std::size_t i = 0; i < container_count; ++i) {
        auto key = static_cast<std::int64_t>(load_le(&header[4 * i], 2));
        std::size_t cardinality = load_le(&header[4 * i + 2], 2) + 1;
        if (key <= previous_key) in.fail("bitmap container keys out of order");
        previous_key = key;
        bool is_run = !run_flags.empty() && ((run_flags[i / 8] >> (i % 8)) & 1) != 0;
        if (is_run) {
            check_run_container(in, cardinality);
        } else if (cardinality <= kMaxArrayCardinality) {
            check_array_container(in, cardinality);
        } else {
            check_bitset_container(in, cardinality);
        }
    }
    // The checks must consume the span exactly, so a length prefix that covers extra bytes fails
    // here.
    if (in.remaining() != 0) in.fail("trailing bytes after bitmap");
    try {
        return Bitmap::readSafe(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } catch (const std::runtime_error&) {
        // A parse failure from the library becomes the same Serialization error as every other
        // check.
        in.fail("unreadable bitmap");
    }
}

}  // namespace tavrin::vector::metadata
