// Exhaustive search over a record store: gathers the vectors of live records in place and hands
// them to the exact scan, and turns (slot, distance) pairs into results with ids and metadata.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/bitmap.hpp"
#include "vector/hnsw/types.hpp"
#include "vector/search/exhaustive.hpp"
#include "vector/store/record_store.hpp"

namespace tavrin::vector::store {

using search::SearchResult;
using search::SlotDistance;
using SlotPredicate = hnsw::FunctionRef<bool(Slot)>;

// The k live records with a dense vector closest to the query by exact distance. The query's
// length must already be validated.
std::vector<SlotDistance> brute_force_search(const RecordStore& records, std::span<const float> query, std::size_t k,
                                             distance::Metric metric);
// The same over the live records that pass `accept`. The predicate runs on the calling thread,
// outside the record store's locks, at most once per live record with a vector.
std::vector<SlotDistance> brute_force_filtered(const RecordStore& records, std::span<const float> query, std::size_t k,
                                               distance::Metric metric, SlotPredicate accept);
// The same over exactly the given slots (a filter's bitmap), skipping tombstoned ones and slots
// without a vector of the query's length: the exact answer for a selective filter, at a cost
// proportional to the matching records only.
std::vector<SlotDistance> brute_force_slots(const RecordStore& records, std::span<const float> query, std::size_t k,
                                            distance::Metric metric, const Bitmap& slots);
// Exact distances for index candidates: slots that are gone, tombstoned or without a vector
// are skipped; the rest are re-scored, ordered and cut to k.
std::vector<SlotDistance> rescore_results(const RecordStore& records, std::span<const float> query,
                                          std::span<const SlotDistance> candidates, std::size_t k,
                                          distance::Metric metric);
// Results in the order of the pairs, each with the record's id and metadata. Pairs whose slot
// is empty or tombstoned are dropped silently (deleted records still in the graph), so the
// list may hold fewer entries than the pairs.
std::vector<SearchResult> slots_to_search_results(const RecordStore& records, std::span<const SlotDistance> pairs);

}  // namespace tavrin::vector::store
