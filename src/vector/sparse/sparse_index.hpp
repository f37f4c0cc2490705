// The inverted index of a collection's sparse vectors: for every dimension, the (slot, weight)
// entries of the records that use it, in ascending slot order (PostingList), and the set of
// indexed slots. It answers top-k dot-product queries, optionally restricted to a slot set or
// by a per-slot test.
//
// A query whose weights and lists are all non-negative is answered by a pruned search that is
// exact: every entry of the query's lists adds an upper bound of its product to its slot (from
// the entry's one-byte code, in 16-bit integers), a window of 4,096 slots at a time; the slots
// of highest bound in a block of windows get their exact score first, and after them only a slot
// whose bound can still reach the k-th best score so far. An exact score is computed from the
// weights list by list in the query's order, as the full computation does, so the same float
// sum. A slot set restricts the bounds themselves (other slots count as unreached). The full
// computation (ScoreTable) stays for every other query and is the reference the pruned one is
// tested against.
//
// The index keeps no per-slot copy of the dimensions: the record already holds its sparse
// vector, so the calls that take a slot out or move it (remove, remap_slot, a re-insert) are
// handed that vector and visit only its dimensions' lists, each with a binary search.
//
// Not synchronised: the store keeps it behind its own reader-writer lock.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bitmap.hpp"
#include "core/sparse_vector.hpp"
#include "vector/sparse/posting_list.hpp"

namespace tavrin::vector::sparse {

struct SlotScore {
    Slot slot;
    float score;

    bool operator==(const SlotScore&) const = default;
};

// Partial scores of one query, slot -> score, sized from the candidates that exist (the
// postings the query touches, at most the indexed slots), never from k. A slot range that the
// candidates fill densely is scored in a flat array; a sparse one in an open-addressing table.
class ScoreTable {
public:
    // `candidates`: an upper bound on the distinct slots that will be added; `slot_end`: one
    // past the largest slot that can be added.
    ScoreTable(std::size_t candidates, std::uint64_t slot_end);

    // score[slot] += entry weight * weight for every live entry of a list; a new slot starts
    // at 0.0.
    void add_list(const PostingList& list, float weight) {
        if (dense_) {
            float* scores = dense_scores_.data();
            // An untouched slot holds -0.0, which no touched slot can: -0.0 plus a delta is the
            // delta exactly, and a delta is never -0.0 (adding +0.0 turns -0.0 into +0.0), so
            // every sum is what starting from +0.0 gives, and a sum that cancels is +0.0.
            list.for_each([&](Slot slot, float w) { scores[slot] += w * weight + 0.0f; });
            return;
        }
        list.for_each([&](Slot slot, float w) { add_hashed(slot, w * weight); });
    }

    // fn(slot, score) for every slot added, each once, except that slots scoring below floor()
    // (a bound that only rises: the lowest score that can still matter) may be skipped.
    template <typename Fn, typename Floor>
    void for_each(Fn&& fn, Floor&& floor) const {
        if (dense_) {
            // The slots worth offering are gathered a block at a time without a branch per slot
            // (about half of a dense range is touched, and a test per slot would be mispredicted
            // as often); the floor, read once per block, keeps most of them out once the best
            // k so far are known. -0.0 marks an untouched slot.
            constexpr std::size_t kBlock = 1024;
            Slot kept[kBlock];
            const std::size_t range = dense_scores_.size();
            for (std::size_t first = 0; first < range; first += kBlock) {
                const std::size_t last = std::min(range, first + kBlock);
                const float lowest = floor();
                std::size_t count = 0;
                for (std::size_t slot = first; slot < last; ++slot) {
                    const float score = dense_scores_[slot];
                    kept[count] = static_cast<Slot>(slot);
                    count += static_cast<std::size_t>((std::bit_cast<std::uint32_t>(score) != kUntouched) &
                                                      !(score < lowest));
                }
                for (std::size_t i = 0; i < count; ++i) fn(kept[i], dense_scores_[kept[i]]);
            }
            return;
        }
        for (const Entry& e : entries_) {
            if (e.slot != kEmpty) fn(e.slot, e.score);
        }
        if (has_last_slot_) fn(kEmpty, last_slot_score_);
    }

    // An upper bound on the slots added (exact for the table).
    std::size_t size() const { return dense_ ? candidates_ : used_ + (has_last_slot_ ? 1 : 0); }

private:
    // The largest slot marks a free entry; the one slot that could carry it is kept aside.
    static constexpr Slot kEmpty = std::numeric_limits<Slot>::max();
    // The bits of -0.0, the score of a slot no posting reached in the flat array.
    static constexpr std::uint32_t kUntouched = 0x80000000u;
    struct Entry {
        Slot slot;
        float score;
    };
    void add_hashed(Slot slot, float delta);
    void grow();

