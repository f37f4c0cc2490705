// Graph build and search timing on raw float32 files, for comparison with other HNSW libraries
// run on the same files. Built by `make bench` (the CMake target bench_hnsw, configured with
// -DTAVRIN_BUILD_BENCH=ON) into the build directory:
//   bench_hnsw base.f32 queries.f32 truth.u32 dim k ef[,ef...] [m ef_construction threads]
// base/queries: row-major float32; truth: k uint32 ids per query (exact neighbours).
#include <oneapi/tbb/global_control.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "distance/metric.hpp"
#include "vector/hnsw/index.hpp"

using namespace tavrin::vector::hnsw;

namespace {

// Reads the whole file as an array of T, sized from the end position that std::ios::ate opens at;
// a trailing partial element is dropped, so a 10-byte file read as float gives 2 values from its
// first 8 bytes. A file that cannot be opened ends the process with status 1.
template <typename T>
std::vector<T> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<T> data(static_cast<std::size_t>(in.tellg()) / sizeof(T));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
    return data;
}

// User plus system CPU seconds of the whole process: the work done, whatever the machine's load.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds of the user and system times are summed separately, then joined.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s base.f32 queries.f32 truth.u32 dim k ef[,ef...] [m ef_construction threads]\n",
                     argv[0]);
        return 2;
    }
    const std::size_t dim = std::stoul(argv[4]), k = std::stoul(argv[5]);
    std::vector<std::size_t> efs;
    // Splits the ef list at commas, so "10,50,200" gives 10, 50, 200. The last piece has no comma:
    // substr with npos takes the rest, and the list then becomes empty.
    for (std::string list = argv[6]; !list.empty();) {
        const std::size_t comma = list.find(',');
        efs.push_back(std::stoul(list.substr(0, comma)));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    const std::size_t m = argc > 7 ? std::stoul(argv[7]) : 16;
    const std::size_t ef_construction = argc > 8 ? std::stoul(argv[8]) : 100;
    const int threads = argc > 9 ? std::stoi(argv[9]) : 2;
    // Caps TBB's parallelism for as long as this object lives, which is all of main, so the
    // parallel build uses at most `threads` workers.
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, threads);

    const auto base = read_all<float>(argv[1]);
    const auto queries = read_all<float>(argv[2]);
    const auto truth = read_all<std::uint32_t>(argv[3]);
    // Whole rows only: trailing floats short of a full row of dim are ignored.
    const std::size_t n = base.size() / dim, nq = queries.size() / dim;

    // Each row is a view into base, which stays alive to the end of main.
    std::vector<std::span<const float>> rows;
    for (std::size_t i = 0; i < n; ++i) rows.emplace_back(base.data() + i * dim, dim);
    auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    // The metric is always L2, so the truth file must hold exact L2 neighbours for the recall
    // figure to mean anything.
    const HNSWIndex index = HNSWIndex::build_parallel_from_refs(
        dim, rows, HNSWIndex::default_params(m, ef_construction), tavrin::distance::Metric::L2);
    const double build = seconds_since(start);
    const double build_cpu = cpu_seconds() - cpu_start;

    std::printf("n=%zu dim=%zu build_s=%.3f build_cpu_s=%.3f\n", n, dim, build, build_cpu);
    // One result list per query, overwritten for each ef in turn.
    std::vector<std::vector<std::pair<NodeId, float>>> found(nq);
    for (const std::size_t ef : efs) {
        start = std::chrono::steady_clock::now();
        const double search_cpu_start = cpu_seconds();
        for (std::size_t q = 0; q < nq; ++q) found[q] = index.search({queries.data() + q * dim, dim}, k, ef);
        const double search = seconds_since(start);
        const double search_cpu = cpu_seconds() - search_cpu_start;
        std::size_t hits = 0;
        for (std::size_t q = 0; q < nq; ++q) {
            // Query q's true neighbours are truth entries q*k to (q+1)*k, so the file must hold at
            // least nq*k ids.
            const std::set<std::uint32_t> expected(truth.begin() + q * k, truth.begin() + (q + 1) * k);
            // Each returned slot found in the true set counts one hit, so recall is hits over
            // nq*k: with 100 queries, k 10 and 950 hits it prints 0.9500.
            for (const auto& [slot, d] : found[q]) hits += expected.count(slot);
        }
        // qps divides by wall time and cpu_qps by process CPU time over the same searches.
        std::printf("ef=%zu qps=%.0f cpu_qps=%.0f recall@%zu=%.4f\n", ef, nq / search, nq / search_cpu, k,
                    double(hits) / double(nq * k));
    }
    return 0;
}
