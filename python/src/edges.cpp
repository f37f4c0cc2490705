// Typed edges and graph queries from Python. Edge writes take the handle exclusively; reads and
// queries share it. Walks run with the interpreter lock released, and their Python results are
// built afterwards. Edges are handed out as dicts "from_id", "to_id", "edge_type", "weight",
// "metadata".
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "conversions.hpp"
#include "database.hpp"
#include "parsing.hpp"

namespace tavrin::python {

using namespace nb::literals;
using graph::Edge;
using graph::EdgeDirection;
using OptionalStr = std::optional<std::string>;

namespace {

EdgeDirection read_direction(const std::string& text) {
    try {
        return graph::parse_direction(text);
    } catch (const Error& e) {
        raise_python(PyExc_ValueError, e.what());
    }
}

graph::TypeFilter type_filter(const OptionalStr& edge_type) {
    if (!edge_type) return std::nullopt;
    return std::string_view(*edge_type);
}

nb::str to_py(const std::string& text) { return nb::str(text.data(), text.size()); }

nb::list str_list(const std::vector<std::string>& ids) {
    nb::list out;
    for (const std::string& id : ids) out.append(to_py(id));
    return out;
}

nb::dict edge_to_dict(const Edge& edge, KeyStrings* keys) {
    nb::dict d;
    d["from_id"] = to_py(edge.from_id);
    d["to_id"] = to_py(edge.to_id);
    d["edge_type"] = to_py(edge.edge_type);
    d["weight"] = static_cast<double>(edge.weight);
    d["metadata"] = edge.metadata ? json_to_pyobject(*edge.metadata, keys) : nb::none();
    return d;
}

nb::list edge_list(const std::vector<Edge>& edges) {
    KeyStrings keys;
    nb::list out;
    for (const Edge& edge : edges) out.append(edge_to_dict(edge, &keys));
    return out;
}

std::optional<Json> read_edge_metadata(nb::handle metadata) {
    if (!metadata.is_valid() || metadata.is_none()) return std::nullopt;
    return pyobject_to_json(metadata);
}

// --- Writes ---------------------------------------------------------------------------------

void add_edge(const VectorDatabase& db, const std::string& from_id, const std::string& to_id,
              const std::string& edge_type, double weight, nb::handle metadata) {
    std::vector<Edge> edges;
    edges.push_back(Edge{from_id, to_id, edge_type, static_cast<float>(weight), read_edge_metadata(metadata)});
    db.store_mut()->add_edges(std::move(edges));
}

std::string required_str(nb::handle dict, const char* key, std::size_t index) {
    PyObject* value = PyDict_GetItemString(dict.ptr(), key);
    if (value == nullptr) raise_python(PyExc_ValueError, format("Edge dict missing '{}'", key));
    if (!PyUnicode_Check(value)) {
        raise_python(PyExc_TypeError,
                     format("add_edges(): edges[{}]['{}'] must be str, got {}", index, key, type_name_of(value)));
    }
    return std::string(read_str(value, key));
}

// Edges given as a sequence of dicts; the conversion runs in C++, no Python code per edge.
std::vector<Edge> read_edge_dicts(nb::handle edges) {
    PyObject* o = edges.ptr();
    if (is_text_like(edges) || !PySequence_Check(o)) {
        raise_python(PyExc_TypeError,
                     format("add_edges(): 'edges' must be a sequence of dicts, got {}", type_name_of(edges)));
    }
    nb::object items = nb::steal(PySequence_Fast(o, ""));
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<Edge> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
        const auto index = static_cast<std::size_t>(i);
        if (!PyDict_Check(item.ptr())) {
            raise_python(PyExc_TypeError,
                         format("add_edges(): edges[{}] must be a dict, got {}", index, type_name_of(item)));
        }
        Edge edge;
        edge.from_id = required_str(item, "from_id", index);
        edge.to_id = required_str(item, "to_id", index);
        edge.edge_type = required_str(item, "edge_type", index);
        if (PyObject* weight = PyDict_GetItemString(item.ptr(), "weight")) {
            if (PyBool_Check(weight) || !(PyFloat_Check(weight) || PyLong_Check(weight))) {
                raise_python(PyExc_TypeError, format("add_edges(): edges[{}]['weight'] must be a number, got {}", index,
                                                     type_name_of(weight)));
            }
            edge.weight = static_cast<float>(PyFloat_AsDouble(weight));
            if (PyErr_Occurred() != nullptr) throw nb::python_error();
        }
        edge.metadata = read_edge_metadata(PyDict_GetItemString(item.ptr(), "metadata"));
        out.push_back(std::move(edge));
    }
    return out;
}

// Edges given as columns: ids as lists or NumPy arrays of str, one type for all or one per edge,
// weights as a list or NumPy array (1.0 each when absent).
std::vector<Edge> read_edge_columns(nb::handle from_ids, nb::handle to_ids, nb::handle edge_types, nb::handle weights) {
    if (from_ids.is_none() || to_ids.is_none() || edge_types.is_none()) {
        raise_python(PyExc_ValueError, "add_edges() needs `edges`, or `from_ids`, `to_ids` and `edge_types`");
    }
    std::vector<std::string> sources = read_str_list(from_ids, "from_ids");
    std::vector<std::string> targets = read_str_list(to_ids, "to_ids");
    const std::size_t n = sources.size();
    std::vector<std::string> types;
    if (PyUnicode_Check(edge_types.ptr())) {
        types.assign(n, std::string(read_str(edge_types, "edge_types")));
    } else {
        types = read_str_list(edge_types, "edge_types");
    }
    using Weights = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    std::optional<Weights> weight_array;
    if (!weights.is_none()) {
        nb::object numpy = nb::module_::import_("numpy");
        weight_array = nb::cast<Weights>(numpy.attr("ascontiguousarray")(weights, "dtype"_a = "float32"));
    }
    if (targets.size() != n || types.size() != n || (weight_array && weight_array->shape(0) != n)) {
        raise_python(PyExc_ValueError,
                     format("add_edges(): from_ids has {} items, to_ids {}, edge_types {}{}", n, targets.size(),
                            types.size(), weight_array ? format(", weights {}", weight_array->shape(0)) : ""));
    }
    std::vector<Edge> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i].from_id = std::move(sources[i]);
        out[i].to_id = std::move(targets[i]);
        out[i].edge_type = std::move(types[i]);
        if (weight_array) out[i].weight = weight_array->data()[i];
    }
    return out;
}

