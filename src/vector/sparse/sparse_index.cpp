#include "vector/sparse/sparse_index.hpp"

#include "core/byte_codec.hpp"
#include "core/error.hpp"

namespace tavrin::vector::sparse {

namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// The smallest entry of the stored form: a one-byte slot and a four-byte weight.
constexpr std::size_t kMinEntryBytes = 5;
// The smallest list: a one-byte dimension and a one-byte entry count.
constexpr std::size_t kMinListBytes = 2;

}  // namespace

// --- ScoreTable ----------------------------------------------------------------------------

ScoreTable::ScoreTable(std::size_t candidates, std::uint64_t slot_end) {
    // The flat array costs 4 bytes per slot of the range, zeroed per query; the table up to 16
    // per candidate, but a probe per posting that costs about three times an array add. The
    // array wins until the candidates are a small fraction of the range, and is chosen while
    // it needs at most 64 bytes per candidate.
    if (slot_end > 0 && slot_end / 16 <= candidates) {
        dense_ = true;
        candidates_ = candidates;
        dense_scores_.assign(slot_end, -0.0f);
        return;
    }
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, candidates * 2));
    entries_.assign(capacity, Entry{kEmpty, 0.0f});
    shift_ = 64 - std::countr_zero(capacity);
}

void ScoreTable::add_hashed(Slot slot, float delta) {
    if (slot == kEmpty) {
        has_last_slot_ = true;
        last_slot_score_ += delta;
        return;
    }
    const std::size_t mask = entries_.size() - 1;
    std::size_t at = static_cast<std::size_t>((std::uint64_t{slot} * 0x9E3779B97F4A7C15ull) >> shift_);
    while (true) {
        Entry& e = entries_[at];
        if (e.slot == slot) {
            e.score += delta;
            return;
        }
        if (e.slot == kEmpty) break;
        at = (at + 1) & mask;
    }
    if ((used_ + 1) * 2 > entries_.size()) {
        grow();
        add_hashed(slot, delta);
        return;
    }
    entries_[at] = Entry{slot, 0.0f + delta};
    ++used_;
}

void ScoreTable::grow() {
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(old.size() * 2, Entry{kEmpty, 0.0f});
    shift_ -= 1;
    used_ = 0;
    const std::size_t mask = entries_.size() - 1;
    for (const Entry& e : old) {
        if (e.slot == kEmpty) continue;
        std::size_t at = static_cast<std::size_t>((std::uint64_t{e.slot} * 0x9E3779B97F4A7C15ull) >> shift_);
        while (entries_[at].slot != kEmpty) at = (at + 1) & mask;
        entries_[at] = e;
        ++used_;
    }
}

// --- Selection -------------------------------------------------------------------------------

SparseIndex::TopK::TopK(std::size_t k, std::size_t candidates) : k_(k) { heap_.reserve(std::min(k, candidates)); }

std::vector<SlotScore> SparseIndex::TopK::take() {
    // Best score first; equal scores in ascending slot order.
    std::sort(heap_.begin(), heap_.end(), [](const Ranked& a, const Ranked& b) {
        const std::uint64_t score_a = a.key >> 32, score_b = b.key >> 32;
        return score_a != score_b ? score_a > score_b : a.slot < b.slot;
    });
    std::vector<SlotScore> out;
    out.reserve(heap_.size());
    for (const Ranked& r : heap_) out.push_back({r.slot, r.score});
    return out;
}

std::vector<SlotScore> SparseIndex::top_k_from_scores(std::span<const SlotScore> scores, std::size_t k) {
    if (k == 0) return {};
    TopK heap(k, scores.size());
    auto accept_all = [](Slot) { return true; };
    for (const SlotScore& s : scores) heap.offer(s.slot, s.score, accept_all);
    return heap.take();
}

// --- Maintenance -----------------------------------------------------------------------------

