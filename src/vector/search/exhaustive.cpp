#include "vector/search/exhaustive.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/thread_pool.hpp"
#include "distance/distance.hpp"
#include "distance/ops.hpp"

namespace tavrin::vector::search {

namespace {

// Scans of fewer floats than this stay on the calling thread.
constexpr std::size_t kParallelScanFloats = std::size_t{1} << 21;
constexpr std::size_t kRecordsPerTask = 4096;

// Signed integer with the order of the IEEE-754 total order of the float.
inline std::int32_t total_order_key(float value) {
    const auto bits = std::bit_cast<std::int32_t>(value);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

struct Ranked {
    std::int32_t key;
    Slot slot;
    float distance;
};

inline bool ranks_before(const Ranked& a, const Ranked& b) { return a.key < b.key || (a.key == b.key && a.slot < b.slot); }

// The k best of the entries it is offered, kept in a max-heap (worst on top).
class TopK {
public:
    explicit TopK(std::size_t k) : k_(k) { heap_.reserve(k); }
    void offer(Slot slot, float distance) {
        const Ranked r{total_order_key(distance), slot, distance};
        if (heap_.size() < k_) {
            heap_.push_back(r);
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
        } else if (ranks_before(r, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
            heap_.back() = r;
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
        }
    }
    std::size_t capacity() const { return k_; }
    void merge(const TopK& other) {
        for (const Ranked& r : other.heap_) offer(r.slot, r.distance);
    }
    std::vector<SlotDistance> ascending() {
        std::sort(heap_.begin(), heap_.end(), ranks_before);
        std::vector<SlotDistance> out;
        out.reserve(heap_.size());
        for (const Ranked& r : heap_) out.emplace_back(r.slot, r.distance);
        return out;
    }

private:
    std::size_t k_;
    std::vector<Ranked> heap_;
};

// Where the entries' vectors lie. Scattered ones are prefetched a few entries ahead of their
// scoring; rows packed back to back in entry order are left to the hardware's own prefetcher.
enum class RowLayout { Scattered, Packed };

// Vectors are requested this many entries ahead of their scoring, up to this many bytes each
// (the hardware prefetcher follows the rest of a longer vector): the entries of a filter's scan
// lie scattered over the vectors, so without it every score would wait on memory.
constexpr std::size_t kPrefetchAhead = 4;
constexpr std::size_t kPrefetchBytes = 512;

inline void prefetch_vector(const float* vector, std::size_t bytes) {
    const char* p = reinterpret_cast<const char*>(vector);
    for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(p + offset);
}

// Rows scored per kernel call: four for scattered rows, whose prefetch reaches only a few ahead;
// sixteen for packed ones, which overlap the lane sums of more rows.
constexpr std::size_t rows_per_call(RowLayout layout) { return layout == RowLayout::Packed ? 16 : 4; }

// Offers each entry's distance to `top`, rows_per_call(kLayout) entries at a time through
// score_rows(vectors, out) and the rest through score(vector). For L2 these are squared
// distances, which rank alike: the square roots are left to the k that remain (see
// exact_ascending). Scattered rows are prefetched a few entries ahead; packed rows are left to
// the hardware's prefetcher.
template <RowLayout kLayout, typename ScoreRows, typename Score>
void score_entries(std::span<const ScanEntry> entries, std::size_t n, TopK& top, ScoreRows score_rows, Score score) {
    constexpr bool kPrefetch = kLayout == RowLayout::Scattered;
    constexpr std::size_t kRows = rows_per_call(kLayout);
    const std::size_t bytes = std::min(n * sizeof(float), kPrefetchBytes);
    const std::size_t count = entries.size();
    if constexpr (kPrefetch) {
        for (std::size_t i = 0; i < std::min(count, kPrefetchAhead); ++i) prefetch_vector(entries[i].vector, bytes);
    }
    std::size_t i = 0;
    for (; i + kRows <= count; i += kRows) {
        if constexpr (kPrefetch) {
            for (std::size_t ahead = i + kPrefetchAhead; ahead < std::min(count, i + kRows + kPrefetchAhead); ++ahead) {
                prefetch_vector(entries[ahead].vector, bytes);
            }
        }
        const float* vectors[kRows];
        for (std::size_t j = 0; j < kRows; ++j) vectors[j] = entries[i + j].vector;
        float distances[kRows];
        score_rows(vectors, distances);
        for (std::size_t j = 0; j < kRows; ++j) top.offer(entries[i + j].slot, distances[j]);
    }
    for (; i < count; ++i) top.offer(entries[i].slot, score(entries[i].vector));
}

template <RowLayout kLayout>
void score_range_in(std::span<const ScanEntry> entries, std::span<const float> query, double query_root_norm,
                    Metric metric, TopK& top) {
    constexpr std::size_t kRows = rows_per_call(kLayout);
    const std::size_t n = query.size();
    const float* q = query.data();
    if (metric == Metric::L2) {
        const distance::KernelFn l2 = distance::l2_distance_squared_kernel();
        const auto l2_rows =
            kRows == 4 ? distance::l2_distance_squared_x4_kernel() : distance::l2_distance_squared_x16_kernel();
        score_entries<kLayout>(
            entries, n, top, [&](const float* const* vectors, float* out) { l2_rows(q, vectors, n, out); },
            [&](const float* v) { return l2(q, v, n); });
        return;
    }
    if (metric == Metric::Dot) {
        const auto dot_rows = kRows == 4 ? distance::dot_product_x4_kernel() : distance::dot_product_x16_kernel();
        score_entries<kLayout>(
            entries, n, top,
            [&](const float* const* vectors, float* out) {
                dot_rows(q, vectors, n, out);
                for (std::size_t j = 0; j < kRows; ++j) out[j] = -out[j];
            },
            [&](const float* v) { return distance::exact_distance(metric, q, query_root_norm, v, n); });
        return;
    }
    const auto cosine = [&](const float* v) { return distance::exact_distance(metric, q, query_root_norm, v, n); };
    score_entries<kLayout>(
        entries, n, top,
        [&](const float* const* vectors, float* out) {
            for (std::size_t j = 0; j < kRows; ++j) out[j] = cosine(vectors[j]);
        },
        cosine);
}

void score_range(std::span<const ScanEntry> entries, std::span<const float> query, double query_root_norm,
                 Metric metric, RowLayout layout, TopK& top) {
    if (layout == RowLayout::Packed) {
        score_range_in<RowLayout::Packed>(entries, query, query_root_norm, metric, top);
    } else {
        score_range_in<RowLayout::Scattered>(entries, query, query_root_norm, metric, top);
    }
}

// Packed rows under L2, ranked first by ||x||^2 - 2 q.x: the inner product takes half the
// arithmetic of the exact squared distance, which subtracts before it multiplies, and can be
// summed in any order; where the rows were quantized to 8-bit codes and the processor multiplies
// those, it runs over the codes (a quarter of the bytes, four products to an instruction lane).
// That ranking is off from the exact squared distance less ||q||^2 by no more than a bound w that
// holds for every row, so a row ranked more than 2w above the k-th least cannot be among the k
// best. The rows within 2w, usually a few more than k, are scored exactly into `top`, which then
// holds what scoring every row would.
namespace packed_l2 {

constexpr std::size_t kRows = 16;
constexpr double kUnit = 0x1p-24;  // float's unit roundoff

// The bound w. With q' and x' the vectors the ranking multiplies (quantized, or q and x
// themselves) and X, X', R the largest |x|, |x'| and |x - x'| of the rows:
//   q.x - q'.x' = (q - q').x + q'.(x - x'), at most |q - q'| X + |q'| R;
//   a float sum of n products, in any order, is off by at most n u |q'| X' (u = 2^-24), and an
//   exact integer sum converted and scaled with three roundings by at most 3 u |q'| X';
//   rounding the stored norm and the subtraction adds u (X^2 + 2 |q'| X');
//   the exact kernel's own squared distance is off by at most (n + 2) u (|q| + X)^2.
// Twice the sum (the dot product's part doubled for the 2 in 2 q.x) leaves room for the float
// arithmetic of the comparisons.
struct Reach {
    double query_norm = 0.0;         // |q|
    double ranked_query_norm = 0.0;  // |q'|
    double query_rounding = 0.0;     // |q - q'|
    double row_norm = 0.0;           // X
    double ranked_row_norm = 0.0;    // X'
    double row_rounding = 0.0;       // R
};

inline double ranking_bound(const Reach& r, std::size_t n) {
    const double size = static_cast<double>(n);
    const double dot_error = r.query_rounding * r.row_norm + r.ranked_query_norm * r.row_rounding +
                             (size + 3.0) * kUnit * r.ranked_query_norm * r.ranked_row_norm;
    const double stored = kUnit * (r.row_norm * r.row_norm + 2.0 * r.ranked_query_norm * r.ranked_row_norm);
    const double reach = r.query_norm + std::max(r.row_norm, r.ranked_row_norm);
    const double exact = (size + 2.0) * kUnit * reach * reach;
    return 2.0 * (2.0 * dot_error + stored + exact);
}

// A vector quantized to 8-bit codes: its elements are `scale` times integers in [-127, 127],
// the largest element's magnitude mapping to 127. The codes plus `offset` go four to a word
// into words[t * stride] (element 4t in the low byte; code 0 past the length). Returns the scale,
// the codes' sum, the quantized vector's root norm and its distance from the vector. The
// loops are plain ones over arrays, which the compiler vectorizes, with eight partial sums.
struct Quantized {
    float scale = 0.0f;
    std::int32_t code_sum = 0;
    double root_norm = 0.0;
    double distance = 0.0;
};

inline Quantized quantize_to_quads(const float* v, std::size_t n, std::uint32_t* words, std::size_t stride, int offset,
                                   std::vector<std::int32_t>& codes) {
    constexpr std::size_t kLanes = 16;
    float partial[kLanes] = {};
    for (std::size_t i = 0; i < n; i += kLanes) {
        for (std::size_t j = 0; j < kLanes && i + j < n; ++j) {
            const float magnitude = std::fabs(v[i + j]);
            partial[j] = partial[j] < magnitude ? magnitude : partial[j];
        }
    }
    const float largest = *std::max_element(partial, partial + kLanes);
    Quantized out;
    out.scale = largest / 127.0f;
    const float inverse = largest > 0.0f ? 127.0f / largest : 0.0f;
    codes.assign((n + 3) / 4 * 4, 0);
    for (std::size_t i = 0; i < n; ++i) {
        codes[i] = std::clamp(static_cast<std::int32_t>(std::lrint(v[i] * inverse)), -127, 127);
    }
    constexpr std::size_t kSums = 8;
    double squares[kSums] = {};
    double errors[kSums] = {};
    std::int32_t sums[kSums] = {};
    const double scale = out.scale;
    for (std::size_t i = 0; i < n; ++i) {
        const double element = scale * codes[i];
        squares[i % kSums] += element * element;
        errors[i % kSums] += (v[i] - element) * (v[i] - element);
        sums[i % kSums] += codes[i];
    }
    for (std::size_t j = 0; j < kSums; ++j) {
        out.root_norm += squares[j];
        out.distance += errors[j];
        out.code_sum += sums[j];
    }
    out.root_norm = std::sqrt(out.root_norm);
    out.distance = std::sqrt(out.distance);
    for (std::size_t t = 0; t < codes.size() / 4; ++t) {
        std::uint32_t word = 0;
        for (std::size_t b = 0; b < 4; ++b) {
            const std::int32_t code = 4 * t + b < n ? codes[4 * t + b] + offset : 0;
            word |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(code)) << (8 * b);
        }
        words[t * stride] = word;
    }
    return out;
}

// Integer sums of n products of codes stay within int32 up to this length (255 * 127 each).
constexpr std::size_t kMaxQuantizedDimensions = 65536;

// ||x||^2 - 2 q.x of one block of sixteen rows (+inf past the last row) and the least of them.
struct Block {
    float values[kRows];
    float least;
};

// What one thread reuses from scan to scan, so that a scan allocates nothing once warm.
struct Scratch {
    std::vector<Block> blocks;
    std::vector<float> least;
    std::vector<std::uint32_t> candidates;
    std::vector<float> values;
    std::vector<std::uint32_t> query_quads;
    std::vector<std::int32_t> codes;
};

// This thread's scratch. Not inlined, so that a scan looks up the thread's storage once rather
// than at every use.
[[gnu::noinline]] Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

// The k-th least of `values` (k <= values.size()), which it may reorder. For a small k, one
// pass that keeps the k least in order: after the first few, a value rarely enters, and the
// test that turns it away is a branch the processor predicts, where a selection's partitioning
// mispredicts about every other comparison.
inline float kth_least(std::vector<float>& values, std::size_t k) {
    constexpr std::size_t kMaxSmall = 64;
    if (k > kMaxSmall) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k - 1), values.end());
        return values[k - 1];
    }
    float least[kMaxSmall];
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), least);
    std::sort(least, least + k);
    for (std::size_t i = k; i < values.size(); ++i) {
        const float v = values[i];
        if (!(v < least[k - 1])) continue;
        std::size_t at = k - 1;
        for (; at > 0 && v < least[at - 1]; --at) least[at] = least[at - 1];
        least[at] = v;
    }
    return least[k - 1];
}

}  // namespace packed_l2

