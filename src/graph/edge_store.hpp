// Typed, directed, weighted edges between string ids, and the breadth-first queries over them.
//
// An edge is identified by (from_id, to_id, edge_type); adding the same triple again replaces
// its weight and metadata. Ids are interned to dense node numbers and types to type numbers, so
// an adjacency entry is 16 bytes and a walk compares integers. Each node keeps its outgoing and
// incoming lists in the order edges were added (a removal moves the list's last entry into the
// freed place); EdgePositions finds any edge's place in both lists in O(1). The store is not
// thread-safe: its owner serializes writes against reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "graph/adjacency_list.hpp"
#include "graph/edge_positions.hpp"

namespace tavrin::graph {

enum class EdgeDirection : std::uint8_t { Outgoing, Incoming, Both };

struct Edge {
    std::string from_id;
    std::string to_id;
    std::string edge_type;
    float weight = 1.0f;
    std::optional<Json> metadata;
};

struct EdgeKey {
    std::string from_id;
    std::string to_id;
    std::string edge_type;
    bool operator==(const EdgeKey&) const = default;
};

// A node found by traverse_edges, at `depth` hops, through `edge`.
struct TraversalHit {
    std::string id;
    std::uint32_t depth = 0;
    Edge edge;
};

struct Subgraph {
    std::vector<std::string> node_ids;
    std::vector<Edge> edges;
};

// Absent: every edge type.
using TypeFilter = std::optional<std::string_view>;

class EdgeStore {
public:
    static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);
    // An id with edge entries has a node number, which names it until the id loses its last
    // entry; the number may then be reused for another id, with a new epoch. Callers that keep
    // state per node (a cache of converted names) key it by store instance, number and epoch.
    using NodeNumber = std::uint32_t;

    EdgeStore();
    EdgeStore(EdgeStore&&) noexcept = default;
    EdgeStore& operator=(EdgeStore&&) noexcept = default;
    EdgeStore(const EdgeStore&) = delete;
    EdgeStore& operator=(const EdgeStore&) = delete;

    // --- Writes -----------------------------------------------------------------------------
    // Inserts the edge or replaces the weight and metadata of the same triple; returns whether
    // the edge is new.
    bool add_edge(Edge edge);
    // The same with the ids and type as views: nothing is copied for ids the store has.
    bool add_edge(std::string_view from_id, std::string_view to_id, std::string_view edge_type, float weight,
                  std::optional<Json> metadata);
    // Removes the edge; false when there is none. The last entry of each list takes its place.
    bool remove_edge(std::string_view from_id, std::string_view to_id, std::string_view edge_type);
    // Removes every edge with one of these ids at either end, and the ids' adjacency entries.
    // The other lists keep the order of their remaining entries. Each list is rewritten once
    // however many of the ids it names, so deleting many records linked to one hub is linear.
    void remove_all_for(std::span<const std::string> ids);
    // The edges remove_all_for(ids) removes, each once: for each id in order, its outgoing
    // edges in list order, then its incoming ones (self-loops already listed), leaving out
    // edges to an earlier id of the list, which were listed with it.
    std::vector<EdgeKey> edges_involving(std::span<const std::string> ids) const;
    // Removes every edge whose source or target fails `is_live`.
    void gc_orphaned(const std::function<bool(std::string_view)>& is_live);

    // --- Reads ------------------------------------------------------------------------------
    bool contains(std::string_view from_id, std::string_view to_id, std::string_view edge_type) const;
    std::optional<Edge> get_edge(std::string_view from_id, std::string_view to_id, std::string_view edge_type) const;
    // Outgoing edges in list order, incoming ones, or (Both) the outgoing then the incoming
    // ones without self-loops, so a self-loop is listed once.
    std::vector<Edge> get_edges(std::string_view id, EdgeDirection direction, TypeFilter type) const;
    // The far ends of the edges get_edges would give, except that under Both a self-loop and an
    // id linked both ways are listed twice.
    std::vector<std::string> neighbors(std::string_view id, EdgeDirection direction, TypeFilter type) const;
    // The length of get_edges(id, direction, type), counted without building it.
    std::size_t node_degree(std::string_view id, EdgeDirection direction, TypeFilter type) const;
    std::vector<Edge> all_edges() const;
    std::uint64_t edge_count() const { return edge_count_; }
    std::vector<std::string> edge_types() const;
    // Every id with an adjacency entry, including ids whose lists became empty by remove_edge.
    std::vector<std::string> node_ids() const;
    // Bytes the store holds, for reporting.
    std::size_t memory_bytes() const;

