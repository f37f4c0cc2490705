#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vector/store/vector_store.hpp"

using namespace tavrin;
using namespace tavrin::vector::store;
using tavrin::vector::metadata::parse_filter;

namespace {

std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> out(n, std::vector<float>(dim));
    for (auto& v : out) {
        for (float& x : v) x = normal(rng);
    }
    return out;
}

std::unique_ptr<VectorStore> store_with(const std::vector<std::vector<float>>& vectors, distance::Metric metric) {
    auto store = VectorStore::with_defaults(vectors.front().size(), metric);
    std::vector<BatchItem> items;
    for (std::size_t i = 0; i < vectors.size(); ++i) items.push_back({std::to_string(i), vectors[i]});
    store->set_batch(std::move(items));
    return store;
}

}  // namespace

// Every record reached through the graph reports exactly the distance the exhaustive scan
// gives it: the Euclidean distance under L2 (not the squared distance the graph ranks by), and
// the metric's own distance otherwise.
TEST(SearchPipeline, GraphHitsReportTheExhaustiveDistance) {
    const auto vectors = random_vectors(300, 12, 1);
    const auto query = random_vectors(1, 12, 2).front();
    for (auto metric : {distance::Metric::L2, distance::Metric::Cosine, distance::Metric::Dot}) {
        auto store = store_with(vectors, metric);
        ASSERT_TRUE(store->published_view());
        auto graph = store->knn_search_ef(query, vectors.size(), vectors.size());
        auto exhaustive = vector::store::brute_force_search(store->records(), query, vectors.size(), metric);
        ASSERT_EQ(graph.size(), vectors.size());
        std::map<std::size_t, float> exact(exhaustive.begin(), exhaustive.end());
        for (const auto& [slot, distance] : graph) EXPECT_EQ(distance, exact.at(slot)) << "slot " << slot;
    }
}

// A store that has not fixed its dimension holds nothing to find, whatever the query's length;
// the query's own faults are still reported.
TEST(SearchPipeline, StoreWithoutDimensionAnswersEmpty) {
    auto store = VectorStore::with_defaults(0, distance::Metric::Cosine);
    std::vector<float> query{1, 2, 3};
    EXPECT_TRUE(store->search_with_options(query, 5, {}).empty());
    SearchOptions filtered;
    filtered.filter = parse_filter(Json::object());
    EXPECT_TRUE(store->search_with_options(query, 5, filtered).empty());

    auto error_of = [&](std::vector<float> q, std::size_t k) -> std::string {
        try {
            store->search_with_options(q, k, {});
        } catch (const Error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(error_of(query, 0), "Invalid search parameters: k=0. Requirement: k > 0");
    EXPECT_EQ(error_of({1, NAN}, 1), "Query vector contains invalid values (NaN or Infinity)");
    EXPECT_EQ(error_of({0, 0}, 1), "Cannot search cosine index with zero vector query");
}

// A filter asked again and again is answered from its matching rows packed into one block; the
// answers stay exact (against a scan of the live matches) through the packing, a delete of a
// match and the arrival of a new match closer than any other.
TEST(SearchPipeline, RepeatedSelectiveFilterStaysExactThroughItsPackedRows) {
    const std::size_t dim = 20;  // rows that do not fill whole cache lines
    const auto vectors = random_vectors(3000, dim, 5);
    auto store = VectorStore::with_defaults(dim, distance::Metric::L2);
    std::vector<BatchItem> items;
    std::map<std::string, std::vector<float>> matching;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const bool tagged = i % 40 == 0;
        items.push_back({std::to_string(i), vectors[i], Json{{"t", tagged}}});
        if (tagged) matching[std::to_string(i)] = vectors[i];
    }
    store->set_batch(std::move(items));
    SearchOptions options;
    options.filter = parse_filter(Json{{"t", true}});
    const auto queries = random_vectors(6, dim, 6);

    auto check = [&] {
        for (const auto& query : queries) {
            std::vector<std::pair<double, std::string>> expected;
            for (const auto& [id, v] : matching) {
                double sum = 0;
                for (std::size_t j = 0; j < dim; ++j) sum += (double(v[j]) - query[j]) * (double(v[j]) - query[j]);
                expected.emplace_back(std::sqrt(sum), id);
            }
            std::sort(expected.begin(), expected.end());
            const auto hits = store->search_with_options(query, 10, options);
            ASSERT_EQ(hits.size(), 10u);
            for (std::size_t i = 0; i < hits.size(); ++i) {
                EXPECT_EQ(hits[i].id, expected[i].second) << "rank " << i;
                EXPECT_NEAR(hits[i].distance, expected[i].first, 1e-4 * (1 + expected[i].first));
            }
        }
    };
    check();  // the first query sees the answer, the second packs it, the rest read the block
    const std::string first = matching.begin()->first;
    store->delete_batch({first});
    matching.erase(first);
    check();
    std::vector<BatchItem> newcomer;
    newcomer.push_back({"new", queries[0], Json{{"t", true}}});
    store->set_batch(std::move(newcomer));
    matching["new"] = queries[0];
    check();
}
