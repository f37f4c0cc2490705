// The dense search pipeline: which engine answers a query (the published graph view, its
// filtered walk, or an exhaustive scan), oversampled rescoring, and result assembly.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/thread_pool.hpp"
#include "vector/store/vector_store.hpp"

namespace tavrin::vector::store {

namespace {

// Candidates fetched for k results when quantized rescoring is on: ceil(k * oversample) in
// 32-bit floating point, never fewer than k, saturating at the machine word.
std::size_t rescore_fetch_size(std::size_t k, float oversample) {
    float wanted = std::ceil(static_cast<float>(k) * oversample);
    if (!(wanted < static_cast<float>(std::numeric_limits<std::size_t>::max()))) {
        return std::numeric_limits<std::size_t>::max();
    }
    std::size_t f = wanted > 0 ? static_cast<std::size_t>(wanted) : 0;
    return std::max(k, f);
}

// A filter matching at most this many records, or at most 1/32 of the live ones, is answered by
// an exact scan of the matching vectors instead of a graph walk. Around there the walk's cost
// and its falling recall overtake a scan of the few matches.
constexpr std::uint64_t kExactScanRecords = 2048;

void apply_max_distance(std::vector<SearchResult>& results, std::optional<float> max_distance) {
    if (!max_distance) return;
    // A NaN distance never passes: the comparison is false.
    std::erase_if(results, [&](const SearchResult& r) { return !(r.distance <= *max_distance); });
}

}  // namespace

bool VectorStore::has_dense_modality() const {
    std::shared_lock lock(vector_config_lock_);
    return vector_config_.quantization.has_value();
}

void VectorStore::to_reported_distances(std::vector<SlotDistance>& pairs) const {
    if (metric_ != Metric::L2) return;
    for (auto& pair : pairs) pair.second = std::sqrt(pair.second);
}

std::vector<SearchResult> VectorStore::search_with_options(std::span<const float> query, std::size_t k,
                                                           const SearchOptions& options) const {
    if (!has_dense_modality()) throw modality_error("search", "dense vectors");
    if (records_->dimensions() == 0) {
        // No vector has fixed the dimension yet, so there is nothing to find: the query is
        // checked on its own terms (k, finite values, cosine norm) and the answer is empty.
        search::validate_search_query(metric_, query, query.size(), k);
        return {};
    }
    std::vector<SearchResult> results;
    if (options.filter) {
        results = knn_search_with_filter_ef(query, k, *options.filter, options.ef);
    } else {
        std::size_t ef = std::max(options.ef.value_or(ef_search()), k);
        auto pairs = knn_search_ef(query, k, ef);
        results = slots_to_search_results(*records_, pairs);
        if (results.size() < std::min<std::size_t>(k, records_->live_count())) {
            pairs = brute_force_search(*records_, query, k, metric_);
            results = slots_to_search_results(*records_, pairs);
        }
    }
    apply_max_distance(results, options.max_distance);
    return results;
}

std::vector<SlotDistance> VectorStore::knn_search_ef(std::span<const float> query, std::size_t k,
                                                     std::size_t ef) const {
    search::validate_search_query(metric_, query, records_->dimensions(), k);
    const bool rescoring = rescore_ && quantized_;
    const std::size_t fetch = rescoring ? rescore_fetch_size(k, oversample_) : k;

    auto view = published_view();
    // Deleted records stay in the graph until compaction. They still route the walk, but only
    // live ones may take the places asked for: otherwise deletions near the query would leave
    // fewer results than asked for while live records remain.
    auto search_view = [&] {
        try {
            // A fetch beyond the search width widens the search rather than failing it.
            const std::size_t width = std::max(ef, fetch);
            auto pairs = records_->deleted_count() == 0
                             ? view->search(query, fetch, width)
                             : records_->with_deleted([&](const Bitmap& deleted) {
                                   return view->search_with_filter(query, fetch, width,
                                                                   [&](Slot slot) { return !deleted.contains(slot); });
                               });
            to_reported_distances(pairs);
            return pairs;
        } catch (const Error& e) {
            throw Error(format("Engine search failed: {}", e.what()), e.kind());
        }
    };

    std::vector<SlotDistance> candidates;
    if (const std::uint32_t live = records_->live_count(); live != 0) {
        if (view) candidates = search_view();
        // The walk finds only nodes linked to from its entry point. Under Dot, whose distance is
        // no metric, a few vectors of large inner product with every other one take most links
        // and many nodes get none at all, so even a walk as wide as the graph can come back
        // short. Short of min(fetch, live) the exact scan answers instead.
        if (candidates.size() < std::min<std::size_t>(fetch, live)) {
            candidates = brute_force_search(*records_, query, fetch, metric_);
        }
    } else if (view && !view->is_empty()) {
        candidates = search_view();
    }
    if (rescoring) return rescore_results(*records_, query, candidates, k, metric_);
    return candidates;
}

std::vector<SearchResult> VectorStore::knn_search_with_filter_ef(std::span<const float> query, std::size_t k,
                                                                 const MetadataFilter& filter,
                                                                 std::optional<std::size_t> ef) const {
    search::validate_search_query(metric_, query, records_->dimensions(), k);
    const std::size_t width = std::max(ef.value_or(ef_search()), k);
    auto view = published_view();
    const std::shared_ptr<const metadata::FilterAnswer> answer = metadata_index_.evaluate_shared(filter);
    // A kept answer scanned exactly before may have its rows packed (kept_scan_rows.hpp). Only
    // a filter with a key has a kept answer: any other gets a new answer object every time.
    const bool answer_is_kept = answer->slots() && !filter.cache_key.empty();
    const std::uint64_t tombstones = records_->deleted_count();
    KeptScanRows::Lookup kept;
    if (answer_is_kept) {
        kept = kept_scan_rows_.lookup(answer, tombstones);
        if (kept.rows) return scan_packed_rows(query, k, *kept.rows);
    }
    // The live matching slots: the index's answer itself while the store has no tombstones,
    // else a copy without them.
    std::optional<Bitmap> live_copy;
    const Bitmap* allowed = nullptr;
    const bool answer_is_live = answer->slots() && tombstones == 0;
    if (answer_is_live) {
        allowed = &*answer->slots();
    } else if (answer->slots()) {
        live_copy = *answer->slots();
        records_->remove_deleted(*live_copy);
        allowed = &*live_copy;
    }
    // The walk asks about a thousand nodes whether they match: a kept answer's flat form answers
    // fastest. It is built once per kept answer; for a filter without a key, which the index
    // keeps no answer to, a bitmap lookup is cheaper than building it.
    const bool use_flat_bits = answer_is_live && !filter.cache_key.empty();
    std::span<const std::uint64_t> live_bits;

    auto accept = [&](Slot slot) {
        if (use_flat_bits) return metadata::FilterAnswer::contains(live_bits, slot);
        if (allowed) return allowed->contains(slot);
        if (records_->is_deleted(slot)) return false;
        return records_->metadata_matches(slot, [&](PackedJsonView metadata) { return filter.matches(metadata); });
    };

    // A selective filter answered by the index is scanned exactly: reading the few matching
    // vectors costs less than a graph walk that must step over every non-matching node, and
    // the walk's recall collapses when matches are rare. A repeated one is scanned from its
    // packed rows, and under L2, whose packed scan ranks rows by an inner product first, those
    // are read fast enough to beat the walk over many more matches.
    if (allowed != nullptr) {
        const std::uint64_t matches = allowed->cardinality();
        const bool selective = matches <= std::max<std::uint64_t>(kExactScanRecords, records_->live_count() / 32);
        const bool packable = matches * query.size() <= kMaxPackedFloats;
        if (kept.repeated && packable && (selective || metric_ == Metric::L2)) {
            auto rows = pack_rows(*records_, *allowed, query.size(), metric_);
            kept_scan_rows_.keep(answer.get(), tombstones, rows);
            return scan_packed_rows(query, k, *rows);
        }
        if (selective) {
            auto pairs = brute_force_slots(*records_, query, k, metric_, *allowed);
            return slots_to_search_results(*records_, pairs);
        }
    }
    if (view && !view->is_empty()) {
        if (use_flat_bits) live_bits = answer->flat_bits();
        auto pairs = view->search_with_filter(query, k, width, accept);
        // The walk may miss matches it has no link to (see knn_search_ef): its answer stands
        // when it is full, or when it holds every match the index counted; otherwise the scan
        // of the matching records answers.
        if (!pairs.empty() && (pairs.size() >= k || (allowed && pairs.size() >= allowed->cardinality()))) {
            to_reported_distances(pairs);
            return slots_to_search_results(*records_, pairs);
        }
    }
    auto pairs = allowed ? brute_force_slots(*records_, query, k, metric_, *allowed)
                         : brute_force_filtered(*records_, query, k, metric_, accept);
    return slots_to_search_results(*records_, pairs);
}

std::vector<SearchResult> VectorStore::scan_packed_rows(std::span<const float> query, std::size_t k,
                                                        const PackedRows& rows) const {
    const auto pairs = search::exact_top_k(rows.view(), query, k, metric_);
    return slots_to_search_results(*records_, pairs);
}

std::vector<BatchSearchOutcome> VectorStore::search_batch_with_filter(std::span<const std::span<const float>> queries,
                                                                      std::size_t k,
                                                                      const SearchOptions& options) const {
    std::vector<BatchSearchOutcome> outcomes(queries.size());
    search_batch_each(queries, k, options,
                      [&](std::size_t i, BatchSearchOutcome& outcome) { outcomes[i] = std::move(outcome); });
    return outcomes;
}

void VectorStore::search_batch_each(std::span<const std::span<const float>> queries, std::size_t k,
                                    const SearchOptions& options,
                                    hnsw::FunctionRef<void(std::size_t, BatchSearchOutcome&)> done) const {
    parallel_for_each(0, queries.size(), [&](std::size_t i) {
        BatchSearchOutcome outcome;
        try {
            outcome.results = search_with_options(queries[i], k, options);
        } catch (const Error& e) {
            outcome.error = e;
        }
        done(i, outcome);
    });
}

}  // namespace tavrin::vector::store
