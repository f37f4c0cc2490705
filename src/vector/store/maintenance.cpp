// Compaction, optimize and merge: the operations that renumber slots or add records in bulk.
// None of them logs; the next checkpoint writes their result (after a renumbering, as a whole
// new vector file).
#include "vector/store/vector_store.hpp"

namespace tavrin::vector::store {

std::size_t VectorStore::compact() {
    std::unique_lock maintenance(maintenance_lock_);
    const std::size_t removed = compact_locked();
    // The caller learns of every deletion since its last compaction, including those the
    // writes of an in-memory store have reclaimed on their own meanwhile.
    return static_cast<std::size_t>(reclaimed_tombstones_.exchange(0)) + removed;
}

bool VectorStore::compaction_due() const {
    const std::uint64_t deleted = records_->deleted_count();
    if (deleted == 0) return false;
    return static_cast<double>(deleted) / static_cast<double>(records_->slot_count()) > compaction_threshold_;
}

void VectorStore::reclaim_tombstones_if_due() {
    // Without this, a store that is never flushed (an in-memory one has no flush at all) keeps
    // its tombstones, their records and their graph nodes for good under a stream of
    // replacements and deletions. A persistent store's files still hold the old numbering: the
    // log replays by id, and the renumbering makes the next checkpoint a full one, which writes
    // the files for the new slots.
    if (!compaction_due()) return;
    std::unique_lock maintenance(maintenance_lock_);
    if (compaction_due()) reclaimed_tombstones_ += compact_locked();
}

std::size_t VectorStore::compact_locked() {
    const std::uint64_t removed = records_->deleted_count();
    if (removed == 0) return 0;
    // The new records, graph and metadata index are built aside while the current ones stay
    // whole: a compaction that fails on the way (out of memory, most often) leaves the store
    // exactly as it was. Only the swap at the end changes it.
    std::unique_ptr<RecordStore> compacted = records_->compacted();
    // Every vector moved: the next checkpoint rewrites all of them at their new positions.
    Bitmap all;
    if (compacted->slot_count() > 0) all.addRange(0, compacted->slot_count());
    compacted->restore_dirty_slots(all);
    std::optional<hnsw::HNSWIndex> index = build_index(*compacted);
    metadata::MetadataIndex metadata = build_metadata_index(*compacted);
    // The sparse index speaks in the old slots: it is rebuilt from the renumbered records.
    std::optional<sparse::SparseIndex> sparse_index;
    if (has_sparse()) sparse_index = build_sparse_index(*compacted);

    records_ = std::move(compacted);
    renumbered_since_checkpoint_ = true;
    metadata_index_ = std::move(metadata);
    kept_scan_rows_.clear();
    if (sparse_index) {
        std::unique_lock lock(sparse_lock_);
        sparse_index_ = std::move(sparse_index);
    }
    std::unique_lock engine(engine_lock_);
    // Without a graph, later inserts start a new one whose node ids match their slots.
    if (index) {
        engine_.emplace(std::move(*index));
    } else {
        engine_.reset();
    }
    graph_nodes_on_disk_.reset();
    publish_view_locked();
    return static_cast<std::size_t>(removed);
}

metadata::MetadataIndex VectorStore::build_metadata_index(const RecordStore& records) {
    metadata::MetadataIndex fresh;
    Bitmap deleted = records.deleted_bitmap();
    // A record without metadata has nothing to index; the others are read in place.
    fresh.index_packed_all([&](auto&& add) {
        records.for_each_stored([&](Slot slot, const StoredRecord& r) {
            if (r.metadata && !deleted.contains(slot)) add(slot, r.metadata.view());
        });
    });
    return fresh;
}

void VectorStore::rebuild_metadata_index() { metadata_index_ = build_metadata_index(*records_); }

std::size_t VectorStore::optimize() {
    std::unique_lock maintenance(maintenance_lock_);
    if (records_->deleted_count() > 0) compact_locked();
    reclaimed_tombstones_ = 0;
    std::unique_lock engine(engine_lock_);
    publish_view_locked();
    return 0;
}

void VectorStore::merge_edges_from(const VectorStore& other, const std::optional<std::string>& prefix) {
    // The edges come along with their ends renamed as the records are; an edge this store
    // already has (same ends and type) keeps its weight and metadata, as an existing record wins.
    // Graph support comes with them, so that they can be changed here afterwards.
    std::vector<graph::Edge> theirs;
    {
        EdgeRead read = other.edges();
        if (!read || read->edge_count() == 0) return;
        theirs = read->all_edges();
    }
    std::unique_lock lock(edge_lock_);
    if (!graph_schema_) graph_schema_.emplace(GraphSchema{true, catalog::TemporalMode::None, false});
    graph_schema_->enabled = true;
    if (!edges_) edges_.emplace();
    for (graph::Edge& edge : theirs) {
        if (prefix) {
            edge.from_id.insert(0, *prefix);
            edge.to_id.insert(0, *prefix);
        }
        if (!edges_->contains(edge.from_id, edge.to_id, edge.edge_type)) edges_->add_edge(std::move(edge));
    }
}

std::size_t VectorStore::merge_from_with_prefix(const VectorStore& other, const std::optional<std::string>& prefix) {
    std::unique_lock maintenance(maintenance_lock_);
    const std::uint32_t mine = records_->dimensions();
    const std::uint32_t theirs = other.records_->dimensions();
    if (mine != theirs) {
        throw Error(format("Dimension mismatch: self={}, other={}", mine, theirs), ErrorKind::InvalidVector);
    }
    if (is_multi_vector() != other.is_multi_vector()) {
        throw Error("Cannot merge a multi-vector store with a single-vector store", ErrorKind::InvalidArgument);
    }
    if (is_multi_vector() && token_dim_ != other.token_dim_) {
        throw Error(format("Token dimension mismatch: self={}, other={}", token_dim_, other.token_dim_),
                    ErrorKind::InvalidVector);
    }
    // Encodings made with other matrices are not comparable with this store's queries: the
    // documents are encoded again here.
    const bool reencode = is_multi_vector() && !(encoder_->config() == other.encoder_->config());
    if (other.records_->live_count() == 0) return 0;
    // Texts the other store indexed come along into this store's text index, if it has one.
    const bool merge_texts = has_text_search() && other.has_text_search();
    std::vector<std::pair<std::string, std::string>> texts;
    std::size_t merged = 0;
    for (auto& [slot, record] : other.records_->iter_live()) {
        std::string id = prefix ? *prefix + record.id : record.id;
        if (auto existing = records_->slot_of(id); existing && records_->is_live(*existing)) continue;
        // A multi-vector document brings its tokens: its encoding alone could not be re-scored.
        NewRecord copy{std::move(id),           std::nullopt,   std::nullopt, record.sparse,
                       std::move(record.multi), record.metadata};
        if (record.vector) copy.vector = record.vector->to_vec();
        if (reencode && copy.multi) copy.vector = encoder_->encode(*copy.multi, /*average=*/true);
        Json metadata = copy.metadata.json();
        if (merge_texts && metadata.is_object() && metadata.contains("text") && metadata["text"].is_string()) {
            texts.emplace_back(copy.id, metadata["text"].get<std::string>());
        }
        Slot new_slot = records_->upsert(std::move(copy));
        index_metadata(new_slot, metadata);
        if (record.sparse) {
            // Merged records take new slots only: they join the index without renumbering it.
            std::unique_lock lock(sparse_lock_);
            enable_sparse_locked();
            sparse_index_->insert(new_slot, *record.sparse);
        }
        ++merged;
    }
    if (!texts.empty()) {
        // Committed by the next text search or checkpoint, like the merge itself.
        std::unique_lock lock(text_lock_);
        for (const auto& [id, text] : texts) text_index_->index_document(id, text);
    }
    merge_edges_from(other, prefix);
    // Node id = slot: tombstoned slots become placeholders in the rebuilt graph.
    build_index_from_records();
    return merged;
}

}  // namespace tavrin::vector::store
