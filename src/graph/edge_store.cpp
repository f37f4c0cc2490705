#include "graph/edge_store.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <utility>

#include "core/byte_codec.hpp"
#include "core/error.hpp"

namespace tavrin::graph {

namespace {

// Marks of the walks on this thread. A node is visited when its stamp equals the current walk's
// stamp; each walk takes a new stamp, so nothing is cleared between walks and a walk costs what
// it reaches, not the size of the graph. `distance` is the searches from both ends' distance of
// each node they visited.
struct WalkMarks {
    std::vector<std::uint32_t> stamp;
    std::vector<std::uint32_t> distance;
    std::uint32_t current = 0;

    void begin(std::size_t nodes) {
        if (stamp.size() < nodes) {
            stamp.resize(nodes, 0);
            distance.resize(nodes, 0);
        }
        if (++current == 0) {  // the stamps wrapped: old marks could match again
            std::fill(stamp.begin(), stamp.end(), 0);
            current = 1;
        }
    }
    bool visit(std::uint32_t n) {
        if (stamp[n] == current) return false;
        stamp[n] = current;
        return true;
    }
    bool visited(std::uint32_t n) const { return stamp[n] == current; }
};

WalkMarks& walk_marks() {
    thread_local WalkMarks marks;
    return marks;
}

constexpr std::uint32_t kMaxNodes = 0xFFFFFFFEu;  // EdgePositions reserves 0xFFFFFFFF

}  // namespace

std::optional<Json> parse_edge_metadata(std::span<const std::uint8_t> text) {
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

EdgeDirection parse_direction(std::string_view text) {
    if (text == "outgoing") return EdgeDirection::Outgoing;
    if (text == "incoming") return EdgeDirection::Incoming;
    if (text == "both") return EdgeDirection::Both;
    throw Error(format("Invalid direction '{}'. Expected 'outgoing', 'incoming', or 'both'.", text),
                ErrorKind::InvalidArgument);
}

EdgeStore::EdgeStore() {
    static std::atomic<std::uint64_t> instances{0};
    instance_ = ++instances;
}

// --- Interning ------------------------------------------------------------------------------

namespace {

std::uint64_t name_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

}  // namespace

std::optional<EdgeStore::NodeIndex> EdgeStore::node_of(std::string_view id) const {
    if (named_nodes_ == 0) return std::nullopt;
    const std::uint64_t hash = name_hash(id);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = name_slots_.size() - 1;
    for (std::size_t i = name_home(hash);; i = (i + 1) & mask) {
        const NameSlot slot = name_slots_[i];
        if (slot.node == kFreeSlot) return std::nullopt;
        if (slot.tag == tag && node_names_[slot.node] == id) return slot.node;
    }
}

void EdgeStore::index_name(NodeIndex n) {
    if ((named_nodes_ + 1) * 4 > name_slots_.size() * 3) {
        std::vector<NameSlot> old = std::move(name_slots_);
        name_slots_.assign(old.empty() ? 64 : old.size() * 2, NameSlot{0, kFreeSlot});
        named_nodes_ = 0;
        for (const NameSlot& slot : old) {
            if (slot.node != kFreeSlot) index_name(slot.node);
        }
    }
    const std::uint64_t hash = name_hash(node_names_[n]);
    const std::size_t mask = name_slots_.size() - 1;
    std::size_t i = name_home(hash);
    while (name_slots_[i].node != kFreeSlot) i = (i + 1) & mask;
    name_slots_[i] = NameSlot{static_cast<std::uint32_t>(hash >> 32), n};
    ++named_nodes_;
}

void EdgeStore::unindex_name(NodeIndex n) {
    const std::size_t mask = name_slots_.size() - 1;
    std::size_t hole = name_home(name_hash(node_names_[n]));
    while (name_slots_[hole].node != n) hole = (hole + 1) & mask;
    // Later entries of the probe run move back into the hole unless that would put them before
    // their home slot, so every run stays unbroken.
    for (std::size_t i = (hole + 1) & mask; name_slots_[i].node != kFreeSlot; i = (i + 1) & mask) {
        const std::size_t want = name_home(name_hash(node_names_[name_slots_[i].node]));
        const bool can_move = hole <= i ? (want <= hole || want > i) : (want <= hole && want > i);
        if (can_move) {
            name_slots_[hole] = name_slots_[i];
            hole = i;
        }
    }
    name_slots_[hole].node = kFreeSlot;
    --named_nodes_;
}

EdgeStore::NodeIndex EdgeStore::intern_node(std::string_view id) {
    if (auto n = node_of(id)) return *n;
    NodeIndex n;
    if (!free_nodes_.empty()) {
        n = free_nodes_.back();
        free_nodes_.pop_back();
        node_names_[n] = std::string(id);
    } else {
        if (nodes_.size() >= kMaxNodes) throw Error("edge store holds too many ids", ErrorKind::InvalidArgument);
        n = static_cast<NodeIndex>(nodes_.size());
        nodes_.emplace_back();
        node_names_.emplace_back(id);
    }
    nodes_[n].in_use = true;
    index_name(n);
    return n;
}

void EdgeStore::free_node(NodeIndex n) {
    unindex_name(n);
    std::string().swap(node_names_[n]);
    Node& node = nodes_[n];
    node = Node{};
    ++freed_node_count_;
    free_nodes_.push_back(n);
}

EdgeStore::TypeIndex EdgeStore::intern_type(std::string_view type) {
    auto it = type_index_.find(type);
    if (it != type_index_.end()) return it->second;
    const auto t = static_cast<TypeIndex>(type_names_.size());
    type_names_.emplace_back(type);
    type_edges_.push_back(0);
    type_index_.emplace(type_names_.back(), t);
    return t;
}

EdgeStore::TypeMatch EdgeStore::match_type(TypeFilter type) const {
    if (!type) return TypeMatch{};
    auto it = type_index_.find(*type);
    if (it == type_index_.end()) return TypeMatch{false, 0, true};
    return TypeMatch{false, it->second, false};
}

std::uint32_t EdgeStore::store_metadata(std::optional<Json> metadata) {
    if (!metadata) return kNoMetadata;
    if (!free_metadata_.empty()) {
        const std::uint32_t ref = free_metadata_.back();
        free_metadata_.pop_back();
        metadata_[ref] = std::move(*metadata);
        return ref;
    }
    metadata_.push_back(std::move(*metadata));
    return static_cast<std::uint32_t>(metadata_.size() - 1);
}

void EdgeStore::release_metadata(std::uint32_t ref) {
    if (ref == kNoMetadata) return;
    metadata_[ref] = Json();
    free_metadata_.push_back(ref);
}

void EdgeStore::forget_edge(TypeIndex type, std::uint32_t metadata) {
    release_metadata(metadata);
    --type_edges_[type];
    if (edge_count_ > 0) --edge_count_;
}

Edge EdgeStore::make_edge(NodeIndex from, NodeIndex to, const Adjacent& a) const {
    Edge edge{node_names_[from], node_names_[to], type_names_[a.type], a.weight, std::nullopt};
    if (a.metadata != kNoMetadata) edge.metadata = metadata_[a.metadata];
    return edge;
}

// --- Writes ---------------------------------------------------------------------------------

bool EdgeStore::add_edge(Edge edge) {
    return add_edge(edge.from_id, edge.to_id, edge.edge_type, edge.weight, std::move(edge.metadata));
}

bool EdgeStore::add_edge(std::string_view from_id, std::string_view to_id, std::string_view edge_type, float weight,
                         std::optional<Json> metadata) {
    const NodeIndex from = intern_node(from_id);
    const NodeIndex to = intern_node(to_id);
    const TypeIndex type = intern_type(edge_type);
    nodes_[from].has_out = true;
    nodes_[to].has_in = true;
    bool added = false;
    EdgePositions::Entry& entry = positions_.find_or_insert(from, to, type, added);
    if (!added) {
        AdjacencyList& out = nodes_[from].out;
        release_metadata(out[entry.out_pos].metadata);
        const std::uint32_t stored = store_metadata(std::move(metadata));
        out.set_payload(entry.out_pos, weight, stored);
        nodes_[to].in.set_payload(entry.in_pos, weight, stored);
        return false;
    }
    const std::uint32_t stored = store_metadata(std::move(metadata));
    AdjacencyList& out = nodes_[from].out;
    AdjacencyList& in = nodes_[to].in;
    entry.out_pos = static_cast<std::uint32_t>(out.size());
    entry.in_pos = static_cast<std::uint32_t>(in.size());
    out.push_back(Adjacent{to, type, weight, stored});
    in.push_back(Adjacent{from, type, weight, stored});
    ++type_edges_[type];
    ++edge_count_;
    return true;
}

bool EdgeStore::remove_edge(std::string_view from_id, std::string_view to_id, std::string_view edge_type) {
    const auto from = node_of(from_id);
    const auto to = node_of(to_id);
    const auto type = type_index_.find(edge_type);
    if (!from || !to || type == type_index_.end()) return false;
    const EdgePositions::Entry* at = positions_.find(*from, *to, type->second);
    if (at == nullptr) return false;
    const std::uint32_t out_pos = at->out_pos;
    const std::uint32_t in_pos = at->in_pos;
    positions_.erase(*from, *to, type->second);

    AdjacencyList& out = nodes_[*from].out;
    const Adjacent removed = out[out_pos];
    forget_edge(removed.type, removed.metadata);
    if (out_pos + 1 != out.size()) {
        const Adjacent last = out.back();
        out.set(out_pos, last);
        positions_.find(*from, last.other, last.type)->out_pos = out_pos;
    }
    out.pop_back();
    AdjacencyList& in = nodes_[*to].in;
    if (in_pos + 1 != in.size()) {
        const Adjacent last = in.back();
        in.set(in_pos, last);
        positions_.find(last.other, *to, last.type)->in_pos = in_pos;
    }
    in.pop_back();
    return true;
}

template <typename Drop>
void EdgeStore::erase_keeping_order(NodeIndex n, bool outgoing, Drop drop) {
    AdjacencyList& list = outgoing ? nodes_[n].out : nodes_[n].in;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Adjacent a = list[i];
        if (drop(a)) continue;
        if (kept != i) {
            list.set(kept, a);
            auto pos = static_cast<std::uint32_t>(kept);
            if (outgoing) {
                positions_.find(n, a.other, a.type)->out_pos = pos;
            } else {
                positions_.find(a.other, n, a.type)->in_pos = pos;
            }
        }
        ++kept;
    }
    list.truncate(kept);
}

void EdgeStore::remove_all_for(std::span<const std::string> ids) {
    // The nodes to remove, and their neighbours outside that set, whose lists lose entries.
    std::unordered_set<NodeIndex> removed;
    for (const std::string& id : ids) {
        if (auto n = node_of(id)) removed.insert(*n);
    }
    if (removed.empty()) return;
    std::unordered_set<NodeIndex> touched;
    for (NodeIndex n : removed) {
        // Each edge is forgotten once: through its source's outgoing list when the source goes,
        // else through the target's incoming list.
        for (const Adjacent& a : nodes_[n].out) {
            positions_.erase(n, a.other, a.type);
            forget_edge(a.type, a.metadata);
            if (!removed.contains(a.other)) touched.insert(a.other);
        }
        for (const Adjacent& a : nodes_[n].in) {
            if (removed.contains(a.other)) continue;
            positions_.erase(a.other, n, a.type);
            forget_edge(a.type, a.metadata);
            touched.insert(a.other);
        }
    }
    auto gone = [&](const Adjacent& a) { return removed.contains(a.other); };
    for (NodeIndex n : touched) {
        erase_keeping_order(n, true, gone);
        erase_keeping_order(n, false, gone);
    }
    for (NodeIndex n : removed) free_node(n);
}

std::vector<EdgeKey> EdgeStore::edges_involving(std::span<const std::string> ids) const {
    // Position in `ids` of each id's first occurrence: an edge to an earlier id was listed there.
    std::unordered_map<NodeIndex, std::size_t> order;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (auto n = node_of(ids[i])) order.emplace(*n, i);
    }
    std::vector<EdgeKey> keys;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto n = node_of(ids[i]);
        if (!n || order.at(*n) != i) continue;
        auto listed_earlier = [&](NodeIndex other) {
            auto it = order.find(other);
            return it != order.end() && it->second < i;
        };
        for (const Adjacent& a : nodes_[*n].out) {
            if (!listed_earlier(a.other)) keys.push_back({node_names_[*n], node_names_[a.other], type_names_[a.type]});
        }
        for (const Adjacent& a : nodes_[*n].in) {
            if (a.other != *n && !listed_earlier(a.other)) {
                keys.push_back({node_names_[a.other], node_names_[*n], type_names_[a.type]});
            }
        }
    }
    return keys;
}

