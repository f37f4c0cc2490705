// The stored form of the metadata index:
//
//   field count u32
//   per field: name length u32, name bytes, kind tag u8, then the kind's body
//     Keyword (0): term count u32; per term: term length u32, term bytes, bitmap
//     Boolean (1): true bitmap, false bitmap
//     Numeric (2): entry count u32; per entry in ascending key order: key f64, bitmap
//   bitmap = byte length u32, then the portable Roaring serialization
//
// Fields and terms come in no particular order.
#include <cmath>
#include <limits>
#include <mutex>

#include "core/byte_codec.hpp"
#include "vector/metadata/metadata_index.hpp"

namespace tavrin::vector::metadata {

namespace {

constexpr std::string_view kWhat = "metadata index";

[[noreturn]] void corrupt(std::string_view reason) {
    throw ByteReadError(format("Corrupt {}: {}", kWhat, reason));
}

Bitmap read_bitmap(ByteReader& in) { return read_portable_bitmap(in.take(in.u32()), kWhat); }

void write_field(ByteWriter& out, const FieldIndex& field) {
    out.u8(static_cast<std::uint8_t>(field.index()));
    if (const auto* keywords = std::get_if<KeywordIndex>(&field)) {
        out.u32(stored_u32("term count", keywords->terms.size()));
        for (const auto& [term, slots] : keywords->terms) {
            out.length_prefixed("term length", term);
            out.bitmap("bitmap length", slots);
        }
    } else if (const auto* booleans = std::get_if<BooleanIndex>(&field)) {
        out.bitmap("true bitmap", booleans->true_slots);
        out.bitmap("false bitmap", booleans->false_slots);
    } else {
        const auto& entries = std::get<NumericIndex>(field).entries();
        out.u32(stored_u32("entries count", entries.size()));
        for (const auto& [key, slots] : entries) {
            out.f64(key);
            out.bitmap("bitmap length", slots);
        }
    }
}

FieldIndex read_field(ByteReader& in) {
    std::uint8_t tag = in.u8();
    if (tag == static_cast<std::uint8_t>(FieldKind::Keyword)) {
        KeywordIndex keywords;
        for (std::uint32_t n = in.u32(); n > 0; --n) {
            std::string term = in.string(in.u32());
            Bitmap slots = read_bitmap(in);
            if (!keywords.terms.try_emplace(std::move(term), std::move(slots)).second) corrupt("duplicate keyword term");
        }
        return keywords;
    }
    if (tag == static_cast<std::uint8_t>(FieldKind::Boolean)) {
        BooleanIndex booleans;
        booleans.true_slots = read_bitmap(in);
        booleans.false_slots = read_bitmap(in);
        return booleans;
    }
    if (tag == static_cast<std::uint8_t>(FieldKind::Numeric)) {
        std::map<double, Bitmap> entries;
        double previous = -std::numeric_limits<double>::infinity();
        for (std::uint32_t n = in.u32(), i = 0; i < n; ++i) {
            double key = in.f64();
            Bitmap slots = read_bitmap(in);
            if (std::isnan(key)) corrupt("NaN numeric key");
            if (key == 0.0) key = 0.0;  // one key for both zeros, as the index keeps them
            if (i > 0 && !(previous < key)) corrupt("numeric keys out of order");
            previous = key;
            if (!slots.isEmpty()) entries.emplace_hint(entries.end(), key, std::move(slots));
        }
        return NumericIndex::from_stored_entries(std::move(entries));
    }
    corrupt("unknown field kind");
}

}  // namespace

std::vector<std::uint8_t> MetadataIndex::to_bytes() const {
    std::shared_lock guard(lock_);
    std::vector<std::uint8_t> bytes;
    ByteWriter out(bytes);
    out.u32(stored_u32("field count", fields_.size()));
    for (const auto& [name, field] : fields_) {
        out.length_prefixed("field name", name);
        write_field(out, field);
    }
    return bytes;
}

MetadataIndex MetadataIndex::from_bytes(std::span<const std::uint8_t> bytes) {
    ByteReader in(bytes, format("Corrupt {}: truncated", kWhat));
    MetadataIndex index;
    for (std::uint32_t n = in.u32(); n > 0; --n) {
        std::string name = in.string(in.u32());
        FieldIndex field = read_field(in);
        if (!index.fields_.try_emplace(std::move(name), std::move(field)).second) corrupt("duplicate field name");
    }
    if (in.remaining() != 0) corrupt("trailing bytes");
    return index;
}

}  // namespace tavrin::vector::metadata
