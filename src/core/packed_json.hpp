// A JSON value in a small byte form, for metadata held in memory: one allocation per value, no
// tree of nodes, and readers that walk the bytes in place (a filter reads one field, a result
// converts in one pass) instead of building a DOM.
//
// Every value is a tag byte followed by its payload, written through the compact codec:
//
//   Null, False, True        the tag alone
//   Unsigned                 varint
//   Integer                  zigzag varint (a signed integer of any sign: nlohmann keeps a
//                            signed 5 apart from an unsigned 5, and so does this form)
//   Float                    8 bytes, the double's little-endian bits (-0.0 and NaN exactly)
//   String                   varint length, then the UTF-8 bytes
//   Array                    varint count, then the elements
//   Object                   varint count, then per member its key (varint length, bytes)
//                            and value; keys ascend in byte order, as nlohmann's std::map
//                            iterates them, so a round trip is exact
//
// Readers check every length and count against the bytes that remain and refuse nesting past
// kMaxPackedDepth, so damaged bytes are a CompactDecodeError, never a read past the end or a
// blown stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_codec.hpp"
#include "core/json.hpp"

namespace tavrin {

enum class PackedTag : std::uint8_t { Null = 0, False, True, Unsigned, Integer, Float, String, Array, Object };

// Deeper values are refused by the writers and the readers alike. Metadata from Python stops at
// 128 levels; the margin is for text read back from stored files.
inline constexpr int kMaxPackedDepth = 1024;

// One value read from packed bytes without copying: scalars decoded, strings and containers
// as views of the bytes.
struct PackedValue {
    PackedTag tag = PackedTag::Null;
    std::uint64_t unsigned_value = 0;  // Unsigned; the element count of an Array or Object
    std::int64_t integer_value = 0;
    double float_value = 0.0;
    std::string_view text;                  // String
    std::span<const std::uint8_t> encoded;  // the whole value, tag included

    bool is_number() const {
        return tag == PackedTag::Unsigned || tag == PackedTag::Integer || tag == PackedTag::Float;
    }
    bool is_boolean() const { return tag == PackedTag::False || tag == PackedTag::True; }
    // A number of any kind as a double, the way nlohmann's get<double>() converts it.
    double as_double() const {
        if (tag == PackedTag::Unsigned) return static_cast<double>(unsigned_value);
        if (tag == PackedTag::Integer) return static_cast<double>(integer_value);
        return float_value;
    }
    Json json() const;
};

// Reads the next value's tag and scalar payload; of an Array or Object only its count, leaving
// `in` at its first element, for a reader that walks the contents itself.
PackedValue read_packed_head(CompactReader& in);
// Reads the next value from `in`, stepping over a container's contents. `depth` is the nesting
// of the value being read.
PackedValue read_packed_value(CompactReader& in, int depth = 0);

// Reads a value's tag byte; an unknown tag is a CompactDecodeError.
inline PackedTag read_packed_tag(CompactReader& in) {
    const std::uint8_t tag = in.u8();
    if (tag > static_cast<std::uint8_t>(PackedTag::Object)) CompactReader::refuse("unknown packed JSON tag");
    return static_cast<PackedTag>(tag);
}

// Same-kind equality with a Json value, as json_same decides it (the signed and the unsigned
// integer kinds are one kind here too). Scalars compare without allocating.
bool packed_same(const PackedValue& value, const Json& other);

// Appends the packed form of `value`. Throws tavrin::Error (ErrorKind::InvalidArgument) for a
// value no metadata holds (binary, discarded) or one nested deeper than kMaxPackedDepth.
void pack_json(const Json& value, std::vector<std::uint8_t>& out);
// Parses JSON text straight into the packed form, without building a DOM, with nlohmann's
// rules (the last of duplicate keys wins, numbers keep the kind the parser gives them); the
// bytes equal pack_json(Json::parse(text)). False, with `out` unspecified, when the text is not
// JSON or nests deeper than kMaxPackedDepth.
bool pack_json_text(std::string_view text, std::vector<std::uint8_t>& out);
// The value of exactly one packed value spanning all of `bytes`.
Json unpack_json(std::span<const std::uint8_t> bytes);

// A packed value read in place. The bytes belong to someone else and must outlive the view.
class PackedJsonView {
public:
    PackedJsonView() = default;
    explicit PackedJsonView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    bool is_object() const { return !bytes_.empty() && bytes_[0] == static_cast<std::uint8_t>(PackedTag::Object); }
    Json json() const { return unpack_json(bytes_); }

    // The top-level member `key` of an object; nullopt when this is no object or lacks it.
    std::optional<PackedValue> field(std::string_view key) const;

    // Calls fn(key, value) for each top-level member of an object, keys ascending; nothing for
    // any other value.
    template <typename Fn>
    void for_each_field(Fn&& fn) const {
        if (!is_object()) return;
        CompactReader in(bytes_);
        in.u8();
        const std::size_t count = in.count(2);
        for (std::size_t i = 0; i < count; ++i) {
            const auto key = in.bytes_view();
            fn(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), read_packed_value(in, 1));
        }
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// A JSON value owned in its packed form, or no value at all: a record's metadata, and the copy
// a search result hands out. The empty object, which most records carry, and the absent value
// take no allocation; both read as the empty object's bytes.
class PackedJson {
public:
    PackedJson() = default;
    PackedJson(std::nullopt_t) {}                  // NOLINT: stands in for std::optional<Json>
    PackedJson(const Json& value);                 // NOLINT: packs the value, as a record is given it
    PackedJson(const std::optional<Json>& value);  // NOLINT: likewise, absent when it is
    // Takes bytes that already hold one packed value (pack_json's or pack_json_text's).
    static PackedJson from_packed(std::span<const std::uint8_t> bytes);

    PackedJson(const PackedJson& other) { *this = other; }
    PackedJson& operator=(const PackedJson& other);
    // A moved-from value is left absent.
    PackedJson(PackedJson&& other) noexcept { *this = std::move(other); }
    PackedJson& operator=(PackedJson&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        state_ = std::exchange(other.state_, State::Absent);
        return *this;
    }

    bool has_value() const { return state_ != State::Absent; }
    explicit operator bool() const { return has_value(); }
    // The packed bytes; the empty object's when the value is absent.
    std::span<const std::uint8_t> bytes() const;
    PackedJsonView view() const { return PackedJsonView(bytes()); }
    // The value decoded (the empty object when absent).
    Json json() const { return view().json(); }
    // The same, for code written against an optional Json: a decoded copy, not a reference.
    Json operator*() const { return json(); }
    std::optional<Json> to_optional() const;
    // Heap bytes the value holds (its allocation, not the bookkeeping of malloc).
    std::size_t heap_bytes() const { return state_ == State::Packed ? size_ : 0; }

private:
    enum class State : std::uint8_t { Absent, EmptyObject, Packed };
    void assign(std::span<const std::uint8_t> bytes);

    std::unique_ptr<std::uint8_t[]> data_;
    std::uint32_t size_ = 0;
    State state_ = State::Absent;
};

}  // namespace tavrin
