/*
 * Tests the float distance kernels for every CPU variant the machine supports, then metric-level
 * distances and metric-name parsing. reference_sum restates in scalar code the order in which the
 * kernels add. The one-row, four-row and sixteen-row kernels must match it bit for bit, while the
 * dispatched wrappers and the ranking kernel are held to double-precision sums within a tolerance.
 * random_vector draws normal samples from a seeded generator, so each run sees the same inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/error.hpp"
#include "distance/distance.hpp"
#include "distance/metric.hpp"
#include "distance/ops.hpp"

using namespace tavrin::distance;

namespace {

// The summation order of the kernels written out element by element.
float reference_sum(const std::vector<float>& a, const std::vector<float>& b, bool l2) {
    const std::size_t n = a.size();
    auto fused = [&](std::size_t i, float acc) {
        if (l2) {
            const float d = a[i] - b[i];
            return std::fma(d, d, acc);
        }
        return std::fma(a[i], b[i], acc);
    };
    // Below four elements no lanes are used: products are rounded to float and added one by one
    // from -0.0, so an empty input gives -0.0. The volatile store stops the compiler from fusing
    // multiply and add, which would skip the product's rounding.
    if (n < 4) {
        float sum = -0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            volatile float product = l2 ? (a[i] - b[i]) * (a[i] - b[i]) : a[i] * b[i];
            sum += product;
        }
        return sum;
    }
    // Four banks of 16, 8 or 4 lanes. Whole chunks rotate through the banks in groups of four, and
    // chunks after the last full group all go to bank 0. For example, n = 48 gives three chunks of
    // 16, all in bank 0, while n = 128 gives eight, two per bank.
    const std::size_t lanes = n >= 16 ? 16 : (n >= 8 ? 8 : 4);
    std::vector<std::vector<float>> acc(4, std::vector<float>(lanes, 0.0f));
    const std::size_t chunks = n / lanes;
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t target = c < chunks / 4 * 4 ? c % 4 : 0;
        for (std::size_t l = 0; l < lanes; ++l) acc[target][l] = fused(c * lanes + l, acc[target][l]);
    }
    float sum = 0.0f;
    // Banks are added per lane in fixed order, then lanes left to right starting from lane 0's
    // value itself rather than from zero.
    for (std::size_t l = 0; l < lanes; ++l) {
        const float lane = ((acc[0][l] + acc[1][l]) + acc[2][l]) + acc[3][l];
        sum = l == 0 ? lane : sum + lane;
    }
    // Elements past the last whole chunk, such as the 17th when n = 17, are fused one at a time
    // into the reduced sum.
    for (std::size_t i = chunks * lanes; i < n; ++i) sum = fused(i, sum);
    return sum;
}

std::vector<float> random_vector(std::mt19937& rng, std::size_t n) {
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> v(n);
    for (float& x : v) x = normal(rng);
    return v;
}

// Ordered best first; SelectedVariantIsTheBestSupported relies on this order.
const KernelVariant kAllVariants[] = {KernelVariant::Avx512, KernelVariant::Avx2, KernelVariant::Sse41,
                                      KernelVariant::Portable};

}  // namespace

TEST(DistanceKernels, EveryVariantOneRowAndManyRowsMatchesTheReferenceOrderBitForBit) {
    std::mt19937 rng(7);
    // Lengths sit on either side of the 4, 8 and 16 lane widths and of 64, where four full banks
    // of 16 first fill.
    const std::size_t lengths[] = {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 48, 63, 64, 65, 79, 127, 128, 384, 768, 1000};
    int variants_run = 0;
    for (KernelVariant variant : kAllVariants) {
        // A variant the CPU lacks is skipped, since its instructions could not run.
        if (!variant_supported(variant)) continue;
        ++variants_run;
        const KernelFn dot = dot_product_kernel(variant);
        const KernelFn l2 = l2_distance_squared_kernel(variant);
        const Kernel4Fn dot4 = dot_product_x4_kernel(variant);
        const Kernel4Fn l24 = l2_distance_squared_x4_kernel(variant);
        const Kernel16Fn dot16 = dot_product_x16_kernel(variant);
        const Kernel16Fn l216 = l2_distance_squared_x16_kernel(variant);
        for (std::size_t n : lengths) {
            for (int trial = 0; trial < 5; ++trial) {
                const auto a = random_vector(rng, n);
                std::vector<std::vector<float>> rows;
                for (int j = 0; j < 16; ++j) rows.push_back(random_vector(rng, n));
                // The multi-row kernels take an array of row pointers; the four-row forms read
                // only the first four.
                const float* b[16];
                for (int j = 0; j < 16; ++j) b[j] = rows[j].data();
                float dots4[4];
                float l2s4[4];
                float dots16[16];
                float l2s16[16];
                dot4(a.data(), b, n, dots4);
                l24(a.data(), b, n, l2s4);
                dot16(a.data(), b, n, dots16);
                l216(a.data(), b, n, l2s16);
                SCOPED_TRACE(testing::Message() << variant_name(variant) << " n=" << n);
                // One row at a time, four at once and sixteen at once: the same bits.
                for (int j = 0; j < 16; ++j) {
                    // Comparing bit patterns demands an exact match and tells -0.0 from +0.0.
                    const auto expected_dot = std::bit_cast<std::uint32_t>(reference_sum(a, rows[j], false));
                    const auto expected_l2 = std::bit_cast<std::uint32_t>(reference_sum(a, rows[j], true));
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(dot(a.data(), b[j], n)), expected_dot);
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(l2(a.data(), b[j], n)), expected_l2);
                    if (j < 4) {
                        EXPECT_EQ(std::bit_cast<std::uint32_t>(dots4[j]), expected_dot) << "row " << j;
                        EXPECT_EQ(std::bit_cast<std::uint32_t>(l2s4[j]), expected_l2) << "row " << j;
                    }
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(dots16[j]), expected_dot) << "row " << j << " of 16";
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(l2s16[j]), expected_l2) << "row " << j << " of 16";
                }
            }
        }
    }
    EXPECT_GE(variants_run, 2);  // portable plus at least the baseline SSE tier on x86-64
}

TEST(DistanceKernels, DispatchedKernelsAgreeWithAPlainLoopWithinRounding) {
    std::mt19937 rng(11);
    for (std::size_t n : {0, 1, 3, 4, 7, 8, 15, 16, 17, 63, 64, 65}) {
        const auto a = random_vector(rng, n);
        const auto b = random_vector(rng, n);
        // magnitude sums absolute products, so the tolerance scales with the terms rather than
        // with a result that cancellation may shrink toward zero.
        double dot = 0, l2 = 0, norm = 0, magnitude = 0;
        for (std::size_t i = 0; i < n; ++i) {
            dot += double(a[i]) * b[i];
            l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
            norm += double(a[i]) * a[i];
            magnitude += std::abs(double(a[i]) * b[i]);
        }
        EXPECT_NEAR(dot_product(a, b), dot, 1e-5 * (magnitude + 1)) << n;
        EXPECT_NEAR(l2_distance_squared(a, b), l2, 1e-5 * (l2 + 1)) << n;
        EXPECT_NEAR(norm_squared(a), norm, 1e-5 * (norm + 1)) << n;
    }
    // An empty dot product is -0.0, as the reference gives for n = 0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(dot_product(nullptr, nullptr, 0)), std::bit_cast<std::uint32_t>(-0.0f));
}

// The ranking kernel sums in its own order: every variant stays within the error it states
// against a double-precision reference, and returns the least of what it wrote.
TEST(DistanceKernels, L2RankingOfEveryVariantStaysWithinItsStatedBound) {
    std::mt19937 rng(5);
    int variants_run = 0;
    for (KernelVariant variant : kAllVariants) {
        if (!variant_supported(variant)) continue;
        ++variants_run;
        const L2Ranking16Fn rank16 = l2_ranking_x16_kernel(variant);
        for (std::size_t n : {1, 7, 15, 16, 17, 33, 128, 129, 384, 1000}) {
            const auto a = random_vector(rng, n);
            std::vector<std::vector<float>> rows;
            for (int j = 0; j < 16; ++j) rows.push_back(random_vector(rng, n));
            rows[3] = a;  // ||a||^2 - 2 a.a: the cancellation the bound must cover
            const float* b[16];
            float norms[16];
            for (int j = 0; j < 16; ++j) {
                b[j] = rows[j].data();
                // Norms are computed in double and rounded once to float, the form the ranking
                // kernel takes.
                norms[j] = static_cast<float>(norm_squared_f64(rows[j].data(), n));
            }
            float out[16];
            // The kernel writes norms[j] - 2 a.b_j for each row into out and returns the smallest
            // value it wrote.
            const float least = rank16(a.data(), b, n, norms, out);
            SCOPED_TRACE(testing::Message() << variant_name(variant) << " n=" << n);
            EXPECT_EQ(least, *std::min_element(out, out + 16));
            for (int j = 0; j < 16; ++j) {
                double dot = 0.0;
                double magnitude = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    dot += double(a[i]) * rows[j][i];
                    magnitude += std::abs(double(a[i]) * rows[j][i]);
                }
                // The dot product's bound, doubled, plus the rounding of the norm and the subtraction.
                const double allowed = 2.0 * double(n) * 0x1p-24 * magnitude + 0x1p-23 * (norms[j] + 2.0 * magnitude);
                EXPECT_NEAR(out[j], double(norms[j]) - 2.0 * dot, allowed) << "row " << j;
            }
        }
    }
    EXPECT_GE(variants_run, 2);
}

TEST(DistanceKernels, SelectedVariantIsTheBestSupported) {
    const KernelVariant selected = selected_variant();
    EXPECT_TRUE(variant_supported(selected));
    // Because kAllVariants runs best first, every variant ahead of the selected one must be
    // unsupported.
    for (KernelVariant v : kAllVariants) {
        if (v == selected) break;
        EXPECT_FALSE(variant_supported(v)) << variant_name(v) << " is supported but " << variant_name(selected)
                                           << " was selected";
    }
}

TEST(Distances, ExactAndIndexFormsPerMetric) {
    const float q[] = {1, 2}, v[] = {3, 4}, origin[] = {0, 0};
    // Dot distance is the negated product, -(1*3 + 2*4) = -11; exact L2 is the root, 5 for (3, 4)
    // from the origin, while the index form keeps the square, 25.
    EXPECT_FLOAT_EQ(exact_distance(Metric::Dot, q, query_root_norm(Metric::Dot, q, 2), v, 2), -11.0f);
    EXPECT_FLOAT_EQ(exact_distance(Metric::L2, origin, 0.0f, v, 2), 5.0f);
    EXPECT_FLOAT_EQ(index_distance(Metric::L2, origin, v, 2), 25.0f);

    const double rq = query_root_norm(Metric::Cosine, q, 2);
    const float opposite[] = {-1, -2};
    // A zero vector has no direction, so cosine with it is NaN in both forms; 0 for the same
    // vector and 2 for the opposite one show one minus the cosine.
    EXPECT_TRUE(std::isnan(exact_distance(Metric::Cosine, q, rq, origin, 2)));
    EXPECT_TRUE(std::isnan(index_distance(Metric::Cosine, q, origin, 2)));
    EXPECT_NEAR(exact_distance(Metric::Cosine, q, rq, q, 2), 0.0f, 1e-6);
    EXPECT_NEAR(exact_distance(Metric::Cosine, q, rq, opposite, 2), 2.0f, 1e-6);
    // For cosine the index and exact forms return the same value on the same inputs.
    EXPECT_EQ(index_distance(Metric::Cosine, q, v, 2), exact_distance(Metric::Cosine, q, rq, v, 2));
}

TEST(Metrics, ParseAcceptsListedSpellingsInAnyCase) {
    const std::pair<const char*, Metric> accepted[] = {
        {"l2", Metric::L2},         {"Euclidean", Metric::L2}, {"COSINE", Metric::Cosine},
        {"cos", Metric::Cosine},    {"dot", Metric::Dot},      {"IP", Metric::Dot},
        {"Inner_Product", Metric::Dot},
    };
    for (const auto& [text, metric] : accepted) EXPECT_EQ(parse_metric(text), metric) << text;
    // Case is ignored but surrounding spaces are not, and the empty string is refused; the error
    // text is Unknown metric: followed by the input as given.
    for (const char* text : {"manhattan", " l2", "cosine ", ""}) {
        try {
            parse_metric(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const tavrin::Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown metric: ") + text);
        }
    }
}
