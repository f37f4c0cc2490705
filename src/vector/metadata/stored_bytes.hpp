// Little-endian building blocks of the metadata index's stored form, and Roaring bitmaps in the
// portable serialization, read back only after checking every structural rule of the format
// (the bundled CRoaring trusts container contents it deserializes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bitmap.hpp"

namespace tavrin::vector::metadata {

// A count or length as the u32 the stored form holds. Throws tavrin::Error (ErrorKind::Io)
// "{} exceeds u32::MAX: {}" naming the item when it does not fit.
std::uint32_t stored_u32(std::string_view item, std::uint64_t value);

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value);
void append_f64(std::vector<std::uint8_t>& out, double value);
void append_bytes(std::vector<std::uint8_t>& out, std::string_view bytes);
// The bitmap's portable length as u32 (checked under `item`), then its portable bytes.
void append_bitmap(std::vector<std::uint8_t>& out, const Bitmap& bitmap, std::string_view item);

// Bounds-checked reading of stored bytes. Every failure throws tavrin::Error
// (ErrorKind::Serialization) "Corrupt {what}: {reason}".
class ByteReader {
public:
    ByteReader(std::span<const std::uint8_t> bytes, std::string_view what) : bytes_(bytes), what_(what) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    double f64();
    std::span<const std::uint8_t> take(std::size_t count);
    std::string string(std::size_t count);
    // A u32 length followed by that many bytes of portable bitmap.
    Bitmap bitmap();

    std::size_t remaining() const { return bytes_.size() - pos_; }
    [[noreturn]] void fail(std::string_view reason) const;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::string_view what_;
};

// Reads exactly `bytes` as one portable Roaring bitmap. Rejects an unknown cookie, container
// keys out of order, unsorted or duplicate array values, bitset and run cardinalities that
// disagree with the header, empty or overlapping runs and trailing bytes.
Bitmap read_portable_bitmap(std::span<const std::uint8_t> bytes, std::string_view what);

}  // namespace tavrin::vector::metadata
