/*
 * Builds stores from schemas or options, writes and deletes records, and keeps the dense HNSW
 * graph and the metadata and sparse indexes in step with the record store. A single write is
 * checked, then logged, then applied to the records, then inserted into the graph and indexes,
 * with the log synced last. Batches skip the log and become durable at a checkpoint. Writers hold
 * maintenance_lock_ shared and release it before calling checkpoint_wal, and engine_lock_ guards
 * the graph. Changes to the graph are followed by publish_view_locked. A record's slot doubles as
 * its graph node id.
 */
#include "vector/store/vector_store.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "vector/hnsw/error.hpp"
#include "vector/store/store_options.hpp"

namespace tavrin::vector::store {

using catalog::DenseQuantization;

VectorStore::VectorStore(std::uint32_t dimensions, Metric metric)
    : records_(std::make_unique<RecordStore>(dimensions)), metric_(metric) {
    vector_config_.dimension = dimensions;
}

VectorStore::~VectorStore() = default;

std::unique_ptr<VectorStore> VectorStore::with_defaults(std::uint64_t dimensions, Metric metric) {
    // The dimension arrives as 64 bits, so a schema value or an encoder product above u32 raises a
    // Panic instead of being truncated.
    if (dimensions > std::numeric_limits<std::uint32_t>::max()) {
        throw Panic("vector dimension exceeds u32::MAX");
    }
    return std::unique_ptr<VectorStore>(new VectorStore(static_cast<std::uint32_t>(dimensions), metric));
}

std::unique_ptr<VectorStore> VectorStore::base_store_from_schema(const CollectionSchema& schema) {
    std::unique_ptr<VectorStore> store;
    // Without a dense part, at least one other modality must be set. Sparse together with multi is
    // refused, and the metric is checked first, so a non-dot metric reports that error instead.
    if (!schema.dense) {
        if (!schema.sparse && !schema.multi && !schema.text) {
            throw Error("collection schema must enable at least one modality", ErrorKind::InvalidArgument);
        }
        if (schema.sparse && schema.multi) {
            if (schema.metric != Metric::Dot) {
                throw Error("multi-vector schemas require metric='dot'", ErrorKind::InvalidArgument);
            }
            throw Error("multi-vector + sparse schema creation is not supported yet", ErrorKind::InvalidArgument);
        }
        if (schema.multi) {
            const auto& multi = *schema.multi;
            if (schema.metric != Metric::Dot) {
                throw Error("multi-vector schemas require metric='dot'", ErrorKind::InvalidArgument);
            }
            // d_proj may equal token_dim: token_dim 128 with d_proj 64 passes, and d_proj 256 is
            // refused.
            if (multi.d_proj && multi.token_dim < *multi.d_proj) {
                throw Error("multi-vector d_proj cannot exceed token_dim", ErrorKind::InvalidArgument);
            }
            store = multi_vector_with(multi.token_dim,
                                      MultiVectorSettings{multi.repetitions, multi.partition_bits, multi.seed,
                                                          multi.d_proj, multi.max_tokens, multi.pool_factor});
        } else {
            // A sparse-only or text-only store gets a dense part of dimension 0, which
            // check_or_fix_dimension fixes at the first vector written.
            store = with_defaults(0, schema.metric);
        }
    } else {
        if (schema.multi) {
            throw Error("dense and multi-vector primary schemas cannot both be enabled",
                        ErrorKind::InvalidArgument);
        }
        if (schema.dense->quantization == DenseQuantization::Sq8) {
            // Quantized search rescoring is defined for Euclidean distance only.
            store = with_defaults(schema.dense->dim, Metric::L2);
            store->vector_config_.quantization = DenseQuantization::Sq8;
        } else {
            store = with_defaults(schema.dense->dim, schema.metric);
        }
    }
    store->sparse_schema_ = schema.sparse;
    // Only a schema with a sparse section gets a sparse index; sparse_schema_ and sparse_index_
    // are set together.
    if (schema.sparse) store->sparse_index_.emplace();
    store->graph_schema_ = schema.graph;
    return store;
}

std::unique_ptr<VectorStore> VectorStore::create_in_memory(const CollectionSchema& schema) {
    auto store = base_store_from_schema(schema);
    store->name_ = schema.name;
    if (schema.dense) {
        // This replaces the config set by with_defaults or multi_vector_with. A multi-vector
        // schema ends with dimension 0 and no quantization here.
        store->vector_config_ = VectorConfig{schema.dense->dim, schema.dense->quantization};
    } else {
        store->vector_config_ = VectorConfig{0, std::nullopt};
    }
    if (schema.text) store->create_text_index(*schema.text);
    // A quantized collection rescores oversampled candidates from the start, not only after it
    // has been reopened from its files.
    store->quantized_ = schema.dense && schema.dense->quantization == DenseQuantization::Sq8;
    store->rescore_ = store->quantized_;
    return store;
}

std::unique_ptr<VectorStore> VectorStoreOptions::build() const {
    // m is checked before ef_construction is compared with it, so a bad m reports the m error. An
    // ef_construction given without m is not checked.
    if (m) check_m(*m);
    if (m && ef_construction) check_ef_construction(*ef_construction, *m);
    CollectionSchema schema;
    schema.metric = metric.value_or(Metric::L2);
    // Every store built from options has a dense section. Asking for quantization also makes the
    // metric L2 through base_store_from_schema, whatever metric holds.
    schema.dense = catalog::DenseSchema{dimensions, quantization ? DenseQuantization::Sq8 : DenseQuantization::None};
    if (text_tokenizer) schema.text = catalog::TextSchema{*text_tokenizer, text_writer_buffer_mb};
    auto store = VectorStore::create_in_memory(schema);
    store->m_ = m.value_or(VectorStore::kDefaultM);
    store->ef_construction_ = ef_construction.value_or(VectorStore::kDefaultEfConstruction);
    store->set_ef_search(ef_search.value_or(VectorStore::kDefaultEfSearch));
    // Oversampling defaults to three times the requested count.
    store->oversample_ = oversample.value_or(3.0f);
    // rescore defaults to the quantization flag and overrides what create_in_memory set, so an SQ8
    // store rescores unless told not to.
    store->rescore_ = rescore.value_or(quantization);
    return store;
}

std::unique_ptr<VectorStore> VectorStore::multi_vector_with(std::uint32_t token_dim,
                                                            const MultiVectorSettings& settings) {
    std::uint64_t projected = settings.d_proj ? *settings.d_proj : token_dim;
    // Width of an encoded record is repetitions × 2^partition_bits × projected. For example, 20
    // repetitions, 3 bits and d_proj 8 give 20 × 8 × 8 = 1280 floats, and with_defaults rejects a
    // product above u32.
    std::uint64_t encoded = static_cast<std::uint64_t>(settings.repetitions) *
                            (std::uint64_t{1} << settings.partition_bits) * projected;
    // The encoded vectors are always compared by Dot, whatever metric a caller named.
    auto store = with_defaults(encoded, Metric::Dot);
    store->vector_config_ = VectorConfig{store->records_->dimensions(), std::nullopt};
    store->multi_settings_ = settings;
    store->token_dim_ = token_dim;
    store->encoder_.emplace(multivec::MuveraEncoder::create(
        token_dim,
        multivec::MuveraConfig{settings.repetitions, settings.partition_bits, settings.d_proj, settings.seed}));
    return store;
}

std::uint32_t VectorStore::dimensions() const {
    // A multi-vector store reports the width of one token, not the encoded width its records hold.
    return is_multi_vector() ? token_dim_ : records_->dimensions();
}

void VectorStore::validate_finite(std::span<const float> vector) {
    for (float v : vector) {
        // A single NaN or infinity rejects the whole vector; an empty vector passes this check.
        if (!std::isfinite(v)) {
            throw Error("Engine insert failed: Invalid vector: contains NaN or Inf", ErrorKind::InvalidVector);
        }
    }
}

void VectorStore::check_dense_vector(std::span<const float> vector) const {
    std::uint32_t dims = records_->dimensions();
    // A store whose dimension is still 0 accepts any length here, and the length is settled later
    // by check_or_fix_dimension.
    if (dims != 0 && dims != vector.size()) {
        throw Error(format("Vector dimension mismatch: store expects {}, got {}", dims, vector.size()),
                    ErrorKind::InvalidVector);
    }
    validate_finite(vector);
}

std::optional<Slot> VectorStore::live_slot_of(std::string_view id) const {
    std::optional<Slot> slot = records_->slot_of(id);
    // A tombstoned slot counts as absent, so a deleted id is written as a new record.
    if (slot && !records_->is_live(*slot)) return std::nullopt;
    return slot;
}

void VectorStore::check_or_fix_dimension(std::size_t len) {
    std::uint32_t dims = records_->dimensions();
    // dims takes whatever fix_dimensions returns, and that value is still compared with len below.
    if (dims == 0) dims = records_->fix_dimensions(static_cast<std::uint32_t>(len));
    if (dims != len) {
        throw Error(format("Vector dimension mismatch: store expects {}, got {}", dims, len),
                    ErrorKind::InvalidVector);
    }
}

void VectorStore::record_dense_dimension() {
    std::unique_lock lock(vector_config_lock_);
    // Only a config that holds a quantization setting tracks the dimension, because schema()
    // reports a dense section only then.
    if (vector_config_.quantization) vector_config_.dimension = records_->dimensions();
}

kest::UpsertView VectorStore::carried_upsert(const std::string& id, std::span<const float> vector, const Json& metadata,
                                             std::optional<Slot> old_slot, std::optional<SparseVector>& sparse,
                                             std::optional<MultiVectors>& tokens) const {
    // The view points into id, vector, metadata and the caller's sparse and tokens, so these must
    // outlive it. That is why sparse and tokens are out-parameters owned by the caller.
    kest::UpsertView logged{.id = id, .vector = vector, .metadata = &metadata};
    // A replacement keeps the record's sparse vector and tokens (the record store carries them
    // forward), so the logged record holds them too: replaying it must give the same record.
    sparse = old_slot ? records_->get_sparse(*old_slot) : std::nullopt;
    if (sparse) {
        logged.sparse_indices = sparse->indices;
        logged.sparse_values = sparse->values;
    }
    tokens = old_slot ? records_->get_multi(*old_slot) : std::nullopt;
    if (tokens) logged.tokens = &*tokens;
    return logged;
}

Slot VectorStore::apply_logged_set(const std::string& id, std::span<const float> vector, const Json& metadata,
                                   std::optional<Slot> old_slot) {
    check_or_fix_dimension(vector.size());
    record_dense_dimension();
    {
        // The graph is created before the record is stored, and engine_lock_ is released while
        // records_->set runs.
        std::unique_lock engine(engine_lock_);
        ensure_engine_locked();
    }
    Slot slot = records_->set(id, std::vector<float>(vector.begin(), vector.end()), metadata);
    {
        std::unique_lock engine(engine_lock_);
        // Insertion and publishing happen under one hold of engine_lock_.
        index_insert_locked(slot);
        publish_view_locked();
    }
    // The replaced slot's metadata entry is dropped and its sparse entry remapped to the new slot.
    replace_slot_in_indexes(old_slot, slot, metadata);
    return slot;
}

Slot VectorStore::set(const std::string& id, std::span<const float> vector, const Json& metadata) {
    reclaim_tombstones_if_due();
    std::shared_lock maintenance(maintenance_lock_);
    check_dense_vector(vector);
    std::optional<Slot> old_slot = live_slot_of(id);
    // The log takes the record before anything in memory changes, so a record the log refuses
    // (too long, or no room on the disk) leaves the store as it was. The disk then writes the
    // record while the graph and the indexes take it in; the sync comes last.
    std::optional<SparseVector> sparse;
    std::optional<MultiVectors> tokens;
    // log_upsert reports whether the log has grown past the checkpoint threshold.
    const bool checkpoint_due = log_upsert(carried_upsert(id, vector, metadata, old_slot, sparse, tokens));
    Slot slot = apply_logged_set(id, vector, metadata, old_slot);
    sync_log();
    // checkpoint_wal runs only after this thread's shared maintenance hold has ended.
    if (checkpoint_due) {
        maintenance.unlock();
        checkpoint_wal();
    }
    return slot;
}

std::vector<Slot> VectorStore::set_batch(std::vector<BatchItem> items) {
    if (items.empty()) return {};
    reclaim_tombstones_if_due();
    std::shared_lock maintenance(maintenance_lock_);
    // Batches are not logged, yet each record must be one the log could hold and read back: a
    // later single write of it, or a checkpoint, would otherwise fail where this one succeeded.
    for (const auto& item : items) {
        validate_finite(item.vector);
        // Every item is checked before any is applied, so one oversized record leaves the whole
        // batch unapplied.
        kest::check_upsert_limits({.id = item.id,
                                   .vector = item.vector,
                                   .tokens = item.tokens ? &*item.tokens : nullptr,
                                   .metadata = &item.metadata});
    }

    std::vector<Slot> slots = apply_batch_locked(items);
    // Batches are not logged: they become durable at the next checkpoint.
    if (wal_threshold_reached()) {
        maintenance.unlock();
        checkpoint_wal();
    }
    return slots;
}

std::vector<Slot> VectorStore::apply_batch_locked(std::vector<BatchItem>& items) {
    std::vector<BatchItem*> replacements;
    std::vector<BatchItem*> fresh;
    // Ids that are live now become replacements and the rest are fresh, so a tombstoned id counts
    // as fresh.
    for (auto& item : items) {
        auto slot = records_->slot_of(item.id);
        (slot && records_->is_live(*slot) ? replacements : fresh).push_back(&item);
    }
    // The first vector of a store without a dimension fixes it; an empty one cannot, as a single
    // set() refuses it. Taken as dimension 0, it would leave a record without a vector that a
    // later batch's dimension then contradicts.
    if (records_->dimensions() == 0 && !fresh.empty() && fresh.front()->vector.empty()) {
        throw hnsw::HNSWError::invalid_params("dimensions must be greater than 0");
    }

    std::vector<Slot> slots;
    slots.reserve(items.size());
    // An id given twice among the new ones is stored twice; the second write tombstones the first.
    auto store_one = [&](BatchItem& item, bool insert_into_index) {
        // old_slot is looked up again per item, so a second copy of a fresh id finds the slot its
        // first copy just wrote.
        std::optional<Slot> old_slot = records_->slot_of(item.id);
        if (old_slot && !records_->is_live(*old_slot)) old_slot.reset();
        Slot slot;
        if (item.tokens) {
            // A document replaces its tokens; its sparse vector, if any, carries forward.
            std::optional<SparseVector> sparse = old_slot ? records_->get_sparse(*old_slot) : std::nullopt;
            // The vector and tokens are moved out of the item, so the batch cannot be reused after
            // this.
            slot = records_->upsert(NewRecord{item.id, std::move(item.vector), std::nullopt, std::move(sparse),
                                              std::move(item.tokens), item.metadata});
        } else {
            slot = records_->set(item.id, std::move(item.vector), item.metadata);
        }
        if (insert_into_index) {
            std::unique_lock engine(engine_lock_);
            index_insert_locked(slot);
        }
        replace_slot_in_indexes(old_slot, slot, item.metadata);
        slots.push_back(slot);
    };

    // has_index is read once: replacements and fresh items follow the same choice even if another
    // path builds a graph meanwhile.
    bool has_index = has_engine();
    // Replacements are stored first. With a graph they go into it one by one; without one they are
    // only stored, and the build below covers them.
    for (BatchItem* item : replacements) store_one(*item, has_index);

    if (!fresh.empty()) {
        if (!has_index) {
            check_or_fix_dimension(fresh.front()->vector.size());
            record_dense_dimension();
            // With no graph yet, fresh records are stored without index inserts, then the whole
            // graph is built in parallel from every record.
            for (BatchItem* item : fresh) store_one(*item, false);
            build_index_from_records();
        } else {
            std::uint32_t dims = records_->dimensions();
            for (BatchItem* item : fresh) {
                // Every fresh vector is compared with the dimension before any fresh one is
                // stored.
                if (item->vector.size() != dims) {
                    throw Error("Vector dimension mismatch", ErrorKind::InvalidVector);
                }
            }
            for (BatchItem* item : fresh) store_one(*item, true);
        }
    } else if (!has_index) {
        // A batch of only replacements into a store without a graph still ends with one built.
        build_index_from_records();
    }
    {
        std::unique_lock engine(engine_lock_);
        // One publish covers the whole batch.
        publish_view_locked();
    }
    return slots;
}

std::size_t VectorStore::delete_batch(const std::vector<std::string>& ids) {
    reclaim_tombstones_if_due();
    std::shared_lock maintenance(maintenance_lock_);
    // The log takes the deletes first: a delete it refuses leaves every record in place.
    std::vector<std::string> deleted;
    std::unordered_set<std::string_view> seen;
    for (const auto& id : ids) {
        const auto slot = records_->slot_of(id);
        // Each id is kept once and only if live. Given ["a", "a", "x"] with "a" live and "x"
        // unknown, deleted is ["a"] and the call returns 1.
        if (slot && records_->is_live(*slot) && seen.insert(id).second) deleted.push_back(id);
    }
    // A deleted record's edges go with it, logged before the record deletes that cause them.
    std::unique_lock edge_lock(edge_lock_);
    std::vector<graph::EdgeKey> removed_edges;
    if (edges_) removed_edges = edges_->edges_involving(deleted);
    const bool checkpoint_due = log_deletes(removed_edges, deleted);
    if (edges_) edges_->remove_all_for(deleted);
    edge_lock.unlock();
    for (const auto& id : deleted) {
        // remove yields a slot only when a record was removed, and only then are its metadata and
        // sparse entries dropped.
        if (auto slot = records_->remove(id)) {
            unindex_metadata(*slot);
            unindex_sparse(*slot);
        }
    }
    {
        // Seen by the next text search, which commits first.
        std::unique_lock text(text_lock_);
        if (text_index_) {
            // The deletes stay pending in the text index until the next commit.
            for (const auto& id : deleted) text_index_->delete_document(id);
        }
    }
    if (checkpoint_due) {
        maintenance.unlock();
        checkpoint_wal();
    }
    return deleted.size();
}

std::optional<Json> VectorStore::current_metadata(const std::string& id) const {
    auto slot = records_->slot_of(id);
    // An unknown id is NotFound, while a tombstoned one raises an error of the default kind with a
    // different message.
    if (!slot) throw Error(format("Vector with ID '{}' not found", id), ErrorKind::NotFound);
    if (!records_->is_live(*slot)) throw Error(format("Vector with ID '{}' has been deleted", id));
    auto fields = records_->get_result_fields_by_slot(*slot);
    if (!fields) throw Error(format("Vector with ID '{}' not found", id), ErrorKind::NotFound);
    return std::move(fields->second);
}

void VectorStore::update_metadata(const std::string& id, const Json& metadata) {
    std::shared_lock maintenance(maintenance_lock_);
    auto slot = records_->slot_of(id);
    if (!slot) throw Error(format("Vector with ID '{}' not found", id), ErrorKind::NotFound);
    if (!records_->is_live(*slot)) throw Error(format("Vector with ID '{}' has been deleted", id));
    // The log comes first, synced: a failure there changes nothing. A record with neither a
    // dense nor a sparse vector has no upsert to log.
    bool checkpoint = false;
    auto vector = records_->get_vector(*slot);
    auto sparse = records_->get_sparse(*slot);
    // A record holding only tokens logs nothing, yet its metadata is still changed below.
    if (vector || sparse) {
        // A metadata update logs the whole record again.
        auto multi = records_->get_multi(*slot);
        kest::UpsertView logged{.id = id, .metadata = &metadata};
        if (vector) logged.vector = *vector;
        if (sparse) {
            logged.sparse_indices = sparse->indices;
            logged.sparse_values = sparse->values;
        }
        if (multi) logged.tokens = &*multi;
        checkpoint = log_upsert(logged);
        sync_log();
    }
    // The old entries leave the metadata index before the new ones are added, then the record
    // itself takes the new metadata.
    unindex_metadata(*slot);
    index_metadata(*slot, metadata);
    records_->update_metadata(*slot, metadata);
    if (checkpoint) {
        maintenance.unlock();
        checkpoint_wal();
    }
}

std::uint64_t VectorStore::count_by_filter(const MetadataFilter& filter) const {
    // Counting is delegated with the metadata index, which that function may use for the count.
    return store::count_by_filter(*records_, metadata_index_, filter);
}

std::size_t VectorStore::delete_by_filter(const MetadataFilter& filter) {
    // Going through delete_batch, the matched records are logged as deletes and their edges
    // removed too.
    return delete_batch(ids_matching_filter(*records_, filter));
}

std::optional<StoredVector> VectorStore::get(std::string_view id) const {
    auto record = records_->get(id);
    if (!record || !record->vector) return std::nullopt;
    // A record without a dense vector reads as absent, and a record without metadata gets an empty
    // object.
    return StoredVector{record->vector->to_vec(), record->metadata ? std::move(*record->metadata) : Json::object()};
}

std::vector<std::string> VectorStore::ids() const { return records_->live_ids(); }

CollectionSchema VectorStore::schema() const {
    CollectionSchema schema;
    if (name_) {
        schema.name = *name_;
    } else if (path_) {
        // Without a name, the last path component is used: "/data/books" gives "books", and a path
        // with no slash is used whole.
        auto pos = path_->find_last_of('/');
        schema.name = pos == std::string::npos ? *path_ : path_->substr(pos + 1);
    }
    schema.metric = metric_;
    {
        std::shared_lock lock(vector_config_lock_);
        if (vector_config_.quantization) {
            schema.dense = catalog::DenseSchema{records_->dimensions(), *vector_config_.quantization};
        }
    }
    {
        std::shared_lock lock(sparse_lock_);
        schema.sparse = sparse_schema_;
    }
    if (multi_settings_) {
        const auto& s = *multi_settings_;
        schema.multi = catalog::MultiVectorSchema{token_dim_,      "muvera",     s.repetitions, s.partition_bits,
                                                  s.d_proj,        s.seed,       s.max_tokens,  s.pool_factor};
    }
    schema.text = text_settings_;
    schema.graph = graph_schema_;
    return schema;
}

StoreInfo VectorStore::info() const {
    StoreInfo info;
    info.vector_count = records_->live_count();
    // Tombstones already reclaimed still count as deleted, through reclaimed_tombstones_.
    info.deleted_count = records_->deleted_count() + reclaimed_tombstones_.load();
    info.dimensions = records_->dimensions();
    info.metric = metric_;
    std::uint64_t vector_elements = 0;
    Bitmap deleted = records_->deleted_bitmap();
    records_->for_each_stored([&](Slot slot, const StoredRecord& r) {
        if (r.vector && !deleted.contains(slot)) vector_elements += r.vector->len();
    });
    // Vectors are counted at 4 bytes per float: 1000 live vectors of 128 floats give 512000 bytes.
    info.vector_bytes = 4 * vector_elements;
    info.is_persistent = is_persistent();
    info.wal_entries = wal_len();
    info.hnsw_m = m_;
    info.hnsw_ef_construction = ef_construction_;
    info.hnsw_ef_search = ef_search();
    info.quantization = quantized_;
    if (auto view = published_view()) {
        info.has_view = true;
        info.mutable_segment_vectors = view->len();
        std::uint64_t total = view->total_memory();
        // Graph bytes are the view's memory minus the vector bytes, floored at 0 so the unsigned
        // subtraction cannot wrap.
        info.graph_bytes = total > info.vector_bytes ? total - info.vector_bytes : 0;
    }
    return info;
}

bool VectorStore::has_engine() const {
    std::shared_lock engine(engine_lock_);
    return engine_.has_value();
}

void VectorStore::ensure_index_ready() {
    // A store with at most kExhaustiveSearchLimit live records is left without a graph.
    if (has_engine() || records_->live_count() <= kExhaustiveSearchLimit) return;
    std::unique_lock maintenance(maintenance_lock_);
    // Checked again under the exclusive lock, so two callers racing here build the graph once.
    if (has_engine()) return;
    build_index_from_records();
}

Error VectorStore::modality_error(std::string_view operation, std::string_view requirement) const {
    CollectionSchema s = schema();
    auto flag = [](bool b) { return b ? "true" : "false"; };
    // The message lists which modalities the schema has, as "true" or "false" for each.
    return Error(format("{} requires {} in the collection schema (dense={}, sparse={}, multi={}, text={})",
                        operation, requirement, flag(s.dense.has_value()), flag(s.sparse.has_value()),
                        flag(s.multi.has_value()), flag(s.text.has_value())),
                 ErrorKind::InvalidArgument);
}

void VectorStore::replace_slot_in_indexes(std::optional<Slot> old_slot, Slot new_slot, const Json& metadata) {
    // Without an old slot this only indexes the new metadata.
    if (old_slot) {
        unindex_metadata(*old_slot);
        remap_sparse(*old_slot, new_slot);
    }
    index_metadata(new_slot, metadata);
}

// --- The dense index -------------------------------------------------------------------

void VectorStore::ensure_engine_locked() {
    // An existing graph is kept as it is, and only a new one is created and published.
    if (engine_) return;
    graph_nodes_on_disk_.reset();
    // The graph reads the records' vectors in the store's arena instead of copying them.
    engine_.emplace(hnsw::HNSWIndex(records_->dimensions(), hnsw::HNSWIndex::default_params(m_, ef_construction_),
                                    metric_, records_->vector_arena()));
    publish_view_locked();
}

void VectorStore::index_insert_locked(Slot slot) {
    auto vector = records_->get_vector(slot);
    // A slot without a dense vector gets no graph node.
    if (!vector) return;
    try {
        ensure_engine_locked();
        engine_->index().insert(slot, *vector);
    } catch (const Error& e) {
        // The error kind is kept, and only the message gains a prefix.
        throw Error(format("Engine insert failed: {}", e.what()), e.kind());
    }
}

std::optional<hnsw::HNSWIndex> VectorStore::build_index(const RecordStore& records) const {
    std::uint32_t dims = records.dimensions();
    std::size_t slot_count = records.slot_count();
    // No graph is built while the dimension is unfixed or no slot exists.
    if (dims == 0 || slot_count == 0) return std::nullopt;
    // Node id = slot: tombstoned slots and slots without a dense vector become placeholders.
    Bitmap deleted = records.deleted_bitmap();
    // The list is indexed by slot, so tombstoned slots and slots without a vector stay empty
    // spans.
    std::vector<std::span<const float>> vectors(slot_count);
    for (Slot slot = 0; slot < slot_count; ++slot) {
        if (deleted.contains(slot)) continue;
        if (auto v = records.get_vector(slot)) vectors[slot] = *v;
    }
    try {
        return hnsw::HNSWIndex::build_parallel_from_refs(
            dims, vectors, hnsw::HNSWIndex::default_params(m_, ef_construction_), metric_, records.vector_arena());
    } catch (const Error& e) {
        throw Error(format("Engine parallel build failed: {}", e.what()), e.kind());
    }
}

void VectorStore::build_index_from_records() {
    // The parallel build runs outside engine_lock_, which is taken only to install the result.
    std::optional<hnsw::HNSWIndex> built = build_index(*records_);
    if (!built) return;
    std::unique_lock engine(engine_lock_);
    engine_.emplace(std::move(*built));
    graph_nodes_on_disk_.reset();
    publish_view_locked();
}

// With no graph, publish_from receives null.
void VectorStore::publish_view_locked() { published_view_.publish_from(engine_ ? &*engine_ : nullptr); }

// --- The metadata index ----------------------------------------------------------------

void VectorStore::index_metadata(Slot slot, const Json& metadata) { metadata_index_.index_json(slot, metadata); }

void VectorStore::unindex_metadata(Slot slot) { metadata_index_.remove(slot); }

}  // namespace tavrin::vector::store
