// Small shared types of the graph index: construction parameters, candidates and their order.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace tavrin::vector::hnsw {

using NodeId = std::uint32_t;

// A graph node id is the record slot it holds; a search result is (slot, distance).
using SlotDistance = std::pair<NodeId, float>;

// Construction parameters; their declaration order is also their stored order.
struct HNSWParams {
    std::size_t m = 16;                 // neighbour capacity on levels >= 1 (level 0 holds 2m)
    std::size_t ef_construction = 100;  // beam width while linking a node
    float ml = 0.36067376f;             // level multiplier 1/ln 16, whatever m is
    std::uint64_t seed = 42;            // initial state of the level draws
    std::uint8_t max_level = 8;         // highest level a node can get
    bool reserved = false;              // stored and read back, never consulted
};

// Distances compare with NaN above every number and equal to itself.
inline bool distance_less(float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// A node and its distance to the current query.
struct Candidate {
    float distance;
    NodeId id;
};

// By distance, then by id: a min-heap pops the closest and, on ties, the smallest id.
inline bool candidate_less(const Candidate& a, const Candidate& b) {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
    const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
    if (a_nan != b_nan) return b_nan;  // NaN is greater than every number
    return a.id < b.id;
}

// Function objects, so heap and sort calls inline the comparison.
struct CandidateLess {
    bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(a, b); }
};
struct CandidateGreater {
    bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(b, a); }
};

// A non-owning reference to a callable, for predicates handed down a search.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

using NodePredicate = FunctionRef<bool(NodeId)>;

}  // namespace tavrin::vector::hnsw
