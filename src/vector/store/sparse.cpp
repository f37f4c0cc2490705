// Sparse vectors in a collection: the setters, the sparse and the fused dense + sparse search,
// and the upkeep of the sparse index as records are deleted, moved, compacted and reopened.
#include <charconv>
#include <limits>
#include <unordered_map>

#include "vector/store/vector_store.hpp"

#include "core/thread_pool.hpp"

namespace tavrin::vector::store {

namespace {

std::size_t saturating_times4(std::size_t k) {
    return k > std::numeric_limits<std::size_t>::max() / 4 ? std::numeric_limits<std::size_t>::max() : k * 4;
}

// A float as Python prints it: the shortest text that reads back as the same value.
std::string shortest_text(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : format("{}", value);
}

// Rank-fusion constant: a result at rank r contributes weight / (r + 60 + 1).
constexpr float kFusionRankOffset = 60.0f;

}  // namespace

// --- Enabling ------------------------------------------------------------------------------

bool VectorStore::has_sparse() const {
    std::shared_lock lock(sparse_lock_);
    return sparse_index_.has_value();
}

bool VectorStore::has_sparse_modality() const {
    std::shared_lock lock(sparse_lock_);
    return sparse_schema_.has_value();
}

void VectorStore::enable_sparse() {
    std::unique_lock maintenance(maintenance_lock_);
    {
        std::unique_lock lock(sparse_lock_);
        const bool enabled = sparse_schema_.has_value();
        enable_sparse_locked();
        if (enabled) return;
    }
    // Durable when it returns, like the graph and the text index: the checkpoint stores the
    // schema, so the index comes back at the next open even if no sparse vector is written.
    flush_internal(true);
}

void VectorStore::enable_sparse_locked() {
    if (!sparse_index_) sparse_index_.emplace();
    // The schema reports the sparse section exactly while the index exists, and a checkpoint
    // stores that schema: the index then comes back at the next open even while empty.
    if (!sparse_schema_) sparse_schema_.emplace();
}

void VectorStore::check_sparse_vector(const SparseVector& vector) const {
    vector.validate();
    std::shared_lock lock(sparse_lock_);
    if (sparse_schema_ && sparse_schema_->max_nonzero && vector.nonzero_count() > *sparse_schema_->max_nonzero) {
        throw Error(format("sparse vector has {} non-zeros, more than the collection's max_nonzero of {}",
                           vector.nonzero_count(), *sparse_schema_->max_nonzero),
                    ErrorKind::InvalidArgument);
    }
}

// --- Writes --------------------------------------------------------------------------------

Slot VectorStore::set_sparse(const std::string& id, const SparseVector& vector, Json metadata) {
    check_sparse_vector(vector);
    reclaim_tombstones_if_due();
    std::shared_lock maintenance(maintenance_lock_);
    std::optional<Slot> slot = records_->slot_of(id);
    if (slot && !records_->is_live(*slot)) slot.reset();

    // The log takes the record's whole new state, synced, before anything changes: a record it
    // refuses (too many non-zeros, an id too long, no room on the disk) leaves the store as it
    // was, and a replay gives back the record as it will be. An existing record keeps its dense
    // and token vectors.
    kest::UpsertView logged;
    logged.id = id;
    logged.sparse_indices = vector.indices;
    logged.sparse_values = vector.values;
    logged.metadata = &metadata;
    std::optional<std::span<const float>> dense;
    std::optional<MultiVectors> tokens;
    if (slot) {
        dense = records_->get_vector(*slot);
        tokens = records_->get_multi(*slot);
    }
    if (dense) logged.vector = *dense;
    if (tokens) logged.tokens = &*tokens;
    const bool checkpoint_due = log_upsert(logged);
    sync_log();

    const Slot written = slot ? replace_sparse_record(*slot, vector, std::move(metadata))
                              : add_sparse_record(id, vector, std::move(metadata));
    if (checkpoint_due) {
        maintenance.unlock();
        checkpoint_wal();
    }
    return written;
}

Slot VectorStore::replace_sparse_record(Slot slot, const SparseVector& vector, Json metadata) {
    unindex_metadata(slot);
    index_metadata(slot, metadata);
    records_->update_metadata(slot, std::move(metadata));
    // The record's vector and its postings change together under the index's lock: the index
    // is told what it held for the slot, which only the record knows.
    std::unique_lock lock(sparse_lock_);
    enable_sparse_locked();
    const std::optional<SparseVector> previous = records_->get_sparse(slot);
    records_->update_sparse(slot, vector);
    sparse_index_->insert(slot, vector, previous ? &*previous : nullptr);
    return slot;
}

Slot VectorStore::add_sparse_record(const std::string& id, const SparseVector& vector, Json metadata) {
    const Slot slot = records_->upsert(NewRecord{id, std::nullopt, std::nullopt, vector, std::nullopt, metadata});
    index_metadata(slot, metadata);
    std::unique_lock lock(sparse_lock_);
    enable_sparse_locked();
    sparse_index_->insert(slot, vector);
    return slot;
}

Slot VectorStore::set_hybrid_sparse(const std::string& id, std::span<const float> vector, const SparseVector& sparse,
                                    Json metadata) {
    check_sparse_vector(sparse);
    reclaim_tombstones_if_due();
    std::shared_lock maintenance(maintenance_lock_);
    check_dense_vector(vector);
    std::optional<Slot> old_slot = live_slot_of(id);
    // As set(): logged first (the record's whole new state), synced last, after the graph and
    // the indexes have taken the record in while the disk writes it.
    std::optional<MultiVectors> tokens = old_slot ? records_->get_multi(*old_slot) : std::nullopt;
    kest::UpsertView logged;
    logged.id = id;
    logged.vector = vector;
    logged.sparse_indices = sparse.indices;
    logged.sparse_values = sparse.values;
    logged.metadata = &metadata;
    if (tokens) logged.tokens = &*tokens;
    // What the old slot holds in the sparse index, taken out once the new slot is in.
    const std::optional<SparseVector> previous = old_slot ? records_->get_sparse(*old_slot) : std::nullopt;
    const Slot replaced = old_slot.value_or(0);
    const bool checkpoint_due = log_upsert(logged);
    check_or_fix_dimension(vector.size());
    record_dense_dimension();
    {
        std::unique_lock engine(engine_lock_);
        ensure_engine_locked();
    }
    Slot slot = records_->upsert(NewRecord{id, std::vector<float>(vector.begin(), vector.end()), std::nullopt, sparse,
                                           std::move(tokens), metadata});
    {
        std::unique_lock engine(engine_lock_);
        index_insert_locked(slot);
        publish_view_locked();
    }
    if (old_slot) unindex_metadata(replaced);
    index_metadata(slot, metadata);
    {
        std::unique_lock lock(sparse_lock_);
        enable_sparse_locked();
        if (previous) sparse_index_->remove(replaced, *previous);
        sparse_index_->insert(slot, sparse);
    }
    sync_log();
    if (checkpoint_due) {
        maintenance.unlock();
        checkpoint_wal();
    }
    return slot;
}

void VectorStore::unindex_sparse(Slot slot) {
    std::unique_lock lock(sparse_lock_);
    if (!sparse_index_ || !sparse_index_->contains(slot)) return;
    // A deleted record keeps its payloads in its tombstoned slot.
    if (const std::optional<SparseVector> indexed = records_->get_sparse(slot)) sparse_index_->remove(slot, *indexed);
}

void VectorStore::remap_sparse(Slot old_slot, Slot new_slot) {
    std::unique_lock lock(sparse_lock_);
    if (!sparse_index_ || !sparse_index_->contains(old_slot)) return;
    if (const std::optional<SparseVector> indexed = records_->get_sparse(old_slot)) {
        sparse_index_->remap_slot(old_slot, new_slot, *indexed);
    }
}

sparse::SparseIndex VectorStore::build_sparse_index(const RecordStore& records) {
    sparse::SparseIndex index;
    const Bitmap deleted = records.deleted_bitmap();
    records.for_each_stored([&](Slot slot, const StoredRecord& record) {
        if (record.sparse() && !deleted.contains(slot)) index.insert(slot, *record.sparse());
    });
    return index;
}

// --- Search --------------------------------------------------------------------------------

std::vector<SearchResult> VectorStore::sparse_search(const SparseVector& query, std::size_t k,
                                                     const std::optional<MetadataFilter>& filter) const {
    if (!has_sparse_modality()) throw modality_error("sparse_search", "sparse vectors");
    query.validate();
    // The metadata index answers the filter under its own lock, before the sparse index's.
    std::optional<Bitmap> allowed;
    if (filter) allowed = filter->evaluate_bitmap(metadata_index_);

    std::vector<SlotDistance> pairs;
    {
        std::shared_lock lock(sparse_lock_);
        if (!sparse_index_) {
            throw Error("Sparse index not enabled. Call enable_sparse() first", ErrorKind::InvalidArgument);
        }
        std::vector<sparse::SlotScore> hits;
        if (!filter) {
            hits = sparse_index_->search(query, k);
        } else if (allowed) {
            hits = sparse_index_->search_in(query, k, *allowed);
        } else {
            // Exact for filters the metadata index cannot answer: every reached record is scored
            // and a record is tested only when its score would place it among the best k.
            hits = sparse_index_->search_where(query, k, [&](Slot slot) {
                return !records_->is_deleted(slot) && records_->metadata_matches(slot, [&](PackedJsonView metadata) {
                    return filter->matches(metadata);
                });
            });
        }
        pairs.reserve(hits.size());
        for (const auto& hit : hits) pairs.emplace_back(hit.slot, -hit.score);
    }
    return slots_to_search_results(*records_, pairs);
}

std::vector<SearchResult> VectorStore::hybrid_sparse_search(std::span<const float> dense_query,
                                                            const SparseVector& sparse_query, std::size_t k,
                                                            double alpha,
                                                            const std::optional<MetadataFilter>& filter) const {
    if (!has_dense_modality()) throw modality_error("hybrid_sparse_search", "dense vectors");
    if (!has_sparse_modality()) throw modality_error("hybrid_sparse_search", "sparse vectors");
    // NaN fails the test too: it weighs neither side, and an empty answer would pass for one.
    if (!(alpha >= 0.0 && alpha <= 1.0)) {
        throw Error(format("alpha must be between 0.0 and 1.0, got {}", shortest_text(alpha)),
                    ErrorKind::InvalidArgument);
    }
    sparse_query.validate();
    const std::uint32_t dims = records_->dimensions();
    if (k == 0) return {};
    const float dense_weight = static_cast<float>(alpha);
    const float sparse_weight = 1.0f - dense_weight;
    const std::size_t fetch = saturating_times4(k);

    if (dense_weight == 0.0f && dims != 0) search::validate_search_query(metric_, dense_query, dims, k);
    // The two searches read the store independently: they run side by side on the pool, so
    // the fused search costs about the slower of the two rather than their sum.
    std::vector<SearchResult> dense_hits;
    std::vector<SearchResult> sparse_hits;
    parallel_for_each(0, 2, [&](std::size_t side) {
        if (side == 0 && dense_weight > 0.0f) {
            SearchOptions options;
            options.filter = filter;
            // More neighbours than the records that exist only widen the search for nothing.
            const std::size_t dense_k = std::max<std::size_t>(1, std::min<std::size_t>(fetch, records_->live_count()));
            dense_hits = search_with_options(dense_query, dense_k, options);
        } else if (side == 1 && sparse_weight > 0.0f) {
            sparse_hits = sparse_search(sparse_query, fetch, filter);
        }
    });

    // id -> position in `fused`, which keeps first-seen order (dense results, then sparse).
    std::vector<SearchResult> fused;
    fused.reserve(dense_hits.size() + sparse_hits.size());
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(dense_hits.size() + sparse_hits.size());
    auto add = [&](const std::vector<SearchResult>& hits, float weight) {
        for (std::size_t rank = 0; rank < hits.size(); ++rank) {
            const float contribution = weight / (static_cast<float>(rank) + kFusionRankOffset + 1.0f);
            auto [it, fresh] = position.try_emplace(hits[rank].id, fused.size());
            if (fresh) fused.push_back({hits[rank].id, hits[rank].metadata, std::nullopt, 0.0f});
            fused[it->second].distance -= contribution;  // distance = -score
        }
    };
    add(dense_hits, dense_weight);
    add(sparse_hits, sparse_weight);
    std::stable_sort(fused.begin(), fused.end(),
                     [](const SearchResult& a, const SearchResult& b) { return a.distance < b.distance; });
    if (fused.size() > k) fused.resize(k);
    return fused;
}

// --- Open ----------------------------------------------------------------------------------

void VectorStore::restore_sparse_vectors(const std::optional<std::vector<std::uint8_t>>& stored, Slot slot_count) {
    if (!stored) return;
    for (auto& [slot, vector] : sparse::SparseIndex::vectors_from_bytes(*stored)) {
        if (slot >= slot_count) {
            throw Error(
                format("Failed to deserialize SparseIndex: slot {} lies beyond the {} records", slot, slot_count),
                ErrorKind::Storage);
        }
        // The stored index holds live slots only; a tombstone has no use for a vector.
        if (records_->is_live(slot)) records_->update_sparse(slot, std::move(vector));
    }
}

void VectorStore::rebuild_sparse_index_at_open(bool had_stored_index) {
    sparse::SparseIndex index = build_sparse_index(*records_);
    // A store whose schema has the sparse section, or that stored an index (even an empty
    // one), keeps its index; so does one whose log brought sparse vectors.
    if (!sparse_schema_ && !had_stored_index && index.docs().isEmpty()) return;
    std::unique_lock lock(sparse_lock_);
    sparse_index_ = std::move(index);
    if (!sparse_schema_) sparse_schema_.emplace();
}

}  // namespace tavrin::vector::store
