// The compact binary encoding of stored structures (manifest, graph file sections, sparse index,
// edge store). Values carry no tags, names or padding: reader and writer agree on the exact
// field sequence, so each structure is written and read by a pair of functions that mirror
// each other call for call.
//
//   unsigned integers, sizes, counts   LEB128 varint
//   u8                                 one raw byte
//   bool, optional tag                 one byte, 0 or 1
//   f32                                4 bytes little-endian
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

#include "core/error.hpp"

namespace tavrin {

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

    std::uint8_t u8();
    bool boolean();
    // Inline for the one-byte values (below 128) that fill neighbour lists and counts.
    std::uint32_t u32() {
        if (pos_ < bytes_.size() && bytes_[pos_] < 0x80) return bytes_[pos_++];
        return static_cast<std::uint32_t>(varint(5, 0x0F));
    }
    std::uint64_t u64();
    // Steps over `n` varints without decoding them: a varint ends at its first byte below 128.
    // Their values are not checked; a reader that needs them decodes them with u32() or u64().
    void skip_varints(std::uint64_t n);
    // Steps over the zero bytes ahead, at most `max` of them, and returns how many there were:
    // each is a varint 0, so a run of them decodes without decoding each.
    std::size_t zero_run(std::size_t max);
    std::uint64_t size() { return u64(); }
    float f32();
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
