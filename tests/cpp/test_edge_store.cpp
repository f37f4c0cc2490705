/*
 * Checks graph::EdgeStore against the LiteralEdges model under random adds, removals and multi-id
 * deletions. After every step it compares counts, every adjacency list in order and the set of
 * node ids. It also round-trips the stored byte form, refuses each truncation of it, checks
 * per-edge metadata parsing, and confirms that bulk deletion keeps a hub's list order. Finally it
 * compares shortest_path and has_path with a literal breadth-first walk over neighbors(). Both
 * listed overloads render edges as from>to:type=weight strings so store and model lists compare
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/byte_codec.hpp"
#include "graph/edge_store.hpp"

using namespace tavrin;
using graph::Edge;
using graph::EdgeDirection;
using graph::EdgeKey;
using graph::EdgeStore;

namespace {

// The adjacency rules written out the slow, literal way: lists searched linearly, a removed
// edge replaced by the list's last entry, and a removed id's edges erased from the other lists
// keeping their order. EdgeStore must give exactly the same lists.
struct LiteralEdges {
    // other is the far end: the target in an out list, the source in an in list.
    struct Entry {
        std::string other;
        std::string type;
        float weight;
    };
    // Keyed by node id. add's operator[] creates entries for both ends even on a weight update,
    // and removals leave empty lists, so the keys also record ids that node_ids() must keep.
    std::map<std::string, std::vector<Entry>> out;
    std::map<std::string, std::vector<Entry>> in;
    std::size_t count = 0;

    static std::vector<Entry>::iterator find(std::vector<Entry>& list, const std::string& other,
                                             const std::string& type) {
        return std::find_if(list.begin(), list.end(),
                            [&](const Entry& e) { return e.other == other && e.type == type; });
    }
    // An edge with the same from, to and type keeps its place in both lists and only takes the new
    // weight; a new edge is appended to both.
    void add(const std::string& from, const std::string& to, const std::string& type, float weight) {
        auto& o = out[from];
        auto& i = in[to];
        auto at = find(o, to, type);
        if (at != o.end()) {
            at->weight = weight;
            find(i, from, type)->weight = weight;
            return;
        }
        o.push_back({to, type, weight});
        i.push_back({from, type, weight});
        ++count;
    }
    // The last entry overwrites the removed one, so list order changes only at that slot.
    static void swap_remove(std::vector<Entry>& list, std::vector<Entry>::iterator at) {
        *at = list.back();
        list.pop_back();
    }
    // Returns false and changes nothing when from has no out list or the edge is absent; the
    // matching in entry then exists because add always writes both.
    bool remove(const std::string& from, const std::string& to, const std::string& type) {
        auto o = out.find(from);
        if (o == out.end()) return false;
        auto at = find(o->second, to, type);
        if (at == o->second.end()) return false;
        swap_remove(o->second, at);
        swap_remove(in[to], find(in[to], from, type));
        --count;
        return true;
    }
    // Taking the id's own lists out first means a self-loop is met once, through the out list, and
    // counted once; the other ends lose their entries through erase, which keeps the rest in
    // order.
    void remove_all_for(const std::string& id) {
        if (auto o = out.find(id); o != out.end()) {
            auto taken = std::move(o->second);
            out.erase(o);
            for (const Entry& e : taken) {
                auto& list = in[e.other];
                list.erase(find(list, id, e.type));
                --count;
            }
        }
        if (auto i = in.find(id); i != in.end()) {
            auto taken = std::move(i->second);
            in.erase(i);
            for (const Entry& e : taken) {
                auto& list = out[e.other];
                list.erase(find(list, id, e.type));
                --count;
            }
        }
    }
    // Outgoing edges come first in list order, then incoming ones, with a self-loop listed once
    // from the out side; empty entries for id are erased afterwards.
    std::vector<EdgeKey> involving(const std::string& id) {
        std::vector<EdgeKey> keys;
        for (const Entry& e : out[id]) keys.push_back({id, e.other, e.type});
        for (const Entry& e : in[id]) {
            if (e.other != id) keys.push_back({e.other, id, e.type});
        }
        if (out[id].empty()) out.erase(id);
        if (in[id].empty()) in.erase(id);
        return keys;
    }
};

// std::to_string prints six decimals, and the weights used are whole numbers, so both sides format
// identically.
std::vector<std::string> listed(const EdgeStore& store, const std::string& id, EdgeDirection direction) {
    std::vector<std::string> lines;
    for (const Edge& e : store.get_edges(id, direction, std::nullopt)) {
        lines.push_back(e.from_id + ">" + e.to_id + ":" + e.edge_type + "=" + std::to_string(e.weight));
    }
    return lines;
}

std::vector<std::string> listed(const LiteralEdges& model, const std::string& id, bool outgoing) {
    std::vector<std::string> lines;
    const auto& map = outgoing ? model.out : model.in;
    auto it = map.find(id);
    if (it == map.end()) return lines;
    for (const auto& e : it->second) {
        const std::string& from = outgoing ? id : e.other;
        const std::string& to = outgoing ? e.other : id;
        lines.push_back(from + ">" + to + ":" + e.type + "=" + std::to_string(e.weight));
    }
    return lines;
}

}  // namespace

TEST(EdgeStore, RandomWritesKeepTheListsAndOrderOfTheLiteralRules) {
    std::mt19937 rng(7);
    const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "g", "h"};
    const std::vector<std::string> types = {"x", "y"};
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    EdgeStore store;
    LiteralEdges model;
    for (int step = 0; step < 6000; ++step) {
        // Draws 0 to 5 add, 6 to 8 remove and 9 deletes two ids: about 60, 30 and 10 percent of
        // steps.
        const unsigned op = rng() % 10;
        if (op < 6) {
            const std::string from = pick(ids), to = pick(ids), type = pick(types);
            const float weight = static_cast<float>(rng() % 100);
            const bool is_new = store.add_edge(Edge{from, to, type, weight, std::nullopt});
            const std::size_t before = model.count;
            model.add(from, to, type, weight);
            // add_edge reports whether the edge was new, which must match whether the model's
            // count grew.
            ASSERT_EQ(is_new, model.count > before);
        } else if (op < 9) {
            const std::string from = pick(ids), to = pick(ids), type = pick(types);
            ASSERT_EQ(store.remove_edge(from, to, type), model.remove(from, to, type));
        } else {
            // Deleting two ids at once must equal deleting them one after the other.
            const std::vector<std::string> gone = {pick(ids), pick(ids)};
            // Expected keys are gone[0]'s edges, then what gone[1] still has once gone[0] is
            // removed; a repeated id adds nothing the second time.
            std::vector<EdgeKey> expected = model.involving(gone[0]);
            model.remove_all_for(gone[0]);
            for (EdgeKey& k : model.involving(gone[1])) expected.push_back(std::move(k));
            model.remove_all_for(gone[1]);
            // edges_involving is taken before remove_all_for, while the edges still exist.
            ASSERT_EQ(store.edges_involving(gone), expected);
            store.remove_all_for(gone);
        }
        ASSERT_EQ(store.edge_count(), model.count);
        for (const std::string& id : ids) {
            ASSERT_EQ(listed(store, id, EdgeDirection::Outgoing), listed(model, id, true)) << "step " << step;
            ASSERT_EQ(listed(store, id, EdgeDirection::Incoming), listed(model, id, false)) << "step " << step;
        }
        std::set<std::string> keys;
        for (const auto& [id, list] : model.out) keys.insert(id);
        for (const auto& [id, list] : model.in) keys.insert(id);
        auto node_ids = store.node_ids();
        // node_ids must equal every key in either model map, including ids whose lists have
        // emptied.
        ASSERT_EQ(std::set<std::string>(node_ids.begin(), node_ids.end()), keys) << "step " << step;
    }
}

TEST(EdgeStore, StoredFormRoundTripsAndRefusesEveryTruncation) {
    EdgeStore store;
    store.add_edge(Edge{"a", "b", "x", 0.5f, Json{{"k", 1}, {"list", {1, 2}}}});
    store.add_edge(Edge{"b", "a", "y", 2.0f, std::nullopt});
    // A non-ASCII id, a self-loop and scalar metadata exercise the string and JSON paths.
    store.add_edge(Edge{"ü", "ü", "self", 1.0f, Json("text")});
    const auto bytes = store.to_bytes();
    EdgeStore back = EdgeStore::from_bytes(bytes);
    EXPECT_EQ(back.edge_count(), 3u);
    // Re-encoding the loaded store gives identical bytes, so edge order and metadata survive a
    // load.
    EXPECT_EQ(back.to_bytes(), bytes);
    ASSERT_TRUE(back.get_edge("a", "b", "x"));
    EXPECT_EQ(*back.get_edge("a", "b", "x")->metadata, (Json{{"k", 1}, {"list", {1, 2}}}));
    // Every strict prefix, from empty to one byte short, must fail with the EdgeStore prefix in
    // its message.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        try {
            EdgeStore::from_bytes(std::span(bytes).first(cut));
            ADD_FAILURE() << "a store cut to " << cut << " bytes loaded";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("Failed to deserialize EdgeStore: "), std::string::npos);
        }
    }
    // A count no input could hold is refused before anything is reserved for it.
    std::vector<std::uint8_t> huge = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    EXPECT_THROW(EdgeStore::from_bytes(huge), Error);
}

TEST(EdgeStore, MetadataThatIsNotOneJsonValueLeavesOnlyThatEdgeWithout) {
    std::vector<std::uint8_t> bytes;
    CompactWriter out(bytes);
    // The stored form by hand: an edge count, then per edge from, to, type, an f32 weight and
    // optional metadata text.
    out.size(2);
    for (const char* text : {"{\"k\": 1} trailing", "[1, 2]"}) {
        out.string("a");
        out.string(text[0] == '{' ? "b" : "c");
        out.string("x");
        out.f32(1.0f);
        out.option_tag(true);
        out.string(text);
    }
    // The first text is a JSON object followed by more text, so that edge loads with no metadata
    // while the load and the second edge succeed.
    EdgeStore store = EdgeStore::from_bytes(bytes);
    EXPECT_EQ(store.edge_count(), 2u);
    EXPECT_FALSE(store.get_edge("a", "b", "x")->metadata);
    EXPECT_EQ(*store.get_edge("a", "c", "x")->metadata, Json::parse("[1, 2]"));
}

TEST(EdgeStore, DeletingIdsLinkedToAHubKeepsTheHubsOrder) {
    EdgeStore store;
    for (int i = 0; i < 1000; ++i) store.add_edge(Edge{"n" + std::to_string(i), "hub", "x", 1.0f, std::nullopt});
    std::vector<std::string> gone;
    // Removes sources n0, n3, n6 and so on, 334 of the 1000.
    for (int i = 0; i < 1000; i += 3) gone.push_back("n" + std::to_string(i));
    store.remove_all_for(gone);
    const auto incoming = store.neighbors("hub", EdgeDirection::Incoming, std::nullopt);
    std::vector<std::string> expected;
    for (int i = 0; i < 1000; ++i) {
        if (i % 3 != 0) expected.push_back("n" + std::to_string(i));
    }
    // The survivors keep their original relative order in the hub's incoming list.
    EXPECT_EQ(incoming, expected);
    // The positions moved with the entries: each remaining edge is still found and removable.
    for (const std::string& id : expected) ASSERT_TRUE(store.remove_edge(id, "hub", "x")) << id;
    EXPECT_EQ(store.edge_count(), 0u);
}

namespace {

// The breadth-first walk written out literally over neighbors(): parents are first discoverers,
// and the walk stops at the first discovery of the target.
std::optional<std::vector<std::string>> literal_shortest_path(const EdgeStore& store, const std::string& from,
                                                              const std::string& to, EdgeDirection direction,
                                                              std::uint32_t max_depth, graph::TypeFilter type) {
    // The start is its own path, even at depth 0.
    if (from == to) return std::vector<std::string>{from};
    // The start's parent is empty text, which rebuilding never reads because it stops at from.
    std::map<std::string, std::string> parent{{from, ""}};
    std::vector<std::pair<std::string, std::uint32_t>> queue{{from, 0}};
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const auto [n, d] = queue[head];
        // Nodes at max_depth are not expanded, so a found path has at most max_depth edges.
        if (d >= max_depth) continue;
        for (const std::string& m : store.neighbors(n, direction, type)) {
            if (parent.contains(m)) continue;
            parent[m] = n;
            // Stopping at the first discovery fixes which of several equal-length paths is
            // returned: the one neighbors() order reaches first.
            if (m == to) {
                std::vector<std::string> path{to};
                while (path.back() != from) path.push_back(parent[path.back()]);
                return std::vector<std::string>(path.rbegin(), path.rend());
            }
            queue.emplace_back(m, d + 1);
        }
    }
    return std::nullopt;
}

}  // namespace

TEST(EdgeStore, SearchFromBothEndsGivesTheWalksPath) {
    std::mt19937 rng(11);
    for (int graph = 0; graph < 40; ++graph) {
        EdgeStore store;
        // 5 to 64 nodes and up to four times as many edges, about a quarter of them typed y.
        const int nodes = 5 + static_cast<int>(rng() % 60);
        const int edges = static_cast<int>(rng() % (nodes * 4));
        for (int e = 0; e < edges; ++e) {
            // A few hubs: squaring a uniform draw favours low node numbers.
            const auto pick = [&] {
                // u = 0.5 maps a quarter of the way along, so half the draws land among the lowest
                // quarter of ids.
                const double u = static_cast<double>(rng()) / rng.max();
                return "n" + std::to_string(static_cast<int>(u * u * nodes));
            };
            store.add_edge(Edge{pick(), pick(), rng() % 4 == 0 ? "y" : "x", 1.0f, std::nullopt});
        }
        for (int query = 0; query < 60; ++query) {
            const std::string from = "n" + std::to_string(rng() % nodes), to = "n" + std::to_string(rng() % nodes);
            // Direction is drawn from the values 0 to 2 and depth from 0 to 6, and a third of
            // queries filter on type x.
            const auto direction = static_cast<EdgeDirection>(rng() % 3);
            const std::uint32_t depth = rng() % 7;
            const graph::TypeFilter type = rng() % 3 == 0 ? graph::TypeFilter("x") : std::nullopt;
            const auto expected = literal_shortest_path(store, from, to, direction, depth, type);
            ASSERT_EQ(store.shortest_path(from, to, direction, depth, type), expected)
                << "graph " << graph << ": " << from << " -> " << to << " depth " << depth;
            // has_path must agree with whether the walk found any path.
            ASSERT_EQ(store.has_path(from, to, direction, depth, type), expected.has_value());
        }
    }
}
