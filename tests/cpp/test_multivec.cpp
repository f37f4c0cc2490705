#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/rng.hpp"
#include "core/token_matrix.hpp"
#include "distance/ops.hpp"
#include "vector/multivec/maxsim.hpp"
#include "vector/multivec/muvera.hpp"
#include "vector/multivec/panel.hpp"
#include "vector/multivec/pooling.hpp"

using namespace tavrin;
using namespace tavrin::vector::multivec;
using tavrin::distance::KernelVariant;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TokenMatrix random_tokens(std::mt19937& rng, std::size_t count, std::uint32_t dim, float spread = 1.0f) {
    std::normal_distribution<float> normal(0.0f, spread);
    std::vector<float> values(count * dim);
    for (float& v : values) v = normal(rng);
    return TokenMatrix(dim, std::move(values));
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
    std::vector<std::uint32_t> out;
    for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
    return out;
}

std::uint32_t bits_of(float value) { return std::bit_cast<std::uint32_t>(value); }

// The message and kind of the Error that `fn` throws ("" when it throws none).
std::string invalid_argument_message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << e.what();
        return e.what();
    }
    return "";
}

// A dot product in the kernels' order: one fused multiply-add per element from +0.0, ascending.
float chain_dot(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t k = 0; k < n; ++k) s = std::fma(a[k], b[k], s);
    return s;
}

// The token projected as the encoder does it: one dot product per projection row.
std::vector<float> project(const MuveraEncoder& encoder, std::span<const float> token) {
    if (encoder.projection().empty()) return {token.begin(), token.end()};
    std::vector<float> x(encoder.projected_dim());
    for (std::size_t r = 0; r < x.size(); ++r) {
        x[r] = chain_dot(encoder.projection().data() + r * encoder.token_dim(), token.data(), encoder.token_dim());
    }
    return x;
}

// Partition of a projected token in repetition m: hyperplane 0 gives the code's top bit, the
// partition is the code's Gray code.
std::uint32_t expected_partition(const MuveraEncoder& encoder, const std::vector<float>& x, std::size_t m) {
    const std::size_t bits = encoder.config().partition_bits;
    const std::size_t d = encoder.projected_dim();
    std::uint32_t code = 0;
    for (std::size_t b = 0; b < bits; ++b) {
        const float* plane = encoder.hyperplanes().data() + (m * bits + b) * d;
        code = code * 2 + (chain_dot(plane, x.data(), d) > 0.0f);
    }
    return code ^ (code >> 1);
}

const KernelVariant kAllVariants[] = {KernelVariant::Avx512, KernelVariant::Avx2, KernelVariant::Sse41,
                                      KernelVariant::Portable};

}  // namespace

// ---------------------------------------------------------------------------------------------
// MUVERA encoder