    bool dense_ = false;
    std::size_t candidates_ = 0;
    std::vector<float> dense_scores_;

    std::vector<Entry> entries_;  // a power of two in size
    std::size_t used_ = 0;
    int shift_ = 0;
    bool has_last_slot_ = false;
    float last_slot_score_ = 0.0f;
};

// Ranks (score, slot) pairs by one integer compare: the score in IEEE-754 total order above
// the slot, a NaN score (weights that overflow to opposite infinities) below every number.
inline std::uint64_t rank_key(float score, Slot slot) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(score);
    std::uint32_t ordered;
    if (score != score) {
        ordered = 0;
    } else {
        ordered = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
    }
    return (std::uint64_t{ordered} << 32) | slot;
}

// What a pruned search hands its candidates to: the k best so far and their lowest score.
class CandidateSink {
public:
    virtual void offer(Slot slot, float score) = 0;
    virtual float floor() const = 0;

protected:
    ~CandidateSink() = default;
};

class SparseIndex {
public:
    // The most query terms (with a list) the pruned search takes: 16-bit bounds keep a useful
    // resolution up to there. Longer queries are scored in full.
    static constexpr std::size_t kMaxPrunedTerms = 200;
    // The pruned search serves k up to 1/16 of the indexed slots; beyond, most slots reached
    // would need their exact score anyway, and scoring them all is cheaper.
    static constexpr std::size_t kPrunedShare = 16;

    // Indexes `vector` under `slot`: one entry added to the list of each of its dimensions.
    // A slot already indexed is replaced, and `previous` must then be the vector it was indexed
    // with (its entries go first); without it that is a broken invariant (Panic).
    void insert(Slot slot, const SparseVector& vector, const SparseVector* previous = nullptr);
    // Takes the slot out; `indexed` is the vector it was indexed with. Only that vector's lists
    // are visited, each with a binary search. Nothing happens for a slot not indexed.
    void remove(Slot slot, const SparseVector& indexed);
    // Moves the slot's entries to `new_slot` (a record replaced into a new slot keeps its sparse
    // vector): taken out of the old slot and added under the new one, which keeps every list in
    // slot order. `indexed` as for remove. Nothing happens for a slot not indexed.
    void remap_slot(Slot old_slot, Slot new_slot, const SparseVector& indexed);

    // The k slots of highest dot product with the query, best first; equal scores in
    // ascending slot order. Empty for k = 0 or an empty index.
    std::vector<SlotScore> search(const SparseVector& query, std::size_t k) const;
    // The same among the slots of `allowed`: the other slots never become candidates.
    std::vector<SlotScore> search_in(const SparseVector& query, std::size_t k, const Bitmap& allowed) const;
    // The same among the slots that pass `accept`. Exact, and `accept` runs at most once per
    // slot, only for a slot whose exact score would place it among the k best found so far.
    template <typename Accept>
    std::vector<SlotScore> search_where(const SparseVector& query, std::size_t k, Accept&& accept) const {
        return search_filtered(query, k, nullptr, accept);
    }

    // The pruned search, when it can take the query (see search_pruned_into); empty otherwise.
    // Only slots of `allowed` (all when null) are candidates; `accept` runs only for a slot about
    // to enter the k best.
    template <typename Accept>
    std::optional<std::vector<SlotScore>> search_pruned(const SparseVector& query, std::size_t k, const Bitmap* allowed,
                                                        Accept&& accept) const {
        if (k == 0 || docs_.isEmpty()) return std::vector<SlotScore>{};
        TopK heap(k, docs_.cardinality());
        Sink<Accept> sink(heap, accept);
        if (!search_pruned_into(query, k, allowed, sink)) return std::nullopt;
        return heap.take();
    }
    // The full computation: every slot the query reaches is scored.
    template <typename Accept>
    std::vector<SlotScore> search_exhaustive(const SparseVector& query, std::size_t k, Accept&& accept) const {
        if (k == 0 || docs_.isEmpty()) return {};
        return top_k(score(query), k, accept);
    }

    // The pruned search's kernels without processor-specific instructions, whatever the
    // processor has (for tests: both kinds must give the same answers).
    static void use_portable_kernels(bool portable);

    // Every slot the query reaches and its dot product: score[slot] += weight * query weight,
    // list by list in the query's order, in 32-bit floats.
    ScoreTable score(const SparseVector& query) const;