void EdgeStore::gc_orphaned(const std::function<bool(std::string_view)>& is_live) {
    std::vector<EdgeKey> dead;
    for (NodeIndex n = 0; n < nodes_.size(); ++n) {
        for (const Adjacent& a : nodes_[n].out) {
            if (!is_live(node_names_[n]) || !is_live(node_names_[a.other])) {
                dead.push_back({node_names_[n], node_names_[a.other], type_names_[a.type]});
            }
        }
    }
    for (const EdgeKey& key : dead) remove_edge(key.from_id, key.to_id, key.edge_type);
}

// --- Reads ----------------------------------------------------------------------------------

void EdgeStore::prefetch_ahead(const NodeIndex* nodes, std::size_t at, std::size_t count, EdgeDirection direction,
                               const std::uint32_t* marks) const {
    // Three stages: the node record eight places ahead; the far ends of the one four places
    // ahead (its record was fetched four expansions ago), whose first line holds sixteen; the
    // marks of the first entries of the one two places ahead.
    constexpr std::size_t kRecordAhead = 8, kListAhead = 4, kMarksAhead = 2, kMarkedEntries = 16;
    if (at + kRecordAhead < count) __builtin_prefetch(&nodes_[nodes[at + kRecordAhead]]);
    auto selected = [&](const Node& node, auto fn) {
        if (direction != EdgeDirection::Incoming) fn(node.out);
        if (direction != EdgeDirection::Outgoing) fn(node.in);
    };
    if (at + kListAhead < count) {
        selected(nodes_[nodes[at + kListAhead]], [](const AdjacencyList& list) {
            if (!list.empty()) __builtin_prefetch(list.others());
        });
    }
    if (at + kMarksAhead < count) {
        selected(nodes_[nodes[at + kMarksAhead]], [&](const AdjacencyList& list) {
            const std::size_t n = std::min(list.size(), kMarkedEntries);
            const std::uint32_t* others = list.others();
            for (std::size_t i = 0; i < n; ++i) __builtin_prefetch(&marks[others[i]], 1);
        });
    }
}

