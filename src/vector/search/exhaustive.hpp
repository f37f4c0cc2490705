// Dense search without the graph: query validation, the exhaustive scan over live records
// (with and without a predicate), exact rescoring of index candidates, and the assembly of
// results from (slot, distance) pairs.
//
// Order of every result list: ascending distance under the IEEE-754 total order
// (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN), equal distances in ascending slot
// order. The NaN that Cosine gives a stored zero vector is a positive NaN, so it sorts last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/bitmap.hpp"
#include "core/json.hpp"
#include "distance/metric.hpp"
#include "vector/hnsw/types.hpp"
#include "vector/store/record_store.hpp"

namespace tavrin::vector::search {

using distance::Metric;
using store::RecordStore;
using store::Slot;
// (slot, distance); graph searches return the same pairs.
using SlotDistance = hnsw::SlotDistance;
using SlotPredicate = hnsw::FunctionRef<bool(Slot)>;

// One hit handed to the binding.
struct SearchResult {
    std::string id;
    // Shared with the record, never copied: null when the record has none or an empty object.
    std::shared_ptr<const Json> metadata;
    std::optional<Json> explanation;   // only multi-vector re-ranking with explanation sets it
    float distance = 0.0f;
};

// Throws tavrin::Error (ErrorKind::InvalidArgument), first failure wins:
//   k = 0                      "Invalid search parameters: k=0. Requirement: k > 0"
//   query length != dimensions "Query dimension mismatch: expected {}, got {}"
//   NaN or infinite element    "Query vector contains invalid values (NaN or Infinity)"
//   zero query under Cosine    "Cannot search cosine index with zero vector query"
void validate_search_query(Metric metric, std::span<const float> query, std::size_t dimensions, std::size_t k);

// The k live records with a dense vector closest to the query by exact distance. The query's
// length must already be validated. Large collections are scanned on the thread pool.
std::vector<SlotDistance> brute_force_search(const RecordStore& records, std::span<const float> query, std::size_t k,
                                             Metric metric);
// The same over the live records that pass `accept`. The predicate runs on the calling thread,
// outside the record store's locks, at most once per live record with a vector.
std::vector<SlotDistance> brute_force_filtered(const RecordStore& records, std::span<const float> query, std::size_t k,
                                               Metric metric, SlotPredicate accept);
// The same over exactly the given slots (a filter's bitmap), skipping tombstoned ones and slots
// without a vector of the query's length: the exact answer for a selective filter, at a cost
// proportional to the matching records only.
std::vector<SlotDistance> brute_force_slots(const RecordStore& records, std::span<const float> query, std::size_t k,
                                            Metric metric, const Bitmap& slots);
// Exact distances for index candidates: slots that are gone, tombstoned or without a vector
// are skipped; the rest are re-scored, ordered and cut to k.
std::vector<SlotDistance> rescore_results(const RecordStore& records, std::span<const float> query,
                                          std::span<const SlotDistance> candidates, std::size_t k, Metric metric);
// Results in the order of the pairs, each with the record's id and metadata. Pairs whose slot
// is empty or tombstoned are dropped silently (deleted records still in the graph), so the
// list may hold fewer entries than the pairs.
std::vector<SearchResult> slots_to_search_results(const RecordStore& records, std::span<const SlotDistance> pairs);

}  // namespace tavrin::vector::search