void SparseIndex::insert(Slot slot, const SparseVector& vector, const SparseVector* previous) {
    if (docs_.contains(slot)) {
        if (previous == nullptr) throw Panic(format("slot {} is already in the sparse index", slot));
        remove(slot, *previous);
    }
    const std::size_t n = std::min(vector.indices.size(), vector.values.size());
    // The lists are found first and their ends fetched ahead, so that the cache misses of many
    // lists overlap instead of each append waiting for its own (a vector's lists are scattered
    // over the index).
    thread_local std::vector<PostingList*> lists;
    lists.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        lists[i] = &postings_[vector.indices[i]];
        lists[i]->prefetch_tail();
    }
    std::size_t added = 0;
    try {
        for (; added < n; ++added) lists[added]->add(slot, vector.values[added]);
    } catch (const std::bad_alloc&) {
        // Out of memory: the entries added so far leave as tombstones.
        for (std::size_t i = 0; i < added; ++i) lists[i]->remove(slot);
        throw;
    }
    entry_count_ += n;
    docs_.add(slot);
    slot_end_ = std::max<std::uint64_t>(slot_end_, std::uint64_t{slot} + 1);
}

// A slot has one entry in a list per time its vector names the list's dimension, so taking out
// one entry per dimension named handles them all.
void SparseIndex::remove(Slot slot, const SparseVector& indexed) {
    if (!docs_.contains(slot)) return;
    for (std::uint32_t dimension : indexed.indices) {
        auto it = postings_.find(dimension);
        if (it != postings_.end() && it->second.remove(slot)) --entry_count_;
    }
    docs_.remove(slot);
}

void SparseIndex::remap_slot(Slot old_slot, Slot new_slot, const SparseVector& indexed) {
    if (!docs_.contains(old_slot)) return;
    // The entries the old slot really holds, with their weights, move; a dimension of `indexed`
    // without an entry has nothing to move.
    std::vector<std::pair<PostingList*, float>> moved;
    moved.reserve(indexed.indices.size());
    for (std::uint32_t dimension : indexed.indices) {
        auto it = postings_.find(dimension);
        if (it == postings_.end()) continue;
        if (std::optional<std::size_t> entry = it->second.find(old_slot)) {
            moved.emplace_back(&it->second, it->second.weight(*entry));
        }
    }
    for (auto& [list, weight] : moved) {
        list->remove(old_slot);
        list->add(new_slot, weight);
    }
    docs_.remove(old_slot);
    docs_.add(new_slot);
    slot_end_ = std::max<std::uint64_t>(slot_end_, std::uint64_t{new_slot} + 1);
}

// --- Search ----------------------------------------------------------------------------------

ScoreTable SparseIndex::score(const SparseVector& query) const {
    const std::size_t terms = std::min(query.indices.size(), query.values.size());
    std::vector<const PostingList*> lists(terms, nullptr);
    std::size_t touched = 0;
    for (std::size_t i = 0; i < terms; ++i) {
        auto it = postings_.find(query.indices[i]);
        if (it == postings_.end()) continue;
        lists[i] = &it->second;
        touched = saturating_add(touched, it->second.size());
    }
    // Distinct slots are at most the postings touched and at most the slots indexed.
    const std::size_t candidates = static_cast<std::size_t>(std::min<std::uint64_t>(touched, docs_.cardinality()));
    ScoreTable scores(candidates, slot_end_);
    for (std::size_t i = 0; i < terms; ++i) {
        if (lists[i] == nullptr) continue;
        scores.add_list(*lists[i], query.values[i]);
    }
    return scores;
}

std::vector<SlotScore> SparseIndex::search(const SparseVector& query, std::size_t k) const {
    return search_where(query, k, [](Slot) { return true; });
}

std::vector<SlotScore> SparseIndex::search_in(const SparseVector& query, std::size_t k, const Bitmap& allowed) const {
    return search_filtered(query, k, &allowed, [](Slot) { return true; });
}

// --- Inspection ------------------------------------------------------------------------------