TEST(Muvera, DimensionsAndRefusedConfigurations) {
    const MuveraEncoder defaults = MuveraEncoder::create(128, {});
    EXPECT_EQ(defaults.fde_dim(), 2048u);
    EXPECT_EQ(defaults.projection().size(), 16u * 128u);
    EXPECT_EQ(defaults.hyperplanes().size(), 8u * 4u * 16u);

    MuveraConfig unprojected;
    unprojected.d_proj.reset();
    unprojected.partition_bits = 0;  // one partition: every token lands in it
    const MuveraEncoder plain = MuveraEncoder::create(5, unprojected);
    EXPECT_EQ(plain.fde_dim(), 8u * 1u * 5u);
    EXPECT_TRUE(plain.projection().empty());

    struct Case {
        std::uint32_t token_dim;
        MuveraConfig config;
        std::string message;
    };
    auto with = [](auto change) {
        MuveraConfig c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {128, with([](MuveraConfig& c) { c.d_proj = 200; }), "d_proj (200) cannot exceed token_dim (128)"},
        {128, with([](MuveraConfig& c) { c.d_proj = 0; }),
         "d_proj must be at least 1 (leave it unset for no projection)"},
        {0, with([](MuveraConfig& c) { c.d_proj.reset(); }), "token_dim must be at least 1"},
        {128, with([](MuveraConfig& c) { c.repetitions = 0; }), "repetitions must be at least 1"},
        {128, with([](MuveraConfig& c) { c.partition_bits = 17; }), "partition_bits (17) cannot exceed 16"},
        {1000, with([](MuveraConfig& c) { c.d_proj.reset(), c.repetitions = 255, c.partition_bits = 16; }),
         "encoding dimension 16711680000 (255 repetitions x 65536 partitions x 1000 dimensions) exceeds 4294967295"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(invalid_argument_message([&] { MuveraEncoder::create(c.token_dim, c.config); }), c.message);
    }

    // Encoding arguments are checked too.
    std::mt19937 rng(1);
    std::vector<float> out(defaults.fde_dim() - 1);
    MuveraScratch scratch;
    EXPECT_EQ(invalid_argument_message([&] { defaults.encode(random_tokens(rng, 2, 64), true); }),
              "Token dimension 64 does not match the encoder's token_dim 128");
    EXPECT_EQ(invalid_argument_message([&] { defaults.encode_into(random_tokens(rng, 2, 128), true, out, scratch); }),
              "Encoding buffer holds 2047 floats but the encoding has 2048");
}

TEST(Muvera, MatricesComeFromTheSeededStreams) {
    // Projection: the stream of seed + 1,000,000, row by row, scaled by the float nearest
    // 1/sqrt(d_proj); hyperplanes: a fresh stream of seed + m per repetition. The seed is chosen so
    // that both offsets wrap around 2^64.
    MuveraConfig config;
    config.seed = std::numeric_limits<std::uint64_t>::max() - 2;
    config.d_proj = 6;  // 1/sqrt(6) is not exactly representable
    config.repetitions = 5;
    config.partition_bits = 3;
    const MuveraEncoder encoder = MuveraEncoder::create(10, config);

    const float scale = static_cast<float>(1.0 / std::sqrt(6.0));
    ChaCha12Rng projection_rng = ChaCha12Rng::seed_from_u64(999'997);
    for (float entry : encoder.projection()) {
        ASSERT_EQ(bits_of(entry), bits_of(static_cast<float>(projection_rng.standard_normal()) * scale));
    }
    for (std::uint64_t m = 0; m < 5; ++m) {
        ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(config.seed + m);  // m = 3, 4 wrap to 0, 1
        for (std::size_t i = 0; i < 3 * 6; ++i) {
            ASSERT_EQ(bits_of(encoder.hyperplanes()[m * 18 + i]), bits_of(static_cast<float>(rng.standard_normal())));
        }
    }
}

TEST(Muvera, EncodingsAreReproducibleAndPinnedForSeed42) {
    std::mt19937 rng(3);
    const TokenMatrix doc = random_tokens(rng, 20, 128);
    const auto first = MuveraEncoder::create(128, {}).encode(doc, true);
    const auto again = MuveraEncoder::create(128, {}).encode(doc, true);
    EXPECT_EQ(bits_of(first), bits_of(again));
    MuveraConfig other;
    other.seed = 43;
    EXPECT_NE(bits_of(MuveraEncoder::create(128, other).encode(doc, true)), bits_of(first));

    // These values pin the random streams behind the matrices (generator, seed expansion,
    // normal sampler, order of the draws) and the arithmetic of encoding: stored document
    // encodings only match later query encodings made the same way, so any change to either must
    // be deliberate. The inputs are exact (multiples of 1/64), so only the encoder decides.
    const MuveraEncoder encoder = MuveraEncoder::create(24, {});
    EXPECT_EQ(bits_of(std::vector<float>(encoder.projection().begin(), encoder.projection().begin() + 3)),
              bits_of({0x1.c5218p-4f, 0x1.d20c58p-2f, 0x1.c5c768p-4f}));
    EXPECT_EQ(bits_of(std::vector<float>(encoder.hyperplanes().begin(), encoder.hyperplanes().begin() + 3)),
              bits_of({0x1.1c6072p-4f, 0x1.1041dcp-3f, 0x1.0ce0d2p-2f}));
    EXPECT_EQ(bits_of(encoder.hyperplanes()[7 * 4 * 16]), bits_of(0x1.ce6bb4p+0f));  // repetition 7's first

    // Two tokens: the partitions each lands in (as 16-float blocks of the encoding) and the first
    // value of its projection, found in each of its blocks.
    std::vector<float> values(2 * 24);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.125f * static_cast<float>(i % 17) - 1.0f;
    const auto encoded = encoder.encode(TokenMatrix(24, values), true);
    const std::size_t token0_blocks[] = {6, 16, 36, 63, 67, 90, 103, 123};
    const std::size_t token1_blocks[] = {15, 20, 33, 52, 72, 83, 108, 118};
    std::vector<std::size_t> nonzero_blocks, expected_blocks;
    for (std::size_t b = 0; b < encoded.size() / 16; ++b) {
        if (std::any_of(encoded.begin() + b * 16, encoded.begin() + (b + 1) * 16, [](float v) { return v != 0.0f; }))
            nonzero_blocks.push_back(b);
    }
    expected_blocks.insert(expected_blocks.end(), std::begin(token0_blocks), std::end(token0_blocks));
    expected_blocks.insert(expected_blocks.end(), std::begin(token1_blocks), std::end(token1_blocks));
    std::sort(expected_blocks.begin(), expected_blocks.end());
    EXPECT_EQ(nonzero_blocks, expected_blocks);
    for (std::size_t b : token0_blocks) EXPECT_EQ(bits_of(encoded[b * 16]), bits_of(-0x1.d16f08p-3f)) << b;
    for (std::size_t b : token1_blocks) EXPECT_EQ(bits_of(encoded[b * 16]), bits_of(-0x1.5ded18p+0f)) << b;

    // Every value of a larger document's encoding, through a hash of its bits.
    std::vector<float> doc_values(20 * 24);
    for (std::size_t i = 0; i < doc_values.size(); ++i) {
        doc_values[i] = static_cast<float>(i * 37 % 101) / 64.0f - 0.75f;
    }
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a over the 32-bit words
    for (std::uint32_t word : bits_of(encoder.encode(TokenMatrix(24, doc_values), true))) {
        hash = (hash ^ word) * 0x100000001b3ULL;
    }
    EXPECT_EQ(hash, 0x77b891b6f3242dc2ULL);
}

TEST(Muvera, SingleTokenQueryLandsInOnePartitionPerRepetition) {
    std::mt19937 rng(5);
    MuveraConfig unprojected;
    unprojected.d_proj.reset();
    for (const MuveraEncoder& encoder : {MuveraEncoder::create(48, {}), MuveraEncoder::create(12, unprojected)}) {
        const std::size_t d = encoder.projected_dim(), partitions = encoder.partitions();
        for (int trial = 0; trial < 20; ++trial) {
            const TokenMatrix token = random_tokens(rng, 1, encoder.token_dim());
            const std::vector<float> x = project(encoder, token.token(0));
            const std::vector<float> encoded = encoder.encode(token, false);
            for (std::size_t m = 0; m < encoder.config().repetitions; ++m) {
                const std::uint32_t p = expected_partition(encoder, x, m);
                for (std::size_t q = 0; q < partitions; ++q) {
                    const std::vector<float> block(encoded.begin() + (m * partitions + q) * d,
                                                   encoded.begin() + (m * partitions + q + 1) * d);
                    EXPECT_EQ(bits_of(block), bits_of(q == p ? x : std::vector<float>(d, 0.0f)))
                        << "repetition " << m << " partition " << q;
                }
            }
            // A lone token's mean is the token itself.
            EXPECT_EQ(bits_of(encoder.encode(token, true)), bits_of(encoded));
        }
    }
}

TEST(Muvera, DocumentsAverageEachPartitionByItsCount) {
    std::mt19937 rng(9);
    const MuveraEncoder encoder = MuveraEncoder::create(32, {});
    const std::size_t d = encoder.projected_dim(), partitions = encoder.partitions();
    const TokenMatrix doc = random_tokens(rng, 40, 32);  // 40 tokens in 16 partitions: shared ones
    const auto sums = encoder.encode(doc, false);
    const auto means = encoder.encode(doc, true);

    std::vector<std::vector<float>> projected;
    for (std::size_t t = 0; t < doc.count(); ++t) projected.push_back(project(encoder, doc.token(t)));
    std::size_t shared = 0;
    for (std::size_t m = 0; m < encoder.config().repetitions; ++m) {
        std::vector<std::uint32_t> counts(partitions);
        std::vector<float> expected_sums(partitions * d, 0.0f);
        for (const auto& x : projected) {
            const std::uint32_t p = expected_partition(encoder, x, m);
            ++counts[p];
            for (std::size_t i = 0; i < d; ++i) expected_sums[p * d + i] += x[i];
        }
        for (std::size_t p = 0; p < partitions; ++p) {
            shared += counts[p] > 1;
            const float inverse = counts[p] == 0 ? 0.0f : 1.0f / static_cast<float>(counts[p]);
            for (std::size_t i = 0; i < d; ++i) {
                const std::size_t at = (m * partitions + p) * d + i;
                ASSERT_EQ(bits_of(sums[at]), bits_of(expected_sums[p * d + i]));
                ASSERT_EQ(bits_of(means[at]), bits_of(expected_sums[p * d + i] * inverse));
            }
        }
    }
    EXPECT_GT(shared, 0u);

    // No tokens: zeros in both modes. Reusing one scratch across documents changes nothing.
    EXPECT_EQ(encoder.encode(TokenMatrix(32, {}), true), std::vector<float>(encoder.fde_dim(), 0.0f));
    MuveraScratch scratch;
    std::vector<float> out(encoder.fde_dim(), 7.0f);
    encoder.encode_into(random_tokens(rng, 70, 32), true, out, scratch);
    encoder.encode_into(doc, true, out, scratch);
    EXPECT_EQ(bits_of(out), bits_of(means));
}

TEST(Muvera, AllZeroProjectionFallsInPartitionZero) {
    // A zero token adds nothing to a sum, but it counts in its partition's mean: next to a token
    // t, it halves t's block exactly in the repetitions where t's partition is 0.
    MuveraConfig unprojected;
    unprojected.d_proj.reset();
    unprojected.partition_bits = 2;  // 4 partitions: t often shares partition 0
    const MuveraEncoder encoder = MuveraEncoder::create(6, unprojected);
    const std::size_t d = 6, partitions = 4;
    std::mt19937 rng(11);
    int with_zero = 0, elsewhere = 0;
    for (int trial = 0; trial < 30; ++trial) {
        const TokenMatrix t = random_tokens(rng, 1, 6);
        std::vector<float> values(6, 0.0f);
        values.insert(values.end(), t.values().begin(), t.values().end());
        const auto encoded = encoder.encode(TokenMatrix(6, values), true);
        const std::vector<float> x(t.values().begin(), t.values().end());
        for (std::size_t m = 0; m < encoder.config().repetitions; ++m) {
            const std::uint32_t p = expected_partition(encoder, x, m);
            const float factor = p == 0 ? 0.5f : 1.0f;
            (p == 0 ? with_zero : elsewhere)++;
            for (std::size_t i = 0; i < d; ++i) {
                ASSERT_EQ(bits_of(encoded[(m * partitions + p) * d + i]), bits_of(x[i] * factor));
            }
        }
    }
    EXPECT_GT(with_zero, 0);
    EXPECT_GT(elsewhere, 0);
}

// ---------------------------------------------------------------------------------------------
// Token pooling

namespace {

// How Lloyd's loop ended in a reference run, for checking that the cases reach every ending.
enum class Ending {
    Converged,      // no assignment changed
    StalledAtFour,  // the changes did not decrease at the fourth iteration
    StalledLater,
    Limit,  // ten iterations
};

// Pooling written out plainly, one step at a time, for comparison. `ending` tells how Lloyd's
// loop ended and `early_rise` whether the changes failed to decrease before the fourth
// iteration, which must not stop it.
TokenMatrix reference_pool(const TokenMatrix& tokens, std::uint8_t factor, Ending* ending = nullptr,
                           bool* early_rise = nullptr) {
    Ending end = Ending::Limit;
    bool rise = false;
    const std::size_t n = tokens.count(), dim = tokens.dim();
    if (factor == 0 || n <= 1 || (n + factor - 1) / factor >= n) return tokens;
    const std::size_t k = (n + factor - 1) / factor;
    auto dot = [&](const std::vector<float>& a, std::span<const float> b) {
        return distance::dot_product(a.data(), b.data(), dim);
    };
    std::vector<std::vector<float>> x;
    for (std::size_t i = 0; i < n; ++i) x.emplace_back(tokens.token(i).begin(), tokens.token(i).end());

    std::vector<std::vector<float>> centres;
    std::size_t first = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (dot(x[i], x[i]) >= dot(x[first], x[first])) first = i;
    }
    centres.push_back(x[first]);
    while (centres.size() < k) {
        std::size_t best = 0;
        float best_distance = -1.0f;
        for (std::size_t i = 0; i < n; ++i) {
            float nearest = std::numeric_limits<float>::infinity();
            for (const auto& c : centres) {
                nearest = std::min(nearest, distance::l2_distance_squared(c.data(), x[i].data(), dim));
            }
            if (nearest >= best_distance) best = i, best_distance = nearest;
        }
        centres.push_back(x[best]);
    }

    std::vector<int> assignment(n, -1);
    std::size_t previous = 0;
    for (int iteration = 1; iteration <= 10; ++iteration) {
        std::size_t changed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            int best = -1;
            float best_distance = 0.0f;
            for (std::size_t c = 0; c < k; ++c) {
                const float distance = (dot(centres[c], centres[c]) + dot(x[i], x[i])) - 2.0f * dot(centres[c], x[i]);
                if (best < 0 || distance < best_distance) best = static_cast<int>(c), best_distance = distance;
            }
            changed += assignment[i] != best;
            assignment[i] = best;
        }
        if (changed == 0) {
            end = Ending::Converged;
            break;
        }
        if (iteration >= 4 && changed >= previous) {
            end = iteration == 4 ? Ending::StalledAtFour : Ending::StalledLater;
            break;
        }
        rise = rise || (iteration > 1 && changed >= previous);
        previous = changed;
        for (std::size_t c = 0; c < k; ++c) {
            std::vector<float> sum(dim, 0.0f);
            std::size_t members = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (assignment[i] != static_cast<int>(c)) continue;
                ++members;
                for (std::size_t j = 0; j < dim; ++j) sum[j] += x[i][j];
            }
            if (members == 0) continue;
            for (std::size_t j = 0; j < dim; ++j) centres[c][j] = sum[j] / static_cast<float>(members);
        }
    }
    if (ending) *ending = end;
    if (early_rise) *early_rise = rise;
    std::vector<float> out;
    for (std::size_t c = 0; c < k; ++c) {
        if (std::find(assignment.begin(), assignment.end(), static_cast<int>(c)) != assignment.end()) {
            out.insert(out.end(), centres[c].begin(), centres[c].end());
        }
    }
    return TokenMatrix(tokens.dim(), out);
}

