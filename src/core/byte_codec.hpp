// The byte codec of every stored format: one place that writes and reads stored bytes, so each
// format (main file header and footer, write-ahead log, records snapshot, manifest, graph file,
// metadata index) states only its field sequence.
//
// Two encodings live here.
//
// Fixed width (header, footer, log records, records snapshot, metadata index): little-endian
// integers of 1, 2, 4 or 8 bytes, IEEE-754 binary32/binary64 floats as their little-endian
// bits, length-prefixed strings with a u32 length, and Roaring bitmaps in the portable
// serialization behind a u32 length. ByteWriter appends; ByteReader reads from a span and checks
// every length against the bytes that remain before taking or allocating anything.
//
// Compact (manifest, graph file sections): values carry no tags, names or padding; reader and
// writer agree on the exact field sequence, so each structure is written and read by a pair of
// functions that mirror each other call for call.
//
//   unsigned integers, sizes, counts   LEB128 varint
//   u8                                 one raw byte
//   bool, optional tag                 one byte, 0 or 1
//   f32, f64                           4 or 8 bytes little-endian
//   string, byte string                varint length, then the bytes
//   list, map                          varint count, then the elements / key-value pairs
//   enumeration                        variant index as a 32-bit varint
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bitmap.hpp"
#include "core/error.hpp"

