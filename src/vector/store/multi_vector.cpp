// Multi-vector documents: writing them (pooling, the max_tokens rule, the MUVERA encoding that
// the index holds), the three search modes, and their tokens' stored form.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/thread_pool.hpp"
#include "vector/multivec/maxsim.hpp"
#include "vector/multivec/pooling.hpp"
#include "vector/store/vector_store.hpp"

namespace tavrin::vector::store {

namespace {

// Thrown when a multi-vector store has no encoder.
constexpr const char* kNotConfigured = "Store not configured for multi-vector. Use VectorStore::multi_vector()";

}  // namespace

// Both throws come first: the modality error for a store that is not multi-vector, then the
// not-configured error. check_multi_query calls it only for these checks and ignores the reference
// it returns.
const multivec::MuveraEncoder& VectorStore::encoder(std::string_view operation) const {
    if (!is_multi_vector()) throw modality_error(operation, "multi-vector tokens");
    if (!encoder_) throw Error(kNotConfigured);
    return *encoder_;
}

// The checks run in this order: modality and encoder, an empty set, the dimension, finite values,
// then pooling, max_tokens and the 16-bit limit. Because max_tokens is checked after pooling, it
// limits the count that pooling leaves, not the count given.
TokenMatrix VectorStore::prepare_document(TokenMatrix tokens) const {
    if (!is_multi_vector()) {
        throw Error(
            "Cannot store token embeddings in regular store. Pass single vector (&[f32] or Vec<f32>), or create "
            "multi-vector store with VectorStore::multi_vector()",
            ErrorKind::InvalidArgument);
    }
    if (!encoder_) throw Error(kNotConfigured);
    if (tokens.empty()) throw Error("Cannot store empty token set", ErrorKind::InvalidArgument);
    if (tokens.dim() != token_dim_) {
        throw Error(format("Token 0 has dimension {} but expected {}", tokens.dim(), token_dim_),
                    ErrorKind::InvalidVector);
    }
    // A single NaN or infinite value refuses the whole document.
    for (float v : tokens.values()) {
        if (!std::isfinite(v)) {
            throw Error("Engine insert failed: Invalid vector: contains NaN or Inf", ErrorKind::InvalidVector);
        }
    }
    const MultiVectorSettings& settings = *multi_settings_;
    // A factor of 0 or a single-token document skips pooling.
    if (settings.pool_factor && *settings.pool_factor > 0 && tokens.count() > 1) {
        tokens = multivec::pool_tokens(tokens, *settings.pool_factor);
    }
    if (settings.max_tokens && tokens.count() > *settings.max_tokens) {
        throw Error(format("Token count {} exceeds max_tokens {}", tokens.count(), *settings.max_tokens),
                    ErrorKind::InvalidArgument);
    }
    // The stored form counts a document's tokens in 16 bits: refused here, before anything is
    // written, rather than at the checkpoint that could not store it.
    if (tokens.count() > std::numeric_limits<std::uint16_t>::max()) {
        throw Error("Token count overflow (>65K tokens per doc)", ErrorKind::InvalidArgument);
    }
    return tokens;
}

// Each item is prepared and encoded into its own batch entry. set_batch then stores the whole
// batch, so nothing is written while the items are still being checked.
std::vector<Slot> VectorStore::set_multi_batch(std::vector<MultiVectorItem> items) {
    std::vector<BatchItem> batch(items.size());
    // Pooling and encoding are most of a write's work and each document's is its own.
    parallel_for_each(0, items.size(), [&](std::size_t i) {
        BatchItem& out = batch[i];
        out.tokens = prepare_document(std::move(items[i].tokens));
        // Documents are encoded with average=true; queries use average=false (see
        // search_multi_approx and search_multi_rerank).
        out.vector = encoder_->encode(*out.tokens, /*average=*/true);
        out.id = std::move(items[i].id);
        out.metadata = std::move(items[i].metadata);
    });
    return set_batch(std::move(batch));
}

// A query gets only these checks: unlike a document, it is not checked for finite values, pooled
// or held to a token limit.
void VectorStore::check_multi_query(const TokenMatrix& query) const {
    encoder("search_multi");
    if (query.empty()) throw Error("Cannot search with empty query tokens", ErrorKind::InvalidArgument);
    if (query.dim() != token_dim_) {
        throw Error(format("Query token 0 has dimension {} but expected {}", query.dim(), token_dim_),
                    ErrorKind::InvalidVector);
    }
}

std::vector<SearchResult> VectorStore::search_multi(const TokenMatrix& query, std::size_t k,
                                                    const MultiSearchOptions& options) const {
    check_multi_query(query);
    if (!options.rerank) return search_multi_approx(query, k, options.ef);
    const std::uint32_t live = records_->live_count();
    // Stores of 1 to kExhaustiveMultiLimit live documents are scored exactly. An empty store takes
    // the rerank path, which fetches at least one candidate.
    if (live >= 1 && live <= kExhaustiveMultiLimit) return search_multi_bruteforce(query, k, false);
    return search_multi_rerank(query, k, options.rerank_factor, false, options.ef);
}

namespace {

// The search width of a multi-vector search: the encodings are long, so at least 1/16 of
// their dimension, and never below the candidates asked for.
std::size_t multi_ef(std::size_t candidates, std::size_t fde_dim, std::size_t ef_search) {
    // For example, 10 candidates, an encoding dimension of 10240 and ef_search 100 give max(10,
    // max(640, 100)) = 640.
    return std::max(candidates, std::max(fde_dim / 16, ef_search));
}

}  // namespace

std::vector<SearchResult> VectorStore::search_multi_approx(const TokenMatrix& query, std::size_t k,
                                                           std::optional<std::size_t> ef) const {
    check_multi_query(query);
    const std::vector<float> encoded = encoder_->encode(query, /*average=*/false);
    // An explicit ef is used as given but raised to k; without one, multi_ef sets the width.
    const std::size_t width = ef ? std::max(*ef, k) : multi_ef(k, encoder_->fde_dim(), ef_search());
    return slots_to_search_results(*records_, knn_search_ef(encoded, k, width));
}

std::vector<SearchResult> VectorStore::search_multi_rerank(const TokenMatrix& query, std::size_t k,
                                                           std::size_t rerank_factor, bool explain,
                                                           std::optional<std::size_t> ef) const {
    check_multi_query(query);
    const std::vector<float> encoded = encoder_->encode(query, /*average=*/false);
    // k times rerank_factor, with a factor of 0 taken as 1 and a product that would overflow
    // saturated at the maximum instead of wrapping.
    const std::size_t candidates = k > std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(rerank_factor, 1)
                                       ? std::numeric_limits<std::size_t>::max()
                                       : k * std::max<std::size_t>(rerank_factor, 1);
    // Never more than the live documents, and at least 1: k 10, factor 4 and 25 live give 25
    // candidates.
    const std::size_t fetch = std::min<std::size_t>(candidates, std::max<std::uint32_t>(records_->live_count(), 1));
    auto pairs =
        knn_search_ef(encoded, fetch, multi_ef(std::max(fetch, ef.value_or(0)), encoder_->fde_dim(), ef_search()));
    std::vector<Slot> slots;
    slots.reserve(pairs.size());
    // The graph distances are dropped: the final order comes from MaxSim alone.
    for (const auto& [slot, distance] : pairs) slots.push_back(slot);
    return rank_by_maxsim(query, slots, k, explain);
}

std::vector<SearchResult> VectorStore::search_multi_bruteforce(const TokenMatrix& query, std::size_t k,
                                                               bool explain) const {
    check_multi_query(query);
    std::vector<Slot> slots;
    slots.reserve(records_->live_count());
    records_->with_deleted([&](const Bitmap& deleted) {
        records_->for_each_stored([&](Slot slot, const StoredRecord& record) {
            // Live documents without tokens are left out of the exhaustive scoring.
            if (!deleted.contains(slot) && record.multi()) slots.push_back(slot);
        });
    });
    return rank_by_maxsim(query, slots, k, explain);
}

std::vector<SearchResult> VectorStore::rank_by_maxsim(const TokenMatrix& query, std::span<const Slot> candidates,
                                                      std::size_t k, bool explain) const {
    // The documents' tokens are read in place: records never move while the store is searched
    // (writes and compaction take the store exclusively), so the pointers outlive the lock.
    std::vector<std::pair<Slot, const TokenMatrix*>> documents;
    documents.reserve(candidates.size());
    // Candidates without tokens or with an empty matrix are dropped, so documents can be shorter
    // than candidates.
    records_->visit_live_records(candidates, [&](std::size_t i, const StoredRecord& record) {
        if (record.multi() && !record.multi()->empty()) documents.emplace_back(candidates[i], &*record.multi());
    });
    std::vector<SlotDistance> scored(documents.size());
    std::vector<std::optional<Json>> explanations(explain ? documents.size() : 0);
    // Prepared once and shared by every document; the explain path scores from the raw query
    // through maxsim_explain instead.
    const multivec::MaxSimQuery prepared(query);
    parallel_for_each(0, documents.size(), [&](std::size_t i) {
        const auto& [slot, tokens] = documents[i];
        float score;
        if (explain) {
            const multivec::MaxSimExplanation explanation = multivec::maxsim_explain(query, *tokens);
            score = explanation.score;
            explanations[i] = multivec::explanation_to_json(explanation);
        } else {
            score = prepared.score(tokens->data(), tokens->count());
        }
        // The score is negated, so the lower value sorts first, as a distance would.
        scored[i] = {slot, -score};
    });
    // Highest score first; equal scores keep slot order, and a NaN score sorts last.
    std::vector<std::size_t> order(scored.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [&](std::size_t i) {
        const float d = scored[i].second;
        return std::isnan(d) ? std::numeric_limits<float>::infinity() : d;
    };
    // Only the best k are sorted: with 500 scored documents and k 10, the first 10 positions are
    // ordered and the rest discarded.
    const std::size_t keep = std::min(k, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](std::size_t a, std::size_t b) {
                          return key(a) < key(b) || (key(a) == key(b) && scored[a].first < scored[b].first);
                      });
    order.resize(keep);
    std::vector<SlotDistance> best;
    best.reserve(keep);
    for (std::size_t i : order) best.push_back(scored[i]);
    std::vector<SearchResult> results = slots_to_search_results(*records_, best);
    if (explain) {
        // slots_to_search_results keeps the order of `best` and drops nothing: every slot was live.
        for (std::size_t r = 0; r < results.size() && r < order.size(); ++r)
            results[r].explanation = explanations[order[r]];
    }
    return results;
}

// Only live slots with a non-empty token matrix go in; from_slot_tokens gives deleted and
// token-less slots empty entries up to the record store's slot count.
std::optional<MultiVecStorage> VectorStore::token_storage() const {
    if (!is_multi_vector()) return std::nullopt;
    std::vector<std::pair<std::uint32_t, const TokenMatrix*>> documents;
    records_->with_deleted([&](const Bitmap& deleted) {
        records_->for_each_stored([&](Slot slot, const StoredRecord& record) {
            if (!deleted.contains(slot) && record.multi() && !record.multi()->empty()) {
                documents.emplace_back(slot, &*record.multi());
            }
        });
    });
    return MultiVecStorage::from_slot_tokens(token_dim_, std::move(documents), records_->slot_count());
}

// Without stored offsets, no tokens are restored. A missing token section is read as empty, so
// from_bytes throws for any non-empty entry.
void VectorStore::restore_tokens(const kest::KestFile& file, Slot slot_count) {
    if (!is_multi_vector()) return;
    const auto offsets = file.manifest().multivec_offsets;
    if (!offsets) return;
    const auto vectors = file.token_vectors_section();
    MultiVecStorage storage =
        MultiVecStorage::from_bytes(vectors.value_or(std::span<const std::uint8_t>{}), *offsets, token_dim_);
    // Entries past the restored records are ignored, and slots past the entries keep no tokens.
    const Slot covered = static_cast<Slot>(std::min<std::size_t>(storage.slot_count(), slot_count));
    for (Slot slot = 0; slot < covered; ++slot) {
        // Deleted slots keep no tokens, even when the file still holds them.
        if (auto tokens = storage.get_tokens(slot); tokens && records_->is_live(slot)) {
            records_->update_multi(slot, std::move(*tokens));
        }
    }
}

}  // namespace tavrin::vector::store