// `groups` tight clusters of tokens around random centres, shuffled.
TokenMatrix clustered_tokens(std::mt19937& rng, std::size_t count, std::size_t groups, std::uint32_t dim) {
    const TokenMatrix centres = random_tokens(rng, groups, dim, 3.0f);
    std::normal_distribution<float> noise(0.0f, 0.4f);
    std::uniform_int_distribution<std::size_t> pick(0, groups - 1);
    std::vector<float> values;
    for (std::size_t i = 0; i < count; ++i) {
        const auto c = centres.token(pick(rng));
        for (float v : c) values.push_back(v + noise(rng));
    }
    return TokenMatrix(dim, values);
}

}  // namespace

TEST(Pooling, TargetCountAndUnchangedCases) {
    std::mt19937 rng(21);
    const TokenMatrix ten = random_tokens(rng, 10, 16);
    const TokenMatrix pooled = pool_tokens(ten, 4);
    EXPECT_GE(pooled.count(), 1u);
    EXPECT_LE(pooled.count(), 3u);
    EXPECT_EQ(pooled.dim(), 16u);
    EXPECT_EQ(pool_tokens(ten, 1), ten);  // ceil(10 / 1) is not below 10
    EXPECT_EQ(pool_tokens(ten, 0), ten);
    const TokenMatrix one = random_tokens(rng, 1, 16);
    EXPECT_EQ(pool_tokens(one, 4), one);
    EXPECT_EQ(pool_tokens(TokenMatrix(16, {}), 4).count(), 0u);

    // Two tokens pooled to one: their mean.
    const TokenMatrix two(3, {1.0f, 2.0f, 3.0f, 3.0f, 5.0f, -1.0f});
    EXPECT_EQ(pool_tokens(two, 2), TokenMatrix(3, {2.0f, 3.5f, 1.0f}));

    // Identical tokens: every seed after the first repeats it and only centre 0 gets tokens.
    const TokenMatrix same(2, {0.5f, 1.5f, 0.5f, 1.5f, 0.5f, 1.5f, 0.5f, 1.5f});
    EXPECT_EQ(pool_tokens(same, 2), TokenMatrix(2, {0.5f, 1.5f}));
}

