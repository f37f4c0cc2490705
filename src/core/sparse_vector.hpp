// A sparse vector: ascending u32 indices, one finite f32 weight each. A plain value that the
// log and the records carry, so it lives below the storage layer.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin {

struct SparseVector {
    std::vector<std::uint32_t> indices;
    std::vector<float> values;

    bool operator==(const SparseVector&) const = default;
};

}  // namespace tavrin