template <typename Visit>
bool EdgeStore::for_each_adjacent(NodeIndex n, EdgeDirection direction, const TypeMatch& type, Visit visit) const {
    if (type.impossible) return true;
    const Node& node = nodes_[n];
    if (direction != EdgeDirection::Incoming) {
        for (const Adjacent& a : node.out) {
            if (type(a.type) && !visit(a.other, a, true)) return false;
        }
    }
    if (direction != EdgeDirection::Outgoing) {
        for (const Adjacent& a : node.in) {
            if (type(a.type) && !visit(a.other, a, false)) return false;
        }
    }
    return true;
}

bool EdgeStore::contains(std::string_view from_id, std::string_view to_id, std::string_view edge_type) const {
    const auto from = node_of(from_id);
    const auto to = node_of(to_id);
    const TypeMatch type = match_type(edge_type);
    return from && to && !type.impossible && positions_.find(*from, *to, type.type) != nullptr;
}

std::optional<Edge> EdgeStore::get_edge(std::string_view from_id, std::string_view to_id,
                                        std::string_view edge_type) const {
    const auto from = node_of(from_id);
    const auto to = node_of(to_id);
    const TypeMatch type = match_type(edge_type);
    if (!from || !to || type.impossible) return std::nullopt;
    const EdgePositions::Entry* at = positions_.find(*from, *to, type.type);
    if (at == nullptr) return std::nullopt;
    return make_edge(*from, *to, nodes_[*from].out[at->out_pos]);
}

