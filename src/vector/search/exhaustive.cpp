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

void score_range(std::span<const ScanEntry> entries, std::span<const float> query, double query_root_norm,
                 Metric metric, TopK& top) {
    const std::size_t n = query.size();
    const std::size_t bytes = std::min(n * sizeof(float), kPrefetchBytes);
    for (std::size_t i = 0; i < std::min(entries.size(), kPrefetchAhead); ++i)
        prefetch_vector(entries[i].vector, bytes);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + kPrefetchAhead < entries.size()) prefetch_vector(entries[i + kPrefetchAhead].vector, bytes);
        top.offer(entries[i].slot, distance::exact_distance(metric, query.data(), query_root_norm, entries[i].vector, n));
    }
}

}  // namespace

std::vector<SlotDistance> exact_top_k(std::span<const ScanEntry> entries, std::span<const float> query, std::size_t k,
                                      Metric metric) {
    if (entries.empty() || k == 0) return {};
    const double root_norm = distance::query_root_norm(metric, query.data(), query.size());
    TopK top(std::min(k, entries.size()));
    if (entries.size() * query.size() < kParallelScanFloats) {
        score_range(entries, query, root_norm, metric, top);
        return top.ascending();
    }
    const std::size_t tasks = (entries.size() + kRecordsPerTask - 1) / kRecordsPerTask;
    std::vector<TopK> partial(tasks, TopK(std::min(k, kRecordsPerTask)));
    parallel_for_each(0, tasks, [&](std::size_t t) {
        const std::size_t begin = t * kRecordsPerTask;
        const std::size_t end = std::min(entries.size(), begin + kRecordsPerTask);
        score_range(entries.subspan(begin, end - begin), query, root_norm, metric, partial[t]);
    });
    for (const TopK& p : partial) top.merge(p);
    return top.ascending();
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
