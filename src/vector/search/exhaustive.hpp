// Dense search without the graph: query validation, the exact top-k scan over a list of vectors
// and exact rescoring of index candidates. Callers gather the vectors (the store takes them
// from its records in place); nothing here knows where they live.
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
#include "core/packed_json.hpp"
#include "distance/metric.hpp"
#include "vector/hnsw/types.hpp"

namespace tavrin::vector::search {

using distance::Metric;
using Slot = std::uint32_t;
// (slot, distance); graph searches return the same pairs.
using SlotDistance = hnsw::SlotDistance;

// A vector to score: its slot and its floats, read in place.
struct ScanEntry {
    Slot slot;
    const float* vector;
};

// One hit handed to the binding.
struct SearchResult {
    std::string id;
    // A copy of the record's packed metadata: it stays valid however the store changes after
    // the search. Absent, or the empty object, when the record has none.
    PackedJson metadata;
    std::optional<Json> explanation;   // only multi-vector re-ranking with explanation sets it
    float distance = 0.0f;
};

// Throws tavrin::Error (ErrorKind::InvalidArgument), first failure wins:
//   k = 0                      "Invalid search parameters: k=0. Requirement: k > 0"
//   query length != dimensions "Query dimension mismatch: expected {}, got {}"
//   NaN or infinite element    "Query vector contains invalid values (NaN or Infinity)"
//   zero query under Cosine    "Cannot search cosine index with zero vector query"
void validate_search_query(Metric metric, std::span<const float> query, std::size_t dimensions, std::size_t k);

// The k entries closest to the query by exact distance, in the order above. Every entry's
// vector has the query's length. Large scans run on the thread pool.
std::vector<SlotDistance> exact_top_k(std::span<const ScanEntry> entries, std::span<const float> query, std::size_t k,
                                      Metric metric);

// Packed rows rounded to bfloat16 for an L2 scan to rank first: each whole block of sixteen
// rows laid out pair by pair (distance::L2RankingBf16BlockFn), on 64 bytes; with the largest
// root norm of a rounded row and the largest distance of a rounded row from its row.
struct Bf16Blocks {
    std::vector<std::uint32_t> storage;
    std::size_t first_word = 0;  // where the aligned blocks start in `storage`
    std::size_t words = 0;
    double max_root_norm = 0.0;
    double max_rounding = 0.0;

    std::span<const std::uint32_t> blocks() const { return {storage.data() + first_word, words}; }
};

// Each entry's squared norm, rounded to float, into `squared_norms`; returns the largest root
// norm, or +inf when a row's norm is not finite (a scan of such rows scores every row exactly).
double squared_norms_of(std::span<const ScanEntry> entries, std::size_t dimensions, std::vector<float>& squared_norms);

// The blocks of `entries`' whole sixteens; none where the processor cannot rank them.
Bf16Blocks make_bf16_blocks(std::span<const ScanEntry> entries, std::size_t dimensions);

// Rows packed back to back in entry order, with each row's squared norm (rounded to float) and
// the largest root norm among them; and, where made, the bfloat16 blocks of their first whole
// sixteens, with the largest root norm of a rounded row and the largest distance of a rounded
// row from its row.
struct PackedEntries {
    std::span<const ScanEntry> entries;
    std::span<const float> squared_norms;
    double max_root_norm = 0.0;
    std::span<const std::uint32_t> bf16_blocks;
    double max_bf16_root_norm = 0.0;
    double max_bf16_error = 0.0;
};

// exact_top_k over packed rows: the same answer, bit for bit. Rows packed back to back need no
// prefetch, and under L2 their norms let most rows be ruled out by an inner product alone.
std::vector<SlotDistance> exact_top_k(const PackedEntries& rows, std::span<const float> query, std::size_t k,
                                      Metric metric);

// Exact distances for index candidates already resolved to their vectors, ordered by distance
// (candidates at equal distance keep their order) and cut to k.
std::vector<SlotDistance> rescore(std::span<const ScanEntry> candidates, std::span<const float> query, std::size_t k,
                                  Metric metric);

}  // namespace tavrin::vector::search