TEST(Pooling, SeedingTiesGoToTheLaterToken) {
    // The pooled tokens come out in seeding order, so they show which token each tie picked.
    struct Case {
        const char* what;
        TokenMatrix tokens;
        TokenMatrix pooled;
    };
    const Case cases[] = {
        // All four norms tie: the first centre is (0,-1), the farthest from it (0,1); (1,0) and
        // (-1,0) are as far from both and join the lower centre.
        {"largest norm", TokenMatrix(2, {1, 0, 0, 1, -1, 0, 0, -1}), TokenMatrix(2, {0, -1.0f / 3.0f, 0, 1})},
        // (4,0) first; (0,3) and (0,-3) are equally far from it, so (0,-3) is the second centre.
        {"farthest token", TokenMatrix(2, {4, 0, 0, 3, 0, -3, 1, 0, 3, 0}),
         TokenMatrix(2, {8.0f / 3.0f, 0, 0, -3, 0, 3})},
    };
    for (const Case& c : cases) EXPECT_EQ(pool_tokens(c.tokens, 2), c.pooled) << c.what;
}

TEST(Pooling, ClustersCollapseToTheirMeans) {
    // Three far-apart groups, pooled to three tokens: each is one group's mean (in the order the
    // seeding found the groups).
    const std::vector<std::vector<float>> groups = {{10, 0}, {0, 10}, {-10, -10}};
    const float offsets[][2] = {{0.5f, 0.0f}, {-0.5f, 0.0f}, {0.0f, 0.25f}};
    std::vector<float> values;
    for (int i = 0; i < 3; ++i) {
        for (const auto& g : groups) {
            values.push_back(g[0] + offsets[i][0]);
            values.push_back(g[1] + offsets[i][1]);
        }
    }
    const TokenMatrix pooled = pool_tokens(TokenMatrix(2, values), 3);
    ASSERT_EQ(pooled.count(), 3u);
    std::vector<std::vector<float>> got;
    for (std::size_t i = 0; i < 3; ++i) got.emplace_back(pooled.token(i).begin(), pooled.token(i).end());
    std::sort(got.begin(), got.end());
    std::vector<std::vector<float>> expected;
    for (const auto& g : groups) expected.push_back({g[0], g[1] + 0.25f / 3.0f});
    std::sort(expected.begin(), expected.end());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(got[i][0], expected[i][0]);
        EXPECT_FLOAT_EQ(got[i][1], expected[i][1]);
    }
}