std::vector<Edge> EdgeStore::get_edges(std::string_view id, EdgeDirection direction, TypeFilter type) const {
    std::vector<Edge> edges;
    const auto n = node_of(id);
    if (!n) return edges;
    for_each_adjacent(*n, direction, match_type(type), [&](NodeIndex other, const Adjacent& a, bool outgoing) {
        if (outgoing) {
            edges.push_back(make_edge(*n, other, a));
        } else if (direction != EdgeDirection::Both || other != *n) {
            edges.push_back(make_edge(other, *n, a));
        }
        return true;
    });
    return edges;
}

std::vector<EdgeStore::NodeNumber> EdgeStore::neighbor_nodes(std::string_view id, EdgeDirection direction,
                                                             TypeFilter type) const {
    std::vector<NodeNumber> nodes;
    const auto n = node_of(id);
    if (!n) return nodes;
    // One allocation: growing from empty would take one per doubling.
    const Node& node = nodes_[*n];
    nodes.reserve((direction != EdgeDirection::Incoming ? node.out.size() : 0) +
                  (direction != EdgeDirection::Outgoing ? node.in.size() : 0));
    for_each_adjacent(*n, direction, match_type(type), [&](NodeIndex other, const Adjacent&, bool) {
        nodes.push_back(other);
        return true;
    });
    return nodes;
}

