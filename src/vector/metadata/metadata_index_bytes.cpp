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

#include "vector/metadata/metadata_index.hpp"
#include "vector/metadata/stored_bytes.hpp"

namespace tavrin::vector::metadata {

namespace {

constexpr std::string_view kWhat = "metadata index";

void append_field(std::vector<std::uint8_t>& out, const FieldIndex& field) {
    out.push_back(static_cast<std::uint8_t>(field.index()));
    if (const auto* keywords = std::get_if<KeywordIndex>(&field)) {
        append_u32(out, stored_u32("term count", keywords->terms.size()));
        for (const auto& [term, slots] : keywords->terms) {
            append_u32(out, stored_u32("term length", term.size()));
            append_bytes(out, term);
            append_bitmap(out, slots, "bitmap length");
        }
    } else if (const auto* booleans = std::get_if<BooleanIndex>(&field)) {
        append_bitmap(out, booleans->true_slots, "true bitmap");
        append_bitmap(out, booleans->false_slots, "false bitmap");
    } else {
        const auto& entries = std::get<NumericIndex>(field).entries();
        append_u32(out, stored_u32("entries count", entries.size()));
        for (const auto& [key, slots] : entries) {
            append_f64(out, key);
            append_bitmap(out, slots, "bitmap length");
        }
    }
}

FieldIndex read_field(ByteReader& in) {
    std::uint8_t tag = in.u8();
    if (tag == static_cast<std::uint8_t>(FieldKind::Keyword)) {
        KeywordIndex keywords;
        for (std::uint32_t n = in.u32(); n > 0; --n) {
            std::string term = in.string(in.u32());
            Bitmap slots = in.bitmap();
            if (!keywords.terms.try_emplace(std::move(term), std::move(slots)).second) in.fail("duplicate keyword term");
        }
        return keywords;
    }
    if (tag == static_cast<std::uint8_t>(FieldKind::Boolean)) {
        BooleanIndex booleans;
        booleans.true_slots = in.bitmap();
        booleans.false_slots = in.bitmap();
        return booleans;
    }
    if (tag == static_cast<std::uint8_t>(FieldKind::Numeric)) {
        std::map<double, Bitmap> entries;
        double previous = -std::numeric_limits<double>::infinity();
        for (std::uint32_t n = in.u32(), i = 0; i < n; ++i) {
            double key = in.f64();
            Bitmap slots = in.bitmap();
            if (std::isnan(key)) in.fail("NaN numeric key");
            if (key == 0.0) key = 0.0;  // one key for both zeros, as the index keeps them
            if (i > 0 && !(previous < key)) in.fail("numeric keys out of order");
            previous = key;
            if (!slots.isEmpty()) entries.emplace_hint(entries.end(), key, std::move(slots));
        }
        return NumericIndex::from_stored_entries(std::move(entries));
    }
    in.fail("unknown field kind");
}

}  // namespace

std::vector<std::uint8_t> MetadataIndex::to_bytes() const {
    std::shared_lock guard(lock_);
    std::vector<std::uint8_t> out;
    append_u32(out, stored_u32("field count", fields_.size()));
    for (const auto& [name, field] : fields_) {
        append_u32(out, stored_u32("field name", name.size()));
        append_bytes(out, name);
        append_field(out, field);
    }
    return out;
}

MetadataIndex MetadataIndex::from_bytes(std::span<const std::uint8_t> bytes) {
    ByteReader in(bytes, kWhat);
    MetadataIndex index;
    for (std::uint32_t n = in.u32(); n > 0; --n) {
        std::string name = in.string(in.u32());
        FieldIndex field = read_field(in);
        if (!index.fields_.try_emplace(std::move(name), std::move(field)).second) in.fail("duplicate field name");
    }
    if (in.remaining() != 0) in.fail("trailing bytes");
    return index;
}

}  // namespace tavrin::vector::metadata