TEST(Pooling, MatchesThePlainAlgorithmBitForBit) {
    std::mt19937 rng(23);
    struct Case {
        std::size_t count;
        std::size_t groups;
        std::uint32_t dim;
        std::uint8_t factor;
    };
    const Case cases[] = {{10, 10, 8, 4},  {33, 5, 16, 2},   {64, 6, 32, 3},    {100, 100, 7, 4},   {128, 12, 64, 2},
                          {17, 3, 128, 5}, {250, 40, 24, 2}, {100, 100, 1, 10}, {1000, 1000, 2, 25}};
    // Every way Lloyd's loop can end must be among the cases, and a rise in the changes before
    // the fourth iteration that does not stop it: scattered 1-D and 2-D points with few centres
    // run long and unevenly, so those data sets are drawn until all of these have been seen.
    std::set<Ending> endings;
    bool early_rise_seen = false;
    auto covered = [&] { return endings.size() == 4 && early_rise_seen; };
    for (const Case& c : cases) {
        const bool scattered = c.dim <= 2;
        const int trials = scattered ? 60 : 3;
        for (int trial = 0; trial < trials && !(scattered && covered()); ++trial) {
            const TokenMatrix tokens = clustered_tokens(rng, c.count, c.groups, c.dim);
            const TokenMatrix pooled = pool_tokens(tokens, c.factor);
            Ending ending;
            bool early_rise = false;
            EXPECT_LE(pooled.count(), (c.count + c.factor - 1) / c.factor);
            EXPECT_EQ(pooled, reference_pool(tokens, c.factor, &ending, &early_rise))
                << c.count << " tokens, factor " << int(c.factor);
            endings.insert(ending);
            early_rise_seen = early_rise_seen || early_rise;
        }
    }
    EXPECT_EQ(endings.size(), 4u);
    EXPECT_TRUE(early_rise_seen);
    // Duplicated tokens make ties in the seeding and in the assignment.
    std::vector<float> values;
    const TokenMatrix base = random_tokens(rng, 6, 4);
    for (int r = 0; r < 4; ++r) values.insert(values.end(), base.values().begin(), base.values().end());
    const TokenMatrix repeated(4, values);
    for (std::uint8_t factor : {2, 3, 5}) EXPECT_EQ(pool_tokens(repeated, factor), reference_pool(repeated, factor));
}

