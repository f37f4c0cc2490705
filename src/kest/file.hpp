// KestFile: the open files of one persistent store (main file, write-ahead log, vector side
// file), their memory maps, the advisory lock on the main file, the manifest as last read or
// written and the runtime configuration.
//
// Main file layout: a 4096-byte header; body sections from offset 8192, each on an 8192-byte
// boundary; the manifest block (ManifestHeader, then the manifest); a 64-byte footer that points
// at the manifest and ends the file. A new file has no sections and its manifest at 4096.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "catalog/schema.hpp"
#include "core/bitmap.hpp"
#include "core/mmap.hpp"
#include "kest/file_io.hpp"
#include "kest/header.hpp"
#include "kest/manifest.hpp"
#include "kest/paths.hpp"
#include "kest/record_table.hpp"
#include "kest/records_snapshot.hpp"
#include "kest/storage_backend.hpp"
#include "kest/vector_checksums.hpp"
#include "kest/wal.hpp"

namespace tavrin::kest {

// What a checkpoint hands to a main-file rewrite besides the records. Byte strings are
// borrowed for the duration of the call; absent ones are not stored.
struct CheckpointData {
    // The multi-vector encoder's settings, kept as configuration keys.
    std::optional<catalog::MultiVectorSchema> multi_vector;
    std::optional<catalog::CollectionSchema> schema;
    std::optional<std::span<const std::uint8_t>> graph;          // body section of kind Graph
    std::optional<std::span<const std::uint8_t>> token_vectors;  // body section of kind TokenVectors
    std::optional<std::span<const std::uint8_t>> metadata_index;
    std::optional<std::span<const std::uint8_t>> token_offsets;
    std::optional<std::span<const std::uint8_t>> sparse_index;
    std::optional<std::span<const std::uint8_t>> edge_store;
};

// The dense vectors a checkpoint writes into the vector side file: slot s at s * d * 4.
// `vector` gives a slot's floats read in place, or nothing; tombstoned slots are skipped by the
// caller's deleted bitmap.
struct VectorSource {
    std::uint32_t dimensions = 0;
    std::size_t slot_count = 0;
    std::function<std::optional<std::span<const float>>(Slot)> vector;
};

struct GraphSection {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

// The dimension a schema implies: the dense dimension, else the multi-vector encoding's
// dimension (d_proj or token_dim, times repetitions, times 2^partition_bits, capped at u32),
// else 0.
std::uint32_t runtime_dimensions_from_schema(const catalog::CollectionSchema& schema);

class KestFile final : public StorageBackend {
public:
    // Makes a new, empty store at base path `base` (truncating an existing main file once it
    // holds the lock) and opens its log.
    static KestFile create(const std::string& base, std::uint32_t dimensions);
    // Opens an existing store: checks the footer, header and manifest, maps the main file,
    // opens the log and, when the configuration says so, the vector side file.
    static KestFile open(const std::string& base);

    KestFile(KestFile&&) noexcept = default;
    KestFile& operator=(KestFile&&) noexcept = default;
    ~KestFile() override = default;

    // StorageBackend
    std::uint32_t dimensions() const override { return dimensions_; }
    distance::Metric metric() const override { return metric_; }
    void set_dimensions(std::uint32_t dimensions) override { dimensions_ = dimensions; }
    void set_metric(distance::Metric metric) override { metric_ = metric; }
    std::optional<catalog::CollectionSchema> schema() const override { return manifest_.schema; }
    void set_schema(catalog::CollectionSchema schema) override { manifest_.schema = std::move(schema); }
    void set_hnsw_params(std::uint16_t m, std::uint16_t ef_construction, std::uint16_t ef_search) override;
    void log_upsert_record(const UpsertView& record) override;
    void log_delete(std::string_view id) override;
    void append_durably(const std::function<void()>& append) override;
    void log_insert_edge(std::string_view source, std::string_view target, std::string_view edge_type, float weight,
                         std::span<const std::uint8_t> metadata) override;
    void log_delete_edge(std::string_view source, std::string_view target, std::string_view edge_type) override;
    void sync() override { wal_.sync(); }
    void start_writeback() override { wal_.start_writeback(); }
    // Inserts or replaces the entry. "quantization" also sets the flag (value 1 = on);
    // "dimensions" also sets the dimension, or fails with "dimensions overflow u32" after
    // storing the entry when the value does not fit.
    void put_config(const std::string& key, std::uint64_t value) override;
    std::uint64_t wal_len() const override { return wal_.len(); }
    bool has_vec_file() const override { return vecs_map_ != nullptr; }

    void put_quantization_mode();
    std::optional<WalCutoff> manifest_wal_replay_cutoff() const { return kest::manifest_wal_replay_cutoff(config_); }

    // Rewrites the main file from the records and checkpoint data: a new file is written under
    // a temporary name, synced and renamed over the main file, which keeps its lock and stays
    // mapped throughout. Then the log is truncated and the written slots cleared. Every record
    // is encoded afresh.
    void write_kest_manifest(const RecordTable& records, const CheckpointData& data);
    // Writes the records snapshot with the current written slots and log epoch.
    void write_records_snapshot(const RecordTable& records);

