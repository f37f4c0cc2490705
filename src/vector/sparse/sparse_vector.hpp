// A sparse vector: ascending u32 indices, one finite f32 weight each.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin::vector::sparse {

struct SparseVector {
    std::vector<std::uint32_t> indices;
    std::vector<float> values;

    bool operator==(const SparseVector&) const = default;
};

}  // namespace tavrin::vector::sparse