// ---------------------------------------------------------------------------------------------
// MaxSim

namespace {

double reference_maxsim(const TokenMatrix& query, const TokenMatrix& doc) {
    if (doc.count() == 0) return 0.0;
    double total = 0.0;
    for (std::size_t i = 0; i < query.count(); ++i) {
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < doc.count(); ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < query.dim(); ++k) s += double(query.token(i)[k]) * doc.token(j)[k];
            best = std::max(best, s);
        }
        total += best;
    }
    return total;
}

// A bound on float rounding: dim * eps * sum over query tokens of the largest |q|.|d|.
double error_bound(const TokenMatrix& query, const TokenMatrix& doc) {
    double bound = 0.0;
    for (std::size_t i = 0; i < query.count(); ++i) {
        double largest = 0.0;
        for (std::size_t j = 0; j < doc.count(); ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < query.dim(); ++k) s += std::abs(double(query.token(i)[k]) * doc.token(j)[k]);
            largest = std::max(largest, s);
        }
        bound += largest;
    }
    return (query.dim() + query.count() + 2) * 6e-8 * bound + 1e-30;
}

}  // namespace

TEST(MaxSim, PanelProductsFollowTheFixedOrderInEveryVariant) {
    // The products behind the encoder (projection, hyperplanes) and MaxSim: every variant gives
    // each dot product exactly as the plain fused chain does. Row counts around the 16-row
    // blocks, vector counts around the tiles.
    std::mt19937 rng(29);
    for (std::size_t rows : {1, 16, 20, 32, 33, 50}) {
        for (std::size_t n : {1, 5, 8, 13, 40}) {
            for (std::uint32_t dim : {3, 16, 100}) {
                const TokenMatrix matrix = random_tokens(rng, rows, dim);
                const TokenMatrix vectors = random_tokens(rng, n, dim);
                const TokenPanel panel(matrix.data(), rows, dim);
                ASSERT_EQ(panel.stride(), (rows + 15) / 16 * 16);
                for (KernelVariant v : kAllVariants) {
                    if (!panel_variant_supported(v)) continue;
                    std::vector<float> out(n * panel.stride());
                    panel.dots(vectors.data(), n, out.data(), v);
                    for (std::size_t t = 0; t < n; ++t) {
                        for (std::size_t r = 0; r < rows; ++r) {
                            ASSERT_EQ(bits_of(out[t * panel.stride() + r]),
                                      bits_of(chain_dot(matrix.token(r).data(), vectors.token(t).data(), dim)))
                                << variant_name(v) << " rows " << rows << " n " << n << " dim " << dim;
                        }
                    }
                }
            }
        }
    }
}

