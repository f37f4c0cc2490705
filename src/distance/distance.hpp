// Distances between a query and a stored vector, per metric. Smaller is always closer.
//
// Two forms exist. The exact distance is what exhaustive scans and rescoring report: the
// Euclidean distance itself for L2. The index distance is what the graph compares internally:
// the squared Euclidean distance for L2 (no square root). Cosine and Dot are the same in both.
// A result keeps the value of the path that produced it.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "distance/metric.hpp"
#include "distance/ops.hpp"

namespace tavrin::distance {

// 1 - dot / (|a| |b|) from precomputed root norms; NaN when either vector is all zeros.
inline float cosine_distance(float dot, float root_norm_a, float root_norm_b) {
    if (root_norm_a == 0.0f || root_norm_b == 0.0f) return std::numeric_limits<float>::quiet_NaN();
    return 1.0f - dot / (root_norm_a * root_norm_b);
}

// The query's root norm, computed once per query for Cosine (unused by the other metrics).
inline float query_root_norm(Metric metric, const float* query, std::size_t n) {
    return metric == Metric::Cosine ? std::sqrt(norm_squared(query, n)) : 0.0f;
}

// Exact distance between query q (with its root norm from query_root_norm) and stored v.
inline float exact_distance(Metric metric, const float* q, float q_root_norm, const float* v, std::size_t n) {
    switch (metric) {
        case Metric::L2: return std::sqrt(l2_distance_squared(q, v, n));
        case Metric::Cosine: return cosine_distance(dot_product(q, v, n), q_root_norm, std::sqrt(norm_squared(v, n)));
        case Metric::Dot: break;
    }
    return -dot_product(q, v, n);
}

// Index distance between two vectors; Cosine recomputes both norms.
inline float index_distance(Metric metric, const float* a, const float* b, std::size_t n) {
    switch (metric) {
        case Metric::L2: return l2_distance_squared(a, b, n);
        case Metric::Cosine:
            return cosine_distance(dot_product(a, b, n), std::sqrt(norm_squared(a, n)), std::sqrt(norm_squared(b, n)));
        case Metric::Dot: break;
    }
    return -dot_product(a, b, n);
}

}  // namespace tavrin::distance
