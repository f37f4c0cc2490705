// A store's life on disk: creating its files, logging single writes, checkpoints, and opening
// it again (the records from the manifest or the newer records snapshot, the write-ahead log
// replayed on top, vectors referenced in the side file's map, the graph loaded or rebuilt).
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>

#include <oneapi/tbb/task_group.h>

#include "core/json_text.hpp"
#include "core/thread_pool.hpp"
#include "vector/hnsw/graph_file.hpp"
#include "vector/store/vector_store.hpp"

namespace tavrin::vector::store {

namespace {

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

catalog::CollectionSchema default_schema(std::uint32_t dimensions) {
    catalog::CollectionSchema schema;
    schema.dense = catalog::DenseSchema{dimensions, catalog::DenseQuantization::None};
    return schema;
}

// Reads the graph file. A node reads its vector in place in the vector file when the record
// store serves that slot's live vector from there: both then read the same bytes and the graph
// keeps no copy. Every other node of the file keeps a copy from the graph file: deleted slots,
// whose bytes a checkpoint may have zeroed while the graph still routes through them, and
// slots the log replayed (the record store's arena holds those, but the file's floats must
// first be compared with them). Nodes added after the file's share the record store's arena.
hnsw::HNSWIndex read_graph_sharing_vectors(const std::string& segments_path, const RecordStore& records,
                                           const std::vector<Slot>& dense_slots, std::uint32_t dims,
                                           const std::shared_ptr<const MemoryMap>& vector_file) {
    Bitmap shared;
    if (vector_file) {
        const std::uint64_t row_bytes = std::uint64_t{dims} * 4;
        for (Slot slot : dense_slots) {
            if ((std::uint64_t{slot} + 1) * row_bytes > vector_file->size()) break;
            const auto* in_file = reinterpret_cast<const float*>(vector_file->data() + slot * row_bytes);
            if (records.get_vector(slot)->data() == in_file) shared.add(slot);
        }
    }
    return hnsw::read_graph_file_borrowing(segments_path, vector_file, shared, records.vector_arena());
}

}  // namespace

void VectorStore::attach_storage(kest::KestFile file, const std::string& path) {
    storage_ = std::make_shared<kest::KestFile>(std::move(file));
    path_ = path;
}

std::unique_ptr<VectorStore> VectorStore::create(const std::string& path, const CollectionSchema& schema) {
    auto paths = kest::StorePaths::from_base(path);
    if (file_exists(paths.main)) {
        throw Error(format("store already exists at {}", paths.main), ErrorKind::Storage);
    }
    auto store = base_store_from_schema(schema);
    auto file = kest::KestFile::create(path, kest::runtime_dimensions_from_schema(schema));
    if (schema.dense && schema.dense->quantization == catalog::DenseQuantization::Sq8) {
        file.put_quantization_mode();
        store->quantized_ = true;
        store->rescore_ = true;
    }
    file.set_metric(store->metric_);
    file.set_schema(schema);
    store->attach_storage(std::move(file), path);
    store->name_ = schema.name;
    if (schema.dense) {
        store->vector_config_ = VectorConfig{schema.dense->dim, schema.dense->quantization};
    } else if (!schema.multi) {
        store->vector_config_ = VectorConfig{0, std::nullopt};
    }
    if (schema.text) store->create_text_index(*schema.text);
    // The schema is durable from the start, not only after the first checkpoint.
    std::unique_lock maintenance(store->maintenance_lock_);
    store->flush_internal(true);
    return store;
}

std::unique_ptr<VectorStore> VectorStore::open_with_dimensions(const std::string& path, std::uint32_t dimensions) {
    auto paths = kest::StorePaths::from_base(path);
    if (file_exists(paths.main)) return open(path);
    auto schema = default_schema(dimensions);
    auto store = base_store_from_schema(schema);
    auto file = kest::KestFile::create(path, dimensions);
    file.set_schema(schema);
    store->attach_storage(std::move(file), path);
    store->name_ = schema.name;
    store->vector_config_ = VectorConfig{dimensions, catalog::DenseQuantization::None};
    return store;
}

std::uint64_t VectorStore::wal_len() const {
    std::shared_lock lock(storage_lock_);
    return storage_ ? storage_->wal_len() : 0;
}

bool VectorStore::wal_threshold_reached() const {
    std::shared_lock lock(storage_lock_);
    return storage_ && storage_->wal_len() >= wal_checkpoint_threshold_;
}

bool VectorStore::log_upsert(const kest::UpsertView& record) {
    if (!storage_) {
        // Nothing to log, but the record must be one the log could hold (an in-memory store may
        // be persisted or merged into a persistent one later).
        kest::check_upsert_limits(record);
        return false;
    }
    std::unique_lock lock(storage_lock_);
    storage_->log_upsert_record(record);
    storage_->start_writeback();
    return storage_->wal_len() >= wal_checkpoint_threshold_;
}

void VectorStore::sync_log() {
    std::unique_lock lock(storage_lock_);
    if (storage_) storage_->sync();
}

bool VectorStore::log_deletes(const std::vector<graph::EdgeKey>& edges, const std::vector<std::string>& ids) {
    if (!storage_ || (ids.empty() && edges.empty())) return false;
    std::unique_lock lock(storage_lock_);
    storage_->append_durably([&] {
        for (const graph::EdgeKey& edge : edges) storage_->log_delete_edge(edge.from_id, edge.to_id, edge.edge_type);
        for (const std::string& id : ids) storage_->log_delete(id);
    });
    return storage_->wal_len() >= wal_checkpoint_threshold_;
}

namespace {

// The record store as a checkpoint stores it, read slot range by slot range. Checkpoints hold
// the maintenance lock exclusively, so no writer changes the records while it is read.
class RecordStoreTable final : public kest::RecordTable {
public:
    explicit RecordStoreTable(const RecordStore& records)
        : records_(records), deleted_(records.deleted_bitmap()), slot_count_(static_cast<Slot>(records.slot_count())) {}

