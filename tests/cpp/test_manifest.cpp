/*
 * Tests the compact manifest codec. They pin the exact bytes of an empty manifest and of a
 * multi-vector schema, and check that every field survives an encode-decode round trip. They also
 * require truncations, bad enum values, bad option tags and oversized counts to fail with specific
 * fault messages. A last test covers how the WAL replay cutoff is derived from the config map.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest/manifest.hpp"
#include "kest/stored_records.hpp"
#include "test_kest_util.hpp"

namespace tavrin::kest {
namespace {

using testing::Bytes;

// Only the multi-vector part is set. Its remaining fields keep their defaults, which the expected
// bytes at the schema test spell out.
catalog::CollectionSchema multi_schema(std::optional<std::uint8_t> d_proj) {
    catalog::CollectionSchema schema;
    schema.name = "c";
    schema.metric = distance::Metric::Cosine;
    catalog::MultiVectorSchema multi;
    multi.token_dim = 128;
    multi.d_proj = d_proj;
    schema.multi = multi;
    return schema;
}

Bytes schema_bytes(const catalog::CollectionSchema& schema) {
    Bytes out;
    CompactWriter writer(out);
    encode_schema(writer, schema);
    return out;
}

// Sets every optional field and uses awkward values: a deleted slot far beyond `max_slot`, an id
// with a two-byte UTF-8 sequence, metadata out of slot order, and an empty edge store that the
// round trip must reproduce.
KestManifest full_manifest() {
    KestManifest m;
    m.sections = {{8192, 100, SectionKind::Graph}, {16384, 12, SectionKind::TokenVectors}};
    m.max_slot = 7;
    m.records.ids = {{"a", 3}, {"b\xC3\xA9", 7}};
    m.records.deleted.add(0);
    m.records.deleted.add(1);
    m.records.deleted.add(100000);
    m.records.metadata = {{3, R"({"k":1})"}, {1, "null"}};
    m.records.dense_slots = {3, 7};
    m.slot_to_id = {{3, "a"}, {7, "b\xC3\xA9"}};
    m.metadata_index = Bytes{1, 2, 3};
    m.config = {{"count", 2}, {"dimensions", 4}, {"manifest_wal_epoch", 5}};
    catalog::CollectionSchema schema;
    schema.name = "docs";
    schema.metric = distance::Metric::Dot;
    schema.dense = catalog::DenseSchema{4, catalog::DenseQuantization::Sq8};
    schema.sparse = catalog::SparseSchema{"inverted_exact", 30};
    schema.multi = multi_schema(16).multi;
    schema.multi->max_tokens = 512;
    schema.multi->pool_factor = 2;
    schema.text = catalog::TextSchema{catalog::TokenizerPreset::Code, 64};
    schema.graph = catalog::GraphSchema{true, catalog::TemporalMode::BiTemporal, true};
    m.schema = schema;
    m.multivec_offsets = Bytes{0, 0, 0, 0, 2, 0};
    m.sparse_index = Bytes{9};
    m.edge_store = Bytes{};
    return m;
}

TEST(Manifest, EmptyManifestBytes) {
    KestManifest manifest;
    manifest.config = {{"dimensions", 4}};
    // The config entry is a count of 1, a 10-byte key, the key text and the value 4.
    Bytes expected = {0x00,                                            // no sections
                      0x00,                                            // reserved absent
                      0x00,                                            // max_slot
                      0x08, 0x3A, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // empty portable bitmap
                      0x00, 0x00, 0x00, 0x00,                          // id map, slot map, metadata, dense slots
                      0x00,                                            // metadata index absent
                      0x01, 0x0A, 'd', 'i', 'm', 'e', 'n', 's', 'i', 'o', 'n', 's', 0x04,
                      0x00,                                            // no schema
                      0x00, 0x00, 0x00};                               // offsets, sparse, edges absent
    // Exact equality fixes the field order and tags of the format, not just decodability.
    EXPECT_EQ(encode_manifest(manifest), expected);
}

TEST(Manifest, SchemaEncodingWithAndWithoutDProj) {
    // name "c", metric cosine, no dense, no sparse, multi {token_dim 128 (80 01), encoder 0,
    // repetitions 8, partition_bits 4, d_proj, seed 42, max_tokens absent, pool_factor absent},
    // no text, no graph.
    Bytes absent = {0x01, 'c', 0x01, 0x00, 0x00, 0x01, 0x80, 0x01, 0x00, 0x08, 0x04,
                    0x00, 0x2A, 0x00, 0x00, 0x00, 0x00};
    // This differs from `absent` only at the d_proj field: tag 0x01 followed by 0x10, which is 16.
    Bytes present = {0x01, 'c', 0x01, 0x00, 0x00, 0x01, 0x80, 0x01, 0x00, 0x08, 0x04,
                     0x01, 0x10, 0x2A, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(schema_bytes(multi_schema(std::nullopt)), absent);
    EXPECT_EQ(schema_bytes(multi_schema(16)), present);
}

TEST(Manifest, RoundTripsEveryField) {
    KestManifest original = full_manifest();
    Bytes bytes = encode_manifest(original);
    // The decoder stops after the last field, so an extra byte must not disturb the result.
    bytes.push_back(0xFF);  // trailing bytes are ignored
    KestManifest decoded = decode_manifest(bytes);

    EXPECT_EQ(decoded.sections, original.sections);
    // The original never sets `reserved`, so it must decode as absent.
    EXPECT_EQ(decoded.reserved, std::nullopt);
    EXPECT_EQ(decoded.max_slot, 7u);
    EXPECT_EQ(decoded.records.ids, original.records.ids);
    EXPECT_TRUE(decoded.records.deleted == original.records.deleted);
    EXPECT_EQ(decoded.records.metadata, original.records.metadata);
    EXPECT_EQ(decoded.records.dense_slots, original.records.dense_slots);
    EXPECT_EQ(decoded.slot_to_id, original.slot_to_id);
    EXPECT_EQ(decoded.metadata_index, original.metadata_index);
    EXPECT_EQ(decoded.config, original.config);
    EXPECT_EQ(decoded.multivec_offsets, original.multivec_offsets);
    EXPECT_EQ(decoded.sparse_index, original.sparse_index);
    EXPECT_EQ(decoded.edge_store, original.edge_store);
    ASSERT_TRUE(decoded.schema.has_value());
    // Re-encoding the decoded schema gives the same bytes: every field survived.
    EXPECT_EQ(schema_bytes(*decoded.schema), schema_bytes(*original.schema));
    EXPECT_EQ(decoded.schema->multi->d_proj, std::optional<std::uint8_t>(16));
    EXPECT_EQ(decoded.schema->graph->temporal, catalog::TemporalMode::BiTemporal);
}

TEST(Manifest, EveryTruncationIsAnEndOfBufferFault) {
    Bytes bytes = encode_manifest(full_manifest());
    // Every proper prefix, the empty one included, must fail with exactly the end-of-buffer
    // message.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        std::string fault = testing::error_of([&] { decode_manifest(prefix); });
        // The deleted bitmap is read as a whole byte string, so a cut inside it is still an
        // end-of-buffer fault, never a bitmap fault.
        EXPECT_EQ(fault, kCompactEndOfBuffer) << "prefix of " << length << " bytes";
    }
}

TEST(Manifest, RefusesValuesItsTypesDoNotAccept) {
    // Each faulty input is a patched copy of the default manifest's encoding.
    Bytes base = encode_manifest(KestManifest{});
    struct Case {
        const char* name;
        Bytes bytes;
        std::string fault_part;
    };
    Bytes kind8 = {0x01, 0x00, 0x00, 0x08};  // one section of kind 8
    // Replaces the leading zero section count with one section whose kind byte is 8, then appends
    // the rest of `base`.
    kind8.insert(kind8.end(), base.begin() + 1, base.end());
    Bytes bad_bitmap = base;
    bad_bitmap[4] = 0x00;  // cookie 0x3000: unknown
    Bytes bad_option = base;
    bad_option[1] = 0x02;  // reserved tag
    Bytes bad_schema_tag = base;
    bad_schema_tag[base.size() - 4] = 0x01;  // schema present, but the bytes after it are too few
    Bytes bad_metric = base;
    // Drops the schema tag and the three absent trailing fields. It then appends a present schema
    // with an empty name and metric 3.
    bad_metric.resize(base.size() - 4);
    bad_metric.insert(bad_metric.end(), {0x01, 0x00, 0x03});  // schema present, name "", metric 3

    const std::vector<Case> cases = {
        {"section kind 8", kind8, "SectionKind"},
        {"invalid deleted bitmap", bad_bitmap, "deleted bitmap"},
        {"option tag 2", bad_option, kCompactBadOption},
        {"schema cut short", bad_schema_tag, kCompactEndOfBuffer},
        {"metric 3", bad_metric, "Metric"},
    };
    for (const auto& c : cases) {
        std::string fault = testing::error_of([&] { decode_manifest(c.bytes); });
        // Only a substring is required, so the fault text may add context around the expected
        // part.
        EXPECT_NE(fault.find(c.fault_part), std::string::npos) << c.name << ": " << fault;
    }
}

TEST(Manifest, HostileCountsAreRefusedBeforeAllocating) {
    // An id map claiming 2^62 entries in a few bytes.
    Bytes bytes = {0x00, 0x00, 0x00, 0x08, 0x3A, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40};
    // The oversized count must be refused with an end-of-buffer fault, not by trying to reserve
    // space for it.
    EXPECT_EQ(testing::error_of([&] { decode_manifest(bytes); }), kCompactEndOfBuffer);
}

TEST(Manifest, ReplayCutoffFromConfiguration) {
    // A cutoff exists only when `manifest_wal_epoch` is present. `manifest_wal_max_ts` alone
    // yields none, and when both are present it becomes the cutoff's second field.
    EXPECT_EQ(manifest_wal_replay_cutoff({}), std::nullopt);
    EXPECT_EQ(manifest_wal_replay_cutoff({{"manifest_wal_max_ts", 9}}), std::nullopt);
    EXPECT_EQ(manifest_wal_replay_cutoff({{"manifest_wal_epoch", 3}}), (WalCutoff{3, std::nullopt}));
    EXPECT_EQ(manifest_wal_replay_cutoff({{"manifest_wal_epoch", 3}, {"manifest_wal_max_ts", 9}}), (WalCutoff{3, 9}));
}

}  // namespace
}  // namespace tavrin::kest
