// Typed edges and graph queries from Python. Edge writes take the handle exclusively; reads and
// queries share it. Walks run with the interpreter lock released, and their Python results are
// built afterwards. Edges are handed out as dicts "from_id", "to_id", "edge_type", "weight",
// "metadata".
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "conversions.hpp"
#include "database.hpp"
#include "parsing.hpp"

namespace tavrin::python {

using namespace nb::literals;
using graph::Edge;
using graph::EdgeDirection;
// Reads take their strings as views of the arguments' own UTF-8: no copy per call.
using OptionalView = std::optional<std::string_view>;

namespace {

// Turns the Error that graph::parse_direction throws for an unknown direction into a Python
// ValueError. Each query calls this before it takes any store lock or releases the interpreter
// lock, so a bad direction fails early.
EdgeDirection read_direction(std::string_view text) {
    try {
        return graph::parse_direction(text);
    } catch (const Error& e) {
        raise_python(PyExc_ValueError, e.what());
    }
}

// An empty optional becomes a TypeFilter with no type, which the bound methods document as "None
// for every type". A present view is passed on without copying its bytes.
graph::TypeFilter type_filter(const std::optional<std::string_view>& edge_type) { return edge_type; }

// Builds the str from the data pointer and an explicit size, so it needs no terminating NUL and
// keeps any embedded NUL bytes.
nb::str to_py(const std::string& text) { return nb::str(text.data(), text.size()); }

// Makes one new Python str per id, in the vector's order. An empty vector gives [].
nb::list str_list(const std::vector<std::string>& ids) {
    nb::list out;
    for (const std::string& id : ids) out.append(to_py(id));
    return out;
}

// `keys` goes straight to json_to_pyobject for the metadata; get_edge passes nullptr and list
// builders pass a shared KeyStrings. The float weight is widened to a Python float, so a stored
// 0.1f reads back as 0.10000000149011612. Missing metadata becomes None.
nb::dict edge_to_dict(const Edge& edge, KeyStrings* keys) {
    nb::dict d;
    d["from_id"] = to_py(edge.from_id);
    d["to_id"] = to_py(edge.to_id);
    d["edge_type"] = to_py(edge.edge_type);
    d["weight"] = static_cast<double>(edge.weight);
    d["metadata"] = edge.metadata ? json_to_pyobject(*edge.metadata, keys) : nb::none();
    return d;
}

// One KeyStrings serves every edge of the list, not a fresh one per edge.
nb::list edge_list(const std::vector<Edge>& edges) {
    KeyStrings keys;
    nb::list out;
    for (const Edge& edge : edges) out.append(edge_to_dict(edge, &keys));
    return out;
}

// An invalid handle covers a dict without a "metadata" key, since PyDict_GetItemString returns
// null for it. An invalid handle and None both mean "no metadata". Any other object goes through
// pyobject_to_json, which raises for values JSON cannot hold.
std::optional<Json> read_edge_metadata(nb::handle metadata) {
    if (!metadata.is_valid() || metadata.is_none()) return std::nullopt;
    return pyobject_to_json(metadata);
}

// --- Writes ---------------------------------------------------------------------------------

void add_edge(const VectorDatabase& db, const std::string& from_id, const std::string& to_id,
              const std::string& edge_type, double weight, nb::handle metadata) {
    // A single edge becomes a one-element batch for the same add_edges path the bulk call uses.
    // Unlike add_edges here, the interpreter lock stays held during the write.
    std::vector<Edge> edges;
    // The weight is narrowed to float32 here; a Python 1e40 does not fit a float32.
    edges.push_back(Edge{from_id, to_id, edge_type, static_cast<float>(weight), read_edge_metadata(metadata)});
    db.store_mut()->add_edges(std::move(edges));
}

// PyDict_GetItemString gives a borrowed reference, or null when the key is absent. A missing key
// raises ValueError, and a value that is not a str raises TypeError naming edges[index].
std::string required_str(nb::handle dict, const char* key, std::size_t index) {
    PyObject* value = PyDict_GetItemString(dict.ptr(), key);
    if (value == nullptr) raise_python(PyExc_ValueError, format("Edge dict missing '{}'", key));
    if (!PyUnicode_Check(value)) {
        raise_python(PyExc_TypeError,
                     format("add_edges(): edges[{}]['{}'] must be str, got {}", index, key, type_name_of(value)));
    }
    // Copied into an owned std::string so the Edge does not depend on the dict living on.
    return std::string(read_str(value, key));
}

// Edges given as a sequence of dicts; the conversion runs in C++, no Python code per edge.
std::vector<Edge> read_edge_dicts(nb::handle edges) {
    // str and other text-like objects pass PySequence_Check, so they are rejected first. Without
    // this check, "abc" would be read as three items that each fail as "not a dict".
    PyObject* o = edges.ptr();
    if (is_text_like(edges) || !PySequence_Check(o)) {
        raise_python(PyExc_TypeError,
                     format("add_edges(): 'edges' must be a sequence of dicts, got {}", type_name_of(edges)));
    }
    // PySequence_Fast returns a new list or tuple reference. steal hands that reference to
    // `items`, which drops it when the function exits, on any path.
    nb::object items = nb::steal(PySequence_Fast(o, ""));
    // A null result leaves the Python error set, and python_error rethrows it as is.
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<Edge> out;
    // reserve uses the known count, so the loop's push_backs never reallocate.
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A borrowed item that stays alive because `items` holds the sequence.
        nb::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
        const auto index = static_cast<std::size_t>(i);
        if (!PyDict_Check(item.ptr())) {
            raise_python(PyExc_TypeError,
                         format("add_edges(): edges[{}] must be a dict, got {}", index, type_name_of(item)));
        }
        Edge edge;
        // The keys are read in the order from_id, to_id, edge_type. An edge lacking several keys
        // therefore reports the first one missing in that order.
        edge.from_id = required_str(item, "from_id", index);
        edge.to_id = required_str(item, "to_id", index);
        edge.edge_type = required_str(item, "edge_type", index);
        // When "weight" is absent, the Edge keeps its default weight.
        if (PyObject* weight = PyDict_GetItemString(item.ptr(), "weight")) {
            // bool is a subclass of int in Python, so it must be rejected before the int check.
            // Without that, True would be stored as weight 1.0.
            if (PyBool_Check(weight) || !(PyFloat_Check(weight) || PyLong_Check(weight))) {
                raise_python(PyExc_TypeError, format("add_edges(): edges[{}]['weight'] must be a number, got {}", index,
                                                     type_name_of(weight)));
            }
            // PyFloat_AsDouble also takes ints. An int too large for a double sets OverflowError
            // and returns -1.0, so the error check below must come before the value is used.
            edge.weight = static_cast<float>(PyFloat_AsDouble(weight));
            if (PyErr_Occurred() != nullptr) throw nb::python_error();
        }
        // A missing key passes a null handle, which read_edge_metadata treats the same as None.
        edge.metadata = read_edge_metadata(PyDict_GetItemString(item.ptr(), "metadata"));
        out.push_back(std::move(edge));
    }
    return out;
}

// Edges given as columns: ids as lists or NumPy arrays of str, one type for all or one per edge,
// weights as a list or NumPy array (1.0 each when absent).
std::vector<Edge> read_edge_columns(nb::handle from_ids, nb::handle to_ids, nb::handle edge_types, nb::handle weights) {
    // weights is optional, but the three id/type columns are not. One None among them is enough to
    // fail here.
    if (from_ids.is_none() || to_ids.is_none() || edge_types.is_none()) {
        raise_python(PyExc_ValueError, "add_edges() needs `edges`, or `from_ids`, `to_ids` and `edge_types`");
    }
    // The length of from_ids sets n, and every other column is measured against it.
    std::vector<std::string> sources = read_str_list(from_ids, "from_ids");
    std::vector<std::string> targets = read_str_list(to_ids, "to_ids");
    const std::size_t n = sources.size();
    std::vector<std::string> types;
    // One str is repeated for every edge. For example, edge_types="knows" with 3 from_ids gives
    // ["knows", "knows", "knows"].
    if (PyUnicode_Check(edge_types.ptr())) {
        types.assign(n, std::string(read_str(edge_types, "edge_types")));
    } else {
        types = read_str_list(edge_types, "edge_types");
    }
    using Weights = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    std::optional<Weights> weight_array;
    if (!weights.is_none()) {
        // NumPy is imported only when weights are given. A call without weights therefore never
        // needs NumPy.
        nb::object numpy = nb::module_::import_("numpy");
        // ascontiguousarray turns a list or any array into contiguous float32 that matches the
        // Weights type. A 2-D input or a non-numeric one fails in NumPy or in nb::cast, before any
        // edge is built.
        weight_array = nb::cast<Weights>(numpy.attr("ascontiguousarray")(weights, "dtype"_a = "float32"));
    }
    // All lengths are checked before any edge is built. For example, from_ids 3, to_ids 3,
    // edge_types "x" and weights of length 2 give "from_ids has 3 items, to_ids 3, edge_types 3,
    // weights 2".
    if (targets.size() != n || types.size() != n || (weight_array && weight_array->shape(0) != n)) {
        raise_python(PyExc_ValueError,
                     format("add_edges(): from_ids has {} items, to_ids {}, edge_types {}{}", n, targets.size(),
                            types.size(), weight_array ? format(", weights {}", weight_array->shape(0)) : ""));
    }
    // Default-constructed edges are filled in place. Metadata is never set, because the column
    // form has no metadata.
    std::vector<Edge> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The strings are moved out of the column vectors, which are not read again.
        out[i].from_id = std::move(sources[i]);
        out[i].to_id = std::move(targets[i]);
        out[i].edge_type = std::move(types[i]);
        // The weight is read from the float32 buffer that `weight_array` keeps alive.
        if (weight_array) out[i].weight = weight_array->data()[i];
    }
    return out;
}

