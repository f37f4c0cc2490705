/*
 * Tests for the ChaCha block function, the ChaCha12 generator seeded from a u64, random_level and
 * standard_normal. Expected words, states and counts are fixed for fixed seeds, so any change in
 * how many words a draw consumes or how they are combined shows up.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/rng.hpp"

using tavrin::ChaCha12Rng;

TEST(ChaCha, BlockFunctionMatchesRfc8439Vector) {
    // RFC 8439 section 2.3.2: key 00..1f, block count 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00.
    std::array<std::uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                                           0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                           0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                           0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    const std::array<std::uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                                    0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                                    0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                                    0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    // chacha_block takes the 16-word state and a round count, here 20, and returns the output
    // words.
    EXPECT_EQ(tavrin::chacha_block(input, 20), expected);
}

TEST(ChaCha, GeneratorIsSeededThroughPcg32AndRunsAcrossBlocks) {
    // Words 14 to 19 of the stream seeded with 42 (they span the first block boundary), and the
    // first level states; both checked against an independent implementation.
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(42);
    for (int i = 0; i < 14; ++i) rng.next_u32();
    const std::uint32_t expected[] = {0x2f8eb737, 0xd9688d9b, 0xa11c835e, 0x219b7e47, 0x7aba3a1e, 0x00d5211f};
    for (std::uint32_t word : expected) EXPECT_EQ(rng.next_u32(), word);

    // random_level advances the state passed by reference. The test pins that state after each of
    // two draws, not only the levels.
    std::uint64_t state = 42;
    tavrin::random_level(state, 0.36067376f, 8);
    EXPECT_EQ(state, 0x3fad517d86cc7763ULL);
    tavrin::random_level(state, 0.36067376f, 8);
    EXPECT_EQ(state, 0x9cda452c8730970fULL);
}

TEST(ChaCha, LevelDrawsAreDeterministicAndGeometric) {
    const float ml = 0.36067376f;  // 1 / ln 16
    std::uint64_t a = 42, b = 42;
    std::array<int, 9> counts{};
    const int draws = 20000;
    // a and b start equal and advance in step, so every draw must match. With ml = 1/ln 16 each
    // level is about 16 times rarer than the one below, so level 0 should hold about 20000 × 15/16
    // = 18750 draws, close to the pinned 18770.
    for (int i = 0; i < draws; ++i) {
        const std::uint8_t level = tavrin::random_level(a, ml, 8);
        ASSERT_EQ(level, tavrin::random_level(b, ml, 8));
        ASSERT_LE(level, 8);
        ++counts[level];
    }
    // The independent implementation gives 18770 / 1163 / 59 / 8 for these draws.
    EXPECT_EQ(counts[0], 18770);
    EXPECT_EQ(counts[1], 1163);
    EXPECT_EQ(counts[2], 59);
    EXPECT_EQ(counts[3], 8);

    std::uint64_t capped = 42;
    // A large ml pushes draws above the cap, which must clamp every level at 3.
    for (int i = 0; i < 2000; ++i) EXPECT_LE(tavrin::random_level(capped, 100.0f, 3), 3);
}

TEST(ChaCha, StandardNormalHasUnitMomentsAndReachesTheTail) {
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(7);
    ChaCha12Rng same = ChaCha12Rng::seed_from_u64(7);
    const int n = 400000;
    double sum = 0, sum_sq = 0;
    int beyond_tail = 0, beyond_one = 0;
    for (int i = 0; i < n; ++i) {
        const double x = rng.standard_normal();
        // A second generator from the same seed must yield the identical double at every step.
        ASSERT_EQ(x, same.standard_normal());
        sum += x;
        sum_sq += x * x;
        beyond_tail += std::abs(x) > 3.6541528853610088;
        beyond_one += std::abs(x) > 1.0;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(sum_sq / n, 1.0, 0.01);
    EXPECT_NEAR(double(beyond_one) / n, 0.3173, 0.005);  // P(|X| > 1)
    // 0.026% of 400,000 is about 104 draws, and the bounds 30 and 180 leave room on both sides.
    EXPECT_GT(beyond_tail, 30);                           // about 0.026% of 400,000
    EXPECT_LT(beyond_tail, 180);
}