TEST(MaxSim, EveryVariantMatchesTheDoubleReferenceAndEachOtherBitForBit) {
    std::mt19937 rng(31);
    // Query counts around the 16-token blocks (and pairs of blocks), document counts around the
    // kernels' tiles of 6, 8 and 12 tokens, dimensions short and long.
    const std::size_t query_counts[] = {1, 5, 16, 17, 32, 33, 49};
    const std::size_t doc_counts[] = {1, 2, 6, 7, 8, 9, 12, 13, 25, 64};
    const std::uint32_t dims[] = {1, 3, 16, 37, 128, 384};
    std::vector<KernelVariant> variants;
    for (KernelVariant v : kAllVariants) {
        if (panel_variant_supported(v)) variants.push_back(v);
    }
    ASSERT_FALSE(variants.empty());
    ASSERT_EQ(variants.back(), KernelVariant::Portable);
    for (std::uint32_t dim : dims) {
        for (std::size_t nq : query_counts) {
            for (std::size_t nd : doc_counts) {
                const TokenMatrix query = random_tokens(rng, nq, dim);
                const TokenMatrix doc = random_tokens(rng, nd, dim);
                const MaxSimQuery prepared(query);
                const float portable = prepared.score(doc.data(), nd, KernelVariant::Portable);
                SCOPED_TRACE(testing::Message() << "dim " << dim << " query " << nq << " doc " << nd);
                EXPECT_NEAR(portable, reference_maxsim(query, doc), error_bound(query, doc));
                for (KernelVariant v : variants) {
                    EXPECT_EQ(bits_of(prepared.score(doc.data(), nd, v)), bits_of(portable)) << variant_name(v);
                }
                EXPECT_EQ(bits_of(maxsim(query, doc)), bits_of(portable));
                EXPECT_EQ(bits_of(maxsim_explain(query, doc).score), bits_of(portable));
            }
        }
    }
}