std::vector<std::string> EdgeStore::neighbors(std::string_view id, EdgeDirection direction, TypeFilter type) const {
    std::vector<std::string> ids;
    for (NodeNumber node : neighbor_nodes(id, direction, type)) ids.push_back(node_names_[node]);
    return ids;
}

std::size_t EdgeStore::node_degree(std::string_view id, EdgeDirection direction, TypeFilter type) const {
    const auto n = node_of(id);
    if (!n) return 0;
    std::size_t degree = 0;
    for_each_adjacent(*n, direction, match_type(type), [&](NodeIndex other, const Adjacent&, bool outgoing) {
        // Under Both a self-loop is one edge, met once in each list.
        if (outgoing || direction != EdgeDirection::Both || other != *n) ++degree;
        return true;
    });
    return degree;
}

std::vector<Edge> EdgeStore::all_edges() const {
    std::vector<Edge> edges;
    edges.reserve(edge_count_);
    for (NodeIndex n = 0; n < nodes_.size(); ++n) {
        for (const Adjacent& a : nodes_[n].out) edges.push_back(make_edge(n, a.other, a));
    }
    return edges;
}

std::vector<std::string> EdgeStore::edge_types() const {
    std::vector<std::string> types;
    for (TypeIndex t = 0; t < type_names_.size(); ++t) {
        if (type_edges_[t] > 0) types.push_back(type_names_[t]);
    }
    return types;
}

std::vector<std::string> EdgeStore::node_ids() const {
    std::vector<std::string> ids;
    ids.reserve(named_nodes_);
    for (NodeIndex n = 0; n < nodes_.size(); ++n) {
        if (nodes_[n].in_use) ids.push_back(node_names_[n]);
    }
    return ids;
}

std::size_t EdgeStore::memory_bytes() const {
    std::size_t bytes = positions_.memory_bytes() + nodes_.capacity() * sizeof(Node);
    for (const Node& node : nodes_)
        bytes += (node.out.capacity() + node.in.capacity()) * sizeof(Adjacent);  // four cells an entry
    for (const std::string& name : node_names_) bytes += sizeof(std::string) + name.capacity() + 32;
    return bytes + metadata_.capacity() * sizeof(Json);
}

template <typename OnNew>
bool EdgeStore::mark_new_adjacent(const Node& node, EdgeDirection direction, const TypeMatch& type,
                                  std::uint32_t* stamp, std::uint32_t current, OnNew on_new) const {
    for (const bool outgoing : {true, false}) {
        if (direction == (outgoing ? EdgeDirection::Incoming : EdgeDirection::Outgoing)) continue;
        const AdjacencyList& list = outgoing ? node.out : node.in;
        const NodeIndex* others = list.others();
        for (std::size_t at = 0, size = list.size(); at < size; ++at) {
            const NodeIndex m = others[at];
            if (stamp[m] == current || !type(list.types()[at])) continue;
            stamp[m] = current;
            if (!on_new(m, list, at, outgoing)) return false;
        }
    }
    return true;
}

// --- Breadth-first queries ------------------------------------------------------------------

// The walk every query shares: nodes are marked when discovered, never listed twice, and a
// node at max_depth is reported but not expanded, so the work is bounded by what lies within
// max_depth hops. on_found(node, depth, parent, entry, outgoing) returns false to stop.
template <typename OnFound>
void EdgeStore::breadth_first(NodeIndex start, EdgeDirection direction, std::uint32_t max_depth, const TypeMatch& type,
                              OnFound on_found) const {
    WalkMarks& marks = walk_marks();
    marks.begin(nodes_.size());
    marks.visit(start);
    if (max_depth == 0 || type.impossible) return;
    // The mark array and stamp in locals: the walk's inner loop is a load of an entry and a
    // test of its mark, and the compiler keeps neither in a register through the marks'
    // thread-local reference.
    std::uint32_t* const stamp = marks.stamp.data();
    const std::uint32_t current = marks.current;
    // The queue in discovery order; `layer_end` is where the nodes of the layer being expanded
    // end, so depths need no storage of their own.
    std::vector<NodeIndex> queue;
    queue.reserve(64);  // most walks find dozens to hundreds: skip the first doublings
    queue.push_back(start);
    std::size_t layer_end = 1;
    std::uint32_t depth = 0;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        if (head == layer_end) {
            layer_end = queue.size();
            ++depth;
        }
        // Depths in the queue never decrease: the first node at max_depth ends the walk.
        if (depth >= max_depth) return;
        prefetch_ahead(queue.data(), head, queue.size(), direction, stamp);
        const NodeIndex n = queue[head];
        const bool go_on =
            mark_new_adjacent(nodes_[n], direction, type, stamp, current,
                              [&](NodeIndex m, const AdjacencyList& list, std::size_t at, bool outgoing) {
                                  if (!on_found(m, depth + 1, n, list[at], outgoing)) return false;
                                  queue.push_back(m);
                                  return true;
                              });
        if (!go_on) return;
    }
}