// Rows [begin, begin + length) of `rows`, begin on a whole block of sixteen: the quantized
// blocks, scales and code sums from that row on.
PackedEntries packed_part(const PackedEntries& rows, std::size_t begin, std::size_t length, std::size_t dimensions) {
    PackedEntries part = rows;
    part.entries = rows.entries.subspan(begin, length);
    part.squared_norms = rows.squared_norms.subspan(begin, length);
    const std::size_t quantized_rows = std::min(rows.quantized.scales.size(), begin);
    const std::size_t words_per_row = (dimensions + 3) / 4;
    part.quantized.blocks =
        rows.quantized.blocks.subspan(std::min(rows.quantized.blocks.size(), begin * words_per_row));
    part.quantized.scales = rows.quantized.scales.subspan(quantized_rows);
    part.quantized.code_sums = rows.quantized.code_sums.subspan(quantized_rows);
    return part;
}

void score_packed_l2(const PackedEntries& rows, std::span<const float> query, TopK& top) {
    using packed_l2::Block;
    using packed_l2::kRows;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    const std::size_t n = query.size();
    const float* q = query.data();
    const std::size_t count = rows.entries.size();
    const std::size_t k = top.capacity();
    const distance::KernelFn l2 = distance::l2_distance_squared_kernel();
    packed_l2::Scratch& scratch = packed_l2::thread_scratch();

    packed_l2::Reach reach;
    reach.query_norm = distance::root_norm(q, n);
    reach.ranked_query_norm = reach.query_norm;
    reach.row_norm = rows.max_root_norm;
    reach.ranked_row_norm = rows.max_root_norm;
    // The bound holds where float arithmetic rounds relatively: between these reaches, far
    // outside any real vector's norms, squares neither overflow nor sink into the subnormal
    // range, where a product keeps only a few bits. Outside them every row is scored exactly.
    constexpr double kLargestReach = 0x1p60;
    constexpr double kSmallestReach = 0x1p-30;
    const double reach_of_rows = reach.query_norm + rows.max_root_norm;
    if (!(reach_of_rows < kLargestReach && reach_of_rows > kSmallestReach)) {
        score_range(rows.entries, query, 0.0, Metric::L2, RowLayout::Packed, top);
        return;
    }
    const std::size_t quads = (n + 3) / 4;
    const distance::L2RankingInt8BlockFn rank_int8 =
        rows.quantized.blocks.empty() ? nullptr : distance::l2_ranking_int8_block16_kernel();
    const std::size_t quantized_block_count = rank_int8 != nullptr ? rows.quantized.blocks.size() / (quads * kRows) : 0;
    float query_scale = 0.0f;
    if (rank_int8 != nullptr) {
        scratch.query_quads.resize(quads);
        const packed_l2::Quantized quantized =
            packed_l2::quantize_to_quads(q, n, scratch.query_quads.data(), 1, 128, scratch.codes);
        query_scale = quantized.scale;
        reach.ranked_query_norm = quantized.root_norm;
        reach.query_rounding = quantized.distance;
        reach.ranked_row_norm = rows.quantized.max_root_norm;
        reach.row_rounding = rows.quantized.max_error;
    }
    const auto width = static_cast<float>(2.0 * packed_l2::ranking_bound(reach, n));
    const distance::L2Ranking16Fn rank16 = distance::l2_ranking_x16_kernel();
    const distance::KernelFn dot = distance::dot_product_kernel();

    // Every row's ranking, sixteen rows at a time, and each block's least.
    const std::size_t block_count = (count + kRows - 1) / kRows;
    scratch.blocks.resize(block_count);
    scratch.least.resize(block_count);
    for (std::size_t b = 0; b < block_count; ++b) {
        const std::size_t first = b * kRows;
        const std::size_t length = std::min(kRows, count - first);
        Block& block = scratch.blocks[b];
        if (b < quantized_block_count) {
            block.least =
                rank_int8(scratch.query_quads.data(), rows.quantized.blocks.data() + b * quads * kRows, quads,
                          query_scale, rows.quantized.scales.data() + first, rows.quantized.code_sums.data() + first,
                          rows.squared_norms.data() + first, block.values);
        } else if (length == kRows) {
            const float* vectors[kRows];
            for (std::size_t j = 0; j < kRows; ++j) vectors[j] = rows.entries[first + j].vector;
            block.least = rank16(q, vectors, n, rows.squared_norms.data() + first, block.values);
        } else {
            // The last rows, in float: within the same bound.
            block.least = kInfinity;
            for (std::size_t j = 0; j < kRows; ++j) {
                block.values[j] = j < length
                                      ? rows.squared_norms[first + j] - 2.0f * dot(q, rows.entries[first + j].vector, n)
                                      : kInfinity;
                block.least = std::min(block.least, block.values[j]);
            }
        }
        scratch.least[b] = block.least;
    }
    // k blocks hold k rows at or below the k-th least of the blocks' least values, so rows
    // more than 2w above it are out. Of the rest, the k-th least value sets the final cut.
    float cut = kInfinity;
    if (block_count > k) cut = packed_l2::kth_least(scratch.least, k) + width;
    scratch.candidates.clear();
    scratch.values.clear();
    for (std::size_t b = 0; b < block_count; ++b) {
        const Block& block = scratch.blocks[b];
        if (block.least > cut) continue;
        for (std::size_t j = 0; j < kRows; ++j) {
            if (block.values[j] <= cut) {
                scratch.candidates.push_back(static_cast<std::uint32_t>(b * kRows + j));
                scratch.values.push_back(block.values[j]);
            }
        }
    }
    if (scratch.values.size() > k) cut = packed_l2::kth_least(scratch.values, k) + width;
    for (const std::uint32_t row : scratch.candidates) {
        if (scratch.blocks[row / kRows].values[row % kRows] > cut) continue;
        const ScanEntry& entry = rows.entries[row];
        top.offer(entry.slot, l2(q, entry.vector, n));
    }
}

