// Stored edge store: arbitrary bytes load into a consistent store or fail with the store's own
// error, never a crash or an allocation sized by an unchecked count. Whatever loads stores
// bytes that load to the same edges, each outgoing list in the same order. (Incoming lists and
// the order of nodes follow the stored order, so the bytes themselves need not repeat.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "graph/edge_store.hpp"

using tavrin::graph::EdgeStore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<EdgeStore> store;
    try {
        store.emplace(EdgeStore::from_bytes(std::span(data, size)));
    } catch (const tavrin::Error& e) {
        if (std::string_view(e.what()).rfind("Failed to deserialize EdgeStore: ", 0) != 0) __builtin_trap();
        return 0;
    }
    const EdgeStore again = EdgeStore::from_bytes(store->to_bytes());
    if (again.edge_count() != store->edge_count()) __builtin_trap();
    auto same = [](const tavrin::graph::Edge& a, const tavrin::graph::Edge& b) {
        // Weights compared as bits: they may be NaN.
        return a.from_id == b.from_id && a.to_id == b.to_id && a.edge_type == b.edge_type &&
               std::memcmp(&a.weight, &b.weight, 4) == 0 && a.metadata == b.metadata;
    };
    for (const auto& id : store->node_ids()) {
        const auto mine = store->get_edges(id, tavrin::graph::EdgeDirection::Outgoing, std::nullopt);
        const auto theirs = again.get_edges(id, tavrin::graph::EdgeDirection::Outgoing, std::nullopt);
        if (!std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(), same)) __builtin_trap();
    }
    if (store->all_edges().size() != store->edge_count()) __builtin_trap();
    // Walks over whatever loaded end, whatever cycles the bytes hold.
    for (const auto& id : store->node_ids()) {
        store->traverse(id, tavrin::graph::EdgeDirection::Both, 4, std::nullopt);
        store->subgraph(id, 2, tavrin::graph::EdgeDirection::Incoming, std::nullopt);
    }
    return 0;
}
