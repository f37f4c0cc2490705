/*
 * Builds and checks sparse vectors. from_pairs turns pairs in any order into the sorted,
 * duplicate-free form that validate accepts. Both then reject weights that are not finite, through
 * the shared check_finite helper. from_pairs checks weights only after duplicates are dropped, so
 * a dropped weight is never examined.
 */
#include "core/sparse_vector.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"

namespace tavrin {

namespace {

// Throws at the first NaN or infinite weight, in span order. An empty span passes.
void check_finite(std::span<const float> values) {
    for (float value : values) {
        if (!std::isfinite(value)) {
            throw Error(format("sparse vector weights must be finite, found {}", value), ErrorKind::InvalidArgument);
        }
    }
}

}  // namespace

SparseVector SparseVector::from_pairs(std::span<const std::pair<std::uint32_t, float>> pairs) {
    // Copies the input into a buffer that can be sorted, leaving the caller's span untouched.
    std::vector<std::pair<std::uint32_t, float>> sorted(pairs.begin(), pairs.end());
    // Stable, so that among equal indices the first in input order comes first and is kept.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    SparseVector out;
    out.indices.reserve(sorted.size());
    out.values.reserve(sorted.size());
    for (const auto& [index, value] : sorted) {
        // Sorting puts equal indices next to each other, so comparing with the last kept index
        // drops every later duplicate. For example, (5,1.0),(2,3.0),(5,9.0) gives indices [2,5]
        // and values [3.0,1.0].
        if (!out.indices.empty() && out.indices.back() == index) continue;
        out.indices.push_back(index);
        out.values.push_back(value);
    }
    // Runs after deduplication, so a NaN carried only by a dropped duplicate does not throw.
    check_finite(out.values);
    return out;
}

void SparseVector::validate() const {
    if (indices.size() != values.size()) {
        throw Error(format("indices and values must have same length: {} vs {}", indices.size(), values.size()),
                    ErrorKind::InvalidArgument);
    }
    // Each neighbouring pair is compared. The >= test rejects equal neighbours as well as
    // descending ones. Vectors of zero or one element skip the loop.
    for (std::size_t i = 1; i < indices.size(); ++i) {
        if (indices[i - 1] >= indices[i]) {
            throw Error(
                format("indices must be sorted ascending and unique: found {} before {}", indices[i - 1], indices[i]),
                ErrorKind::InvalidArgument);
        }
    }
    check_finite(values);
}

}  // namespace tavrin
