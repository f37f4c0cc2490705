// The engine object of one collection: its records, the dense index and the view searches
// read, the metadata index and the optional extensions. Writers take `maintenance_lock_`
// shared; rebuilds, compaction and checkpoints take it exclusively.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/schema.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/token_matrix.hpp"
#include "distance/metric.hpp"
#include "graph/edge_store.hpp"
#include "kest/checkpoint.hpp"
#include "kest/file.hpp"
#include "text/text_index.hpp"
#include "vector/hnsw/segment.hpp"
#include "vector/metadata/metadata_index.hpp"
#include "vector/multivec/muvera.hpp"
#include "vector/sparse/sparse_index.hpp"
#include "vector/store/exhaustive_scan.hpp"
#include "vector/store/filter_scan.hpp"
#include "vector/store/kept_scan_rows.hpp"
#include "vector/store/multi_vec_storage.hpp"
#include "vector/store/record_store.hpp"

namespace tavrin::vector::store {

using catalog::CollectionSchema;
using catalog::GraphSchema;
using distance::Metric;

class VectorStore;

// Settings of a multi-vector (late-interaction) store; the encoder that uses them arrives with
// multi-vector retrieval.
struct MultiVectorSettings {
    std::uint8_t repetitions = 8;
    std::uint8_t partition_bits = 4;
    std::uint64_t seed = 42;
    std::optional<std::uint8_t> d_proj = 16;  // absent = no projection (full token dimension)
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint8_t> pool_factor;
};

// What open() asks for when it builds a new single-vector store.
struct VectorStoreOptions {
    std::uint32_t dimensions = 0;
    std::optional<std::size_t> m;
    std::optional<std::size_t> ef_construction;
    std::optional<std::size_t> ef_search;
    bool quantization = false;
    std::optional<Metric> metric;
    std::optional<float> oversample;
    std::optional<bool> rescore;
    std::uint32_t text_writer_buffer_mb = 100;
    std::optional<catalog::TokenizerPreset> text_tokenizer;

    std::unique_ptr<VectorStore> build() const;
};

using search::SearchResult;
using search::SlotDistance;

// Per-query options of a dense search.
struct SearchOptions {
    std::optional<std::size_t> ef;
    std::optional<MetadataFilter> filter;
    std::optional<float> max_distance;
};

// One query's outcome in a batch: its results, or the error it failed with.
struct BatchSearchOutcome {
    std::vector<SearchResult> results;
    std::optional<Error> error;
};

// One item of a batch write. `tokens`: a multi-vector document's token embeddings, whose
// encoding is `vector`.
struct BatchItem {
    std::string id;
    std::vector<float> vector;
    Json metadata = Json::object();
    std::optional<TokenMatrix> tokens = std::nullopt;
};

// One document of a multi-vector batch write.
struct MultiVectorItem {
    std::string id;
    TokenMatrix tokens;
    Json metadata = Json::object();
};

// One record of a write that may carry a text for the full-text index.
struct TextItem {
    std::string id;
    std::vector<float> vector;
    Json metadata = Json::object();
    std::optional<std::string> text;
};

// Settings of a hybrid (dense + text) search.
struct HybridOptions {
    float alpha = 0.5f;        // the dense side's weight; the text side weighs 1 - alpha
    std::uint64_t rrf_k = 60;  // rank offset of reciprocal rank fusion
    std::optional<MetadataFilter> filter;
};

// A hybrid hit: the fused score, the text side's BM25 score and the dense side's distance when
// the id was among that side's candidates, and the record's metadata ({} without a record).
struct HybridHit {
    std::string id;
    float score = 0.0f;
    std::optional<float> keyword_score;
    std::optional<float> semantic_score;
    Json metadata = Json::object();
};

// Reciprocal rank fusion: each id scores alpha / (rrf_k + 1 + its rank among the dense
// candidates) plus (1 - alpha) / (rrf_k + 1 + its rank among the text candidates); the k best,
// highest first, equal scores in the order the ids were first met (dense candidates first).
std::vector<HybridHit> weighted_reciprocal_rank_fusion(std::span<const std::pair<std::string, float>> dense,
                                                       std::span<const text::TextSearchResult> text, std::size_t k,
                                                       std::uint64_t rrf_k, float alpha);

// How a multi-vector search runs: the encodings' index alone (rerank false), or its candidates
// (k × rerank_factor) re-scored by MaxSim; small stores are scored exactly in full.
struct MultiSearchOptions {
    bool rerank = true;
    std::size_t rerank_factor = 20;
    std::optional<std::size_t> ef;
};

// A record as get() returns it: an owned copy of the dense vector and the metadata.
struct StoredVector {
    std::vector<float> vector;
    Json metadata;
};

// Figures info() reports about the store and its index.
struct StoreInfo {
    std::uint32_t vector_count = 0;
    std::uint64_t deleted_count = 0;
    std::uint32_t dimensions = 0;
    Metric metric = Metric::L2;
    std::uint64_t mutable_segment_vectors = 0;
    std::uint64_t vector_bytes = 0;
    std::uint64_t graph_bytes = 0;
    std::uint64_t wal_entries = 0;
    bool is_persistent = false;
    std::size_t hnsw_m = 16;
    std::size_t hnsw_ef_construction = 100;
    std::size_t hnsw_ef_search = 100;
    bool quantization = false;
    bool has_view = false;
};

class VectorStore {
public:
    static constexpr std::size_t kDefaultM = 16;
    static constexpr std::size_t kDefaultEfConstruction = 100;
    static constexpr std::size_t kDefaultEfSearch = 100;
    // Stores with at most this many live records and no index are searched exhaustively.
    static constexpr std::uint32_t kExhaustiveSearchLimit = 100;