// The k best of `count` entries, scored by score(begin, end, top) into partial lists over the
// thread pool when the scan is large, in ascending order, as exact distances: L2's squared ones
// get their square root.
template <typename ScoreRange>
std::vector<SlotDistance> scan_top_k(std::size_t count, std::size_t dimensions, std::size_t k, Metric metric,
                                     ScoreRange score) {
    TopK top(std::min(k, count));
    if (count * dimensions < kParallelScanFloats) {
        score(0, count, top);
    } else {
        const std::size_t tasks = (count + kRecordsPerTask - 1) / kRecordsPerTask;
        std::vector<TopK> partial(tasks, TopK(std::min(k, kRecordsPerTask)));
        parallel_for_each(0, tasks, [&](std::size_t t) {
            const std::size_t begin = t * kRecordsPerTask;
            score(begin, std::min(count, begin + kRecordsPerTask), partial[t]);
        });
        for (const TopK& p : partial) top.merge(p);
    }
    std::vector<SlotDistance> out = top.ascending();
    if (metric == Metric::L2) {
        for (SlotDistance& pair : out) pair.second = std::sqrt(pair.second);
    }
    return out;
}

}  // namespace

std::vector<SlotDistance> exact_top_k(std::span<const ScanEntry> entries, std::span<const float> query, std::size_t k,
                                      Metric metric) {
    if (entries.empty() || k == 0) return {};
    const double root_norm = distance::query_root_norm(metric, query.data(), query.size());
    return scan_top_k(entries.size(), query.size(), k, metric, [&](std::size_t begin, std::size_t end, TopK& top) {
        score_range(entries.subspan(begin, end - begin), query, root_norm, metric, RowLayout::Scattered, top);
    });
}

