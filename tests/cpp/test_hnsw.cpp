/*
 * Tests the HNSW index end to end. The cases cover the layout of each node's neighbour region, the
 * rules for inserting and rejecting vectors, entry-point promotion, the diversity heuristic,
 * search ordering and argument checks, filtered search, the visited-list generation wrap, parallel
 * builds with empty slots, and error texts. Data comes from seeded Gaussian clusters, so every run
 * sees the same points. Approximate results are scored against exact_knn, a brute-force scan that
 * uses the same index_distance as the index, and recall is the share of true neighbours found.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "distance/distance.hpp"
#include "vector/hnsw/index.hpp"
#include "vector/hnsw/visited.hpp"

using namespace tavrin::vector::hnsw;
using tavrin::distance::Metric;

namespace {

// Points scattered around a few random centres, like embeddings of a handful of topics.
std::vector<std::vector<float>> clustered(std::size_t n, std::size_t dim, unsigned seed, std::size_t clusters = 20) {
    // A fixed seed makes the centres and points the same on every run. Centres are spread four
    // times wider than the unit noise around them, so the clusters stay apart.
    std::mt19937 rng(seed);
    std::normal_distribution<float> spread(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
    for (auto& c : centres)
        for (float& x : c) x = spread(rng) * 4.0f;
    std::vector<std::vector<float>> points(n, std::vector<float>(dim));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t d = 0; d < dim; ++d) points[i][d] = centres[i % clusters][d] + spread(rng);
    return points;
}

// Queries from the same distribution as the data (same centres, fresh points).
std::vector<std::vector<float>> queries_like(std::size_t n, std::size_t dim, unsigned seed, std::size_t count) {
    // Centres are drawn first from the same seed, so the first n points equal clustered(n, dim,
    // seed). The last count points are new draws around the same centres.
    auto all = clustered(n + count, dim, seed);
    return {all.begin() + static_cast<std::ptrdiff_t>(n), all.end()};
}

std::vector<std::span<const float>> refs(const std::vector<std::vector<float>>& vectors) {
    // An empty inner vector becomes an empty span, and the parallel build treats that as a slot
    // without a vector.
    return {vectors.begin(), vectors.end()};
}

// Exact k nearest ids by index distance, with optional filter.
template <typename Accept>
std::vector<NodeId> exact_knn(const std::vector<std::vector<float>>& data, const std::vector<float>& q, Metric metric,
                              std::size_t k, Accept accept) {
    std::vector<std::pair<float, NodeId>> all;
    for (NodeId i = 0; i < data.size(); ++i) {
        // Empty vectors and rejected ids are left out, matching what the index may return.
        if (data[i].empty() || !accept(i)) continue;
        all.emplace_back(tavrin::distance::index_distance(metric, q.data(), data[i].data(), q.size()), i);
    }
    // Pairs sort by distance and then by id, so ties resolve toward the smaller id.
    std::sort(all.begin(), all.end());
    std::vector<NodeId> ids;
    for (std::size_t i = 0; i < std::min(k, all.size()); ++i) ids.push_back(all[i].second);
    return ids;
}

double recall(const std::vector<SlotDistance>& got, const std::vector<NodeId>& truth) {
    std::set<NodeId> expected(truth.begin(), truth.end());
    std::size_t hits = 0;
    for (const auto& [slot, d] : got) hits += expected.count(slot);
    // Each returned slot that appears in the truth set counts once, so 9 of 10 true neighbours
    // gives 0.9. An empty truth set counts as full recall.
    return truth.empty() ? 1.0 : double(hits) / truth.size();
}

HNSWIndex index_of(const std::vector<std::vector<float>>& data, Metric metric, std::size_t m = 16) {
    HNSWIndex index(data.at(0).size(), HNSWIndex::default_params(m, 100), metric);
    // Nodes are inserted in data order, so node i holds data[i].
    for (const auto& v : data) index.insert(v);
    return index;
}

// Every list of every node, checked against the block capacities and the node count.
void expect_lists_bounded(const HNSWIndex& index) {
    const NeighborMatrix& neighbors = index.storage().neighbors();
    // The buffer is sized for the largest list read can return.
    NodeId list[kNeighborBufferSize];
    std::vector<std::uint32_t> region(neighbors.stride());
    for (NodeId node = 0; node < index.len(); ++node) {
        neighbors.export_region(node, region.data());
        for (std::size_t level = 0; level <= neighbors.max_levels(); ++level) {
            // Level 0 holds a count plus m0 slots, and each higher level holds a count plus m
            // slots. With m0=32 and m=16, level 1 starts at 33 and level 2 at 50.
            const std::size_t offset = level == 0 ? 0 : neighbors.m0() + 1 + (level - 1) * (neighbors.m() + 1);
            // The stored count is read from the raw region, so a count above capacity is caught
            // even though read would return the list.
            ASSERT_LE(region[offset], neighbors.capacity(level)) << "node " << node << " level " << level;
            const std::size_t count = neighbors.read(node, level, list);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_LT(list[i], index.len());
                ASSERT_NE(list[i], node) << "self link";
            }
        }
    }
}

}  // namespace

TEST(HnswStorage, RegionLayoutAndCapacities) {
    HNSWStorage storage(4, 16, 8);
    const NeighborMatrix& layout = storage.neighbors();
    // With m=16 and 8 upper levels, the stride is 33 for level 0 plus 8 × 17 = 169. m0 is twice m.
    EXPECT_EQ(layout.stride(), 169u);
    EXPECT_EQ(layout.m0(), 32u);

    const float v[4] = {1, 2, 3, 4};
    for (int i = 0; i < 3; ++i) storage.add_node(v, 2);
    std::vector<NodeId> forty(40);
    for (NodeId i = 0; i < 40; ++i) forty[i] = i + 100;
    // set_neighbors caps a list at the level's capacity and stores the ids as given, even ids
    // beyond the node count such as 100 to 139.
    storage.neighbors().set_neighbors(1, 0, forty);
    storage.neighbors().set_neighbors(1, 2, {forty.data(), 3});

    std::vector<std::uint32_t> region(layout.stride());
    layout.export_region(1, region.data());
    EXPECT_EQ(region[0], 32u);  // only the first 32 of 40 are kept on level 0
    // The 32nd kept id is 100 + 31 = 131, at offset 32.
    EXPECT_EQ(region[32], 131u);
    EXPECT_EQ(region[50], 3u);  // level 2 starts at 33 + 17
    EXPECT_EQ(region[51], 100u);
    EXPECT_EQ(region[33], 0u);  // level 1 untouched

    // Appending node 5 while 3 nodes exist pads nothing in the storage itself: the index does
    // that with placeholders, whose lists are empty.
    HNSWIndex index(4, HNSWIndex::default_params(16, 100), Metric::L2);
    index.insert(0, v);
    // Inserting at id 5 while only node 0 exists grows the index to six nodes. Slots 1 to 4 get
    // zero vectors and empty lists, and node 5 links only to node 0.
    index.insert(5, v);
    EXPECT_EQ(index.len(), 6u);
    NodeId list[kNeighborBufferSize];
    for (NodeId placeholder = 1; placeholder < 5; ++placeholder) {
        EXPECT_EQ(index.storage().neighbors().read(placeholder, 0, list), 0u);
        EXPECT_EQ(index.storage().vector(placeholder)[0], 0.0f);
    }
    EXPECT_EQ(index.storage().neighbors().read(5, 0, list), 1u);
    EXPECT_EQ(list[0], 0u);
}

TEST(HnswInsert, RejectsBadVectorsWithoutChangingTheIndex) {
    HNSWIndex index(4, HNSWIndex::default_params(16, 100), Metric::L2);
    const float ok[4] = {1, 0, 0, 0};
    index.insert(ok);
    // The rng state is taken after a good insert. Rejected inserts below must leave it unchanged,
    // so validation has to happen before a level is drawn.
    const std::uint64_t state = index.rng_state();

    const float short_vector[3] = {1, 2, 3};
    const float inf[4] = {1, std::numeric_limits<float>::infinity(), 0, 0};
    const float nan[4] = {std::nanf(""), 0, 0, 0};
    struct Case {
        std::span<const float> vector;
        const char* message;
    } cases[] = {
        {short_vector, "Dimension mismatch: expected 4, actual 3"},
        {inf, "Invalid vector: contains NaN or Inf"},
        {nan, "Invalid vector: contains NaN or Inf"},
    };
    for (const Case& c : cases) {
        try {
            index.insert(c.vector);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const HNSWError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Inserting at an id that already holds a node throws, and the count stays at 1.
    EXPECT_THROW(index.insert(0, ok), HNSWError);  // slot already taken
    EXPECT_EQ(index.len(), 1u);
    EXPECT_EQ(index.rng_state(), state);
}

TEST(HnswInsert, FirstNodeIsEntryAndHigherNodesTakeOver) {
    HNSWIndex index(2, HNSWIndex::default_params(16, 100), Metric::L2);
    const float a[2] = {0, 0};
    index.insert(a);
    EXPECT_EQ(index.entry_point(), 0u);
    NodeId list[kNeighborBufferSize];
    EXPECT_EQ(index.storage().neighbors().read(0, 0, list), 0u);

    // Insert until some node lands above the entry point's level.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int i = 1; i < 5000; ++i) {
        // The entry point is read before each insert, so the old entry can be compared with the
        // new one.
        const NodeId entry = *index.entry_point();
        const std::uint8_t entry_level = index.storage().level(entry);
        const float v[2] = {u(rng), u(rng)};
        const NodeId id = index.insert(v);
        const std::uint8_t level = index.storage().level(id);
        // A node that does not rise above the entry's level leaves the entry point unchanged.
        if (level <= entry_level) {
            EXPECT_EQ(index.entry_point(), entry);
            continue;
        }
        EXPECT_EQ(index.entry_point(), id);
        // On each level above the old entry's level, the new top node's only neighbour is the old
        // entry, and the old entry's list on that level contains the new node.
        for (std::size_t lc = entry_level + 1; lc <= level; ++lc) {
            ASSERT_EQ(index.storage().neighbors().read(id, lc, list), 1u);
            EXPECT_EQ(list[0], entry);
            const std::size_t count = index.storage().neighbors().read(entry, lc, list);
            EXPECT_TRUE(std::find(list, list + count, id) != list + count);
        }
        // The test ends at the first promoted node of level 2 or more. Seed 3 and up to 4999
        // inserts must produce one, or the test fails.
        if (level >= 2) return;
    }
    FAIL() << "no node rose above level 1";
}

TEST(HnswInsert, ListsStayWithinCapacityAndLevelsAreReproducible) {
    const auto data = clustered(3000, 16, 5);
    const HNSWIndex a = index_of(data, Metric::L2);
    expect_lists_bounded(a);
    // The parallel build must give every node the same level as sequential insertion and end with
    // the same rng state, so levels are drawn in id order whatever the threading.
    const HNSWIndex b = HNSWIndex::build_parallel_from_refs(16, refs(data), HNSWIndex::default_params(16, 100), Metric::L2);
    ASSERT_EQ(a.len(), b.len());
    for (NodeId i = 0; i < a.len(); ++i) ASSERT_EQ(a.storage().level(i), b.storage().level(i));
    EXPECT_EQ(a.rng_state(), b.rng_state());
}

TEST(HnswHeuristic, KeepsDiverseNeighboursAndDropsDuplicates) {
    HNSWIndex index(2, HNSWIndex::default_params(16, 100), Metric::L2);
    // Base at the origin: 1 and 2 sit close together to the east, 3 to the north.
    const float points[][2] = {{0, 0}, {1, 0}, {1.1f, 0}, {0, 1.2f}, {-1.3f, 0}};
    for (const auto& p : points) index.insert(p);
    // The candidate distances are squared distances from the origin: node 1 → 1.0, node 2 → 1.21,
    // node 3 → 1.44 and node 4 → 1.69. They are given out of order to show the heuristic sorts
    // them.
    auto base_distance = [&](NodeId id) { return points[id][0] * points[id][0] + points[id][1] * points[id][1]; };
    std::vector<Candidate> candidates;
    for (NodeId id : {2u, 1u, 4u, 3u}) candidates.push_back({base_distance(id), id});

    // More candidates than the limit: 2 is closer to 1 than to the base and is rejected, and
    // rejected candidates do not fill the list up.
    EXPECT_EQ(index.select_neighbors_heuristic(candidates, 3), (std::vector<NodeId>{1, 3, 4}));
    // Within the limit: everything, by distance, consecutive duplicates dropped.
    candidates.push_back(candidates[0]);
    // The appended copy of node 2 sits next to the original after sorting and is dropped. All four
    // distinct nodes fit within the limit of 8, so all are returned.
    EXPECT_EQ(index.select_neighbors_heuristic(candidates, 8), (std::vector<NodeId>{1, 2, 3, 4}));
}

TEST(HnswSearch, RecallAgainstExactSearchForEveryMetric) {
    const auto data = clustered(2000, 32, 11);
    const auto queries = queries_like(2000, 32, 11, 50);
    for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot}) {
        const HNSWIndex index = index_of(data, metric);
        double total = 0;
        for (const auto& q : queries) {
            const auto got = index.search(q, 10, 100);
            ASSERT_EQ(got.size(), 10u);
            // Results must be in ascending distance order.
            for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1].second, got[i].second);
            const auto& [slot, d] = got[0];
            // The reported distance must equal index_distance exactly, not merely come close.
            EXPECT_EQ(d, tavrin::distance::index_distance(metric, q.data(), data[slot].data(), 32));
            total += recall(got, exact_knn(data, q, metric, 10, [](NodeId) { return true; }));
        }
        // Mean recall over 50 queries must reach 0.95 with k=10 and ef=100, separately for each
        // metric.
        EXPECT_GE(total / queries.size(), 0.95) << tavrin::distance::metric_name(metric);
    }
}

TEST(HnswSearch, ArgumentRulesAndEmptyIndex) {
    HNSWIndex empty(3, HNSWIndex::default_params(16, 100), Metric::Cosine);
    const float q[3] = {1, 0, 0};
    EXPECT_TRUE(empty.search(q, 5, 50).empty());
    EXPECT_TRUE(empty.search_with_filter(q, 5, 50, [](NodeId) { return true; }).empty());

    const auto data = clustered(200, 3, 1);
    const HNSWIndex index = index_of(data, Metric::Cosine);
    // k=0 returns nothing, without an error.
    EXPECT_TRUE(index.search(q, 0, 50).empty());
    EXPECT_TRUE(index.search_with_filter(q, 0, 50, [](NodeId) { return true; }).empty());
    try {
        // An unfiltered search rejects ef smaller than k.
        index.search(q, 10, 5);
        ADD_FAILURE();
    } catch (const HNSWError& e) {
        EXPECT_EQ(e.code(), HNSWErrorCode::InvalidSearchParams);
        EXPECT_STREQ(e.what(), "Invalid search parameters: k=10, ef=5");
    }
    // The filtered search accepts ef=5 with k=10 and still returns 10 results.
    EXPECT_EQ(index.search_with_filter(q, 10, 5, [](NodeId) { return true; }).size(), 10u);

    const float zero[3] = {0, 0, 0};
    const float wrong[2] = {1, 0};
    const float nan[3] = {std::nanf(""), 0, 0};
    // The unary plus turns each captureless lambda into a function pointer, so both share one type
    // and can be looped over.
    for (auto search : {+[](const HNSWIndex& i, std::span<const float> v) { i.search(v, 3, 10); },
                        +[](const HNSWIndex& i, std::span<const float> v) {
                            i.search_with_filter(v, 3, 10, [](NodeId) { return true; });
                        }}) {
        try {
            // Under Cosine, a zero vector has no norm, so both search paths reject it before
            // searching.
            search(index, std::span<const float>(zero));
            ADD_FAILURE();
        } catch (const HNSWError& e) {
            EXPECT_STREQ(e.what(), "Invalid parameters: Cosine distance requires a non-zero norm vector");
        }
        try {
            search(index, std::span<const float>(wrong));
            ADD_FAILURE();
        } catch (const HNSWError& e) {
            EXPECT_STREQ(e.what(), "Dimension mismatch: expected 3, actual 2");
        }
    }
    EXPECT_THROW(index.search(nan, 3, 10), HNSWError);
}

TEST(HnswSearch, EqualDistancesComeBackInIdOrder) {
    HNSWIndex index(2, HNSWIndex::default_params(16, 100), Metric::L2);
    const float same[2] = {1, 1}, other[2] = {5, 5};
    // Nodes 0, 2 and 4 share the point (1,1), and the odd nodes sit at (5,5).
    for (int i = 0; i < 6; ++i) index.insert(i % 2 ? std::span<const float>(other) : std::span<const float>(same));
    const float q[2] = {1, 1};
    const auto got = index.search(q, 3, 10);
    ASSERT_EQ(got.size(), 3u);
    // The three exact ties at distance zero come back in increasing id order.
    EXPECT_EQ(got[0].first, 0u);
    EXPECT_EQ(got[1].first, 2u);
    EXPECT_EQ(got[2].first, 4u);
}

TEST(HnswSearch, GenerationWrapClearsMarks) {
    const auto data = clustered(500, 8, 2);
    const HNSWIndex index = index_of(data, Metric::L2);
    const auto before = index.search(data[7], 5, 50);
    // Setting the generation to its maximum makes the next search wrap it.
    with_visited_list([](VisitedList& visited) { visited.set_generation(UINT32_MAX); });
    // The result matches the earlier one, so marks from before the wrap do not hide nodes.
    EXPECT_EQ(index.search(data[7], 5, 50), before);
    // After the wrap the generation restarts at 1.
    with_visited_list([](VisitedList& visited) { EXPECT_EQ(visited.generation(), 1u); });
    // A nested borrow on one thread is a programming error.
    EXPECT_THROW(with_visited_list([](VisitedList&) { ScratchLease again; }), tavrin::Panic);
}

TEST(HnswFilteredSearch, ReturnsOnlyMatchesWithGoodRecall) {
    const auto data = clustered(2000, 32, 21);
    const auto queries = queries_like(2000, 32, 21, 30);
    const HNSWIndex index = index_of(data, Metric::L2);
    // The walk explores about `width` nodes around the query whatever the filter, so a sparser
    // filter needs a wider beam to reach k matches.
    const struct {
        int modulus;
        std::size_t ef;
    } cases[] = {{3, 100}, {11, 400}};  // not aligned with the 20 clusters
    for (const auto [modulus, ef] : cases) {
        auto accept = [modulus](NodeId id) { return id % modulus == 0; };
        double total = 0;
        for (const auto& q : queries) {
            std::set<NodeId> asked;
            auto counting = [&](NodeId id) {
                // Within one search, the predicate must be asked about each id at most once.
                EXPECT_TRUE(asked.insert(id).second) << "predicate asked twice about " << id;
                return accept(id);
            };
            const auto got = index.search_with_filter(q, 10, ef, counting);
            // Every returned slot must pass the filter.
            for (const auto& [slot, d] : got) ASSERT_TRUE(accept(slot));
            total += recall(got, exact_knn(data, q, Metric::L2, 10, accept));
        }
        EXPECT_GE(total / queries.size(), 0.9) << "1 in " << modulus;
    }
    // A filter that rejects every node gives an empty result rather than an error.
    EXPECT_TRUE(index.search_with_filter(queries[0], 10, 50, [](NodeId) { return false; }).empty());
}

TEST(HnswParallelBuild, PlaceholdersAreNeverReturnedAndRecallHolds) {
    const std::size_t n = 12000, dim = 8;
    auto data = clustered(n, dim, 31);
    // Every seventh slot, starting at 0, has no vector and becomes a placeholder in the built
    // index.
    for (std::size_t i = 0; i < n; i += 7) data[i].clear();  // slots without a vector
    const HNSWIndex index =
        HNSWIndex::build_parallel_from_refs(dim, refs(data), HNSWIndex::default_params(16, 100), Metric::L2);
    ASSERT_EQ(index.len(), n);
    ASSERT_TRUE(index.entry_point());
    // The entry point must be a real vector, even though slot 0 is a placeholder.
    EXPECT_FALSE(data[*index.entry_point()].empty());
    expect_lists_bounded(index);

    const auto queries = queries_like(n, dim, 31, 40);
    double total = 0;
    for (const auto& q : queries) {
        const auto got = index.search(q, 10, 100);
        // Neither search path may return a placeholder.
        for (const auto& [slot, d] : got) ASSERT_FALSE(data[slot].empty()) << "placeholder " << slot << " returned";
        const auto filtered = index.search_with_filter(q, 10, 100, [](NodeId) { return true; });
        for (const auto& [slot, d] : filtered) ASSERT_FALSE(data[slot].empty());
        total += recall(got, exact_knn(data, q, Metric::L2, 10, [](NodeId) { return true; }));
    }
    EXPECT_GE(total / queries.size(), 0.95);

    // A zero-vector query under L2 is close to every placeholder, and still never gets one.
    const std::vector<float> zero(dim, 0.0f);
    // Placeholders hold zero vectors, so under L2 they sit at distance zero from this query, yet
    // none may appear among the 20 results.
    for (const auto& [slot, d] : index.search(zero, 20, 100)) EXPECT_FALSE(data[slot].empty());
}

TEST(HnswParallelBuild, EveryVectorIsFoundByItself) {
    // Concurrent linking: a node must not be reachable before all its lists are written. A walk
    // that reached it through an upper level would otherwise find a dead end below, link a node
    // to it alone, and that node could lose its last way in and never be found again.
    const std::size_t n = 3000, dim = 8;
    for (unsigned seed = 0; seed < 10; ++seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> normal;
        std::vector<std::vector<float>> data(n, std::vector<float>(dim));
        for (auto& v : data) {
            for (float& x : v) x = normal(rng);
        }
        const HNSWIndex index =
            HNSWIndex::build_parallel_from_refs(dim, refs(data), HNSWIndex::default_params(16, 100), Metric::L2);
        std::size_t lost = 0;
        for (NodeId i = 0; i < n; ++i) {
            const auto got = index.search(data[i], 1, 100);
            // A vector counts as lost when searching for itself returns nothing or does not return
            // distance zero. The bool adds 0 or 1.
            lost += got.empty() || got[0].second != 0.0f;
        }
        // Each of the ten seeds builds a different graph, and none may lose a vector.
        EXPECT_EQ(lost, 0u) << "seed " << seed;
    }
}

TEST(HnswParallelBuild, RejectsTheFirstBadVector) {
    std::vector<std::vector<float>> data = {{1, 2}, {3, 4}, {std::nanf(""), 0}, {1}};
    try {
        HNSWIndex::build_parallel_from_refs(2, refs(data), HNSWIndex::default_params(16, 100), Metric::L2);
        ADD_FAILURE();
    } catch (const HNSWError& e) {
        // The NaN at position 2 is reported before the short vector at position 3, so validation
        // reports the first bad vector in order.
        EXPECT_STREQ(e.what(), "Invalid vector: contains NaN or Inf");
    }
    data[2] = {0, 0};
    // With the NaN replaced, the one-element vector at position 3 still fails the build.
    EXPECT_THROW(HNSWIndex::build_parallel_from_refs(2, refs(data), HNSWIndex::default_params(16, 100), Metric::L2),
                 HNSWError);
}

TEST(HnswError, EveryVariantHasItsText) {
    const struct {
        HNSWError error;
        HNSWErrorCode code;
        const char* text;
    } cases[] = {
        {HNSWError::dimension_mismatch(4, 3), HNSWErrorCode::DimensionMismatch, "Dimension mismatch: expected 4, actual 3"},
        {HNSWError::serialization("bad"), HNSWErrorCode::Serialization, "Serialization error: bad"},
        {HNSWError::invalid_vector(), HNSWErrorCode::InvalidVector, "Invalid vector: contains NaN or Inf"},
        {HNSWError::io("short"), HNSWErrorCode::Io, "IO error: short"},
        {HNSWError::invalid_params("p"), HNSWErrorCode::InvalidParams, "Invalid parameters: p"},
        {HNSWError::internal("i"), HNSWErrorCode::Internal, "Internal error: i"},
        {HNSWError::storage("s"), HNSWErrorCode::Storage, "Storage error: s"},
        {HNSWError::invalid_search_params(10, 5), HNSWErrorCode::InvalidSearchParams, "Invalid search parameters: k=10, ef=5"},
        {HNSWError::node_not_found(7), HNSWErrorCode::NodeNotFound, "Node not found: 7"},
        {HNSWError::vector_not_found(8), HNSWErrorCode::VectorNotFound, "Vector not found: 8"},
        {HNSWError::empty_index(), HNSWErrorCode::EmptyIndex, "Index is empty"},
        {HNSWError::invalid_level(9, 8), HNSWErrorCode::InvalidLevel, "Invalid level: 9 exceeds max_levels 8"},
        {HNSWError::invalid_batch_size(0), HNSWErrorCode::InvalidBatchSize, "Invalid batch size: 0"},
    };
    for (const auto& c : cases) {
        // Each factory must produce its exact text and its matching code.
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.code(), c.code);
    }
}