    static std::unique_ptr<VectorStore> with_defaults(std::uint64_t dimensions, Metric metric);
    static std::unique_ptr<VectorStore> base_store_from_schema(const CollectionSchema& schema);
    static std::unique_ptr<VectorStore> create_in_memory(const CollectionSchema& schema);
    static std::unique_ptr<VectorStore> multi_vector_with(std::uint32_t token_dim,
                                                          const MultiVectorSettings& settings);

    // Persistent stores. create() makes new files at `path` (never over an existing store);
    // open() rebuilds a store from its files and replays its write-ahead log.
    static std::unique_ptr<VectorStore> create(const std::string& path, const CollectionSchema& schema);
    static std::unique_ptr<VectorStore> open(const std::string& path);
    // Opens the store at `path` if it exists, else creates an empty one of this dimension
    // (0: fixed by the first insert) with the default schema.
    static std::unique_ptr<VectorStore> open_with_dimensions(const std::string& path, std::uint32_t dimensions);

    // Makes everything written so far durable and empties the write-ahead log; compacts first
    // when more than the compaction threshold of slots are tombstones.
    void flush();
    // The automatic checkpoint a write triggers when the log reaches its threshold.
    void checkpoint_wal();
    std::uint64_t wal_len() const;

    // Renumbers the live records densely and rebuilds the graph and the metadata index;
    // returns the number of tombstoned slots removed.
    std::size_t compact();
    // Compacts when tombstones exist, then publishes a fresh view. Returns 0.
    std::size_t optimize();
    // Copies the other store's live records (dense vector, metadata, sparse) under
    // `prefix` + id, skipping ids this store already holds live; returns the count merged.
    std::size_t merge_from_with_prefix(const VectorStore& other, const std::optional<std::string>& prefix);

    ~VectorStore();
    VectorStore(const VectorStore&) = delete;
    VectorStore& operator=(const VectorStore&) = delete;

    // Inserts or replaces one record; returns its new slot.
    Slot set(const std::string& id, std::span<const float> vector, const Json& metadata);
    // Inserts or replaces many records; replacements first, then new ids. Returns the new slots.
    std::vector<Slot> set_batch(std::vector<BatchItem> items);
    // Deletes the live records of these ids; unknown ids are skipped. Returns the count deleted.
    std::size_t delete_batch(const std::vector<std::string>& ids);
    // Replaces the metadata of a live record in place (its slot does not change).
    void update_metadata(const std::string& id, const Json& metadata);
    // Live records whose metadata matches; the index answers when it can, else a scan.
    std::uint64_t count_by_filter(const MetadataFilter& filter) const;
    // Deletes every live record whose metadata matches; returns the count deleted.
    std::size_t delete_by_filter(const MetadataFilter& filter);

