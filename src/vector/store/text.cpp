// Full-text search of a store: enabling the index, writes that carry texts, BM25 search, and
// hybrid search fusing dense and text candidates by reciprocal rank. A text lives in its
// record's metadata under "text" (so it is logged, checkpointed and merged with the record)
// and in the text index, which a log replay brings up to date at open.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_map>

#include <oneapi/tbb/task_group.h>

#include "core/thread_pool.hpp"
#include "vector/store/vector_store.hpp"

namespace tavrin::vector::store {

namespace {

constexpr const char* kTextNotEnabled = "Text search not enabled. Call enable_text_search() first.";
constexpr std::uint32_t kDefaultWriterBufferMb = 100;

std::size_t saturating_multiply(std::size_t a, std::size_t b) {
    if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b) return std::numeric_limits<std::size_t>::max();
    return a * b;
}

}  // namespace

std::vector<HybridHit> weighted_reciprocal_rank_fusion(std::span<const std::pair<std::string, float>> dense,
                                                       std::span<const text::TextSearchResult> text, std::size_t k,
                                                       std::uint64_t rrf_k, float alpha) {
    alpha = std::clamp(alpha, 0.0f, 1.0f);
    std::vector<HybridHit> fused;
    fused.reserve(dense.size() + text.size());
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(dense.size() + text.size());
    auto entry = [&](const std::string& id) -> HybridHit& {
        auto [it, inserted] = position.emplace(id, fused.size());
        if (inserted) fused.push_back(HybridHit{id});
        return fused[it->second];
    };
    // The rank's denominator saturates rather than wrapping for an rrf_k near 2^64.
    auto reciprocal = [&](std::size_t rank) {
        const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t offset = rank + 1;
        const std::uint64_t denominator = rrf_k > limit - offset ? limit : rrf_k + offset;
        return 1.0f / static_cast<float>(denominator);
    };
    for (std::size_t r = 0; r < dense.size(); ++r) {
        HybridHit& hit = entry(dense[r].first);
        hit.score += reciprocal(r) * alpha;
        hit.semantic_score = dense[r].second;
    }
    for (std::size_t r = 0; r < text.size(); ++r) {
        HybridHit& hit = entry(text[r].id);
        hit.score += reciprocal(r) * (1.0f - alpha);
        hit.keyword_score = text[r].score;
    }
    // Highest first; equal scores keep the order the ids were met in.
    std::stable_sort(fused.begin(), fused.end(),
                     [](const HybridHit& a, const HybridHit& b) { return a.score > b.score; });
    if (fused.size() > k) fused.resize(k);
    return fused;
}

std::string VectorStore::text_index_directory() const { return kest::StorePaths::from_base(*path_).text_index; }

void VectorStore::open_text_index_locked(const catalog::TextSchema& config) {
    if (path_) {
        text_index_.emplace(
            text::TextIndex::open_with_config(text_index_directory(), config.writer_buffer_mb, config.tokenizer));
    } else {
        text_index_.emplace(text::TextIndex::in_memory(config.writer_buffer_mb, config.tokenizer));
    }
}

void VectorStore::enable_text_search(std::optional<catalog::TextSchema> config) {
    std::unique_lock maintenance(maintenance_lock_);
    {
        std::unique_lock lock(text_lock_);
        const catalog::TextSchema resolved = config.value_or(
            text_settings_.value_or(catalog::TextSchema{catalog::TokenizerPreset::Default, kDefaultWriterBufferMb}));
        if (text_index_ && text_index_->tokenizer() != resolved.tokenizer) {
            // Stored, the other preset would make the next open refuse the index.
            throw Error(format("text search is enabled with the '{}' tokenizer, and an index cannot change its "
                               "tokenizer (asked for '{}')",
                               catalog::tokenizer_preset_name(text_index_->tokenizer()),
                               catalog::tokenizer_preset_name(resolved.tokenizer)),
                        ErrorKind::InvalidArgument);
        }
        const bool unchanged =
            text_index_ && text_settings_ && text_settings_->writer_buffer_mb == resolved.writer_buffer_mb;
        if (!text_index_) open_text_index_locked(resolved);
        text_settings_ = resolved;
        if (unchanged || !storage_) return;
        std::unique_lock storage(storage_lock_);
        storage_->put_config(kest::config_key::kTextWriterBufferMb, resolved.writer_buffer_mb);
        storage_->put_config(kest::config_key::kTextTokenizer, static_cast<std::uint64_t>(resolved.tokenizer));
    }
    // Durable when this returns: the schema with its text section reaches the main file. A store
    // that reopened without it would open its index under the default tokenizer and refuse it.
    flush_internal(true);
}