    // The k best (slot, score) pairs of a score map (one entry per slot), best first. A min-heap
    // ranked by (score, slot) holds the best k so far; a new entry that outranks its lowest
    // replaces it, as pushing it and evicting the lowest of k + 1 would: at equal scores the
    // smaller slot is evicted first.
    static std::vector<SlotScore> top_k_from_scores(std::span<const SlotScore> scores, std::size_t k);
    template <typename Accept>
    static std::vector<SlotScore> top_k(const ScoreTable& scores, std::size_t k, Accept&& accept) {
        TopK heap(k, scores.size());
        scores.for_each([&](Slot slot, float score) { heap.offer(slot, score, accept); }, [&] { return heap.floor(); });
        return heap.take();
    }

    bool contains(Slot slot) const { return docs_.contains(slot); }
    const Bitmap& docs() const { return docs_; }
    // The list of a dimension, or null when no vector ever used it.
    const PostingList* list(std::uint32_t dimension) const;
    // Its live entries in slot order (empty when there is no list).
    std::vector<Posting> postings(std::uint32_t dimension) const;
    std::size_t list_count() const { return postings_.size(); }
    std::uint64_t entry_count() const { return entry_count_; }
    // Heap bytes held: list capacities, the map's nodes and buckets, the slot set.
    std::uint64_t memory_bytes() const;

    // The stored form (compact encoding): list count; per list its dimension, entry count and
    // (slot, f32 weight) entries; then the number of indexed slots. Lists ascend by dimension,
    // entries by slot.
    std::vector<std::uint8_t> to_bytes() const;
    // Decodes the stored form into the vector of every slot it holds, ascending by slot: each
    // slot's (dimension, weight) entries sorted by dimension and validated. The trailing slot
    // count is read and not otherwise used. Throws tavrin::Error (ErrorKind::Serialization)
    // "Failed to deserialize SparseIndex: SparseIndex deserialize: {}" around the decoder's
    // message, or "Failed to deserialize SparseIndex: {}" around the validation message.
    static std::vector<std::pair<Slot, SparseVector>> vectors_from_bytes(std::span<const std::uint8_t> bytes);
    // An index holding those vectors.
    static SparseIndex from_bytes(std::span<const std::uint8_t> bytes);

private:
    template <typename Accept>
    std::vector<SlotScore> search_filtered(const SparseVector& query, std::size_t k, const Bitmap* allowed,
                                           Accept&& accept) const {
        if (k == 0 || docs_.isEmpty()) return {};
        if (k <= docs_.cardinality() / kPrunedShare) {
            if (auto hits = search_pruned(query, k, allowed, accept)) return std::move(*hits);
        }
        return top_k(score(query), k,
                     [&](Slot slot) { return (allowed == nullptr || allowed->contains(slot)) && accept(slot); });
    }

    // Runs the pruned search for the k best into the sink. False, before anything is offered,
    // when the query is outside what its bounds cover: a negative query weight or a list holding
    // a negative weight, more than kMaxPrunedTerms lists, or no weight above zero in the query.
    bool search_pruned_into(const SparseVector& query, std::size_t k, const Bitmap* allowed, CandidateSink& sink) const;

    class TopK {
    public:
        TopK(std::size_t k, std::size_t candidates);
        template <typename Accept>
        void offer(Slot slot, float score, Accept& accept) {
            const std::uint64_t key = rank_key(score, slot);
            if (heap_.size() == k_) {
                if (key <= heap_.front().key) return;
                if (!accept(slot)) return;
                std::pop_heap(heap_.begin(), heap_.end(), Greater{});
                heap_.back() = {key, slot, score};
            } else {
                if (!accept(slot)) return;
                heap_.push_back({key, slot, score});
            }
            std::push_heap(heap_.begin(), heap_.end(), Greater{});
        }
        std::vector<SlotScore> take();
        // The lowest score an offer can still enter with: that of the first to go once k are
        // held (an equal score may still outrank it by slot), else no bound.
        float floor() const {
            return heap_.size() == k_ && k_ > 0 ? heap_.front().score : -std::numeric_limits<float>::infinity();
        }

    private:
        struct Ranked {
            std::uint64_t key;
            Slot slot;
            float score;
        };
        struct Greater {
            bool operator()(const Ranked& a, const Ranked& b) const { return a.key > b.key; }
        };
        std::size_t k_;
        std::vector<Ranked> heap_;  // min-heap on key: the front is the first to go
    };

    template <typename Accept>
    class Sink final : public CandidateSink {
    public:
        Sink(TopK& heap, Accept& accept) : heap_(heap), accept_(accept) {}
        void offer(Slot slot, float score) override { heap_.offer(slot, score, accept_); }
        float floor() const override { return heap_.floor(); }

    private:
        TopK& heap_;
        Accept& accept_;
    };

    std::unordered_map<std::uint32_t, PostingList> postings_;
    Bitmap docs_;
    std::uint64_t entry_count_ = 0;
    // One past the largest slot any entry ever held: bounds the slots a query can score.
    std::uint64_t slot_end_ = 0;
};

}  // namespace tavrin::vector::sparse