    // Sparse vectors. The index exists once enable_sparse() or a sparse setter has run, or the
    // schema has a sparse section; the schema reports the section exactly while it exists.
    void enable_sparse();
    bool has_sparse() const;
    // Gives `id` this sparse vector and metadata. An existing record keeps its slot, its dense
    // and token vectors; a new id gets a record without a dense vector. The record's whole new
    // state is logged before anything changes. Throws for an invalid vector, one with more
    // non-zeros than the schema's max_nonzero, or a record the log refuses; nothing changes then.
    Slot set_sparse(const std::string& id, const SparseVector& vector, Json metadata);
    // Inserts or replaces the record with both vectors, in a new slot as set() does.
    Slot set_hybrid_sparse(const std::string& id, std::span<const float> vector, const SparseVector& sparse,
                           Json metadata);
    // The k records of highest dot product with the query; distance = -score. A filter is
    // answered exactly, through the metadata index's bitmap or by testing records.
    std::vector<SearchResult> sparse_search(const SparseVector& query, std::size_t k,
                                            const std::optional<MetadataFilter>& filter) const;
    // Reciprocal-rank fusion of the dense search (weight alpha) and the sparse search (weight
    // 1 - alpha), each over 4k candidates with the same filter; distance = -fused score.
    std::vector<SearchResult> hybrid_sparse_search(std::span<const float> dense_query, const SparseVector& sparse_query,
                                                   std::size_t k, double alpha,
                                                   const std::optional<MetadataFilter>& filter) const;

    // Typed edges between ids (which need no record). Writes need graph support: the schema's
    // graph section enabled, or enable_graph(). Each write is logged and synced before it
    // changes the edge store; deleting a record removes its edges. Reads hold the edge lock
    // shared through an EdgeRead; without an edge store it is empty.
    class EdgeRead {
    public:
        explicit operator bool() const { return edges_ != nullptr; }
        const graph::EdgeStore* operator->() const { return edges_; }

    private:
        friend class VectorStore;
        EdgeRead(std::shared_mutex& lock, const graph::EdgeStore* edges) : lock_(lock), edges_(edges) {}
        std::shared_lock<std::shared_mutex> lock_;
        const graph::EdgeStore* edges_;
    };
    EdgeRead edges() const;
    // Turns graph support on (the schema's graph section, created when absent) and installs an
    // empty edge store; durable when it returns.
    void enable_graph();
    // Adds or replaces each edge; returns how many are new. Every edge is checked against the
    // log's limits and the whole list logged and synced before any is applied: a failure
    // changes nothing. An empty list returns 0 without needing graph support.
    std::size_t add_edges(std::vector<graph::Edge> edges);
    // Removes the edge (logged first); false when there is none.
    bool remove_edge(const std::string& from_id, const std::string& to_id, const std::string& edge_type);

    // Full text. The index exists once text search is enabled (enable_text_search, a schema
    // with a text section, a write with text, or its directory found at open); the schema
    // reports the text section exactly while it does.
    void enable_text_search(std::optional<catalog::TextSchema> config);
    bool has_text_search() const;
    // Writes the records as set() does, logged and synced once for all of them, and indexes the
    // texts of those that carry one (their metadata then holds it under "text"); the text index
    // is committed once, so every text is searchable when this returns. Enables text search
    // with the stored or default settings when a text comes and there is no index. Every item
    // is checked before anything is written.
    std::vector<Slot> set_with_texts(std::vector<TextItem> items);
    // The k best records for the query by BM25. Text changes not yet committed are committed
    // first, so every write and delete made before the call is seen.
    std::vector<text::TextSearchResult> search_text(std::string_view query, std::size_t k) const;
    // Dense and text candidates (2k each, 4k with a filter) fused by reciprocal rank.
    std::vector<HybridHit> search_hybrid(std::span<const float> query_vector, std::string_view query_text,
                                         std::size_t k, const HybridOptions& options) const;

