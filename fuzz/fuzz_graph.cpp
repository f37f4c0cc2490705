// Graph file reader: decode or fail cleanly; a decoded graph can be searched, and re-encodes to
// bytes that decode to the same graph.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vector/hnsw/graph_file.hpp"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<vector::hnsw::HNSWIndex> index;
    try {
        index.emplace(vector::hnsw::decode_graph(std::span(data, size)));
    } catch (const Error&) {
        return 0;
    }
    // A finite query of non-zero norm and ef >= k: no search error applies to it, so any throw
    // is a fault. Results are nodes of the graph, at most k of them.
    if (index->dimensions() > 0) {
        std::vector<float> query(index->dimensions(), 0.5f);
        const auto results = index->search(query, 3, 10);
        if (results.size() > 3) __builtin_trap();
        for (const auto& [node, distance] : results) {
            if (node >= index->len()) __builtin_trap();
        }
    }
    auto bytes = vector::hnsw::encode_graph(*index);
    auto again = vector::hnsw::encode_graph(vector::hnsw::decode_graph(bytes));
    if (again != bytes) __builtin_trap();
    return 0;
}
