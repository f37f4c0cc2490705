// Stored sparse index: arbitrary bytes decode into valid per-slot vectors or fail with the
// index's own error, never a crash or an allocation sized by an unchecked count. Whatever
// decodes builds an index whose stored form decodes to the same vectors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "vector/sparse/sparse_index.hpp"

using tavrin::vector::sparse::SparseIndex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::pair<std::uint32_t, tavrin::SparseVector>> vectors;
    try {
        vectors = SparseIndex::vectors_from_bytes(std::span(data, size));
    } catch (const tavrin::Error& e) {
        if (std::string_view(e.what()).rfind("Failed to deserialize SparseIndex: ", 0) != 0) __builtin_trap();
        return 0;
    }
    SparseIndex index;
    for (const auto& [slot, vector] : vectors) {
        vector.validate();  // throws, and so aborts the run, for a vector the decoder let through
        index.insert(slot, vector);
    }
    if (SparseIndex::vectors_from_bytes(index.to_bytes()) != vectors) __builtin_trap();
    if (index.docs().cardinality() != vectors.size()) __builtin_trap();
    return 0;
}
