#include "vector/search/exhaustive.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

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

// The k best in ascending order, as exact distances: L2's squared ones get their square root.
std::vector<SlotDistance> exact_ascending(TopK& top, Metric metric) {
    std::vector<SlotDistance> out = top.ascending();
    if (metric == Metric::L2) {
        for (SlotDistance& pair : out) pair.second = std::sqrt(pair.second);
    }
    return out;
}

}  // namespace

std::vector<SlotDistance> exact_top_k(std::span<const ScanEntry> entries, std::span<const float> query, std::size_t k,
                                      Metric metric, RowLayout layout) {
    if (entries.empty() || k == 0) return {};
    const double root_norm = distance::query_root_norm(metric, query.data(), query.size());
    TopK top(std::min(k, entries.size()));
    if (entries.size() * query.size() < kParallelScanFloats) {
        score_range(entries, query, root_norm, metric, layout, top);
        return exact_ascending(top, metric);
    }
    const std::size_t tasks = (entries.size() + kRecordsPerTask - 1) / kRecordsPerTask;
    std::vector<TopK> partial(tasks, TopK(std::min(k, kRecordsPerTask)));
    parallel_for_each(0, tasks, [&](std::size_t t) {
        const std::size_t begin = t * kRecordsPerTask;
        const std::size_t end = std::min(entries.size(), begin + kRecordsPerTask);
        score_range(entries.subspan(begin, end - begin), query, root_norm, metric, layout, partial[t]);
    });
    for (const TopK& p : partial) top.merge(p);
    return exact_ascending(top, metric);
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
