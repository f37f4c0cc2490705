/*
 * Serializes a KestManifest to the compact byte encoding and reads it back, field by field in one
 * fixed order: section table, reserved word, max_slot and tombstone bitmap, then the four record
 * lists (id to slot, slot to id, metadata, dense slots), then the metadata index, configuration
 * map, optional schema and three opaque index blobs. Both encoders share encode_head and
 * encode_tail and differ only in where the record lists come from: the manifest's own records, or
 * chunks prepared by a RecordListCache. Decoding follows the same order, bounds each count against
 * the remaining input before reserving, and feeds each record entry's slot and byte range into the
 * manifest's DecodedRecordLayout so a later encode can reuse unchanged chunks. The schema codec
 * and the log replay cutoff lookup are also available on their own.
 */
#include "kest/manifest.hpp"

#include "core/error.hpp"

namespace tavrin::kest {

namespace {

using catalog::CollectionSchema;

// Writes a presence tag, then the bytes only when present; decode_optional_bytes reads the tag
// first, so an absent value costs only the tag.
void encode_optional_bytes(CompactWriter& out, const std::optional<std::vector<std::uint8_t>>& bytes) {
    out.option_tag(bytes.has_value());
    if (bytes) out.bytes(*bytes);
}

std::optional<std::vector<std::uint8_t>> decode_optional_bytes(CompactReader& in) {
    if (!in.option_tag()) return std::nullopt;
    return in.bytes();
}

// Templated so optionals of other integer types share one writer; the value still goes out as u32,
// and decode_optional_u32 reads it back as std::uint32_t.
template <typename T>
void encode_optional_u32(CompactWriter& out, const std::optional<T>& value) {
    out.option_tag(value.has_value());
    if (value) out.u32(*value);
}

void encode_optional_u8(CompactWriter& out, const std::optional<std::uint8_t>& value) {
    out.option_tag(value.has_value());
    if (value) out.u8(*value);
}

std::optional<std::uint32_t> decode_optional_u32(CompactReader& in) {
    if (!in.option_tag()) return std::nullopt;
    return in.u32();
}

std::optional<std::uint8_t> decode_optional_u8(CompactReader& in) {
    if (!in.option_tag()) return std::nullopt;
    return in.u8();
}

// Smallest encodings, used to bound counts read from hostile input before reserving.
constexpr std::size_t kMinNodeLocationBytes = 3;  // offset, length, kind: one byte each
constexpr std::size_t kMinMapEntryBytes = 2;      // a one-byte key and a one-byte value

}  // namespace

// Field order here must match decode_schema exactly: each optional part is a presence tag followed
// by its fields, and each fixed index or encoder kind is written as code 0, the only code
// decode_schema accepts for it.
void encode_schema(CompactWriter& out, const CollectionSchema& schema) {
    out.string(schema.name);
    out.enumeration(static_cast<std::uint32_t>(schema.metric));

    out.option_tag(schema.dense.has_value());
    if (schema.dense) {
        out.u32(schema.dense->dim);
        out.enumeration(static_cast<std::uint32_t>(schema.dense->quantization));
        out.enumeration(0);  // mutable index: hnsw is the only kind
        out.enumeration(0);  // frozen index: hnsw is the only kind
    }

    out.option_tag(schema.sparse.has_value());
    if (schema.sparse) {
        out.enumeration(0);  // exact inverted index is the only kind
        encode_optional_u32(out, schema.sparse->max_nonzero);
    }

    out.option_tag(schema.multi.has_value());
    if (schema.multi) {
        const auto& multi = *schema.multi;
        out.u32(multi.token_dim);
        out.enumeration(0);  // muvera is the only encoder
        out.u8(multi.repetitions);
        out.u8(multi.partition_bits);
        encode_optional_u8(out, multi.d_proj);
        out.u64(multi.seed);
        encode_optional_u32(out, multi.max_tokens);
        encode_optional_u8(out, multi.pool_factor);
    }

    out.option_tag(schema.text.has_value());
    if (schema.text) {
        out.enumeration(static_cast<std::uint32_t>(schema.text->tokenizer));
        out.u32(schema.text->writer_buffer_mb);
    }

    out.option_tag(schema.graph.has_value());
    if (schema.graph) {
        out.boolean(schema.graph->enabled);
        out.enumeration(static_cast<std::uint32_t>(schema.graph->temporal));
        out.boolean(schema.graph->provenance);
    }
}

CollectionSchema decode_schema(CompactReader& in) {
    CollectionSchema schema;
    schema.name = in.string();
    // Each enumeration is read with the number of accepted codes as its bound, so 3 admits codes 0
    // to 2 before the cast.
    schema.metric = static_cast<distance::Metric>(in.enumeration(3, "Metric"));

    if (in.option_tag()) {
        catalog::DenseSchema dense;
        dense.dim = in.u32();
        dense.quantization = static_cast<catalog::DenseQuantization>(in.enumeration(2, "DenseQuantization"));
        // The index kind codes are read only to validate them; a bound of 1 accepts just code 0,
        // and the value is then discarded.
        in.enumeration(1, "MutableIndexKind");
        in.enumeration(1, "FrozenIndexKind");
        schema.dense = dense;
    }

    if (in.option_tag()) {
        catalog::SparseSchema sparse;
        in.enumeration(1, "SparseIndexKind");
        sparse.max_nonzero = decode_optional_u32(in);
        schema.sparse = sparse;
    }

    if (in.option_tag()) {
        catalog::MultiVectorSchema multi;
        multi.token_dim = in.u32();
        in.enumeration(1, "MultiVectorEncoder");
        multi.repetitions = in.u8();
        multi.partition_bits = in.u8();
        multi.d_proj = decode_optional_u8(in);
        multi.seed = in.u64();
        multi.max_tokens = decode_optional_u32(in);
        multi.pool_factor = decode_optional_u8(in);
        schema.multi = multi;
    }

    if (in.option_tag()) {
        catalog::TextSchema text;
        text.tokenizer = static_cast<catalog::TokenizerPreset>(in.enumeration(3, "TokenizerPreset"));
        text.writer_buffer_mb = in.u32();
        schema.text = text;
    }

    if (in.option_tag()) {
        catalog::GraphSchema graph;
        graph.enabled = in.boolean();
        graph.temporal = static_cast<catalog::TemporalMode>(in.enumeration(3, "TemporalMode"));
        graph.provenance = in.boolean();
        schema.graph = graph;
    }
    return schema;
}

namespace {

// Part shared by both encoders, ahead of the record lists; max_slot and the tombstones come from
// the caller so the list-based encoder can pass its own instead of the manifest's fields.
void encode_head(CompactWriter& out, const KestManifest& manifest, Slot max_slot, const Bitmap& deleted) {
    out.size(manifest.sections.size());
    for (const auto& section : manifest.sections) {
        out.u64(section.offset);
        out.u32(section.length);
        out.enumeration(static_cast<std::uint32_t>(section.kind));
    }
    out.option_tag(manifest.reserved.has_value());
    if (manifest.reserved) out.u64(*manifest.reserved);
    out.u32(max_slot);
    out.bytes(portable_bitmap_bytes(deleted));
}

// Everything after the record lists, in the order decode_manifest reads it; config entries go out
// in the std::map's key order.
void encode_tail(CompactWriter& out, const KestManifest& manifest) {
    encode_optional_bytes(out, manifest.metadata_index);

    out.size(manifest.config.size());
    for (const auto& [key, value] : manifest.config) {
        out.string(key);
        out.u64(value);
    }

    out.option_tag(manifest.schema.has_value());
    if (manifest.schema) encode_schema(out, *manifest.schema);

    encode_optional_bytes(out, manifest.multivec_offsets);
    encode_optional_bytes(out, manifest.sparse_index);
    encode_optional_bytes(out, manifest.edge_store);
}

}  // namespace

std::vector<std::uint8_t> encode_manifest(const KestManifest& manifest) {
    std::vector<std::uint8_t> bytes;
    CompactWriter out(bytes);
    // Record lists follow in kIdToSlot, kSlotToId, kMetadata, kDenseSlots order, the same order
    // decode_manifest marks with begin_list.
    encode_head(out, manifest, manifest.max_slot, manifest.records.deleted);

    out.size(manifest.records.ids.size());
    for (const auto& [id, slot] : manifest.records.ids) {
        out.string(id);
        out.u32(slot);
    }
    out.size(manifest.slot_to_id.size());
    for (const auto& [slot, id] : manifest.slot_to_id) {
        out.u32(slot);
        out.string(id);
    }
    out.size(manifest.records.metadata.size());
    for (const auto& [slot, text] : manifest.records.metadata) {
        out.u32(slot);
        // Metadata text goes out as a length-prefixed byte string and is read back through
        // bytes_view.
        out.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    out.size(manifest.records.dense_slots.size());
    for (Slot slot : manifest.records.dense_slots) out.u32(slot);

    encode_tail(out, manifest);
    return bytes;
}

std::vector<std::uint8_t> encode_manifest(const KestManifest& manifest, const Bitmap& deleted,
                                          EncodedRecordLists& lists) {
    std::vector<std::uint8_t> bytes;
    CompactWriter out(bytes);
    encode_head(out, manifest, lists.max_slot(), deleted);
    // The manifest starts at byte 0 of `bytes`, so the chunk offsets append_to records are
    // positions within this buffer, the same positions in.position() reports when these bytes are
    // decoded.
    lists.append_to(bytes, 0);
    encode_tail(out, manifest);
    return bytes;
}

KestManifest decode_manifest(std::span<const std::uint8_t> bytes) {
    CompactReader in(bytes);
    KestManifest manifest;

    // With the 3-byte minimum, 30 remaining bytes bound the section count at 10, so a forged count
    // cannot make reserve allocate far more than the input could hold.
    std::size_t section_count = in.count(kMinNodeLocationBytes);
    manifest.sections.reserve(section_count);
    for (std::size_t i = 0; i < section_count; ++i) {
        NodeLocation section;
        section.offset = in.u64();
        section.length = in.u32();
        section.kind = static_cast<SectionKind>(in.enumeration(kSectionKindCount, "SectionKind"));
        manifest.sections.push_back(section);
    }

    if (in.option_tag()) manifest.reserved = in.u64();
    manifest.max_slot = in.u32();
    auto deleted = in.bytes_view();
    // read_portable_bitmap reports faults as Error; a CompactDecodeError passes through unchanged
    // and any other Error is refused with its message, so decoding fails with one exception type.
    try {
        manifest.records.deleted = read_portable_bitmap(deleted, "deleted bitmap");
    } catch (const CompactDecodeError&) {
        throw;
    } catch (const Error& e) {
        CompactReader::refuse(e.what());
    }

    // While each record list is read, the layout notes every entry's slot and its byte range from
    // start to the position after it; begin_list tells it which list the following entries belong
    // to.
    DecodedRecordLayout& layout = manifest.record_layout;
    layout.begin_list(kIdToSlot);
    std::size_t id_count = in.count(kMinMapEntryBytes);
    manifest.records.ids.reserve(id_count);
    for (std::size_t i = 0; i < id_count; ++i) {
        const std::size_t start = in.position();
        std::string id = in.string();
        Slot slot = in.u32();
        layout.entry(slot, start, in.position());
        manifest.records.ids.emplace_back(std::move(id), slot);
    }
    layout.begin_list(kSlotToId);
    std::size_t reverse_count = in.count(kMinMapEntryBytes);
    manifest.slot_to_id.reserve(reverse_count);
    for (std::size_t i = 0; i < reverse_count; ++i) {
        const std::size_t start = in.position();
        Slot slot = in.u32();
        manifest.slot_to_id.emplace_back(slot, in.string());
        layout.entry(slot, start, in.position());
    }
    layout.begin_list(kMetadata);
    std::size_t metadata_count = in.count(kMinMapEntryBytes);
    manifest.records.metadata.reserve(metadata_count);
    for (std::size_t i = 0; i < metadata_count; ++i) {
        const std::size_t start = in.position();
        Slot slot = in.u32();
        auto text = in.bytes_view();
        layout.entry(slot, start, in.position());
        manifest.records.metadata.emplace_back(slot, std::string(reinterpret_cast<const char*>(text.data()), text.size()));
    }
    layout.begin_list(kDenseSlots);
    // A dense slot entry is a lone u32 taking at least one byte, so its bound is 1.
    std::size_t dense_count = in.count(1);
    manifest.records.dense_slots.reserve(dense_count);
    for (std::size_t i = 0; i < dense_count; ++i) {
        const std::size_t start = in.position();
        manifest.records.dense_slots.push_back(in.u32());
        layout.entry(manifest.records.dense_slots.back(), start, in.position());
    }

    manifest.metadata_index = decode_optional_bytes(in);

    std::size_t config_count = in.count(kMinMapEntryBytes);
    for (std::size_t i = 0; i < config_count; ++i) {
        std::string key = in.string();
        // A repeated key overwrites the earlier value, so the last occurrence in the input wins.
        manifest.config[std::move(key)] = in.u64();
    }

    if (in.option_tag()) manifest.schema = decode_schema(in);

    manifest.multivec_offsets = decode_optional_bytes(in);
    manifest.sparse_index = decode_optional_bytes(in);
    manifest.edge_store = decode_optional_bytes(in);
    return manifest;
}

// Absent when no epoch is stored; max_ts stays absent when only the epoch is, so config
// {manifest_wal_epoch: 4} gives {4, nullopt}.
std::optional<WalCutoff> manifest_wal_replay_cutoff(const ConfigMap& config) {
    auto epoch = config.find(config_key::kManifestWalEpoch);
    if (epoch == config.end()) return std::nullopt;
    WalCutoff cutoff{epoch->second, std::nullopt};
    auto max_ts = config.find(config_key::kManifestWalMaxTs);
    if (max_ts != config.end()) cutoff.max_ts = max_ts->second;
    return cutoff;
}

}  // namespace tavrin::kest
