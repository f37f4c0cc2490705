/*
 * Collects pointers to the dense vectors of live records whose length matches the query, without
 * copying their floats, and hands them to search::exact_top_k or search::rescore;
 * slots_to_search_results then maps the resulting (slot, distance) pairs back to ids and metadata.
 * Each search gathers its entries fully first and scores them afterwards.
 */
#include "vector/store/exhaustive_scan.hpp"

namespace tavrin::vector::store {

namespace {

using search::ScanEntry;

// Live records with a dense vector of the query's length, in slot order. The record table is
// read under its lock once; the floats stay valid afterwards (owned vectors never move and
// memory maps stay registered for the store's lifetime).
std::vector<ScanEntry> live_vectors(const RecordStore& records, std::size_t dimensions) {
    // Copied once before the walk, so every record is checked against the same set of tombstones.
    const Bitmap deleted = records.deleted_bitmap();
    std::vector<ScanEntry> entries;
    entries.reserve(records.live_count());
    records.for_each_stored([&](Slot slot, const StoredRecord& record) {
        if (!record.vector || deleted.contains(slot)) return;
        const std::span<const float> v = records.stored_vector_as_slice(*record.vector);
        // A vector of another length is skipped, not rejected: a 3-float record never enters a
        // 4-float query's scan.
        if (v.size() == dimensions) entries.push_back({slot, v.data()});
    });
    return entries;
}

}  // namespace

std::vector<SlotDistance> brute_force_search(const RecordStore& records, std::span<const float> query, std::size_t k,
                                             distance::Metric metric) {
    // An empty store returns at once, before the deleted bitmap is copied.
    if (records.live_count() == 0) return {};
    const std::vector<ScanEntry> entries = live_vectors(records, query.size());
    return search::exact_top_k(entries, query, k, metric);
}

std::vector<SlotDistance> brute_force_filtered(const RecordStore& records, std::span<const float> query, std::size_t k,
                                               distance::Metric metric, SlotPredicate accept) {
    std::vector<ScanEntry> entries = live_vectors(records, query.size());
    // The predicate runs only after the gathering walk has returned; erase_if keeps the remaining
    // entries in slot order.
    std::erase_if(entries, [&](const ScanEntry& e) { return !accept(e.slot); });
    return search::exact_top_k(entries, query, k, metric);
}

std::vector<SlotDistance> brute_force_slots(const RecordStore& records, std::span<const float> query, std::size_t k,
                                            distance::Metric metric, const Bitmap& slots) {
    std::vector<ScanEntry> entries;
    entries.reserve(slots.cardinality());
    records.with_deleted([&](const Bitmap& deleted) {
        // Checked once, so the common case without deletions skips the per-slot tombstone lookup.
        const bool none_deleted = deleted.isEmpty();
        records.for_each_vector_of(slots, [&](Slot slot, std::span<const float> v) {
            if (v.size() == query.size() && (none_deleted || !deleted.contains(slot))) {
                entries.push_back({slot, v.data()});
            }
        });
    });
    return search::exact_top_k(entries, query, k, metric);
}

std::vector<SlotDistance> rescore_results(const RecordStore& records, std::span<const float> query,
                                          std::span<const SlotDistance> candidates, std::size_t k,
                                          distance::Metric metric) {
    std::vector<ScanEntry> entries;
    entries.reserve(candidates.size());
    for (const auto& [slot, approximate] : candidates) {
        // The index's approximate distance is discarded; only candidates still live with a vector
        // of the query's length are re-scored, so fewer than k may come back.
        if (!records.is_live(slot)) continue;
        const auto vector = records.get_vector(slot);
        if (vector && vector->size() == query.size()) entries.push_back({slot, vector->data()});
    }
    return search::rescore(entries, query, k, metric);
}

std::vector<SearchResult> slots_to_search_results(const RecordStore& records, std::span<const SlotDistance> pairs) {
    // Slots go in one batch; the callback's index i points back into pairs for the distance, e.g.
    // pairs (7, 0.2), (3, 0.5) with slot 3 tombstoned give one result, slot 7 at 0.2.
    std::vector<Slot> slots(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) slots[i] = pairs[i].first;
    std::vector<SearchResult> results;
    results.reserve(pairs.size());
    records.visit_live_records(slots, [&](std::size_t i, const StoredRecord& record) {
        results.push_back({record.id, record.metadata, std::nullopt, pairs[i].second});
    });
    return results;
}

}  // namespace tavrin::vector::store
