// Exhaustive scan timing: n random vectors of `dim` floats in a record store, k nearest by
// exact distance for a few queries. Built by `make bench` (the CMake target bench_brute_force,
// configured with -DTAVRIN_BUILD_BENCH=ON) into the build directory:
//   bench_brute_force [n dim k queries metric(l2|cosine|dot)]
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "distance/metric.hpp"
#include "vector/store/exhaustive_scan.hpp"

using namespace tavrin::vector;

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
    const std::size_t dim = argc > 2 ? std::stoul(argv[2]) : 768;
    const std::size_t k = argc > 3 ? std::stoul(argv[3]) : 10;
    const std::size_t queries = argc > 4 ? std::stoul(argv[4]) : 20;
    const auto metric = tavrin::distance::parse_metric(argc > 5 ? argv[5] : "l2");

    store::RecordStore records(static_cast<std::uint32_t>(dim));
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    std::vector<float> v(dim);
    for (std::size_t i = 0; i < n; ++i) {
        for (float& x : v) x = normal(rng);
        records.set("id" + std::to_string(i), v, std::nullopt);
    }
    std::vector<std::vector<float>> qs(queries, std::vector<float>(dim));
    for (auto& q : qs)
        for (float& x : q) x = normal(rng);

    std::size_t found = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& q : qs) found += store::brute_force_search(records, q, k, metric).size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("n=%zu dim=%zu k=%zu ms_per_query=%.2f (results %zu)\n", n, dim, k, 1000 * seconds / queries, found);
    return 0;
}