std::size_t add_edges(const VectorDatabase& db, nb::handle edges, nb::handle from_ids, nb::handle to_ids,
                      nb::handle edge_types, nb::handle weights) {
    std::vector<Edge> parsed;
    if (!edges.is_none()) {
        // Any column next to `edges` is an error, weights included. This keeps one call from
        // mixing the two forms.
        if (!from_ids.is_none() || !to_ids.is_none() || !edge_types.is_none() || !weights.is_none()) {
            raise_python(PyExc_ValueError,
                         "add_edges() takes `edges` or the columns `from_ids`, `to_ids`, "
                         "`edge_types`, `weights`, not both");
        }
        // Parsing touches Python objects, so it runs while the interpreter lock is held. It runs
        // entirely before the store is locked, so a bad item never leaves a partial batch.
        parsed = read_edge_dicts(edges);
    } else {
        parsed = read_edge_columns(from_ids, to_ids, edge_types, weights);
    }
    // The exclusive store handle is taken while the interpreter lock is still held.
    auto store = db.store_mut();
    // `release` is declared after `store`, so its destructor runs first. The interpreter lock is
    // taken back before the store handle is dropped, and the write in between touches no Python
    // object.
    nb::gil_scoped_release release;
    return store->add_edges(std::move(parsed));
}

