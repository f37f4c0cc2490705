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

// A vector's Euclidean length, from its squares summed in double (see dot_product_f64): a float
// sum of squares overflows to infinity once an element passes about 1.8e19, and then every
// cosine distance to that vector would be NaN or 1.
inline double root_norm(const float* v, std::size_t n) { return std::sqrt(norm_squared_f64(v, n)); }

// Whether a float dot product of two vectors whose root norms multiply to `norms` is exact up to
// float rounding. Every partial sum is bounded by |a||b|, so below 2^126 (half the float range,
// room for rounding) none overflows; a product lost to underflow is off by at most 2^-150, so
// above 2^-60 all of them together stay far below float rounding of the result.
inline bool float_dot_holds(double norms) { return norms >= 0x1p-60 && norms <= 0x1p126; }

// cosine_distance with the float dot product supplied by `float_dot()` (a kernel's result for
// this pair, asked for only where the float product is exact enough).
template <typename FloatDot>
inline float cosine_distance_from(const float* a, const float* b, std::size_t n, double root_norm_a, double root_norm_b,
                                  FloatDot float_dot) {
    const double norms = root_norm_a * root_norm_b;
    if (norms == 0.0) return std::numeric_limits<float>::quiet_NaN();
    const double product = float_dot_holds(norms) ? static_cast<double>(float_dot()) : dot_product_f64(a, b, n);
    return static_cast<float>(1.0 - product / norms);
}

// 1 - a.b / (|a| |b|) from the vectors and their root norms (root_norm). The dot product is taken
// with the float kernel `dot` (dot_product by default; the graph walk passes the resolved
// variant) where that is exact, in double otherwise; the division is in double, as the product
// of the norms may exceed the float range. NaN when either vector is all zeros.
template <typename Dot = float (*)(const float*, const float*, std::size_t)>
inline float cosine_distance(const float* a, const float* b, std::size_t n, double root_norm_a, double root_norm_b,
                             Dot dot = &dot_product) {
    return cosine_distance_from(a, b, n, root_norm_a, root_norm_b, [&] { return dot(a, b, n); });
}

// The query's root norm, computed once per query for Cosine (unused by the other metrics).
inline double query_root_norm(Metric metric, const float* query, std::size_t n) {
    return metric == Metric::Cosine ? root_norm(query, n) : 0.0;
}

// Exact distance between query q (with its root norm from query_root_norm) and stored v.
inline float exact_distance(Metric metric, const float* q, double q_root_norm, const float* v, std::size_t n) {
    switch (metric) {
        case Metric::L2: return std::sqrt(l2_distance_squared(q, v, n));
        case Metric::Cosine: return cosine_distance(q, v, n, q_root_norm, root_norm(v, n));
        case Metric::Dot: break;
    }
    return -dot_product(q, v, n);
}

// Index distance between two vectors; Cosine recomputes both norms.
inline float index_distance(Metric metric, const float* a, const float* b, std::size_t n) {
    switch (metric) {
        case Metric::L2: return l2_distance_squared(a, b, n);
        case Metric::Cosine: return cosine_distance(a, b, n, root_norm(a, n), root_norm(b, n));
        case Metric::Dot: break;
    }
    return -dot_product(a, b, n);
}

}  // namespace tavrin::distance