    // Multi-vector documents. Each document's tokens are pooled (pool_factor), checked against
    // max_tokens and encoded; the encoding is the record's dense vector in the index, and the
    // record keeps the tokens for MaxSim. A batch is not logged, as set_batch: durable at the
    // next checkpoint. Throws before anything changes for an invalid document.
    std::vector<Slot> set_multi_batch(std::vector<MultiVectorItem> items);
    // Stores of up to this many live documents are searched by exact MaxSim over all of them.
    static constexpr std::uint32_t kExhaustiveMultiLimit = 5000;
    // The k documents of highest MaxSim with the query (distance = -score), or with rerank off
    // the index's k nearest encodings (distance = the index's).
    std::vector<SearchResult> search_multi(const TokenMatrix& query, std::size_t k,
                                           const MultiSearchOptions& options) const;
    std::vector<SearchResult> search_multi_approx(const TokenMatrix& query, std::size_t k,
                                                  std::optional<std::size_t> ef) const;
    // `explain` attaches each result's MaxSim explanation (its JSON form); `ef` widens the
    // index search beyond its default width.
    std::vector<SearchResult> search_multi_rerank(const TokenMatrix& query, std::size_t k, std::size_t rerank_factor,
                                                  bool explain, std::optional<std::size_t> ef = std::nullopt) const;
    std::vector<SearchResult> search_multi_bruteforce(const TokenMatrix& query, std::size_t k, bool explain) const;

    // Dense k-NN: the filtered or unfiltered index search, with the exhaustive fallbacks.
    std::vector<SearchResult> search_with_options(std::span<const float> query, std::size_t k,
                                                  const SearchOptions& options) const;
    std::vector<SlotDistance> knn_search_ef(std::span<const float> query, std::size_t k, std::size_t ef) const;
    std::vector<SearchResult> knn_search_with_filter_ef(std::span<const float> query, std::size_t k,
                                                        const MetadataFilter& filter,
                                                        std::optional<std::size_t> ef) const;
    // Runs the queries in parallel on the thread pool; outcomes in query order.
    std::vector<BatchSearchOutcome> search_batch_with_filter(std::span<const std::span<const float>> queries,
                                                             std::size_t k, const SearchOptions& options) const;
    // The same, handing each query's outcome to done(i, outcome) on the pool thread that ran it,
    // as soon as it is known; outcomes arrive in no particular order.
    void search_batch_each(std::span<const std::span<const float>> queries, std::size_t k, const SearchOptions& options,
                           hnsw::FunctionRef<void(std::size_t, BatchSearchOutcome&)> done) const;

    std::optional<StoredVector> get(std::string_view id) const;
    std::optional<Json> current_metadata(const std::string& id) const;
    std::vector<std::string> ids() const;
    CollectionSchema schema() const;
    StoreInfo info() const;
    bool has_engine() const;
    void ensure_index_ready();
    Error modality_error(std::string_view operation, std::string_view requirement) const;

    const RecordStore& records() const { return *records_; }
    const metadata::MetadataIndex& metadata_index() const { return metadata_index_; }
    // The view searches read; null while the store has no index.
    std::shared_ptr<const hnsw::PublishedSegmentView> published_view() const { return published_view_.load(); }
    std::uint32_t dimensions() const;  // token dimension for a multi-vector store
    bool is_multi_vector() const { return multi_settings_.has_value(); }
    const std::optional<MultiVectorSettings>& multi_vector_settings() const { return multi_settings_; }
    std::uint32_t token_dim() const { return token_dim_; }
    bool is_persistent() const { return path_.has_value(); }
    const std::optional<std::string>& path() const { return path_; }

    std::size_t m() const { return m_; }
    std::size_t ef_construction() const { return ef_construction_; }
    std::size_t ef_search() const { return ef_search_.load(std::memory_order_relaxed); }
    void set_ef_search(std::size_t ef) { ef_search_.store(ef, std::memory_order_relaxed); }
    Metric metric() const { return metric_; }
    bool quantized() const { return quantized_; }
    bool rescore() const { return rescore_; }
    float oversample() const { return oversample_; }

private:
    friend struct VectorStoreOptions;