// --- Reads ----------------------------------------------------------------------------------

// Runs `read` on the edge store under the store's shared lock and the edge store's; `absent`
// is the answer without an edge store.
template <typename Result, typename Read>
Result on_edges(const VectorDatabase& db, Result absent, Read read) {
    // The store handle and the edge guard both live until `read` has returned. `read` therefore
    // sees the edge store under both shared locks.
    auto store = db.store();
    auto edges = store->edges();
    // An empty guard means the collection has no edge store. The caller's `absent` answer then
    // stands in for a query that cannot run.
    if (!edges) return absent;
    // The EdgeStore is reached through the guard's operator->. std::invoke also accepts
    // member-function pointers, as edge_types and node_ids pass.
    return std::invoke(read, *edges.operator->());
}

// The same for walks, whose work grows with the graph: the interpreter lock is released.
template <typename Result, typename Read>
Result walk_edges(const VectorDatabase& db, Result absent, Read read) {
    // The borrow is taken while the interpreter lock is held, and it is destroyed after the lock
    // is taken back. `read` must not touch Python objects, since it runs without that lock.
    SharedBorrow borrow(db);
    nb::gil_scoped_release release;
    // `absent` is moved on, because it may be a whole vector or Subgraph.
    return on_edges(db, std::move(absent), read);
}

nb::object get_edge(const VectorDatabase& db, std::string_view from_id, std::string_view to_id,
                    const std::string& edge_type) {
    // A point lookup stays under the interpreter lock, with no borrow and no release.
    auto edge = on_edges(db, std::optional<Edge>{},
                         [&](const graph::EdgeStore& edges) { return edges.get_edge(from_id, to_id, edge_type); });
    // A single edge has no list to share a KeyStrings cache with, so nullptr is passed.
    return edge ? nb::object(edge_to_dict(*edge, nullptr)) : nb::none();
}

nb::list get_edges(const VectorDatabase& db, std::string_view id, std::string_view direction,
                   const OptionalView& edge_type) {
    // The direction is parsed before the lock is taken. The edge dicts are built after on_edges
    // returns and its locks are gone.
    const EdgeDirection dir = read_direction(direction);
    // The vector comes out of on_edges by value. That lets edge_list run outside the store locks.
    return edge_list(on_edges(db, std::vector<Edge>{}, [&](const graph::EdgeStore& edges) {
        return edges.get_edges(id, dir, type_filter(edge_type));
    }));
}