double squared_norms_of(std::span<const ScanEntry> entries, std::size_t dimensions, std::vector<float>& squared_norms) {
    double max_root_norm = 0.0;
    squared_norms.clear();
    squared_norms.reserve(entries.size());
    for (const ScanEntry& entry : entries) {
        const double squared = distance::norm_squared_f64(entry.vector, dimensions);
        squared_norms.push_back(static_cast<float>(squared));
        max_root_norm = std::isfinite(squared) ? std::max(max_root_norm, std::sqrt(squared))
                                               : std::numeric_limits<double>::infinity();
    }
    return max_root_norm;
}

QuantizedBlocks make_quantized_blocks(std::span<const ScanEntry> entries, std::size_t dimensions) {
    QuantizedBlocks out;
    if (distance::l2_ranking_int8_block16_kernel() == nullptr || dimensions == 0 ||
        dimensions > packed_l2::kMaxQuantizedDimensions) {
        return out;
    }
    constexpr std::size_t kRows = 16;
    const std::size_t quads = (dimensions + 3) / 4;
    const std::size_t rows = entries.size() / kRows * kRows;
    constexpr std::size_t kLineWords = 64 / sizeof(std::uint32_t);
    out.block_words = rows * quads;
    out.words.resize(out.block_words + kLineWords);
    const auto misalignment = reinterpret_cast<std::uintptr_t>(out.words.data()) % 64 / sizeof(std::uint32_t);
    out.first_word = misalignment == 0 ? 0 : kLineWords - misalignment;
    std::uint32_t* words = out.words.data() + out.first_word;
    out.scales.reserve(rows);
    out.code_sums.reserve(rows);
    std::vector<std::int32_t> codes;
    for (std::size_t row = 0; row < rows; ++row) {
        std::uint32_t* lane = words + row / kRows * quads * kRows + row % kRows;
        const packed_l2::Quantized quantized =
            packed_l2::quantize_to_quads(entries[row].vector, dimensions, lane, kRows, 0, codes);
        out.scales.push_back(quantized.scale);
        out.code_sums.push_back(quantized.code_sum);
        out.max_root_norm = std::max(out.max_root_norm, quantized.root_norm);
        out.max_error = std::max(out.max_error, quantized.distance);
    }
    return out;
}

