// Little-endian fixed-width fields of the main file's header and footer, the records snapshot
// and the write-ahead log. Writers append to a byte buffer; LeReader reads from a span and checks
// every length against the bytes that remain before taking or allocating anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::kest {

inline void store_le(std::uint8_t* at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint64_t load_le(const std::uint8_t* at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return value;
}

inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void append_f32s(std::vector<std::uint8_t>& out, std::span<const float> values) {
    // Stored floats are IEEE-754 binary32 little-endian, the in-memory form on every supported
    // target, so the bytes go across as they are.
    static_assert(sizeof(float) == 4);
    auto bytes = std::as_bytes(values);
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
               reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
}

inline void append_raw(std::vector<std::uint8_t>& out, std::string_view bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A failed read of fixed-width stored bytes. The message says which field broke which rule.
class LeReadError : public Error {
public:
    explicit LeReadError(std::string message) : Error(std::move(message), ErrorKind::Serialization) {}
};

class LeReader {
public:
    // `truncated` is the message thrown when a field runs past the end of the bytes.
    LeReader(std::span<const std::uint8_t> bytes, std::string truncated)
        : bytes_(bytes), truncated_(std::move(truncated)) {}

    std::uint8_t u8() { return take(1)[0]; }
    std::uint32_t u32() { return static_cast<std::uint32_t>(load_le(take(4).data(), 4)); }
    std::uint64_t u64() { return load_le(take(8).data(), 8); }
    float f32() {
        std::uint32_t bits = u32();
        float value;
        std::memcpy(&value, &bits, 4);
        return value;
    }
    std::span<const std::uint8_t> take(std::size_t length) {
        if (length > remaining()) throw LeReadError(truncated_);
        auto part = bytes_.subspan(pos_, length);
        pos_ += length;
        return part;
    }
    // `count` floats; the byte length is checked before anything is allocated.
    void f32s(std::size_t count, std::vector<float>& out) {
        if (count > remaining() / 4) throw LeReadError(truncated_);
        auto raw = take(count * 4);
        out.resize(count);
        std::memcpy(out.data(), raw.data(), raw.size());
    }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::size_t position() const { return pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::string truncated_;
};

}  // namespace tavrin::kest