bool VectorStore::has_text_search() const {
    std::shared_lock lock(text_lock_);
    return text_index_.has_value();
}

void VectorStore::commit_text_index() {
    std::unique_lock lock(text_lock_);
    if (text_index_ && text_index_->has_uncommitted_changes()) text_index_->commit();
}

std::vector<Slot> VectorStore::set_with_texts(std::vector<TextItem> items) {
    if (items.empty()) return {};
    const bool any_text = std::any_of(items.begin(), items.end(), [](const TextItem& item) { return item.text; });
    if (any_text && !has_text_search()) enable_text_search(std::nullopt);
    if (!has_dense_modality()) throw modality_error("set_with_text", "dense vectors");
    reclaim_tombstones_if_due();
    std::shared_lock maintenance(maintenance_lock_);
    // Every check of set() for every item before anything is logged or indexed.
    const std::size_t length = records_->dimensions() != 0 ? records_->dimensions() : items.front().vector.size();
    for (TextItem& item : items) {
        check_dense_vector(item.vector);
        if (item.vector.size() != length) {
            throw Error(format("Vector dimension mismatch: store expects {}, got {}", length, item.vector.size()),
                        ErrorKind::InvalidVector);
        }
        if (item.text && item.metadata.is_object()) item.metadata["text"] = *item.text;
    }
    // One log record per item, synced once; a write with a text is flagged so that a replay
    // indexes its text again.
    std::vector<std::optional<SparseVector>> sparse(items.size());
    std::vector<std::optional<MultiVectors>> tokens(items.size());
    std::vector<kest::UpsertView> logged;
    logged.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const TextItem& item = items[i];
        logged.push_back(
            carried_upsert(item.id, item.vector, item.metadata, live_slot_of(item.id), sparse[i], tokens[i]));
        if (item.text) logged.back().flags = kest::kUpsertIndexesText;
        // The log checks each record as it encodes it, and keeps none of a group it refuses; a
        // store without one checks here, so that it holds only records a log could.
        if (!storage_) kest::check_upsert_limits(logged.back());
    }
    bool checkpoint_due = false;
    if (storage_) {
        std::unique_lock storage(storage_lock_);
        storage_->append_durably([&] {
            for (const kest::UpsertView& view : logged) storage_->log_upsert_record(view);
        });
        checkpoint_due = storage_->wal_len() >= wal_checkpoint_threshold_;
    }
    // Applied as a batch is: into a store without a graph yet, the graph is then built on every
    // core at once rather than node by node.
    std::vector<BatchItem> batch;
    batch.reserve(items.size());
    for (TextItem& item : items) batch.push_back({item.id, std::move(item.vector), std::move(item.metadata)});
    // The texts are indexed and committed by a task of the pool while this thread applies the
    // records: indexing runs on one core, and applying leaves one free (storing the records is
    // serial, and the graph build takes the task's core back once it is done). The records are
    // in the log by now, so a commit of the texts, at the writer budget or at the end, never
    // makes a text durable before its record.
    std::unique_lock text_guard(text_lock_, std::defer_lock);
    if (any_text) text_guard.lock();
    std::vector<Slot> slots;
    std::exception_ptr apply_failure;
    thread_pool().execute([&] {
        oneapi::tbb::task_group text_work;
        if (any_text) {
            text_work.run([&] {
                for (const TextItem& item : items) {
                    if (item.text) text_index_->index_document(item.id, *item.text);
                }
                text_index_->commit();
            });
        }
        try {
            slots = apply_batch_locked(batch);
        } catch (...) {
            apply_failure = std::current_exception();
        }
        text_work.wait();  // rethrows a failure of the texts' commit
    });
    if (apply_failure) std::rethrow_exception(apply_failure);
    if (text_guard.owns_lock()) text_guard.unlock();
    if (checkpoint_due) {
        maintenance.unlock();
        checkpoint_wal();
    }
    return slots;
}

