// MaxSim scoring throughput: one query of `q` random tokens scored against `docs` documents of
// `d` random tokens of `dim` floats each, on one thread, for every kernel variant this CPU runs.
// Built by `make bench` (the CMake target bench_maxsim, configured with -DTAVRIN_BUILD_BENCH=ON)
// into the build directory:
//   bench_maxsim [docs dim q d rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "distance/ops.hpp"
#include "vector/multivec/maxsim.hpp"

using namespace tavrin;
using tavrin::distance::KernelVariant;

int main(int argc, char** argv) {
    const std::size_t docs = argc > 1 ? std::stoul(argv[1]) : 2000;
    const std::uint32_t dim = argc > 2 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 384;
    const std::size_t q = argc > 3 ? std::stoul(argv[3]) : 32;
    const std::size_t d = argc > 4 ? std::stoul(argv[4]) : 64;
    const int rounds = argc > 5 ? std::stoi(argv[5]) : 5;

    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    std::vector<float> query_values(q * dim);
    for (float& x : query_values) x = normal(rng);
    // One contiguous token array, documents as slices of it, as a token store keeps them.
    std::vector<float> tokens(docs * d * dim);
    for (float& x : tokens) x = normal(rng);
    const vector::multivec::MaxSimQuery query(TokenMatrix(dim, query_values));

    for (KernelVariant variant : {KernelVariant::Avx512, KernelVariant::Avx2, KernelVariant::Portable}) {
        if (!vector::multivec::panel_variant_supported(variant)) continue;
        // The portable kernel is far slower: a tenth of the documents keeps the run short.
        const std::size_t n = variant == KernelVariant::Portable ? std::max<std::size_t>(docs / 10, 1) : docs;
        double best = 1e300;
        float checksum = 0.0f;
        for (int r = 0; r < rounds; ++r) {
            const auto start = std::chrono::steady_clock::now();
            float sum = 0.0f;
            for (std::size_t i = 0; i < n; ++i) sum += query.score(tokens.data() + i * d * dim, d, variant);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            checksum = sum;
        }
        const double flops = 2.0 * double(q) * double(d) * dim * n / best;
        std::printf("variant=%s dim=%u q=%zu d=%zu docs=%zu docs_per_s=%.0f us_per_doc=%.2f gflops=%.1f (sum %g)\n",
                    distance::variant_name(variant), dim, q, d, n, n / best, 1e6 * best / n, flops / 1e9,
                    static_cast<double>(checksum));
    }
    return 0;
}