std::vector<EdgeStore::NodeNumber> EdgeStore::traverse_nodes(std::string_view start, EdgeDirection direction,
                                                             std::uint32_t max_depth, TypeFilter type,
                                                             std::size_t limit) const {
    std::vector<NodeNumber> found;
    const auto s = node_of(start);
    if (!s || limit == 0) return found;
    breadth_first(*s, direction, max_depth, match_type(type),
                  [&](NodeIndex m, std::uint32_t, NodeIndex, const auto&, bool) {
                      found.push_back(m);
                      return found.size() < limit;
                  });
    return found;
}

std::vector<std::string> EdgeStore::traverse(std::string_view start, EdgeDirection direction, std::uint32_t max_depth,
                                             TypeFilter type, std::size_t limit) const {
    std::vector<std::string> found;
    for (NodeNumber node : traverse_nodes(start, direction, max_depth, type, limit)) found.push_back(node_names_[node]);
    return found;
}

std::vector<TraversalHit> EdgeStore::traverse_edges(std::string_view start, EdgeDirection direction,
                                                    std::uint32_t max_depth, TypeFilter type, std::size_t limit) const {
    std::vector<TraversalHit> hits;
    const auto s = node_of(start);
    if (!s || limit == 0) return hits;
    breadth_first(
        *s, direction, max_depth, match_type(type),
        [&](NodeIndex m, std::uint32_t depth, NodeIndex n, const Adjacent& a, bool outgoing) {
            hits.push_back(TraversalHit{node_names_[m], depth, outgoing ? make_edge(n, m, a) : make_edge(m, n, a)});
            return hits.size() < limit;
        });
    return hits;
}

std::vector<std::string> EdgeStore::expand(std::span<const std::string> ids, EdgeDirection direction,
                                           TypeFilter type) const {
    std::vector<std::string> result;
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
        if (seen.insert(id).second) result.push_back(id);
    }
    const TypeMatch match = match_type(type);
    const std::size_t given = result.size();
    for (std::size_t i = 0; i < given; ++i) {
        const auto n = node_of(result[i]);
        if (!n) continue;
        for_each_adjacent(*n, direction, match, [&](NodeIndex other, const Adjacent&, bool) {
            if (seen.insert(node_names_[other]).second) result.push_back(node_names_[other]);
            return true;
        });
    }
    return result;
}

namespace {

EdgeDirection reversed(EdgeDirection direction) {
    switch (direction) {
        case EdgeDirection::Outgoing: return EdgeDirection::Incoming;
        case EdgeDirection::Incoming: return EdgeDirection::Outgoing;
        case EdgeDirection::Both: break;
    }
    return EdgeDirection::Both;
}

// Marks of the backward half of a search from both ends, apart from the forward walk's.
WalkMarks& backward_marks() {
    thread_local WalkMarks marks;
    return marks;
}

}  // namespace