std::size_t add_edges(const VectorDatabase& db, nb::handle edges, nb::handle from_ids, nb::handle to_ids,
                      nb::handle edge_types, nb::handle weights) {
    std::vector<Edge> parsed;
    if (!edges.is_none()) {
        if (!from_ids.is_none() || !to_ids.is_none() || !edge_types.is_none() || !weights.is_none()) {
            raise_python(PyExc_ValueError,
                         "add_edges() takes `edges` or the columns `from_ids`, `to_ids`, "
                         "`edge_types`, `weights`, not both");
        }
        parsed = read_edge_dicts(edges);
    } else {
        parsed = read_edge_columns(from_ids, to_ids, edge_types, weights);
    }
    auto store = db.store_mut();
    nb::gil_scoped_release release;
    return store->add_edges(std::move(parsed));
}

// --- Reads ----------------------------------------------------------------------------------

// Runs `read` on the edge store under the store's shared lock and the edge store's; `absent`
// is the answer without an edge store.
template <typename Result, typename Read>
Result on_edges(const VectorDatabase& db, Result absent, Read read) {
    auto store = db.store();
    auto edges = store->edges();
    if (!edges) return absent;
    return std::invoke(read, *edges.operator->());
}

// The same for walks, whose work grows with the graph: the interpreter lock is released.
template <typename Result, typename Read>
Result walk_edges(const VectorDatabase& db, Result absent, Read read) {
    SharedBorrow borrow(db);
    nb::gil_scoped_release release;
    return on_edges(db, std::move(absent), read);
}

nb::object get_edge(const VectorDatabase& db, const std::string& from_id, const std::string& to_id,
                    const std::string& edge_type) {
    auto edge = on_edges(db, std::optional<Edge>{},
                         [&](const graph::EdgeStore& edges) { return edges.get_edge(from_id, to_id, edge_type); });
    return edge ? nb::object(edge_to_dict(*edge, nullptr)) : nb::none();
}

nb::list get_edges(const VectorDatabase& db, const std::string& id, const std::string& direction,
                   const OptionalStr& edge_type) {
    const EdgeDirection dir = read_direction(direction);
    return edge_list(on_edges(db, std::vector<Edge>{}, [&](const graph::EdgeStore& edges) {
        return edges.get_edges(id, dir, type_filter(edge_type));
    }));
}

std::size_t node_degree(const VectorDatabase& db, const std::string& id, const std::string& direction,
                        const OptionalStr& edge_type) {
    const EdgeDirection dir = read_direction(direction);
    return on_edges(db, std::size_t{0},
                    [&](const graph::EdgeStore& edges) { return edges.node_degree(id, dir, type_filter(edge_type)); });
}

// The ids of node numbers, as the handle's cached str objects.
nb::list node_list(const VectorDatabase& db, const graph::EdgeStore& edges,
                   const std::vector<graph::EdgeStore::NodeNumber>& nodes) {
    nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), db.node_names.get(edges, nodes[i]).release().ptr());
    }
    return out;
}