    struct VectorConfig {
        std::uint32_t dimension = 0;
        // Absent: the collection has no dense section.
        std::optional<catalog::DenseQuantization> quantization = catalog::DenseQuantization::None;
    };

    VectorStore(std::uint32_t dimensions, Metric metric);

    // Fixes the store's dimension on the first vector or checks it; message of single writes.
    void check_or_fix_dimension(std::size_t len);
    void record_dense_dimension();
    // Rejects a vector the index could not hold before anything changes.
    static void validate_finite(std::span<const float> vector);
    // A dense vector a write may store: the store's dimension (once fixed), finite values.
    void check_dense_vector(std::span<const float> vector) const;
    // The slot of the live record under `id`, if there is one.
    std::optional<Slot> live_slot_of(std::string_view id) const;
    // Index of dense vectors. These are the only places that touch the graph: creating it,
    // inserting one slot, building it in bulk from every live slot, publishing the read view.
    void ensure_engine_locked();
    void index_insert_locked(Slot slot);
    void build_index_from_records();
    // A graph over the live dense vectors of `records`, node id = slot; nothing when there are
    // none. Changes nothing of this store.
    std::optional<hnsw::HNSWIndex> build_index(const RecordStore& records) const;
    static metadata::MetadataIndex build_metadata_index(const RecordStore& records);
    void publish_view_locked();
    // Metadata index maintenance for a slot that enters or leaves the store.
    void index_metadata(Slot slot, const Json& metadata);
    void unindex_metadata(Slot slot);
    bool has_dense_modality() const;
    // Persistence: the checkpoint body (maintenance lock held exclusively by the caller), the
    // records as stored, and the log calls of the write paths. The log helpers return whether
    // the log reached the checkpoint threshold.
    void flush_internal(bool skip_segments);
    std::size_t compact_locked();
    // Whether tombstones are more than the compaction threshold of all slots.
    bool compaction_due() const;
    // Compacts an in-memory store whose tombstones passed the threshold. Writes call it before
    // they take their own locks, so the slots they return stay valid.
    void reclaim_tombstones_if_due();
    void rebuild_metadata_index();
    void checkpoint_wal_locked();
    // Appends the upsert and starts writing it to disk without waiting; the caller then calls
    // sync_log(), after any work it can do in the meantime. Without storage, only checks that
    // the log could hold the record. Throws before anything is appended for a record the log
    // refuses. Returns whether a checkpoint is due.
    bool log_upsert(const kest::UpsertView& record);
    void sync_log();
    // Logs the edge deletes, then the record deletes, synced, all or none.
    bool log_deletes(const std::vector<graph::EdgeKey>& edges, const std::vector<std::string>& ids);
    bool wal_threshold_reached() const;
    void attach_storage(kest::KestFile file, const std::string& path);
    kest::VectorSource vector_source() const;
    // The phases of open(), in order; initialize_segments() is the last.
    static std::optional<kest::RecordsSnapshot> newer_records_snapshot(const kest::KestFile& file,
                                                                       const kest::StorePaths& paths);
    static std::unique_ptr<VectorStore> from_saved_settings(const kest::KestFile& file);
    // Restores every slot of `base` with its vector in the vector file's map; returns the slot
    // count. Slot numbers that no undamaged file holds fail with an error naming `source`.
    Slot rebuild_records(const kest::StoredRecords& base, const kest::KestFile& file, const std::string& source);
    // `snapshot_epoch`: the log epoch of the records snapshot the records came from, if any.
    void replay_log(const kest::KestFile& file, std::optional<std::uint64_t> snapshot_epoch);
    // Reads the graph file and returns it when it provably matches the records (nullopt when it
    // is absent, damaged or another store's). It only reads the records, so open() runs it beside
    // the metadata index rebuild.
    std::optional<hnsw::HNSWIndex> load_graph_file(const std::string& segments_path,
                                                   const std::shared_ptr<const MemoryMap>& vector_file) const;
    // Installs the loaded graph, extended with later slots, or rebuilds the graph.
    void initialize_segments(std::optional<hnsw::HNSWIndex> loaded);
    // The exact top k of rows packed for a repeated filter, as results.
    std::vector<SearchResult> scan_packed_rows(std::span<const float> query, std::size_t k,
                                               const PackedRows& rows) const;
    // Graph distances as results report them: Euclidean distance, not its square, under L2.
    void to_reported_distances(std::vector<SlotDistance>& pairs) const;
    void replace_slot_in_indexes(std::optional<Slot> old_slot, Slot new_slot, const Json& metadata);
    // Sparse index maintenance. The caller of enable_sparse_locked() holds sparse_lock_
    // exclusively; the others take it.
    bool has_sparse_modality() const;
    void enable_sparse_locked();
    // Validates the vector and enforces the schema's max_nonzero.
    void check_sparse_vector(const SparseVector& vector) const;
    // The two halves of set_sparse once the record is logged: a live record keeps its slot.
    Slot replace_sparse_record(Slot slot, const SparseVector& vector, Json metadata);
    Slot add_sparse_record(const std::string& id, const SparseVector& vector, Json metadata);
    void unindex_sparse(Slot slot);
    void remap_sparse(Slot old_slot, Slot new_slot);
    // An index of the sparse vectors of the live records; changes nothing of this store.
    static sparse::SparseIndex build_sparse_index(const RecordStore& records);
    // Open: gives the records their sparse vectors from the manifest's stored index, then,
    // after the log replay, builds the index.
    void restore_sparse_vectors(const std::optional<std::vector<std::uint8_t>>& stored, Slot slot_count);
    void rebuild_sparse_index_at_open(bool had_stored_index);
    // Full text: the index's place on disk, opening or creating it, commits before a checkpoint
    // empties the log, and the texts the log replay found.
    std::string text_index_directory() const;
    void open_text_index_locked(const catalog::TextSchema& config);
    // Replaces a text index in an earlier version's format by one built from the records' texts.
    void rebuild_older_text_index_locked(const catalog::TextSchema& config);
    void commit_text_index();
    void apply_replayed_text_changes();
    // Open: notes a replayed record write (its text, when the write indexed it) or delete.
    void note_replayed_text_change(std::string id, const std::optional<Json>& metadata, bool indexes_text);
    // The text settings of a reopened store: its schema's, else the configuration keys'
    // ("Unknown tokenizer preset id: {}" for a preset value above 2), else the defaults.
    catalog::TextSchema stored_text_config(const kest::ConfigMap& config) const;
    // Open: the text index when its directory exists, brought up to date with the log.
    void restore_text_index();
    // A new store whose schema has a text section: a new, empty index.
    void create_text_index(const catalog::TextSchema& config);
    // Applies a record write whose log record is already appended: the dimension, the graph,
    // the record, the metadata and sparse indexes.
    // Applies validated batch items to the records and every index (a store without a graph
    // gets one built from all its records at once) and publishes the view; the caller holds
    // maintenance_lock_ shared.
    std::vector<Slot> apply_batch_locked(std::vector<BatchItem>& items);
    Slot apply_logged_set(const std::string& id, std::span<const float> vector, const Json& metadata,
                          std::optional<Slot> old_slot);
    // The log view of a dense write that carries the old record's sparse vector and tokens.
    kest::UpsertView carried_upsert(const std::string& id, std::span<const float> vector, const Json& metadata,
                                    std::optional<Slot> old_slot, std::optional<SparseVector>& sparse,
                                    std::optional<MultiVectors>& tokens) const;
    // Multi-vector documents: the checks, pooling and max_tokens rule of a document write, and
    // its encoding; the query checks of a search.
    TokenMatrix prepare_document(TokenMatrix tokens) const;
    const multivec::MuveraEncoder& encoder(std::string_view operation) const;
    void check_multi_query(const TokenMatrix& query) const;
    // MaxSim of the query against each candidate's tokens; the k best as results.
    std::vector<SearchResult> rank_by_maxsim(const TokenMatrix& query, std::span<const Slot> candidates, std::size_t k,
                                             bool explain) const;
    // The stored tokens of every slot, as the main file's token section and offsets hold them;
    // absent for a store that is not multi-vector.
    std::optional<MultiVecStorage> token_storage() const;
    // Open: gives the records their tokens from the main file's token section.
    void restore_tokens(const kest::KestFile& file, Slot slot_count);
    // Open: the edge store from the manifest's stored edges; the log replay then applies the
    // edge writes logged since.
    void restore_edges(const std::optional<std::vector<std::uint8_t>>& stored);
    void replay_edge_write(const kest::WalEntry& entry);
    // A logged record delete: its edges were logged as deleted before it; this drops the id's
    // adjacency entries too, as the delete did.
    void replay_record_delete_edges(const std::string& id);
    void ensure_edges_enabled_locked();
    void merge_edges_from(const VectorStore& other, const std::optional<std::string>& prefix);
    bool has_edge_store() const;