// The hop distance from `from` to `to` within max_depth, by breadth-first searches from both
// ends that always grow the smaller frontier: on a graph whose hubs link most nodes, each side
// then stops about halfway instead of one side reaching everything within max_depth hops. The
// forward marks hold each reached node's distance from `from` (with its layers in `forward`),
// the backward marks its distance to `to`; both cover whole layers, `forward_depth` and
// `backward_depth` of them, which add up to the distance.
std::optional<std::uint32_t> EdgeStore::distance_between(NodeIndex from, NodeIndex to, EdgeDirection direction,
                                                         std::uint32_t max_depth, const TypeMatch& type,
                                                         std::vector<std::vector<NodeIndex>>& forward,
                                                         std::uint32_t& forward_depth) const {
    WalkMarks& ahead = walk_marks();
    WalkMarks& behind = backward_marks();
    ahead.begin(nodes_.size());
    behind.begin(nodes_.size());
    ahead.visit(from);
    ahead.distance[from] = 0;
    behind.visit(to);
    behind.distance[to] = 0;
    forward.assign(1, {from});
    std::vector<NodeIndex> backward{to};
    forward_depth = 0;
    std::uint32_t backward_depth = 0;
    if (type.impossible) return std::nullopt;
    const EdgeDirection against = reversed(direction);
    while (forward_depth + backward_depth < max_depth && !forward.back().empty() && !backward.empty()) {
        const bool grow_forward = forward.back().size() <= backward.size();
        WalkMarks& mine = grow_forward ? ahead : behind;
        const WalkMarks& other = grow_forward ? behind : ahead;
        const std::uint32_t depth = (grow_forward ? forward_depth : backward_depth) + 1;
        std::vector<NodeIndex> next;
        bool met = false;
        const std::vector<NodeIndex>& layer = grow_forward ? forward.back() : backward;
        const EdgeDirection way = grow_forward ? direction : against;
        // Marks in locals, as in breadth_first: this loop is the search's whole cost.
        std::uint32_t* const stamp = mine.stamp.data();
        std::uint32_t* const distance = mine.distance.data();
        const std::uint32_t current = mine.current;
        const std::uint32_t* const other_stamp = other.stamp.data();
        const std::uint32_t other_current = other.current;
        for (std::size_t i = 0; i < layer.size(); ++i) {
            prefetch_ahead(layer.data(), i, layer.size(), way, stamp);
            mark_new_adjacent(nodes_[layer[i]], way, type, stamp, current,
                              [&](NodeIndex m, const AdjacencyList&, std::size_t, bool) {
                                  distance[m] = depth;
                                  next.push_back(m);
                                  met = met || other_stamp[m] == other_current;
                                  return true;
                              });
        }
        if (grow_forward) {
            forward.push_back(std::move(next));
            forward_depth = depth;
        } else {
            backward = std::move(next);
            backward_depth = depth;
        }
        // Layers are whole and were apart before this one: a meeting now is at this distance.
        if (met) return forward_depth + backward_depth;
    }
    return std::nullopt;
}

bool EdgeStore::has_path(std::string_view from_id, std::string_view to_id, EdgeDirection direction,
                         std::uint32_t max_depth, TypeFilter type) const {
    if (from_id == to_id) return true;
    const auto from = node_of(from_id);
    const auto to = node_of(to_id);
    if (!from || !to) return false;
    std::vector<std::vector<NodeIndex>> forward;
    std::uint32_t forward_depth = 0;
    return distance_between(*from, *to, direction, max_depth, match_type(type), forward, forward_depth).has_value();
}

std::optional<std::vector<std::string>> EdgeStore::shortest_path(std::string_view from_id, std::string_view to_id,
                                                                 EdgeDirection direction, std::uint32_t max_depth,
                                                                 TypeFilter type) const {
    if (from_id == to_id) return std::vector<std::string>{std::string(from_id)};
    const auto from = node_of(from_id);
    const auto to = node_of(to_id);
    if (!from || !to) return std::nullopt;
    const TypeMatch match = match_type(type);
    std::vector<std::vector<NodeIndex>> forward;
    std::uint32_t forward_depth = 0;
    const auto distance = distance_between(*from, *to, direction, max_depth, match, forward, forward_depth);
    if (!distance) return std::nullopt;
    // The path a breadth-first walk from `from` would give: each node's parent is the first node
    // (in walk order) that reaches it, which makes the path the shortest one whose sequence of
    // neighbour positions is smallest. So from each node take the first neighbour that lies on
    // a shortest path. Beyond the forward layers, a node lies on one when its distance to `to`
    // is what remains; within them, when it is one layer further from `from` and leads on to a
    // node where the two searches met.
    WalkMarks& ahead = walk_marks();
    const WalkMarks& behind = backward_marks();
    constexpr std::uint32_t kLeadsOn = 0x80000000u;
    auto depth_from = [&](NodeIndex n) { return ahead.distance[n] & ~kLeadsOn; };
    const std::uint32_t to_go_at_meeting = *distance - forward_depth;
    for (NodeIndex n : forward[forward_depth]) {
        if (behind.visited(n) && behind.distance[n] == to_go_at_meeting) ahead.distance[n] |= kLeadsOn;
    }
    for (std::uint32_t layer = forward_depth; layer-- > 0;) {
        for (NodeIndex n : forward[layer]) {
            for_each_adjacent(n, direction, match, [&](NodeIndex m, const Adjacent&, bool) {
                if (ahead.visited(m) && depth_from(m) == layer + 1 && (ahead.distance[m] & kLeadsOn)) {
                    ahead.distance[n] |= kLeadsOn;
                    return false;
                }
                return true;
            });
        }
    }
    std::vector<std::string> path{node_names_[*from]};
    NodeIndex at = *from;
    for (std::uint32_t step = 1; step <= *distance; ++step) {
        std::optional<NodeIndex> next;
        for_each_adjacent(at, direction, match, [&](NodeIndex m, const Adjacent&, bool) {
            const bool on_path = step <= forward_depth
                                     ? ahead.visited(m) && depth_from(m) == step && (ahead.distance[m] & kLeadsOn)
                                     : behind.visited(m) && behind.distance[m] == *distance - step;
            if (on_path) next = m;
            return !on_path;
        });
        at = *next;  // a node on a shortest path always has such a neighbour
        path.push_back(node_names_[at]);
    }
    return path;
}