std::vector<SlotDistance> exact_top_k(const PackedEntries& rows, std::span<const float> query, std::size_t k,
                                      Metric metric) {
    if (rows.entries.empty() || k == 0) return {};
    const double root_norm = distance::query_root_norm(metric, query.data(), query.size());
    return scan_top_k(rows.entries.size(), query.size(), k, metric, [&](std::size_t begin, std::size_t end, TopK& top) {
        const std::size_t length = end - begin;
        if (metric == Metric::L2) {
            score_packed_l2(packed_part(rows, begin, length, query.size()), query, top);
        } else {
            score_range(rows.entries.subspan(begin, length), query, root_norm, metric, RowLayout::Packed, top);
        }
    });
}

void validate_search_query(Metric metric, std::span<const float> query, std::size_t dimensions, std::size_t k) {
    if (k == 0) throw Error("Invalid search parameters: k=0. Requirement: k > 0", ErrorKind::InvalidArgument);
    if (query.size() != dimensions) {
        throw Error(format("Query dimension mismatch: expected {}, got {}", dimensions, query.size()),
                    ErrorKind::InvalidArgument);
    }
    for (float x : query) {
        if (!std::isfinite(x)) {
            throw Error("Query vector contains invalid values (NaN or Infinity)", ErrorKind::InvalidArgument);
        }
    }
    if (metric == Metric::Cosine && distance::norm_squared_f64(query) == 0.0) {
        throw Error("Cannot search cosine index with zero vector query", ErrorKind::InvalidArgument);
    }
}

std::vector<SlotDistance> rescore(std::span<const ScanEntry> candidates, std::span<const float> query, std::size_t k,
                                  Metric metric) {
    const double root_norm = distance::query_root_norm(metric, query.data(), query.size());
    std::vector<SlotDistance> scored;
    scored.reserve(candidates.size());
    for (const ScanEntry& c : candidates) {
        scored.emplace_back(c.slot, distance::exact_distance(metric, query.data(), root_norm, c.vector, query.size()));
    }
    // Stable: candidates at equal exact distance keep the index's order.
    std::stable_sort(scored.begin(), scored.end(), [](const SlotDistance& a, const SlotDistance& b) {
        return total_order_key(a.second) < total_order_key(b.second);
    });
    if (scored.size() > k) scored.resize(k);
    return scored;
}

}  // namespace tavrin::vector::search