const PostingList* SparseIndex::list(std::uint32_t dimension) const {
    auto it = postings_.find(dimension);
    return it == postings_.end() ? nullptr : &it->second;
}

std::vector<Posting> SparseIndex::postings(std::uint32_t dimension) const {
    const PostingList* found = list(dimension);
    return found ? found->postings() : std::vector<Posting>{};
}

std::uint64_t SparseIndex::memory_bytes() const {
    // A map node holds the key, the list and the chain link; a bucket one pointer.
    std::uint64_t bytes = postings_.bucket_count() * sizeof(void*) +
                          postings_.size() * (sizeof(std::pair<const std::uint32_t, PostingList>) + sizeof(void*));
    for (const auto& [dimension, list] : postings_) bytes += list.memory_bytes();
    return bytes + docs_.getSizeInBytes();
}

// --- Stored form -----------------------------------------------------------------------------

std::vector<std::uint8_t> SparseIndex::to_bytes() const {
    std::vector<std::pair<std::uint32_t, const PostingList*>> lists;
    lists.reserve(postings_.size());
    for (const auto& [dimension, list] : postings_) lists.emplace_back(dimension, &list);
    // Ascending dimensions: the same index gives the same bytes.
    std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::uint8_t> bytes;
    bytes.reserve(entry_count_ * 7 + lists.size() * 4 + 16);
    CompactWriter out(bytes);
    out.size(lists.size());
    for (const auto& [dimension, list] : lists) {
        out.u32(dimension);
        out.size(list->size());
        list->for_each([&](Slot slot, float weight) {
            out.u32(slot);
            out.f32(weight);
        });
    }
    out.size(docs_.cardinality());
    return bytes;
}

std::vector<std::pair<Slot, SparseVector>> SparseIndex::vectors_from_bytes(std::span<const std::uint8_t> bytes) {
    struct Entry {
        Slot slot;
        std::uint32_t dimension;
        float weight;
    };
    std::vector<Entry> entries;
    try {
        CompactReader in(bytes);
        // Every count is bounded by the bytes that remain before anything is sized from it, so
        // the entries never outgrow the input (a few times its length).
        const std::size_t list_count = in.count(kMinListBytes);
        for (std::size_t l = 0; l < list_count; ++l) {
            const std::uint32_t dimension = in.u32();
            const std::size_t entry_count = in.count(kMinEntryBytes);
            for (std::size_t e = 0; e < entry_count; ++e) {
                const Slot slot = in.u32();
                const float weight = in.f32();
                entries.push_back({slot, dimension, weight});
            }
        }
        in.size();  // the number of indexed slots: every slot with an entry is one
    } catch (const CompactDecodeError& e) {
        throw Error(format("Failed to deserialize SparseIndex: SparseIndex deserialize: {}", e.what()),
                    ErrorKind::Serialization);
    }

    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.slot != b.slot ? a.slot < b.slot : a.dimension < b.dimension;
    });
    std::vector<std::pair<Slot, SparseVector>> vectors;
    for (std::size_t begin = 0; begin < entries.size();) {
        std::size_t end = begin;
        while (end < entries.size() && entries[end].slot == entries[begin].slot) ++end;
        SparseVector vector;
        vector.indices.reserve(end - begin);
        vector.values.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            vector.indices.push_back(entries[i].dimension);
            vector.values.push_back(entries[i].weight);
        }
        try {
            vector.validate();
        } catch (const Error& e) {
            throw Error(format("Failed to deserialize SparseIndex: {}", e.what()), ErrorKind::Serialization);
        }
        vectors.emplace_back(entries[begin].slot, std::move(vector));
        begin = end;
    }
    return vectors;
}

SparseIndex SparseIndex::from_bytes(std::span<const std::uint8_t> bytes) {
    SparseIndex index;
    for (const auto& [slot, vector] : vectors_from_bytes(bytes)) index.insert(slot, vector);
    return index;
}

}  // namespace tavrin::vector::sparse