Subgraph EdgeStore::subgraph(std::string_view id, std::uint32_t max_depth, EdgeDirection direction,
                             TypeFilter type) const {
    Subgraph result;
    result.node_ids.emplace_back(id);
    const auto s = node_of(id);
    if (!s) return result;
    const TypeMatch match = match_type(type);
    std::vector<NodeIndex> nodes{*s};
    breadth_first(*s, direction, max_depth, match, [&](NodeIndex m, std::uint32_t, NodeIndex, const auto&, bool) {
        nodes.push_back(m);
        result.node_ids.push_back(node_names_[m]);
        return true;
    });
    // The walk's marks are exactly the node set. Every edge between two of its nodes is in the
    // outgoing list of its source, which is in the set: one pass over those lists takes each once.
    const WalkMarks& marks = walk_marks();
    for (NodeIndex n : nodes) {
        for (const Adjacent& a : nodes_[n].out) {
            if (match(a.type) && !match.impossible && marks.visited(a.other))
                result.edges.push_back(make_edge(n, a.other, a));
        }
    }
    return result;
}

// --- Stored form ----------------------------------------------------------------------------

std::vector<std::uint8_t> EdgeStore::to_bytes() const {
    std::vector<std::uint8_t> bytes;
    CompactWriter out(bytes);
    out.size(edge_count_);
    std::string text;
    for (NodeIndex n = 0; n < nodes_.size(); ++n) {
        for (const Adjacent& a : nodes_[n].out) {
            out.string(node_names_[n]);
            out.string(node_names_[a.other]);
            out.string(type_names_[a.type]);
            out.f32(a.weight);
            out.option_tag(a.metadata != kNoMetadata);
            if (a.metadata != kNoMetadata) {
                try {
                    text = json_dump(metadata_[a.metadata]);
                } catch (const std::exception& e) {
                    throw Error(format("Failed to serialize edge metadata: {}", e.what()), ErrorKind::Serialization);
                }
                out.string(text);
            }
        }
    }
    return bytes;
}

EdgeStore EdgeStore::from_bytes(std::span<const std::uint8_t> bytes) {
    EdgeStore store;
    try {
        CompactReader in(bytes);
        // Three one-byte string lengths, the weight and the metadata tag at least.
        const std::size_t count = in.count(8);
        store.positions_.reserve(count);
        // The strings are read in place: an id is copied only when the store first meets it.
        auto text = [&] {
            const auto view = in.bytes_view();
            if (!is_valid_utf8(view)) throw CompactDecodeError(kCompactBadUtf8);
            return std::string_view(reinterpret_cast<const char*>(view.data()), view.size());
        };
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view from = text();
            const std::string_view to = text();
            const std::string_view type = text();
            const float weight = in.f32();
            std::optional<Json> metadata;
            if (in.option_tag()) metadata = parse_edge_metadata(in.bytes_view());
            store.add_edge(from, to, type, weight, std::move(metadata));
        }
    } catch (const CompactDecodeError& e) {
        throw Error(format("Failed to deserialize EdgeStore: {}", e.what()), ErrorKind::Serialization);
    }
    return store;
}

}  // namespace tavrin::graph
