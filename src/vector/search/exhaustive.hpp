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

// Packed rows quantized to 8-bit codes as an L2 scan ranks them (distance::L2RankingInt8BlockFn):
// the codes of whole blocks of sixteen rows, each row's scale and code sum, the largest root
// norm of a quantized row and the largest distance of a quantized row from its row.
struct QuantizedRows {
    std::span<const std::uint32_t> blocks;
    std::span<const float> scales;
    std::span<const std::int32_t> code_sums;
    double max_root_norm = 0.0;
    double max_error = 0.0;
};

// The storage behind QuantizedRows; the blocks start on 64 bytes inside `words`.
struct QuantizedBlocks {
    std::vector<std::uint32_t> words;
    std::size_t first_word = 0;
    std::size_t block_words = 0;
    std::vector<float> scales;
    std::vector<std::int32_t> code_sums;
    double max_root_norm = 0.0;
    double max_error = 0.0;

    QuantizedRows view() const {
        return {{words.data() + first_word, block_words}, scales, code_sums, max_root_norm, max_error};
    }
};

// Each entry's squared norm, rounded to float, into `squared_norms`; returns the largest root
// norm, or +inf when a row's norm is not finite (a scan of such rows scores every row exactly).
double squared_norms_of(std::span<const ScanEntry> entries, std::size_t dimensions, std::vector<float>& squared_norms);

// The quantized blocks of `entries`' whole sixteens; none where the processor cannot rank them.
QuantizedBlocks make_quantized_blocks(std::span<const ScanEntry> entries, std::size_t dimensions);

// Rows packed back to back in entry order, with each row's squared norm (rounded to float) and
// the largest root norm among them; and, where made, the quantized blocks of their first whole
// sixteens.
struct PackedEntries {
    std::span<const ScanEntry> entries;
    std::span<const float> squared_norms;
    double max_root_norm = 0.0;
    QuantizedRows quantized;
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