std::size_t node_degree(const VectorDatabase& db, std::string_view id, std::string_view direction,
                        const OptionalView& edge_type) {
    const EdgeDirection dir = read_direction(direction);
    // Counts the same edges get_edges would list, without building Edge objects.
    return on_edges(db, std::size_t{0},
                    [&](const graph::EdgeStore& edges) { return edges.node_degree(id, dir, type_filter(edge_type)); });
}

// The ids of node numbers, as the handle's cached str objects.
nb::list node_list(const VectorDatabase& db, const graph::EdgeStore& edges,
                   const std::vector<graph::EdgeStore::NodeNumber>& nodes) {
    // get_list needs the edge store to resolve node numbers to names. It must therefore run inside
    // a `read`, while the edge store's lock is held.
    return db.node_names.get_list(edges, nodes);
}

nb::list neighbors(const VectorDatabase& db, std::string_view id, std::string_view direction,
                   const OptionalView& edge_type) {
    const EdgeDirection dir = read_direction(direction);
    // Unlike the walks, this uses on_edges with the interpreter lock held. node_list creates
    // Python str objects inside the read.
    return on_edges(db, nb::list(), [&](const graph::EdgeStore& edges) {
        return node_list(db, edges, edges.neighbor_nodes(id, dir, type_filter(edge_type)));
    });
}

// None becomes kNoLimit, the store's marker for an unbounded result.
std::size_t read_limit(const std::optional<std::size_t>& limit) { return limit ? *limit : graph::EdgeStore::kNoLimit; }

nb::list traverse(const VectorDatabase& db, std::string_view start_id, std::string_view direction,
                  std::uint32_t max_depth, const OptionalView& edge_type, const std::optional<std::size_t>& limit) {
    const EdgeDirection dir = read_direction(direction);
    // Holds the interpreter lock for the whole walk, as neighbors does, because node_list builds
    // the Python list inside the read.
    return on_edges(db, nb::list(), [&](const graph::EdgeStore& edges) {
        return node_list(db, edges,
                         edges.traverse_nodes(start_id, dir, max_depth, type_filter(edge_type), read_limit(limit)));
    });
}

nb::list traverse_edges(const VectorDatabase& db, std::string_view start_id, std::string_view direction,
                        std::uint32_t max_depth, const OptionalView& edge_type,
                        const std::optional<std::size_t>& limit) {
    const EdgeDirection dir = read_direction(direction);
    // The walk runs without the interpreter lock. Only plain TraversalHit values come back, and
    // the Python dicts are built from them after the lock is taken back.
    auto hits = walk_edges(db, std::vector<graph::TraversalHit>{}, [&](const graph::EdgeStore& edges) {
        return edges.traverse_edges(start_id, dir, max_depth, type_filter(edge_type), read_limit(limit));
    });
    // One KeyStrings serves the metadata of every hit's edge.
    KeyStrings keys;
    nb::list out;
    for (const graph::TraversalHit& hit : hits) {
        nb::dict d;
        d["id"] = to_py(hit.id);
        d["depth"] = hit.depth;
        d["edge"] = edge_to_dict(hit.edge, &keys);
        out.append(d);
    }
    return out;
}

nb::list expand(const VectorDatabase& db, nb::handle ids_arg, std::string_view direction,
                const OptionalView& edge_type) {
    // The ids are read before the direction. A bad `ids` therefore raises TypeError even when the
    // direction is also invalid.
    std::vector<std::string> ids = read_str_list(ids_arg, "ids");
    const EdgeDirection dir = read_direction(direction);
    // The absent answer is a copy of `ids`. Without an edge store the given ids come back
    // unchanged, repeats included, rather than deduplicated.
    auto result = walk_edges(
        db, ids, [&](const graph::EdgeStore& edges) { return edges.expand(ids, dir, type_filter(edge_type)); });
    return str_list(result);
}

bool has_path(const VectorDatabase& db, std::string_view from_id, std::string_view to_id, std::string_view direction,
              std::uint32_t max_depth, const OptionalView& edge_type) {
    const EdgeDirection dir = read_direction(direction);
    // Without an edge store, the only reachable target is the start itself. For example,
    // has_path("a", "a") is True and has_path("a", "b") is False.
    return walk_edges(db, from_id == to_id, [&](const graph::EdgeStore& edges) {
        return edges.has_path(from_id, to_id, dir, max_depth, type_filter(edge_type));
    });
}