    // --- Node numbers --------------------------------------------------------------------------
    std::uint64_t instance() const { return instance_; }
    std::string_view node_name(NodeNumber node) const { return node_names_[node]; }
    // How many times a node number was freed (and so may name another id once reused).
    std::uint64_t freed_node_count() const { return freed_node_count_; }
    // traverse and neighbors with node numbers in place of ids.
    std::vector<NodeNumber> traverse_nodes(std::string_view start, EdgeDirection direction, std::uint32_t max_depth,
                                           TypeFilter type, std::size_t limit = kNoLimit) const;
    std::vector<NodeNumber> neighbor_nodes(std::string_view id, EdgeDirection direction, TypeFilter type) const;

    // --- Breadth-first queries (unweighted: hops) --------------------------------------------
    // Ids reachable within max_depth hops, in discovery order, start excluded, each once; the
    // walk stops as soon as `limit` ids are found.
    std::vector<std::string> traverse(std::string_view start, EdgeDirection direction, std::uint32_t max_depth,
                                      TypeFilter type, std::size_t limit = kNoLimit) const;
    // The same walk, reporting each discovered id with its depth and discovery edge.
    std::vector<TraversalHit> traverse_edges(std::string_view start, EdgeDirection direction, std::uint32_t max_depth,
                                             TypeFilter type, std::size_t limit = kNoLimit) const;
    // The given ids and their neighbours, each once: the given ids first, then the neighbours
    // in discovery order.
    std::vector<std::string> expand(std::span<const std::string> ids, EdgeDirection direction, TypeFilter type) const;
    bool has_path(std::string_view from_id, std::string_view to_id, EdgeDirection direction, std::uint32_t max_depth,
                  TypeFilter type) const;
    // A shortest path in hops within max_depth, both ends included; among equally short ones
    // the one discovered first by neighbour order.
    std::optional<std::vector<std::string>> shortest_path(std::string_view from_id, std::string_view to_id,
                                                          EdgeDirection direction, std::uint32_t max_depth,
                                                          TypeFilter type) const;
    // The id, the ids traverse reaches from it, and every edge (of the type) between two of them.
    Subgraph subgraph(std::string_view id, std::uint32_t max_depth, EdgeDirection direction, TypeFilter type) const;

    // --- Stored form ---------------------------------------------------------------------------
    // Edge count, then each edge: from, to, type (strings), weight (f32), metadata (absent, or
    // its compact JSON text). Edges in node order, each node's outgoing list in order.
    std::vector<std::uint8_t> to_bytes() const;
    // Throws "Failed to deserialize EdgeStore: {}" for bytes that do not decode. Metadata text
    // that is not one JSON value leaves that edge without metadata.
    static EdgeStore from_bytes(std::span<const std::uint8_t> bytes);

private:
    using NodeIndex = std::uint32_t;
    using TypeIndex = std::uint32_t;
    static constexpr std::uint32_t kNoMetadata = 0xFFFFFFFFu;

    struct Node {
        AdjacencyList out;
        AdjacencyList in;
        bool has_out = false;  // the id has an outgoing list (possibly emptied by remove_edge)
        bool has_in = false;
        bool in_use = false;  // false: a freed number, on free_nodes_
    };
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using NameMap = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;
    // Searches below take the type as a number; a type no edge has ever had matches nothing.
    struct TypeMatch {
        bool any = true;
        TypeIndex type = 0;
        bool impossible = false;
        bool operator()(TypeIndex t) const { return any || t == type; }
    };