    // Checkpoints that also write vectors. A full checkpoint writes a new vector side file and a
    // new main file under temporary names and swaps both in atomically (a roll-forward marker
    // lets open() finish an interrupted swap), so the main file on disk never points into a
    // half-rewritten vector file. An incremental checkpoint writes the dirty live slots into the
    // side file in place (they are slots no older main file holds live) and rewrites the main
    // file. A vectors-only checkpoint writes the dirty live slots and a records snapshot instead
    // of the main file. Each ends by truncating the log.
    //
    // `dirty` must hold every slot whose record changed since the previous checkpoint: the
    // incremental manifest re-encodes only the chunks of slots changed since the last main-file
    // rewrite and copies the others' bytes from the current main file.
    void checkpoint_full(const RecordTable& records, const VectorSource& vectors, const CheckpointData& data);
    void checkpoint_incremental(const RecordTable& records, const VectorSource& vectors, const Bitmap& dirty,
                                const CheckpointData& data);
    void checkpoint_vectors_only(const RecordTable& records, const VectorSource& vectors, const Bitmap& dirty);

    // Reads the vector file's block checksums, when the store uses a vector file and has them,
    // and verifies every covered block; checkpoints then extend them. Throws tavrin::Error
    // naming the file and the block on a mismatch. Without a checksum file (older stores)
    // nothing is verified and the next checkpoint that writes vectors checksums the whole file.
    void load_vector_checksums();

    // The manifest as last read or written. After a rewrite it keeps only the sections,
    // configuration and schema: the records and index bytes live in the store.
    const KestManifest& manifest() const { return manifest_; }
    // Drops the records and index bytes of the manifest read at open, once recovery has
    // taken what it needs.
    void release_manifest_payload();
    // Lets the next incremental checkpoint copy the record lists of the manifest read at open,
    // chunk by chunk. Only for a caller whose records are that manifest's (`slot_count` slots)
    // and who hands every slot changed since to the checkpoints as dirty.
    void reuse_manifest_records(Slot slot_count);

    const StorePaths& paths() const { return paths_; }
    const ConfigMap& config() const { return config_; }
    std::uint64_t count() const { return count_; }
    std::uint32_t version() const { return version_; }
    bool quantization() const { return quantization_; }
    std::uint32_t hnsw_m() const { return hnsw_m_; }
    std::uint32_t hnsw_ef_construction() const { return hnsw_ef_construction_; }
    std::uint32_t hnsw_ef_search() const { return hnsw_ef_search_; }
    std::uint64_t header_reserved() const { return header_reserved_; }
    std::optional<GraphSection> graph_section() const { return graph_section_; }
    // The bytes of the main file's token section as the manifest read at open locates them;
    // absent without one. Throws when the manifest places it outside the file.
    std::optional<std::span<const std::uint8_t>> token_vectors_section() const;
    // Read-only maps; holders keep them alive past a rewrite.
    std::shared_ptr<const MemoryMap> main_map() const { return main_map_; }
    std::shared_ptr<const MemoryMap> vecs_map() const { return vecs_map_; }
    int vecs_fd() const { return vecs_fd_.get(); }
    const Bitmap& written_slots() const { return written_slots_; }
    void set_written_slots(Bitmap slots) { written_slots_ = std::move(slots); }
    Wal& wal() { return wal_; }
    const Wal& wal() const { return wal_; }

private:
    // A main file written and synced under its temporary name, not yet in place.
    struct PreparedMain {
        FileDescriptor fd;
        KestManifest manifest;
        std::uint64_t live_count = 0;
        std::uint64_t manifest_data_offset = 0;  // file offset of the manifest's first byte
        std::vector<RecordChunk> record_layout;
    };
    // Encodes the record lists through `lists`: an empty cache encodes every chunk.
    PreparedMain prepare_main_file(const RecordTable& records, const CheckpointData& data, bool vec_file,
                                   const RecordListCache& lists);
    // Renames the prepared file over the main file and adopts it.
    void install_main_file(PreparedMain prepared);
    // Writes the dirty live slots into the side file in place (growing it) and syncs it.
    void write_dirty_vectors(const RecordTable& records, const VectorSource& vectors, const Bitmap& dirty);
    // Extends the block checksums over the first `length` bytes of the side file and replaces
    // the checksum file. Called once a checkpoint has committed those bytes.
    void extend_vector_checksums(std::uint64_t length);

    KestFile(StorePaths paths, Wal wal) : paths_(std::move(paths)), wal_(std::move(wal)) {}
    KestHeader current_header() const;
    ConfigMap manifest_config(std::uint64_t live_count, const CheckpointData& data, bool vec_file) const;

    StorePaths paths_;
    std::shared_ptr<const MemoryMap> main_map_;
    KestManifest manifest_;
    std::shared_ptr<const MemoryMap> vecs_map_;
    Wal wal_;
    Bitmap written_slots_;
    // Block checksums of the vector side file as the checksum file holds them.
    VectorChecksums vector_checksums_;
    // Where the current main file's manifest holds each chunk of the record lists.
    RecordListCache record_lists_;
    std::uint64_t manifest_data_offset_ = 0;  // of the manifest read at open
    std::optional<GraphSection> graph_section_;
    std::uint64_t count_ = 0;
    std::uint64_t header_reserved_ = 0;
    std::uint32_t dimensions_ = 0;
    std::uint32_t hnsw_m_ = 16;
    std::uint32_t hnsw_ef_construction_ = 100;
    std::uint32_t hnsw_ef_search_ = 100;
    std::uint32_t version_ = kFormatVersion;
    distance::Metric metric_ = distance::Metric::L2;
    bool quantization_ = false;
    ConfigMap config_;
    FileDescriptor main_fd_;
    FileDescriptor vecs_fd_;
    // Payload scratch reused by every log call.
    std::vector<std::uint8_t> log_buffer_;
};

}  // namespace tavrin::kest