nb::object shortest_path(const VectorDatabase& db, std::string_view from_id, std::string_view to_id,
                         std::string_view direction, std::uint32_t max_depth, const OptionalView& edge_type) {
    const EdgeDirection dir = read_direction(direction);
    using Path = std::optional<std::vector<std::string>>;
    // Without edges, only from_id == to_id has a path, [from_id]. For example, ("a", "a") gives
    // ["a"], and ("a", "b") gives nullopt, which becomes None.
    const Path without_edges = from_id == to_id ? Path(std::vector<std::string>{std::string(from_id)}) : std::nullopt;
    Path path = walk_edges(db, without_edges, [&](const graph::EdgeStore& edges) {
        return edges.shortest_path(from_id, to_id, dir, max_depth, type_filter(edge_type));
    });
    // No path within max_depth gives None, not an empty list.
    if (!path) return nb::none();
    return str_list(*path);
}

nb::dict subgraph(const VectorDatabase& db, std::string_view id, std::uint32_t max_depth, std::string_view direction,
                  const OptionalView& edge_type) {
    const EdgeDirection dir = read_direction(direction);
    // The answer without an edge store is the node alone with no edges, which the docstring
    // documents as {"node_ids": [id], "edges": []}.
    graph::Subgraph alone;
    alone.node_ids.emplace_back(id);
    graph::Subgraph result = walk_edges(db, alone, [&](const graph::EdgeStore& edges) {
        return edges.subgraph(id, max_depth, dir, type_filter(edge_type));
    });
    // Both lists are built after the walk, with the interpreter lock held again.
    nb::dict d;
    d["node_ids"] = str_list(result.node_ids);
    d["edges"] = edge_list(result.edges);
    return d;
}

}  // namespace

// by_node_ caches one Python str per node number, so repeated queries reuse the same objects.
// PyList_New leaves every slot null, and each slot is filled exactly once in the loop below.
nb::list NodeNames::get_list(const graph::EdgeStore& edges, const std::vector<graph::EdgeStore::NodeNumber>& nodes) {
    nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
    // Returns before max_element, which would return end() for an empty vector and must not be
    // dereferenced.
    if (nodes.empty()) return out;
    // The cached strs are kept only for the store instance and freed-node count they were built
    // under. If either differs, every entry is dropped and the new values are recorded.
    if (instance_ != edges.instance() || freed_nodes_ != edges.freed_node_count()) {
        by_node_.clear();
        instance_ = edges.instance();
        freed_nodes_ = edges.freed_node_count();
    }
    const graph::EdgeStore::NodeNumber largest = *std::max_element(nodes.begin(), nodes.end());
    // The cache grows so the largest node number can be indexed. For example, nodes {3, 7, 2} grow
    // it to 8 entries, and new entries start empty.
    if (largest >= by_node_.size()) by_node_.resize(std::size_t{largest} + 1);
    // Fixed distances in positions. Cache entries are prefetched 8 positions ahead and their str
    // objects 4 ahead, so an entry's pointer is likely loaded before its string is fetched.
    constexpr std::size_t kEntryAhead = 8, kStringAhead = 4;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i + kEntryAhead < nodes.size()) __builtin_prefetch(&by_node_[nodes[i + kEntryAhead]]);
        if (i + kStringAhead < nodes.size()) {
            // A str is prefetched only if it is already cached. The write hint suits inc_ref,
            // which changes its reference count.
            if (PyObject* name = by_node_[nodes[i + kStringAhead]].ptr()) __builtin_prefetch(name, 1);
        }
        nb::object& name = by_node_[nodes[i]];
        // An empty entry is filled from the store's name for that number, and later lists reuse
        // it.
        if (!name.is_valid()) {
            const std::string_view text = edges.node_name(nodes[i]);
            name = nb::str(text.data(), text.size());
        }
        // PyList_SET_ITEM steals a reference, so inc_ref gives the list its own while the cache
        // keeps its own.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), name.inc_ref().ptr());
    }
    return out;
}

