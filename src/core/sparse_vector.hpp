// A sparse vector: ascending u32 indices, one finite f32 weight each. A plain value that the
// log and the records carry, so it lives below the storage layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tavrin {

struct SparseVector {
    std::vector<std::uint32_t> indices;
    std::vector<float> values;

    // Builds a vector from (index, weight) pairs in any order. Pairs are sorted by index; of
    // several pairs with one index the first in input order is kept and the others dropped, so
    // duplicates are resolved, never reported. Throws tavrin::Error (ErrorKind::InvalidArgument)
    // "sparse vector weights must be finite, found {}" for a kept weight that is NaN or infinite.
    static SparseVector from_pairs(std::span<const std::pair<std::uint32_t, float>> pairs);

    // Throws tavrin::Error (ErrorKind::InvalidArgument) naming the first rule broken:
    //   "indices and values must have same length: {} vs {}"
    //   "indices must be sorted ascending and unique: found {} before {}"  (first offending pair)
    //   "sparse vector weights must be finite, found {}"                   (first offender)
    void validate() const;

    std::size_t nonzero_count() const { return indices.size(); }

    bool operator==(const SparseVector&) const = default;
};

}  // namespace tavrin