    Slot slot_count() const override { return slot_count_; }
    const Bitmap& deleted() const override { return deleted_; }
    void visit(Slot first, Slot last, const std::function<void(const kest::SlotRecord&)>& fn) const override {
        records_.for_each_stored(first, last, [&](Slot slot, const StoredRecord& r) {
            const bool live = !deleted_.contains(slot);
            kest::SlotRecord out;
            out.slot = slot;
            if (live) out.id = r.id;
            if (r.metadata) {
                text_.clear();
                append_json_text(r.metadata.view(), text_);
                out.metadata = text_;
            }
            out.dense = live && r.vector.has_value();
            fn(out);
        });
    }

private:
    const RecordStore& records_;
    Bitmap deleted_;
    Slot slot_count_;
    mutable std::string text_;  // the metadata text of the slot being visited
};

}  // namespace

void VectorStore::flush() {
    std::unique_lock maintenance(maintenance_lock_);
    if (compaction_due()) compact_locked();
    flush_internal(false);
}

void VectorStore::checkpoint_wal() {
    std::unique_lock maintenance(maintenance_lock_);
    try {
        checkpoint_wal_locked();
    } catch (const Error&) {
        // The write that made the checkpoint due is logged and synced: it succeeded, and this
        // failure (a full disk, most often) is not its failure. The log keeps every record; the
        // next write past the threshold tries again, and flush() reports a failure that lasts.
    }
}

void VectorStore::checkpoint_wal_locked() {
    if (!storage_) return;
    // The log is emptied below: text changes it holds must be in the text index's files first.
    commit_text_index();
    bool has_vec_file;
    {
        std::shared_lock lock(storage_lock_);
        has_vec_file = storage_->has_vec_file();
    }
    // The records snapshot of a vectors-only checkpoint holds no sparse vectors, tokens or edges:
    // a store with a sparse index, multi-vector documents or an edge store rewrites the main file
    // instead, which stores them, or what was written since the last main file would be lost with the log (an
    // edge store emptied since then included: the main file would bring its old edges back).
    if (!has_vec_file || renumbered_since_checkpoint_ || has_sparse() || has_edge_store() || is_multi_vector()) {
        flush_internal(!has_vec_file);
        return;
    }
    Bitmap dirty = records_->take_dirty_slots();
    if (dirty.isEmpty()) return;
    try {
        std::unique_lock lock(storage_lock_);
        storage_->checkpoint_vectors_only(RecordStoreTable(*records_), vector_source(), dirty);
    } catch (...) {
        records_->restore_dirty_slots(dirty);
        throw;
    }
}

kest::VectorSource VectorStore::vector_source() const {
    return kest::VectorSource{records_->dimensions(), records_->slot_count(),
                              [this](Slot slot) { return records_->get_vector(slot); }};
}

void VectorStore::flush_internal(bool skip_segments) {
    // Committed before the log that holds the texts is emptied, and before deletions of records
    // reach the main file: after a crash, no deleted record's text can be found again.
    commit_text_index();
    if (!skip_segments) {
        std::unique_lock engine(engine_lock_);
        // The graph file is rewritten when it holds another graph or lags by more than 1/16 of
        // the nodes. A smaller lag is left to the open, which inserts the newer slots into the
        // graph it loads, so a flush after a few writes costs no rewrite of the whole graph.
        if (engine_ && path_) {
            const std::uint64_t nodes = engine_->index().len();
            if (!graph_nodes_on_disk_ || nodes - *graph_nodes_on_disk_ > nodes / 16) {
                hnsw::write_graph_file(kest::StorePaths::from_base(*path_).segments, engine_->index());
                graph_nodes_on_disk_ = nodes;
            }
        }
        publish_view_locked();
    }
    if (!storage_) return;

    std::vector<std::uint8_t> metadata_bytes = metadata_index_.to_bytes();
    kest::CheckpointData data;
    data.schema = schema();
    data.metadata_index = metadata_bytes;
    std::vector<std::uint8_t> sparse_bytes;
    {
        std::shared_lock lock(sparse_lock_);
        if (sparse_index_) {
            sparse_bytes = sparse_index_->to_bytes();
            data.sparse_index = sparse_bytes;
        }
    }
    // A multi-vector store's tokens go into the main file (a section and its offsets).
    std::optional<MultiVecStorage> tokens = token_storage();
    std::vector<std::uint8_t> token_offsets;
    if (tokens) {
        data.multi_vector = data.schema->multi;
        token_offsets = tokens->offset_bytes();
        data.token_vectors = tokens->vector_bytes();
        data.token_offsets = token_offsets;
    }
    std::vector<std::uint8_t> edge_bytes;
    {
        std::shared_lock lock(edge_lock_);
        if (edges_) {
            edge_bytes = edges_->to_bytes();
            data.edge_store = edge_bytes;
        }
    }

    std::unique_lock lock(storage_lock_);
    if (records_->dimensions() != 0) storage_->set_dimensions(records_->dimensions());
    storage_->set_hnsw_params(static_cast<std::uint16_t>(m_), static_cast<std::uint16_t>(ef_construction_),
                              static_cast<std::uint16_t>(ef_search()));
    storage_->set_metric(metric_);
    storage_->put_config(kest::config_key::kQuantization, quantized_ || storage_->quantization() ? 1 : 0);
    storage_->set_schema(*data.schema);

    Bitmap dirty = records_->take_dirty_slots();
    try {
        if (storage_->has_vec_file() && !renumbered_since_checkpoint_) {
            storage_->checkpoint_incremental(RecordStoreTable(*records_), vector_source(), dirty, data);
        } else {
            storage_->checkpoint_full(RecordStoreTable(*records_), vector_source(), data);
            renumbered_since_checkpoint_ = false;
        }
    } catch (...) {
        records_->restore_dirty_slots(dirty);
        throw;
    }
}

// --- Opening ---------------------------------------------------------------------------------

// Opening runs in four phases: choose the base state (manifest or records snapshot), rebuild
// the records from it, replay the log on top, then rebuild the indexes.
std::unique_ptr<VectorStore> VectorStore::open(const std::string& path) {
    auto paths = kest::StorePaths::from_base(path);
    kest::complete_interrupted_checkpoint(paths);
    if (!file_exists(paths.main)) {
        throw Error(format("store does not exist at {}; use VectorStore::create(path, schema)", path),
                    ErrorKind::NotFound);
    }
    auto file = kest::KestFile::open(path);

    std::optional<kest::RecordsSnapshot> snapshot = newer_records_snapshot(file, paths);
    file.load_vector_checksums();
    if (snapshot) file.set_written_slots(snapshot->written_slots);
    std::unique_ptr<VectorStore> store = from_saved_settings(file);
    const Slot end = snapshot ? store->rebuild_records(snapshot->records, file, paths.records)
                              : store->rebuild_records(file.manifest().records, file, paths.main);
    // Records rebuilt from the manifest are its records: the next incremental checkpoint copies
    // the chunks the log replay (marked dirty below) leaves untouched.
    if (!snapshot) file.reuse_manifest_records(end);
    const bool had_stored_sparse_index = file.manifest().sparse_index.has_value();
    store->restore_sparse_vectors(file.manifest().sparse_index, end);
    store->restore_tokens(file, end);
    store->restore_edges(file.manifest().edge_store);
    store->replay_log(file, snapshot ? std::optional<std::uint64_t>(snapshot->wal_epoch) : std::nullopt);

    // The metadata index and the graph file are rebuilt and read side by side: neither changes
    // the records, and each is a large share of an open. The index is built on this thread, so
    // that its many small allocations come from this thread's heap as every later write's do;
    // the graph is read by a task of the pool, whose ranges this thread joins in decoding once
    // the index is done. A failure of either is kept until the point where the phases, one
    // after another, would have met it, so an open fails as before. Before the index, this
    // thread lets go of the base records (the manifest's or the snapshot's: an allocation per
    // record's metadata text, all read by now). Freed here, and merged back by the allocator at
    // this thread's next large allocation, they cost their time while the graph is read rather
    // than after the open, where the first search would pay for the merge.
    std::optional<hnsw::HNSWIndex> graph;
    std::exception_ptr metadata_failure;
    std::exception_ptr graph_failure;
    const std::shared_ptr<const MemoryMap> vector_file = file.vecs_map();
    thread_pool().execute([&] {
        oneapi::tbb::task_group graph_read;
        graph_read.run([&] {
            try {
                graph = store->load_graph_file(paths.segments, vector_file);
            } catch (...) {
                graph_failure = std::current_exception();
            }
        });
        try {
            file.release_manifest_payload();
            snapshot.reset();
            store->rebuild_metadata_index();
        } catch (...) {
            metadata_failure = std::current_exception();
        }
        graph_read.wait();
    });
    if (metadata_failure) std::rethrow_exception(metadata_failure);
    store->rebuild_sparse_index_at_open(had_stored_sparse_index);
    store->attach_storage(std::move(file), path);
    store->restore_text_index();
    if (graph_failure) std::rethrow_exception(graph_failure);
    store->initialize_segments(std::move(graph));
    return store;
}

std::optional<kest::RecordsSnapshot> VectorStore::newer_records_snapshot(const kest::KestFile& file,
                                                                          const kest::StorePaths& paths) {
    // The epochs stored in the files decide, never their times: see choose_records_snapshot.
    auto cutoff = file.manifest_wal_replay_cutoff();
    return kest::choose_records_snapshot(paths, cutoff ? std::optional<std::uint64_t>(cutoff->epoch) : std::nullopt,
                                         kest::read_log_epoch_file(paths.wal_meta),
                                         kest::read_records_snapshot(paths.records));
}

std::unique_ptr<VectorStore> VectorStore::from_saved_settings(const kest::KestFile& file) {
    const std::uint32_t dims = file.dimensions();
    auto schema = file.schema().value_or(default_schema(dims));
    std::unique_ptr<VectorStore> store;
    if (schema.multi) {
        const auto& mv = *schema.multi;
        store = multi_vector_with(mv.token_dim, MultiVectorSettings{mv.repetitions, mv.partition_bits, mv.seed,
                                                                     mv.d_proj, mv.max_tokens, mv.pool_factor});
    } else {
        store = with_defaults(dims, file.metric());
        store->vector_config_ = schema.dense ? VectorConfig{dims, schema.dense->quantization}
                                             : VectorConfig{dims, std::nullopt};
    }
    store->metric_ = file.metric();
    store->name_ = schema.name;
    store->text_settings_ = schema.text;
    store->graph_schema_ = schema.graph;
    store->sparse_schema_ = schema.sparse;
    store->m_ = file.hnsw_m();
    store->ef_construction_ = file.hnsw_ef_construction();
    store->set_ef_search(file.hnsw_ef_search());
    store->quantized_ = file.quantization();
    store->rescore_ = store->quantized_;
    return store;
}

Slot VectorStore::rebuild_records(const kest::StoredRecords& base, const kest::KestFile& file,
                                  const std::string& source) {
    auto damaged = [&](const std::string& reason) {
        throw Error(format("Records in {} are damaged: {}", source, reason), ErrorKind::Storage);
    };
    // Where each slot's vector lives: the side file holds slot s at s * d * 4.
    const std::uint32_t dims = file.dimensions();
    auto vecs_map = file.vecs_map();
    std::uint64_t vecs_slots = 0;
    auto vec_file_flag = file.config().find(kest::config_key::kVecFile);
    const bool vector_file =
        vec_file_flag != file.config().end() && vec_file_flag->second == 1 && dims != 0 && file.vecs_fd() >= 0;
    if (vector_file && vecs_map) vecs_slots = vecs_map->size() / (std::uint64_t{dims} * 4);

    // Slots read from the file size everything below, so they are bounded before anything is
    // allocated. Slots are handed out one after another and only compaction frees them (by
    // renumbering), so every slot below the last is a live record or a tombstone: a slot
    // beyond the record count is a damaged number. A checkpoint that writes vectors grows the
    // vector file to cover every slot, tombstones included, which bounds them too.
    std::uint64_t end = base.deleted.isEmpty() ? 0 : std::uint64_t{base.deleted.maximum()} + 1;
    for (const auto& [id, slot] : base.ids) end = std::max<std::uint64_t>(end, std::uint64_t{slot} + 1);
    for (const auto& [slot, text] : base.metadata) end = std::max<std::uint64_t>(end, std::uint64_t{slot} + 1);
    const std::uint64_t record_count = base.ids.size() + base.deleted.cardinality();
    if (end > record_count) damaged(format("slot {} lies beyond its {} records", end - 1, record_count));
    if (end > std::numeric_limits<Slot>::max()) damaged(format("{} slots are more than a store can number", end));
    if (vector_file && end > vecs_slots) {
        damaged(
            format("slot {} lies beyond the {} slots of the vector file {}", end - 1, vecs_slots, file.paths().vecs));
    }

    // The base is indexed by slot in flat arrays: no per-record allocation that would outlive
    // this function and fragment the heap.
    std::vector<const std::string*> id_of(end, nullptr);
    std::vector<const std::string*> metadata_of(end, nullptr);
    for (const auto& [id, slot] : base.ids) {
        if (id_of[slot] != nullptr) damaged(format("slot {} belongs to two ids", slot));
        if (base.deleted.contains(slot)) damaged(format("slot {} is both live and deleted", slot));
        id_of[slot] = &id;
    }
    for (const auto& [slot, text] : base.metadata) {
        if (metadata_of[slot] != nullptr) damaged(format("slot {} has two metadata entries", slot));
        metadata_of[slot] = &text;
    }
    for (Slot slot : base.dense_slots) {
        if (slot >= end || id_of[slot] == nullptr) damaged(format("vector slot {} is not a live record", slot));
    }
    // Parsing the metadata is most of what rebuilding the records costs, and each record's
    // text parses on its own: the pool's threads share it. The text goes straight into the
    // packed form the record keeps, without a DOM in between.
    std::vector<StoredMetadata> parsed(end);
    parallel_for_each(0, end, [&](std::size_t slot) {
        if (const std::string* text = metadata_of[slot]) {
            thread_local std::vector<std::uint8_t> packed;
            // Stored metadata was written as JSON: text that does not parse is damage, not a
            // record without metadata.
            if (!pack_json_text(*text, packed)) damaged(format("the metadata of slot {} is not JSON", slot));
            parsed[slot] = StoredMetadata::from_packed(packed);
        }
    });
    // Live slots with a vector read it from the vector file map, in place. Every dense slot is a
    // live one (checked above).
    std::vector<std::uint8_t> mapped(end, 0);
    for (Slot slot : base.dense_slots) {
        if (slot >= vecs_slots) throw Error("missing vec mmap for snapshot vector", ErrorKind::Storage);
        mapped[slot] = 1;
    }
    std::uint32_t map_index = 0;
    if (!base.dense_slots.empty()) {
        map_index = records_->add_mmap(vecs_map);
        if (dims > 0) records_->fix_dimensions(dims);
    }
    const auto slot_count = static_cast<Slot>(end);
    records_->restore_all(slot_count, base.deleted, [&](Slot slot) {
        std::optional<VectorData> vector;
        if (mapped[slot] != 0) {
            const MappedVector location{map_index, std::uint64_t{slot} * dims * 4, dims};
            mmap_f32_slice(*vecs_map, location.byte_offset, location.count);
            vector = VectorData::mapped(location);
        }
        std::string id = id_of[slot] != nullptr ? *id_of[slot] : format("__slot_{}", slot);
        return StoredRecord(vector, std::move(id), std::nullopt, std::nullopt, std::move(parsed[slot]));
    });
    return slot_count;
}

void VectorStore::replay_log(const kest::KestFile& file, std::optional<std::uint64_t> snapshot_epoch) {
    // Only the log past what the base state holds is replayed: a snapshot covers every epoch up
    // to its own, the manifest every record up to its cutoff in the current epoch.
    std::vector<Slot> upserted;
    const kest::Wal& wal = file.wal();
    if (!(snapshot_epoch && wal.epoch() <= *snapshot_epoch)) {
        auto cutoff = file.manifest_wal_replay_cutoff();
        std::optional<std::uint64_t> skip_through;
        if (!snapshot_epoch && cutoff && cutoff->max_ts && cutoff->epoch == wal.epoch()) skip_through = cutoff->max_ts;
        for (const auto& entry : wal.read_for_recovery()) {
            if (skip_through && entry.seq <= *skip_through) continue;
            try {
                if (entry.kind == kest::WalKind::Upsert) {
                    auto logged = kest::decode_upsert(entry.payload);
                    if (logged.sparse) logged.sparse->validate();
                    if (logged.flags & kest::kUpsertIndexesText) {
                        note_replayed_text_change(logged.id, logged.metadata, true);
                    }
                    upserted.push_back(records_->upsert(NewRecord{std::move(logged.id), std::move(logged.vector),
                                                                  std::nullopt, std::move(logged.sparse),
                                                                  std::move(logged.tokens), logged.metadata}));
                } else if (entry.kind == kest::WalKind::Delete) {
                    const std::string id = kest::decode_delete(entry.payload);
                    records_->remove(id);
                    replay_record_delete_edges(id);
                    note_replayed_text_change(id, std::nullopt, false);
                } else if (entry.kind == kest::WalKind::InsertEdge || entry.kind == kest::WalKind::DeleteEdge) {
                    replay_edge_write(entry);
                }
            } catch (const Error&) {
                // A record that does not decode or does not fit the store is skipped.
            }
        }
    }
    records_->take_dirty_slots();
    // Replayed records are not in the files yet: the next checkpoint writes them.
    Bitmap replayed;
    for (Slot slot : upserted) replayed.add(slot);
    replayed |= records_->deleted_bitmap();
    records_->restore_dirty_slots(replayed);
}

std::optional<hnsw::HNSWIndex> VectorStore::load_graph_file(const std::string& segments_path,
                                                            const std::shared_ptr<const MemoryMap>& vector_file) const {
    const std::uint32_t dims = records_->dimensions();
    if (dims == 0 || records_->slot_count() == 0 || !file_exists(segments_path)) return std::nullopt;
    const std::vector<Slot> dense = records_->dense_slots();
    std::optional<hnsw::HNSWIndex> loaded;
    try {
        loaded.emplace(read_graph_sharing_vectors(segments_path, *records_, dense, dims, vector_file));
    } catch (const Error&) {
        return std::nullopt;  // damaged, foreign, or of another slot numbering: rebuilt
    }
    // A loaded graph is used only when it is provably this store's: same dimension and metric,
    // and every live slot it covers holds exactly the vector the graph has for that node.
    // Nodes that read the record's own floats in the vector file hold it by construction (the
    // reader compared a sample with the graph file); the others, slots the log replayed, are
    // compared in full. Slots beyond the graph (written after the graph file) are inserted
    // when it is installed; anything else rebuilds.
    if (loaded->dimensions() != dims || loaded->metric() != metric_ || loaded->len() > records_->slot_count()) {
        return std::nullopt;
    }
    // One pass under the record store's locks (a lock per slot costs more than the comparison
    // of a borrowed node, which is a pointer's).
    const auto node_count = loaded->len();
    const auto covered =
        static_cast<std::size_t>(std::lower_bound(dense.begin(), dense.end(), node_count) - dense.begin());
    bool same = true;
    records_->for_each_vector_of(Bitmap(covered, dense.data()), [&](Slot slot, std::span<const float> v) {
        if (!same) return;
        const float* in_graph = loaded->storage().vector(slot);
        if (in_graph != v.data() && std::memcmp(v.data(), in_graph, std::size_t{dims} * 4) != 0) same = false;
    });
    if (!same) return std::nullopt;
    return loaded;
}

void VectorStore::initialize_segments(std::optional<hnsw::HNSWIndex> loaded) {
    if (records_->dimensions() == 0 || records_->slot_count() == 0) return;
    if (!loaded) {
        build_index_from_records();
        return;
    }
    std::unique_lock engine(engine_lock_);
    engine_.emplace(std::move(*loaded));
    graph_nodes_on_disk_ = engine_->index().len();
    // Slots past the graph's nodes exist only when the records outnumber them.
    if (records_->slot_count() > engine_->index().len()) {
        for (Slot slot : records_->dense_slots()) {
            if (slot < engine_->index().len()) continue;
            try {
                engine_->index().insert(slot, *records_->get_vector(slot));
            } catch (const Error& e) {
                throw Error(format("Failed to insert WAL delta vector: {}", e.what()), e.kind());
            }
        }
    }
    publish_view_locked();
}

}  // namespace tavrin::vector::store