nb::list neighbors(const VectorDatabase& db, const std::string& id, const std::string& direction,
                   const OptionalStr& edge_type) {
    const EdgeDirection dir = read_direction(direction);
    return on_edges(db, nb::list(), [&](const graph::EdgeStore& edges) {
        return node_list(db, edges, edges.neighbor_nodes(id, dir, type_filter(edge_type)));
    });
}

std::size_t read_limit(const std::optional<std::size_t>& limit) { return limit ? *limit : graph::EdgeStore::kNoLimit; }

nb::list traverse(const VectorDatabase& db, const std::string& start_id, const std::string& direction,
                  std::uint32_t max_depth, const OptionalStr& edge_type, const std::optional<std::size_t>& limit) {
    const EdgeDirection dir = read_direction(direction);
    return on_edges(db, nb::list(), [&](const graph::EdgeStore& edges) {
        return node_list(db, edges,
                         edges.traverse_nodes(start_id, dir, max_depth, type_filter(edge_type), read_limit(limit)));
    });
}

nb::list traverse_edges(const VectorDatabase& db, const std::string& start_id, const std::string& direction,
                        std::uint32_t max_depth, const OptionalStr& edge_type,
                        const std::optional<std::size_t>& limit) {
    const EdgeDirection dir = read_direction(direction);
    auto hits = walk_edges(db, std::vector<graph::TraversalHit>{}, [&](const graph::EdgeStore& edges) {
        return edges.traverse_edges(start_id, dir, max_depth, type_filter(edge_type), read_limit(limit));
    });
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

nb::list expand(const VectorDatabase& db, nb::handle ids_arg, const std::string& direction,
                const OptionalStr& edge_type) {
    std::vector<std::string> ids = read_str_list(ids_arg, "ids");
    const EdgeDirection dir = read_direction(direction);
    auto result = walk_edges(
        db, ids, [&](const graph::EdgeStore& edges) { return edges.expand(ids, dir, type_filter(edge_type)); });
    return str_list(result);
}

bool has_path(const VectorDatabase& db, const std::string& from_id, const std::string& to_id,
              const std::string& direction, std::uint32_t max_depth, const OptionalStr& edge_type) {
    const EdgeDirection dir = read_direction(direction);
    return walk_edges(db, from_id == to_id, [&](const graph::EdgeStore& edges) {
        return edges.has_path(from_id, to_id, dir, max_depth, type_filter(edge_type));
    });
}

nb::object shortest_path(const VectorDatabase& db, const std::string& from_id, const std::string& to_id,
                         const std::string& direction, std::uint32_t max_depth, const OptionalStr& edge_type) {
    const EdgeDirection dir = read_direction(direction);
    using Path = std::optional<std::vector<std::string>>;
    const Path without_edges = from_id == to_id ? Path(std::vector<std::string>{from_id}) : std::nullopt;
    Path path = walk_edges(db, without_edges, [&](const graph::EdgeStore& edges) {
        return edges.shortest_path(from_id, to_id, dir, max_depth, type_filter(edge_type));
    });
    if (!path) return nb::none();
    return str_list(*path);
}

nb::dict subgraph(const VectorDatabase& db, const std::string& id, std::uint32_t max_depth,
                  const std::string& direction, const OptionalStr& edge_type) {
    const EdgeDirection dir = read_direction(direction);
    graph::Subgraph alone;
    alone.node_ids.push_back(id);
    graph::Subgraph result = walk_edges(db, alone, [&](const graph::EdgeStore& edges) {
        return edges.subgraph(id, max_depth, dir, type_filter(edge_type));
    });
    nb::dict d;
    d["node_ids"] = str_list(result.node_ids);
    d["edges"] = edge_list(result.edges);
    return d;
}

}  // namespace

nb::object NodeNames::get(const graph::EdgeStore& edges, graph::EdgeStore::NodeNumber node) {
    if (instance_ != edges.instance()) {
        by_node_.clear();
        instance_ = edges.instance();
    }
    if (node >= by_node_.size()) by_node_.resize(std::size_t{node} + 1);
    auto& [epoch, name] = by_node_[node];
    if (!name.is_valid() || epoch != edges.node_epoch(node)) {
        const std::string_view text = edges.node_name(node);
        name = nb::str(text.data(), text.size());
        epoch = edges.node_epoch(node);
    }
    return name;
}