void bind_edge_methods(nb::class_<VectorDatabase>& cls) {
    // One None object serves as the default of every optional argument below. Marking those
    // arguments .none() lets an explicit None through.
    const auto none = nb::none();
    cls.def(
           "enable_graph", [](const VectorDatabase& db) { db.store_mut()->enable_graph(); },
           R"(Switch typed edges on for this collection. Edge writes need it unless the collection's
schema enables the graph; reads work without it. Durable when it returns; calling it again
changes nothing.

Raises:
    RuntimeError: the handle is closed, or the setting cannot be written to the files.)")
        .def("add_edge", &add_edge, "from_id"_a, "to_id"_a, "edge_type"_a, "weight"_a = 1.0, "metadata"_a.none() = none,
             nb::sig("def add_edge(self, from_id: str, to_id: str, edge_type: str, weight: float = 1.0, "
                     "metadata: dict | list | str | float | bool | None = None) -> None"),
             R"(Add the edge from_id -> to_id of type edge_type, or replace the weight and metadata of the
edge with that (from_id, to_id, edge_type). The ids need no record. Logged and synced before
it returns.

Args:
    from_id: the source id.
    to_id: the target id.
    edge_type: the edge's type label (compared byte for byte).
    weight: the edge's weight, stored as a 32-bit float.
    metadata: any JSON-compatible value, or None for none.

Raises:
    TypeError: an id, the type or the weight of the wrong type, or a metadata dict key that is
        not a str.
    ValueError: metadata of a type JSON cannot hold (a set, bytes ...), or nested too deep.
    RuntimeError: graph support is off (see enable_graph()), an id or the type is longer than
        65,536 bytes or the metadata's JSON longer than 16 MiB, the handle is closed, or the
        edge could not be logged.)")
        .def("add_edges", &add_edges, "edges"_a.none() = none, nb::kw_only(), "from_ids"_a.none() = none,
             "to_ids"_a.none() = none, "edge_types"_a.none() = none, "weights"_a.none() = none,
             nb::sig("def add_edges(self, edges: collections.abc.Sequence[dict] | None = None, *, "
                     "from_ids: collections.abc.Sequence[str] | numpy.ndarray | None = None, "
                     "to_ids: collections.abc.Sequence[str] | numpy.ndarray | None = None, "
                     "edge_types: str | collections.abc.Sequence[str] | numpy.ndarray | None = None, "
                     "weights: collections.abc.Sequence[float] | numpy.ndarray | None = None) -> int"),
             R"(Add many edges with one log sync, each as add_edge() would. All are checked before any is
written, and all are durable when it returns.

Forms:
    add_edges([{"from_id", "to_id", "edge_type", "weight"?, "metadata"?}, ...]): edge dicts.
    add_edges(from_ids=[...], to_ids=[...], edge_types=[...] or one str, weights=[...]?):
        columns (lists or NumPy arrays), without metadata.

Args:
    edges: a sequence of edge dicts ("weight" defaults to 1.0, "metadata" to none).
    from_ids: the source ids, one per edge.
    to_ids: the target ids, one per edge.
    edge_types: one type for every edge, or one per edge.
    weights: one weight per edge, converted to float32; None: 1.0 each.

Returns:
    The number of new edges: edges that replaced an existing (from_id, to_id, edge_type), and
    repeats within the batch, are not counted. An empty batch returns 0, graph support or not.

Raises:
    ValueError: an edge dict without "from_id", "to_id" or "edge_type"; both `edges` and
        columns, or neither; columns of different lengths; weights NumPy cannot convert to
        float32; metadata of a type JSON cannot hold.
    TypeError: `edges` is not a sequence of dicts, an id or type is not a str, a weight is not
        a number, or an id column is not a sequence of str.
    RuntimeError: as add_edge(); on any failure no edge is added.)")
        .def(
            "remove_edge",
            [](const VectorDatabase& db, const std::string& from_id, const std::string& to_id,
               const std::string& edge_type) { return db.store_mut()->remove_edge(from_id, to_id, edge_type); },
            "from_id"_a, "to_id"_a, "edge_type"_a,
            nb::sig("def remove_edge(self, from_id: str, to_id: str, edge_type: str) -> bool"),
            R"(Remove the edge with this (from_id, to_id, edge_type); logged and synced before it returns.
Needs no graph support: without edges it simply finds none.

Args:
    from_id: the source id.
    to_id: the target id.
    edge_type: the edge's type.

Returns:
    True if the edge existed and was removed, False if there was none.

Raises:
    TypeError: an argument is not a str.
    RuntimeError: the handle is closed, or the removal could not be logged (the edge then
        stays).)")
        .def("get_edge", &get_edge, "from_id"_a, "to_id"_a, "edge_type"_a,
             nb::sig("def get_edge(self, from_id: str, to_id: str, edge_type: str) -> dict | None"),
             R"(The edge with this (from_id, to_id, edge_type).

Args:
    from_id: the source id.
    to_id: the target id.
    edge_type: the edge's type.

Returns:
    An edge dict {"from_id": str, "to_id": str, "edge_type": str, "weight": float,
    "metadata": the JSON value or None}, or None when there is no such edge.

Raises:
    TypeError: an argument is not a str.
    RuntimeError: the handle is closed.)")
        .def("get_edges", &get_edges, "id"_a, "direction"_a = "both", "edge_type"_a.none() = none,
             nb::sig("def get_edges(self, id: str, direction: str = 'both', edge_type: str | None = None) "
                     "-> list[dict]"),
             R"(The edges of a node.

Args:
    id: the node's id.
    direction: "outgoing" (edges from id), "incoming" (edges to id) or "both" (outgoing, then
        incoming; a self-loop is listed once).
    edge_type: only edges of this type; None for every type.

Returns:
    A list of edge dicts (see get_edge()), each list in the order its edges were added
    (remove_edge() moves the last edge of a list into the removed one's place); [] for an id
    without edges.

Raises:
    ValueError: `direction` is not "outgoing", "incoming" or "both".
    TypeError: an argument of the wrong type.
    RuntimeError: the handle is closed.)")
        .def(
            "edge_count",
            [](const VectorDatabase& db) {
                // Without an edge store the count is 0 rather than an error.
                return on_edges(db, std::uint64_t{0}, [](const graph::EdgeStore& edges) { return edges.edge_count(); });
            },
            R"(The number of edges.

Returns:
    The count; 0 while the collection has no edges.

Raises:
    RuntimeError: the handle is closed.)")
        .def(
            "edge_types",
            [](const VectorDatabase& db) {
                // A member-function pointer is passed as `read`, and std::invoke calls it on the
                // EdgeStore. Without an edge store the result is [].
                return str_list(on_edges(db, std::vector<std::string>{}, &graph::EdgeStore::edge_types));
            },
            nb::sig("def edge_types(self) -> list[str]"),
            R"(The distinct types of the edges.

Returns:
    A list of str, each type once, in no particular order.

Raises:
    RuntimeError: the handle is closed.)")
        .def(
            "node_ids",
            [](const VectorDatabase& db) {
                // Same as edge_types, with node_ids. Without an edge store the result is [].
                return str_list(on_edges(db, std::vector<std::string>{}, &graph::EdgeStore::node_ids));
            },
            nb::sig("def node_ids(self) -> list[str]"),
            R"(The ids at either end of an edge.

Returns:
    A list of str, each id once, in no particular order. An id whose last edge was taken by
    remove_edge() stays listed; deleting its record removes it.

Raises:
    RuntimeError: the handle is closed.)")
        .def("node_degree", &node_degree, "id"_a, "direction"_a = "both", "edge_type"_a.none() = none,
             R"(The number of edges of a node: the length of get_edges() with the same arguments, counted
without building the list.

Args:
    id: the node's id.
    direction: "outgoing", "incoming" or "both" (a self-loop counts once).
    edge_type: only edges of this type; None for every type.

Returns:
    The count; 0 for an id without edges.

Raises:
    ValueError: `direction` is not "outgoing", "incoming" or "both".
    TypeError: an argument of the wrong type.
    RuntimeError: the handle is closed.)")
        .def("neighbors", &neighbors, "id"_a, "direction"_a = "outgoing", "edge_type"_a.none() = none,
             nb::sig("def neighbors(self, id: str, direction: str = 'outgoing', edge_type: str | None = None) "
                     "-> list[str]"),
             R"(The far ends of a node's edges.

Args:
    id: the node's id.
    direction: "outgoing" (targets), "incoming" (sources) or "both" (targets, then sources).
    edge_type: only edges of this type; None for every type.

Returns:
    A list of ids in edge order (as get_edges() lists the edges), without removing repeats:
    under "both" an id linked both ways, and the id of a self-loop, are listed twice.

Raises:
    ValueError: `direction` is not "outgoing", "incoming" or "both".
    TypeError: an argument of the wrong type.
    RuntimeError: the handle is closed.)")
        .def("traverse", &traverse, "start_id"_a, "direction"_a = "outgoing", "max_depth"_a = 1,
             "edge_type"_a.none() = none, "limit"_a.none() = none,
             nb::sig("def traverse(self, start_id: str, direction: str = 'outgoing', max_depth: int = 1, "
                     "edge_type: str | None = None, limit: int | None = None) -> list[str]"),
             R"(The ids reachable from start_id within max_depth hops, found breadth first.

Args:
    start_id: where the walk starts.
    direction: "outgoing", "incoming" or "both": which edges the walk follows.
    max_depth: the most hops from start_id (0 finds nothing).
    edge_type: follow only edges of this type; None for every type.
    limit: stop once this many ids are found; None for no limit.

Returns:
    A list of ids in discovery order, each once, start_id never among them (even when a cycle
    leads back to it).

Raises:
    ValueError: `direction` is not "outgoing", "incoming" or "both".
    TypeError: an argument of the wrong type, or a max_depth or limit that is negative or too
        large.
    RuntimeError: the handle is closed.)")
        .def("traverse_edges", &traverse_edges, "start_id"_a, "direction"_a = "outgoing", "max_depth"_a = 1,
             "edge_type"_a.none() = none, "limit"_a.none() = none,
             nb::sig("def traverse_edges(self, start_id: str, direction: str = 'outgoing', max_depth: int = 1, "
                     "edge_type: str | None = None, limit: int | None = None) -> list[dict]"),
             R"(The walk of traverse(), reporting with each id how far away it is and the edge it was
found by.

Args:
    start_id, direction, max_depth, edge_type, limit: as for traverse().

Returns:
    A list of dicts {"id": str, "depth": int (hops from start_id, at least 1), "edge": the edge
    dict (see get_edge()) that led to it}, in discovery order.

Raises:
    ValueError, TypeError, RuntimeError: as traverse().)")
        .def("expand", &expand, "ids"_a, "direction"_a = "outgoing", "edge_type"_a.none() = none,
             nb::sig("def expand(self, ids: collections.abc.Sequence[str], direction: str = 'outgoing', "
                     "edge_type: str | None = None) -> list[str]"),
             R"(The given ids together with their neighbours one hop away.

Args:
    ids: a list (or other non-str sequence) of ids.
    direction: "outgoing", "incoming" or "both".
    edge_type: follow only edges of this type; None for every type.

Returns:
    A list of ids, each once: the given ids first, then the neighbours in discovery order.
    While the collection has no edges, the given ids as they are (repeats included).

Raises:
    ValueError: `direction` is not "outgoing", "incoming" or "both".
    TypeError: `ids` is not a sequence of str (a single str included), or another argument of
        the wrong type.
    RuntimeError: the handle is closed.)")
        .def("has_path", &has_path, "from_id"_a, "to_id"_a, "direction"_a = "outgoing", "max_depth"_a = 10,
             "edge_type"_a.none() = none,
             nb::sig("def has_path(self, from_id: str, to_id: str, direction: str = 'outgoing', max_depth: int = 10, "
                     "edge_type: str | None = None) -> bool"),
             R"(Whether to_id can be reached from from_id within max_depth hops.

Args:
    from_id: where the walk starts.
    to_id: the id looked for.
    direction: "outgoing", "incoming" or "both": which edges the walk follows.
    max_depth: the most hops allowed.
    edge_type: follow only edges of this type; None for every type.

Returns:
    True when a path exists, and always when from_id equals to_id (even with max_depth 0).

Raises:
    ValueError: `direction` is not "outgoing", "incoming" or "both".
    TypeError: an argument of the wrong type, or a max_depth that is negative or too large.
    RuntimeError: the handle is closed.)")
        .def("shortest_path", &shortest_path, "from_id"_a, "to_id"_a, "direction"_a = "outgoing", "max_depth"_a = 10,
             "edge_type"_a.none() = none,
             nb::sig("def shortest_path(self, from_id: str, to_id: str, direction: str = 'outgoing', "
                     "max_depth: int = 10, edge_type: str | None = None) -> list[str] | None"),
             R"(A path with the fewest hops from from_id to to_id, within max_depth hops. Weights are not
used; among equally short paths the one found first, by edge order, wins.

Args:
    from_id, to_id, direction, max_depth, edge_type: as for has_path().

Returns:
    The ids along the path, from_id first and to_id last ([from_id] when they are equal), or
    None when there is no such path.

Raises:
    ValueError, TypeError, RuntimeError: as has_path().)")
        .def("subgraph", &subgraph, "id"_a, "max_depth"_a = 1, "direction"_a = "outgoing", "edge_type"_a.none() = none,
             nb::sig("def subgraph(self, id: str, max_depth: int = 1, direction: str = 'outgoing', "
                     "edge_type: str | None = None) -> dict[str, list]"),
             R"(The ego graph of a node: the node, what traverse() reaches from it, and every edge among
them (not only the edges the walk used). Note that max_depth comes before direction here.

Args:
    id: the node at the centre.
    max_depth: the most hops from id (0: the node alone, with its self-loops).
    direction: "outgoing", "incoming" or "both": which edges the walk follows.
    edge_type: only edges of this type, for the walk and the result; None for every type.

Returns:
    A dict {"node_ids": list[str], "edges": list of edge dicts (see get_edge())}, each in no
    particular order; {"node_ids": [id], "edges": []} while the collection has no edges.

Raises:
    ValueError: `direction` is not "outgoing", "incoming" or "both".
    TypeError: an argument of the wrong type, or a max_depth that is negative or too large.
    RuntimeError: the handle is closed.)");
}

}  // namespace tavrin::python