    std::unique_ptr<RecordStore> records_;
    mutable std::shared_mutex engine_lock_;
    std::optional<hnsw::SegmentManager> engine_;  // guarded by engine_lock_
    hnsw::PublishedViewSlot published_view_;
    mutable std::shared_mutex vector_config_lock_;
    VectorConfig vector_config_;
    mutable std::shared_mutex maintenance_lock_;
    metadata::MetadataIndex metadata_index_;  // carries its own lock
    mutable KeptScanRows kept_scan_rows_;     // carries its own lock

    std::shared_ptr<kest::KestFile> storage_;  // guarded by storage_lock_
    mutable std::shared_mutex storage_lock_;
    std::optional<std::string> path_;
    std::optional<std::string> name_;
    // The text settings (the schema's text section) and the full-text index, both guarded by
    // text_lock_, taken before the storage lock. The index is mutable: a search commits
    // pending changes first, which changes what is visible, not what is stored.
    mutable std::shared_mutex text_lock_;
    std::optional<catalog::TextSchema> text_settings_;
    mutable std::optional<text::TextIndex> text_index_;
    // Text writes and record deletes found in the log at open, in log order (text absent: a
    // delete), applied to the text index once it is open.
    std::vector<std::pair<std::string, std::optional<std::string>>> replayed_text_changes_;
    std::optional<MultiVectorSettings> multi_settings_;
    std::uint32_t token_dim_ = 0;
    std::optional<multivec::MuveraEncoder> encoder_;  // present exactly for multi-vector stores
    // The edge store (absent until graph support is first used) and the schema's graph
    // section, both guarded by edge_lock_. It is taken after the metadata index's lock and
    // before the storage lock: an edge write logs while holding it, so the log's order is the
    // order in which the edges change.
    mutable std::shared_mutex edge_lock_;
    std::optional<GraphSchema> graph_schema_;
    std::optional<graph::EdgeStore> edges_;
    // The sparse index and the schema's sparse section, present together; both guarded by
    // sparse_lock_. It is taken after the metadata index's lock and before the record store's
    // locks (a record's sparse vector and its postings change together under it).
    mutable std::shared_mutex sparse_lock_;
    std::optional<catalog::SparseSchema> sparse_schema_;
    std::optional<sparse::SparseIndex> sparse_index_;

    std::size_t m_ = kDefaultM;
    std::size_t ef_construction_ = kDefaultEfConstruction;
    std::atomic<std::size_t> ef_search_{kDefaultEfSearch};
    Metric metric_ = Metric::L2;
    bool quantized_ = false;
    bool rescore_ = false;
    float oversample_ = 3.0f;
    float compaction_threshold_ = 0.25f;
    // Tombstones reclaimed by reclaim_tombstones_if_due() since the last compact() or optimize():
    // internal housekeeping, so they still count as deleted records to info() and compact().
    std::atomic<std::uint64_t> reclaimed_tombstones_{0};
    std::uint64_t wal_checkpoint_threshold_ = 10000;
    // Set when slots were renumbered (compaction): the vector side file must then be replaced
    // as a whole, never rewritten in place under a main file that still points into it.
    bool renumbered_since_checkpoint_ = false;
    // Nodes of the graph as the graph file on disk holds them; absent when the file does not
    // hold this graph (none written yet, or the graph was rebuilt since). Guarded by engine_lock_.
    std::optional<std::uint64_t> graph_nodes_on_disk_;
};

}  // namespace tavrin::vector::store
