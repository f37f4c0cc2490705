// The manifest: table of contents and state snapshot of a main file, written with the compact
// encoding behind a ManifestHeader. It lists the body sections, carries the stored records, the
// configuration map, the collection schema and the serialized ancillary indexes as opaque bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/schema.hpp"
#include "core/byte_codec.hpp"
#include "kest/record_table.hpp"
#include "kest/stored_records.hpp"

namespace tavrin::kest {

// Kind of a body section. Codes 0 to 7 are valid on disk; only the named ones carry meaning,
// the others are read and ignored.
enum class SectionKind : std::uint8_t {
    DenseVector = 0,  // one slot's vector; never written, read from older files
    Graph = 4,
    TokenVectors = 6,
};
inline constexpr std::uint32_t kSectionKindCount = 8;

struct NodeLocation {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    SectionKind kind = SectionKind::DenseVector;

    bool operator==(const NodeLocation&) const = default;
};

using ConfigMap = std::map<std::string, std::uint64_t>;

// Keys of the configuration map.
namespace config_key {
inline constexpr const char* kCount = "count";
inline constexpr const char* kDimensions = "dimensions";
inline constexpr const char* kQuantization = "quantization";
inline constexpr const char* kHnswM = "hnsw_m";
inline constexpr const char* kHnswEfConstruction = "hnsw_ef_construction";
inline constexpr const char* kHnswEfSearch = "hnsw_ef_search";
inline constexpr const char* kMetric = "metric";
inline constexpr const char* kManifestWalEpoch = "manifest_wal_epoch";
inline constexpr const char* kManifestWalMaxTs = "manifest_wal_max_ts";
inline constexpr const char* kVecFile = "vec_file";
inline constexpr const char* kMuveraRepetitions = "muvera_repetitions";
inline constexpr const char* kMuveraPartitionBits = "muvera_partition_bits";
inline constexpr const char* kMuveraSeed = "muvera_seed";
inline constexpr const char* kMuveraTokenDim = "muvera_token_dim";
inline constexpr const char* kMuveraDProj = "muvera_d_proj";
inline constexpr const char* kMuveraPoolFactor = "muvera_pool_factor";
inline constexpr const char* kMuveraMaxTokens = "muvera_max_tokens";
inline constexpr const char* kTextWriterBufferMb = "text_writer_buffer_mb";
inline constexpr const char* kTextTokenizer = "text_tokenizer";
}  // namespace config_key

struct KestManifest {
    std::vector<NodeLocation> sections;
    std::optional<std::uint64_t> reserved;  // written absent, not interpreted
    Slot max_slot = 0;
    StoredRecords records;
    // The reverse of records.ids as stored; encoded after the id map.
    std::vector<std::pair<Slot, std::string>> slot_to_id;
    std::optional<std::vector<std::uint8_t>> metadata_index;
    ConfigMap config;
    std::optional<catalog::CollectionSchema> schema;
    std::optional<std::vector<std::uint8_t>> multivec_offsets;
    std::optional<std::vector<std::uint8_t>> sparse_index;
    std::optional<std::vector<std::uint8_t>> edge_store;
    // Where each chunk of slots sits in the record lists, as decoded. Not part of the encoding.
    DecodedRecordLayout record_layout;
};

std::vector<std::uint8_t> encode_manifest(const KestManifest& manifest);
// The same with the record lists and max_slot taken from `lists` and the tombstones from
// `deleted`; the manifest's own records, slot_to_id and max_slot are not written.
std::vector<std::uint8_t> encode_manifest(const KestManifest& manifest, const Bitmap& deleted,
                                          EncodedRecordLists& lists);
// Throws CompactDecodeError with the first fault's description; bytes after the manifest are
// ignored.
KestManifest decode_manifest(std::span<const std::uint8_t> bytes);

void encode_schema(CompactWriter& out, const catalog::CollectionSchema& schema);
catalog::CollectionSchema decode_schema(CompactReader& in);

// The part of the log that a manifest already holds: records of `epoch` up to and including
// sequence number `max_ts`. Absent when the configuration has no "manifest_wal_epoch".
struct WalCutoff {
    std::uint64_t epoch = 0;
    std::optional<std::uint64_t> max_ts;

    bool operator==(const WalCutoff&) const = default;
};
std::optional<WalCutoff> manifest_wal_replay_cutoff(const ConfigMap& config);

}  // namespace tavrin::kest