TEST(MaxSim, EmptyNonFiniteAndMismatchedInputs) {
    std::mt19937 rng(37);
    const TokenMatrix query = random_tokens(rng, 20, 8);
    const TokenMatrix doc = random_tokens(rng, 9, 8);
    EXPECT_EQ(bits_of(maxsim(query, TokenMatrix(8, {}))), bits_of(0.0f));
    EXPECT_EQ(bits_of(maxsim(TokenMatrix(8, {}), doc)), bits_of(0.0f));
    EXPECT_EQ(invalid_argument_message([&] { maxsim(query, random_tokens(rng, 2, 7)); }),
              "Document token dimension 7 does not match query token dimension 8");

    // A token whose dot products are NaN never becomes a maximum, in any variant: it scores as
    // if it were absent. A document of only such tokens leaves every maximum at -inf.
    std::vector<float> with_nan(doc.values().begin(), doc.values().end());
    with_nan[3 * 8 + 5] = kNaN;
    std::vector<float> without(with_nan.begin(), with_nan.begin() + 3 * 8);
    without.insert(without.end(), with_nan.begin() + 4 * 8, with_nan.end());
    const MaxSimQuery prepared(query);
    const float expected = maxsim(query, TokenMatrix(8, without));
    for (KernelVariant v : kAllVariants) {
        if (!panel_variant_supported(v)) continue;
        EXPECT_EQ(bits_of(prepared.score(with_nan.data(), 9, v)), bits_of(expected)) << variant_name(v);
        EXPECT_EQ(prepared.score(with_nan.data() + 3 * 8, 1, v), -std::numeric_limits<float>::infinity());
    }
}

TEST(MaxSim, ExplanationNamesTheFirstBestTokenPerQueryToken) {
    // Dot products of the query tokens with the document tokens:
    //   q0: 1, 1, 1    (all tie: the first token)
    //   q1: 0, 5, 5    (the first token reaching the maximum)
    //   q2: -2, -3, -1 (all negative: the maximum is still reported)
    const TokenMatrix query(2, {1, 0, 0, 1, -1, 0});
    const TokenMatrix doc(2, {1, 0, 1, 5, 1, 5});
    const TokenMatrix doc_neg(2, {2, 0, 3, 0, 1, 0});
    const MaxSimExplanation e = maxsim_explain(query, TokenMatrix(2, {1, 0, 1, 5, 1, 5}));
    EXPECT_EQ(e.matches, (std::vector<std::uint32_t>{0, 1, 0}));
    EXPECT_EQ(e.sub_scores, (std::vector<float>{1, 5, -1}));
    EXPECT_EQ(e.score, 5.0f);
    EXPECT_EQ(maxsim(query, doc), 5.0f);
    const MaxSimExplanation neg = maxsim_explain(TokenMatrix(2, {-1, 0}), doc_neg);
    EXPECT_EQ(neg.matches, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(neg.sub_scores, (std::vector<float>{-1}));

    const Json json = explanation_to_json(e);
    EXPECT_EQ(json, Json::parse(R"({"score": 5.0, "matches": [0, 1, 0], "sub_scores": [1.0, 5.0, -1.0]})"));

    // An empty document: score 0 and no entries. A maximum of -inf (only NaN products) is
    // reported as 0.0 against the first token.
    const MaxSimExplanation empty = maxsim_explain(query, TokenMatrix(2, {}));
    EXPECT_EQ(empty.score, 0.0f);
    EXPECT_TRUE(empty.matches.empty());
    EXPECT_TRUE(empty.sub_scores.empty());
    EXPECT_EQ(explanation_to_json(empty), Json::parse(R"({"score": 0.0, "matches": [], "sub_scores": []})"));
    const MaxSimExplanation nan = maxsim_explain(TokenMatrix(2, {1, 0}), TokenMatrix(2, {kNaN, 0, kNaN, 1}));
    EXPECT_EQ(nan.matches, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(bits_of(nan.sub_scores[0]), bits_of(0.0f));
}
