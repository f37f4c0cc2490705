// Deterministic random numbers. Level draws of the graph and the random matrices of the
// multi-vector encoder must come out the same in every process and on every machine, so the
// generator is fixed: ChaCha with 12 rounds, keyed from a 64-bit seed through PCG32, and normal
// deviates by the 256-layer ziggurat (ZIGNOR).
#pragma once

#include <array>
#include <cstdint>

namespace tavrin {

// The ChaCha block function: `rounds` rounds (an even number) over the 16 input words, then the
// input added word-wise.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds);

// ChaCha12 stream generator: 256-bit key, 64-bit block counter and 64-bit stream number, both
// starting at 0; the output is each block's sixteen words in order.
class ChaCha12Rng {
public:
    explicit ChaCha12Rng(const std::array<std::uint32_t, 8>& key);
    // Key words are eight successive PCG32 outputs from the seed (multiplier
    // 6364136223846793005, increment 11634580027462260723, XSH-RR output).
    static ChaCha12Rng seed_from_u64(std::uint64_t seed);

    std::uint32_t next_u32();
    // Two successive words, the first as the low half.
    std::uint64_t next_u64();
    // A double in [0, 1) from the top 53 bits of next_u64().
    double next_f64();
    // A float in [0, 1) from the top 24 bits of next_u32().
    float next_f32();
    // A standard normal deviate (ZIGNOR: 256 layers, tail start 3.654152885361009), in double
    // precision from one next_u64() per attempt.
    double standard_normal();

private:
    void refill();

    std::array<std::uint32_t, 16> input_{};
    std::array<std::uint32_t, 16> block_{};
    unsigned index_ = 16;
};

// A graph level from the 64-bit level state: a fresh ChaCha12 generator seeded from `state`
// gives u = (w0 >> 8) * 2^-24 and the next state (w1 low, w2 high); the level is -ln(u) * ml
// truncated, 0 when u is 0, at most max_level. The level sequence is therefore a pure
// function of the initial state and the number of draws.
std::uint8_t random_level(std::uint64_t& state, float ml, std::uint8_t max_level);

}  // namespace tavrin