std::vector<text::TextSearchResult> VectorStore::search_text(std::string_view query, std::size_t k) const {
    {
        std::shared_lock lock(text_lock_);
        if (!text_settings_) throw modality_error("search_text", "text search");
        if (!text_index_) throw Error(kTextNotEnabled);
        if (!text_index_->has_uncommitted_changes()) return text_index_->search(query, k);
    }
    // Writes and deletes made before this call are seen: what they left pending is committed.
    std::unique_lock lock(text_lock_);
    if (text_index_->has_uncommitted_changes()) text_index_->commit();
    return text_index_->search(query, k);
}

std::vector<HybridHit> VectorStore::search_hybrid(std::span<const float> query_vector, std::string_view query_text,
                                                  std::size_t k, const HybridOptions& options) const {
    if (!has_dense_modality()) throw modality_error("search_hybrid", "dense vectors");
    {
        std::shared_lock lock(text_lock_);
        if (!text_settings_) throw modality_error("search_hybrid", "text search");
    }
    if (query_vector.size() != records_->dimensions()) {
        throw Error(format("Query vector dimension {} does not match store dimension {}", query_vector.size(),
                           records_->dimensions()),
                    ErrorKind::InvalidVector);
    }
    std::uint64_t documents = 0;
    {
        std::shared_lock lock(text_lock_);
        if (!text_index_) throw Error(kTextNotEnabled);
        documents = text_index_->document_count();
    }
    if (k == 0) return {};
    const std::optional<MetadataFilter>& filter =
        options.filter && !options.filter->matches_everything() ? options.filter : std::nullopt;
    // Each side fetches twice the results asked for, four times under a filter, but never more
    // than it holds.
    const std::size_t live = records_->live_count();
    const std::size_t wanted = saturating_multiply(k, filter ? 4 : 2);
    const std::size_t dense_count = std::min<std::size_t>(wanted, live);
    const std::size_t text_count = std::min<std::size_t>(wanted, documents + live);

    // The two searches run one after the other on this thread. The text side costs about a tenth
    // of the dense one, less than handing it to the pool and waking a worker does (and a worker
    // that then spins waiting for work takes a core from other searches).
    std::vector<std::pair<std::string, float>> dense;
    std::vector<text::TextSearchResult> text;
    if (dense_count > 0) {
        SearchOptions search;
        search.ef = std::max(ef_search(), saturating_multiply(dense_count, 2));
        search.filter = filter;
        for (SearchResult& hit : search_with_options(query_vector, dense_count, search)) {
            dense.emplace_back(std::move(hit.id), hit.distance);
        }
    }
    if (text_count > 0) text = search_text(query_text, text_count);
    if (filter) {
        // A record without metadata matches as {}, as on the dense side.
        std::erase_if(text, [&](const text::TextSearchResult& hit) {
            const auto slot = live_slot_of(hit.id);
            return !slot || !records_->metadata_matches(
                                *slot, [&](PackedJsonView metadata) { return filter->matches(metadata); });
        });
    }
    std::vector<HybridHit> hits = weighted_reciprocal_rank_fusion(dense, text, k, options.rrf_k, options.alpha);
    for (HybridHit& hit : hits) {
        if (const auto slot = live_slot_of(hit.id)) {
            if (auto fields = records_->get_result_fields_by_slot(*slot)) hit.metadata = std::move(fields->second);
        }
    }
    return hits;
}