    std::optional<NodeIndex> node_of(std::string_view id) const;
    NodeIndex intern_node(std::string_view id);
    void free_node(NodeIndex n);
    TypeIndex intern_type(std::string_view type);
    TypeMatch match_type(TypeFilter type) const;
    std::uint32_t store_metadata(std::optional<Json> metadata);
    void release_metadata(std::uint32_t ref);
    void forget_edge(TypeIndex type, std::uint32_t metadata);
    Edge make_edge(NodeIndex from, NodeIndex to, const Adjacent& a) const;
    // Removes the entries of `list` that `drop` selects, keeping the others' order, and moves
    // the positions of the entries that shifted (`outgoing`: the list is node n's outgoing one).
    template <typename Drop>
    void erase_keeping_order(NodeIndex n, bool outgoing, Drop drop);
    // Calls visit(far end, entry, outgoing?) for each adjacency entry of n that the direction
    // and type select, outgoing ones first; stops when visit returns false.
    template <typename Visit>
    bool for_each_adjacent(NodeIndex n, EdgeDirection direction, const TypeMatch& type, Visit visit) const;
    // Walks expand nodes in an order known ahead (a queue, a layer): the record of a node some
    // places on is brought into cache first, then its lists, then the walk's marks of the
    // nodes they name, so their loads overlap instead of each stalling the walk on a miss.
    // `nodes[at]` is being expanded; `marks` is the walk's per-node mark array.
    void prefetch_ahead(const NodeIndex* nodes, std::size_t at, std::size_t count, EdgeDirection direction,
                        const std::uint32_t* marks) const;
    // The walks' inner loop: marks each far end of the node's selected lists that is not yet
    // marked (`stamp[m] == current`) and calls on_new(far end, list, position, outgoing?) for
    // it, in list order; stops and returns false when on_new does.
    template <typename OnNew>
    bool mark_new_adjacent(const Node& node, EdgeDirection direction, const TypeMatch& type, std::uint32_t* stamp,
                           std::uint32_t current, OnNew on_new) const;
    std::optional<std::uint32_t> distance_between(NodeIndex from, NodeIndex to, EdgeDirection direction,
                                                  std::uint32_t max_depth, const TypeMatch& type,
                                                  std::vector<std::vector<NodeIndex>>& forward,
                                                  std::uint32_t& forward_depth) const;
    template <typename OnFound>
    void breadth_first(NodeIndex start, EdgeDirection direction, std::uint32_t max_depth, const TypeMatch& type,
                       OnFound on_found) const;

    std::uint64_t instance_;
    std::vector<Node> nodes_;
    std::vector<std::string> node_names_;
    std::uint64_t freed_node_count_ = 0;
    // Ids to node numbers: open addressing over (hash tag, number), the ids themselves compared
    // in node_names_, so the index keeps no second copy of them. At most 3/4 full.
    struct NameSlot {
        std::uint32_t tag;   // the id hash's high half
        std::uint32_t node;  // kFreeSlot: empty
    };
    static constexpr std::uint32_t kFreeSlot = 0xFFFFFFFFu;
    std::size_t name_home(std::uint64_t hash) const {
        return static_cast<std::size_t>(hash) & (name_slots_.size() - 1);
    }
    void index_name(NodeIndex n);
    void unindex_name(NodeIndex n);
    std::vector<NameSlot> name_slots_;
    std::size_t named_nodes_ = 0;
    std::vector<NodeIndex> free_nodes_;
    std::vector<std::string> type_names_;
    NameMap type_index_;
    std::vector<std::uint64_t> type_edges_;  // edges per type, for edge_types()
    std::vector<Json> metadata_;
    std::vector<std::uint32_t> free_metadata_;
    EdgePositions positions_;
    std::uint64_t edge_count_ = 0;
};

// Edge metadata as stored and logged (compact JSON text). Text that is not one JSON value gives
// no metadata: the edge itself is intact, and the rest of the edges load.
std::optional<Json> parse_edge_metadata(std::span<const std::uint8_t> text);

// "outgoing", "incoming", "both"; anything else is an InvalidArgument error "Invalid direction
// '{}'. Expected 'outgoing', 'incoming', or 'both'.".
EdgeDirection parse_direction(std::string_view text);

}  // namespace tavrin::graph