void bind_edge_methods(nb::class_<VectorDatabase>& cls) {
    const auto none = nb::none();
    cls.def(
           "enable_graph", [](const VectorDatabase& db) { db.store_mut()->enable_graph(); },
           "Switch typed edges on for this collection (durable when it returns).")
        .def("add_edge", &add_edge, "from_id"_a, "to_id"_a, "edge_type"_a, "weight"_a = 1.0, "metadata"_a.none() = none,
             nb::sig("def add_edge(self, from_id: str, to_id: str, edge_type: str, weight: float = 1.0, "
                     "metadata: object = None) -> None"),
             "Add the edge, or replace the weight and metadata of the same (from_id, to_id, edge_type); durable "
             "when it returns.")
        .def("add_edges", &add_edges, "edges"_a.none() = none, nb::kw_only(), "from_ids"_a.none() = none,
             "to_ids"_a.none() = none, "edge_types"_a.none() = none, "weights"_a.none() = none,
             nb::sig("def add_edges(self, edges: collections.abc.Sequence[dict] | None = None, *, "
                     "from_ids: collections.abc.Sequence[str] | None = None, "
                     "to_ids: collections.abc.Sequence[str] | None = None, "
                     "edge_types: str | collections.abc.Sequence[str] | None = None, "
                     "weights: collections.abc.Sequence[float] | None = None) -> int"),
             "Add many edges with one log sync: dicts {'from_id', 'to_id', 'edge_type', 'weight'?, 'metadata'?}, "
             "or columns (lists or NumPy arrays). All are checked before any is written. Returns the number of "
             "new edges.")
        .def(
            "remove_edge",
            [](const VectorDatabase& db, const std::string& from_id, const std::string& to_id,
               const std::string& edge_type) { return db.store_mut()->remove_edge(from_id, to_id, edge_type); },
            "from_id"_a, "to_id"_a, "edge_type"_a, "Remove the edge; True if there was one.")
        .def("get_edge", &get_edge, "from_id"_a, "to_id"_a, "edge_type"_a,
             nb::sig("def get_edge(self, from_id: str, to_id: str, edge_type: str) -> dict | None"),
             "The edge as a dict, or None.")
        .def("get_edges", &get_edges, "id"_a, "direction"_a = "both", "edge_type"_a.none() = none,
             "The edges of a node (direction 'outgoing', 'incoming' or 'both'), as dicts.")
        .def(
            "edge_count",
            [](const VectorDatabase& db) {
                return on_edges(db, std::uint64_t{0}, [](const graph::EdgeStore& edges) { return edges.edge_count(); });
            },
            "Number of edges.")
        .def(
            "edge_types",
            [](const VectorDatabase& db) {
                return str_list(on_edges(db, std::vector<std::string>{}, &graph::EdgeStore::edge_types));
            },
            "The distinct edge types.")
        .def(
            "node_ids",
            [](const VectorDatabase& db) {
                return str_list(on_edges(db, std::vector<std::string>{}, &graph::EdgeStore::node_ids));
            },
            "The ids that have edges.")
        .def("node_degree", &node_degree, "id"_a, "direction"_a = "both", "edge_type"_a.none() = none,
             "Number of edges of a node in that direction.")
        .def("neighbors", &neighbors, "id"_a, "direction"_a = "outgoing", "edge_type"_a.none() = none,
             "The far ends of a node's edges, in edge order (under 'both' an id linked both ways is listed twice).")
        .def("traverse", &traverse, "start_id"_a, "direction"_a = "outgoing", "max_depth"_a = 1,
             "edge_type"_a.none() = none, "limit"_a.none() = none,
             "Ids reachable within max_depth hops, breadth first, in discovery order, start excluded; at most "
             "`limit` of them.")
        .def("traverse_edges", &traverse_edges, "start_id"_a, "direction"_a = "outgoing", "max_depth"_a = 1,
             "edge_type"_a.none() = none, "limit"_a.none() = none,
             "The same walk as traverse, as dicts {'id', 'depth', 'edge'}: each id with the edge it was found by.")
        .def("expand", &expand, "ids"_a, "direction"_a = "outgoing", "edge_type"_a.none() = none,
             nb::sig("def expand(self, ids: collections.abc.Sequence[str], direction: str = 'outgoing', "
                     "edge_type: str | None = None) -> list[str]"),
             "The given ids and their neighbours, each once.")
        .def("has_path", &has_path, "from_id"_a, "to_id"_a, "direction"_a = "outgoing", "max_depth"_a = 10,
             "edge_type"_a.none() = none, "Whether to_id lies within max_depth hops of from_id.")
        .def("shortest_path", &shortest_path, "from_id"_a, "to_id"_a, "direction"_a = "outgoing", "max_depth"_a = 10,
             "edge_type"_a.none() = none,
             nb::sig("def shortest_path(self, from_id: str, to_id: str, direction: str = 'outgoing', "
                     "max_depth: int = 10, edge_type: str | None = None) -> list[str] | None"),
             "A shortest path in hops within max_depth, both ends included, or None.")
        .def("subgraph", &subgraph, "id"_a, "max_depth"_a = 1, "direction"_a = "outgoing", "edge_type"_a.none() = none,
             "The ego graph: {'node_ids': the id and what traverse reaches, 'edges': every edge among them}.");
}

}  // namespace tavrin::python