void VectorStore::note_replayed_text_change(std::string id, const std::optional<Json>& metadata, bool indexes_text) {
    if (!indexes_text) {
        replayed_text_changes_.emplace_back(std::move(id), std::nullopt);  // a record delete
        return;
    }
    if (metadata && metadata->is_object()) {
        auto text = metadata->find("text");
        if (text != metadata->end() && text->is_string()) {
            replayed_text_changes_.emplace_back(std::move(id), text->get<std::string>());
        }
    }
}

catalog::TextSchema VectorStore::stored_text_config(const kest::ConfigMap& config) const {
    if (text_settings_) return *text_settings_;
    catalog::TextSchema stored{catalog::TokenizerPreset::Default, kDefaultWriterBufferMb};
    const auto buffer = config.find(kest::config_key::kTextWriterBufferMb);
    const auto tokenizer = config.find(kest::config_key::kTextTokenizer);
    if (buffer != config.end()) {
        stored.writer_buffer_mb = static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer->second, UINT32_MAX));
    } else if (tokenizer != config.end()) {
        stored.writer_buffer_mb = 50;
    }
    if (tokenizer != config.end()) {
        if (tokenizer->second > 2) {
            throw Error(format("Unknown tokenizer preset id: {}", tokenizer->second), ErrorKind::Storage);
        }
        stored.tokenizer = static_cast<catalog::TokenizerPreset>(tokenizer->second);
    }
    return stored;
}

void VectorStore::restore_text_index() {
    std::error_code error;
    if (std::filesystem::exists(text_index_directory(), error)) {
        std::unique_lock lock(text_lock_);
        catalog::TextSchema config;
        {
            std::shared_lock storage(storage_lock_);
            config = stored_text_config(storage_->config());
        }
        if (text::TextIndex::holds_older_format(text_index_directory())) {
            rebuild_older_text_index_locked(config);
        } else {
            open_text_index_locked(config);
        }
        text_settings_ = config;
    }
    apply_replayed_text_changes();
}

void VectorStore::rebuild_older_text_index_locked(const catalog::TextSchema& config) {
    // An index an earlier version wrote in a format this one does not read. It holds nothing
    // the records lack: a record written with its text keeps the text in its metadata under
    // "text". So it is rebuilt from them, once, instead of leaving the store unopenable.
    std::error_code error;
    std::filesystem::remove_all(text_index_directory(), error);
    if (error) {
        throw Error(format("Failed to remove the older text index at {}: {}", text_index_directory(), error.message()),
                    ErrorKind::Io);
    }
    open_text_index_locked(config);
    for (const auto& [slot, record] : records_->iter_live()) {
        if (!record.metadata || !record.metadata->is_object()) continue;
        const auto text = record.metadata->find("text");
        if (text != record.metadata->end() && text->is_string()) {
            text_index_->index_document(record.id, text->get_ref<const std::string&>());
        }
    }
    text_index_->commit();
}

void VectorStore::create_text_index(const catalog::TextSchema& config) {
    std::error_code error;
    if (path_ && !std::filesystem::is_empty(text_index_directory(), error) && !error) {
        // It belongs to no store (there was none at this path): reading it into the new one would
        // bring back documents of another.
        throw Error(format("a text index already exists at {} without its store; remove it or choose another path",
                           text_index_directory()),
                    ErrorKind::Storage);
    }
    std::unique_lock lock(text_lock_);
    open_text_index_locked(config);
    text_settings_ = config;
}

void VectorStore::apply_replayed_text_changes() {
    std::unique_lock lock(text_lock_);
    if (text_index_ && !replayed_text_changes_.empty()) {
        for (const auto& [id, text] : replayed_text_changes_) {
            if (text) {
                text_index_->index_document(id, *text);
            } else {
                text_index_->delete_document(id);
            }
        }
        text_index_->commit();
    }
    replayed_text_changes_.clear();
    replayed_text_changes_.shrink_to_fit();
}

}  // namespace tavrin::vector::store