namespace tavrin {

// ---- Fixed width ----------------------------------------------------------------------------

inline void store_le(std::uint8_t* at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint64_t load_le(const std::uint8_t* at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return value;
}

// A count or length as the u32 a stored form holds. Throws tavrin::Error (ErrorKind::Io)
// "{} exceeds u32::MAX: {}" naming the item when it does not fit.
std::uint32_t stored_u32(std::string_view item, std::uint64_t value);

// Appends fixed-width values to a byte buffer it does not own.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void u8(std::uint8_t value) { out_.push_back(value); }
    void u16(std::uint16_t value) { fixed(value, 2); }
    void u32(std::uint32_t value) { fixed(value, 4); }
    void u64(std::uint64_t value) { fixed(value, 8); }
    void f32(float value);
    void f64(double value);
    // Stored floats are IEEE-754 binary32 little-endian, the in-memory form on every supported
    // target, so the bytes go across as they are.
    void f32s(std::span<const float> values);
    void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    void raw(std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    // A u32 length (checked under `item`, see stored_u32), then the bytes.
    void length_prefixed(std::string_view item, std::span<const std::uint8_t> bytes);
    void length_prefixed(std::string_view item, std::string_view bytes);
    // The bitmap's portable length as u32 (checked under `item`), then its portable bytes.
    void bitmap(std::string_view item, const Bitmap& bitmap);

private:
    void fixed(std::uint64_t value, int width) {
        std::uint8_t raw[8];
        store_le(raw, value, width);
        out_.insert(out_.end(), raw, raw + width);
    }
    std::vector<std::uint8_t>& out_;
};

// A failed read of stored bytes; the message says which rule broke.
class ByteReadError : public Error {
public:
    explicit ByteReadError(std::string message) : Error(std::move(message), ErrorKind::Serialization) {}
};

// Reads fixed-width values from the front of a byte span. A read past the end throws
// ByteReadError with the `truncated` message the format chose.
class ByteReader {
public:
    ByteReader(std::span<const std::uint8_t> bytes, std::string truncated)
        : bytes_(bytes), truncated_(std::move(truncated)) {}

    std::uint8_t u8() { return take(1)[0]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(load_le(take(2).data(), 2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(load_le(take(4).data(), 4)); }
    std::uint64_t u64() { return load_le(take(8).data(), 8); }
    float f32();
    double f64();
    std::span<const std::uint8_t> take(std::size_t length) {
        if (length > remaining()) throw ByteReadError(truncated_);
        auto part = bytes_.subspan(pos_, length);
        pos_ += length;
        return part;
    }
    // `count` floats; the byte length is checked before anything is allocated.
    void f32s(std::size_t count, std::vector<float>& out);
    std::string string(std::size_t length) {
        auto part = take(length);
        return {reinterpret_cast<const char*>(part.data()), part.size()};
    }
    // A u32 count of elements that take at least `min_element_bytes` each. A count that cannot
    // fit in the remaining bytes is a truncation, so callers can reserve it without trusting a
    // hostile value.
    std::uint32_t count(std::size_t min_element_bytes);

    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::size_t position() const { return pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::string truncated_;
};

// The portable serialization of a bitmap.
std::vector<std::uint8_t> portable_bitmap_bytes(const Bitmap& bitmap);

// Reads exactly `bytes` as one portable Roaring bitmap. CRoaring trusts the container contents
// it deserializes, so this checks every structural rule first: an unknown cookie, container keys
// out of order, unsorted or duplicate array values, bitset and run cardinalities that disagree
// with the header, empty or overlapping runs and trailing bytes are refused with ByteReadError
// "Corrupt {what}: {reason}".
Bitmap read_portable_bitmap(std::span<const std::uint8_t> bytes, std::string_view what);

// ---- Compact --------------------------------------------------------------------------------

// A decoding fault. The message is the fault's description alone; callers wrap it in their own
// message ("Failed to decode manifest: {}").
class CompactDecodeError : public Error {
public:
    explicit CompactDecodeError(std::string description) : Error(std::move(description), ErrorKind::Serialization) {}
};

inline constexpr const char* kCompactEndOfBuffer = "Hit the end of buffer, expected more data";
inline constexpr const char* kCompactBadVarint = "Found a varint that didn't terminate. Is the usize too big for this platform?";
inline constexpr const char* kCompactBadBool = "Found a bool that wasn't 0 or 1";
inline constexpr const char* kCompactBadUtf8 = "Tried to parse invalid utf-8";
inline constexpr const char* kCompactBadOption = "Found an Option discriminant that wasn't 0 or 1";

// Appends encoded values to a byte buffer it does not own.
class CompactWriter {
public:
    explicit CompactWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void u8(std::uint8_t value) { out_.push_back(value); }
    void boolean(bool value) { out_.push_back(value ? 1 : 0); }
    void u32(std::uint32_t value) { varint(value); }
    void u64(std::uint64_t value) { varint(value); }
    // Sizes, lengths and counts follow the 64-bit rule.
    void size(std::uint64_t value) { varint(value); }
    void f32(float value);
    // The double's IEEE-754 bits, 8 bytes little-endian: every value, -0.0 and NaN included,
    // reads back bit for bit.
    void f64(double value);
    void string(std::string_view value);
    void bytes(std::span<const std::uint8_t> value);
    // The tag of an optional value; the caller writes the value after a `true` tag.
    void option_tag(bool present) { out_.push_back(present ? 1 : 0); }
    void enumeration(std::uint32_t index) { varint(index); }

private:
    void varint(std::uint64_t value);
    std::vector<std::uint8_t>& out_;
};

// Reads encoded values from the front of a byte span. Every read is bounds checked and throws
// CompactDecodeError on the first fault. Bytes left after the last read are not an error.
class CompactReader {
public:
    explicit CompactReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t u8() {
        if (pos_ >= bytes_.size()) throw CompactDecodeError(kCompactEndOfBuffer);
        return bytes_[pos_++];
    }
    bool boolean();
    // Inline for the one-byte values (below 128) that fill neighbour lists and counts.
    std::uint32_t u32() {
        if (pos_ < bytes_.size() && bytes_[pos_] < 0x80) return bytes_[pos_++];
        return static_cast<std::uint32_t>(varint(5, 0x0F));
    }
    std::uint64_t u64() {
        if (pos_ < bytes_.size() && bytes_[pos_] < 0x80) return bytes_[pos_++];
        return varint(10, 0x01);
    }
    // Steps over `n` varints without decoding them: a varint ends at its first byte below 128.
    // Their values are not checked; a reader that needs them decodes them with u32() or u64().
    void skip_varints(std::uint64_t n);
    // Steps over the zero bytes ahead, at most `max` of them, and returns how many there were:
    // each is a varint 0, so a run of them decodes without decoding each.
    std::size_t zero_run(std::size_t max);
    std::uint64_t size() { return u64(); }
    float f32();
    double f64();
    std::string string();
    std::vector<std::uint8_t> bytes();
    // A view of the next `length`-prefixed byte string, without copying.
    std::span<const std::uint8_t> bytes_view();
    bool option_tag();
    // A variant index below `variant_count`; anything else is refused as a value of `type_name`.
    std::uint32_t enumeration(std::uint32_t variant_count, std::string_view type_name);
    // The element count of a list or map whose elements take at least `min_element_bytes` each.
    // A count that cannot fit in the remaining bytes is an end-of-buffer fault, so callers can
    // reserve the count without trusting a hostile length.
    std::size_t count(std::size_t min_element_bytes = 1);

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    // The bytes read since `start` (an earlier position()).
    std::span<const std::uint8_t> consumed_since(std::size_t start) const {
        return bytes_.subspan(start, pos_ - start);
    }

    // Refuses a value its type does not accept (the generic deserialization fault).
    [[noreturn]] static void refuse(std::string_view detail);

private:
    std::uint64_t varint(int max_bytes, std::uint8_t last_byte_max);
    std::span<const std::uint8_t> take(std::size_t length);

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace tavrin
