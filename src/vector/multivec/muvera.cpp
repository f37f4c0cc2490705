/*
 * Builds a fixed-length encoding of a set of token vectors. create validates the configuration,
 * fills an optional random projection and repetitions × partition_bits hyperplanes from generators
 * seeded by config.seed, and wraps each in a TokenPanel. encode_into projects every token, takes
 * all hyperplane dot products in one product, and for each repetition adds each token into the
 * partition chosen by the signs of its dot products, optionally dividing by the partition's token
 * count. Scratch buffers are resized on every call, so one MuveraScratch can serve repeated calls.
 */
#include "vector/multivec/muvera.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/rng.hpp"

namespace tavrin::vector::multivec {
namespace {

// The projection's stream is kept apart from the hyperplanes' streams (seed + repetition).
constexpr std::uint64_t kProjectionSeedOffset = 1'000'000;

[[noreturn]] void invalid(const std::string& message) { throw Error(message, ErrorKind::InvalidArgument); }

}  // namespace

MuveraEncoder MuveraEncoder::create(std::uint32_t token_dim, const MuveraConfig& config) {
    // Widened: a u8 would print as a character.
    const unsigned repetitions = config.repetitions;
    const unsigned bits = config.partition_bits;
    if (config.d_proj && *config.d_proj > token_dim) {
        invalid(format("d_proj ({}) cannot exceed token_dim ({})", static_cast<unsigned>(*config.d_proj), token_dim));
    }
    if (config.d_proj && *config.d_proj == 0) invalid("d_proj must be at least 1 (leave it unset for no projection)");
    if (token_dim == 0) invalid("token_dim must be at least 1");
    if (repetitions == 0) invalid("repetitions must be at least 1");
    if (bits > 16) invalid(format("partition_bits ({}) cannot exceed 16", bits));

    MuveraEncoder encoder;
    encoder.config_ = config;
    encoder.token_dim_ = token_dim;
    encoder.d_ = config.d_proj ? *config.d_proj : token_dim;
    encoder.partitions_ = 1u << bits;
    // Computed in 64 bits: 20 repetitions with 5 bits and d 128 give 20 × 32 × 128 = 81920 floats.
    // Only results above u32::MAX are rejected.
    const std::uint64_t fde = std::uint64_t{repetitions} * encoder.partitions_ * encoder.d_;
    if (fde > std::numeric_limits<std::uint32_t>::max()) {
        invalid(format("encoding dimension {} ({} repetitions x {} partitions x {} dimensions) exceeds {}", fde,
                       repetitions, encoder.partitions_, encoder.d_, std::numeric_limits<std::uint32_t>::max()));
    }
    encoder.fde_dim_ = static_cast<std::uint32_t>(fde);

    if (config.d_proj) {
        // Entries are standard normals scaled by 1/sqrt(d_proj); a d_proj of 64 gives a scale of
        // 0.125.
        const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(*config.d_proj)));
        ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(config.seed + kProjectionSeedOffset);
        encoder.projection_.resize(std::size_t{encoder.d_} * token_dim);
        for (float& entry : encoder.projection_) entry = static_cast<float>(rng.standard_normal()) * scale;
    }
    encoder.hyperplanes_.resize(std::size_t{repetitions} * bits * encoder.d_);
    float* plane = encoder.hyperplanes_.data();
    for (unsigned m = 0; m < repetitions; ++m) {
        // Repetition m draws from its own stream seeded with seed + m. The planes are laid out
        // repetition by repetition, partition_bits rows of d floats each, which is the layout the
        // row offset m * bits relies on.
        ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(config.seed + m);
        for (std::size_t i = 0; i < std::size_t{bits} * encoder.d_; ++i) {
            *plane++ = static_cast<float>(rng.standard_normal());
        }
    }
    if (!encoder.projection_.empty()) {
        encoder.projection_panel_ = TokenPanel(encoder.projection_.data(), encoder.d_, token_dim);
    }
    encoder.hyperplane_panel_ = TokenPanel(encoder.hyperplanes_.data(), std::size_t{repetitions} * bits, encoder.d_);
    return encoder;
}

std::vector<float> MuveraEncoder::encode(const TokenMatrix& tokens, bool average) const {
    std::vector<float> out(fde_dim_);
    MuveraScratch scratch;
    encode_into(tokens, average, out, scratch);
    return out;
}

void MuveraEncoder::encode_into(const TokenMatrix& tokens, bool average, std::span<float> out,
                                MuveraScratch& scratch) const {
    if (!tokens.empty() && tokens.dim() != token_dim_) {
        invalid(format("Token dimension {} does not match the encoder's token_dim {}", tokens.dim(), token_dim_));
    }
    encode_into(tokens.data(), tokens.count(), average, out, scratch);
}

void MuveraEncoder::encode_into(const float* tokens, std::size_t count, bool average, std::span<float> out,
                                MuveraScratch& scratch) const {
    if (out.size() != fde_dim_) {
        invalid(format("Encoding buffer holds {} floats but the encoding has {}", out.size(), fde_dim_));
    }
    // Zeroed first, so partitions that receive no token stay zero and an empty token set returns
    // all zeros.
    std::fill(out.begin(), out.end(), 0.0f);
    if (count == 0) return;
    const std::size_t d = d_;

    // Every token projected once up front, all in one product.
    const float* projected = tokens;
    if (!projection_.empty()) {
        const std::size_t stride = projection_panel_.stride();
        scratch.projected.resize(count * stride);
        float* x = scratch.projected.data();
        projection_panel_.dots(tokens, count, x);
        // Rows of d floats, packed: the hyperplane product reads them as contiguous vectors. Each
        // row moves towards the front, never over a row not yet moved.
        if (stride != d) {
            // Row 0 already sits at offset 0, so the loop starts at 1; when the stride equals d
            // the rows are already packed and no copy is made.
            for (std::size_t t = 1; t < count; ++t) std::copy_n(x + t * stride, d, x + t * d);
        }
        projected = x;
    }
    // Every token against every hyperplane of every repetition, in one product.
    const std::size_t plane_stride = hyperplane_panel_.stride();
    scratch.plane_dots.resize(count * plane_stride);
    hyperplane_panel_.dots(projected, count, scratch.plane_dots.data());

    const std::size_t bits = config_.partition_bits;
    const std::size_t block = std::size_t{partitions_} * d;
    for (std::size_t m = 0; m < config_.repetitions; ++m) {
        float* sums = out.data() + m * block;
        scratch.counts.assign(partitions_, 0);
        for (std::size_t t = 0; t < count; ++t) {
            const float* x = projected + t * d;
            // Row t of the product holds this token's dot with every plane, and repetition m's
            // planes start at m * bits.
            const float* plane_dots = scratch.plane_dots.data() + t * plane_stride + m * bits;
            std::uint32_t code = 0;
            for (std::size_t b = 0; b < bits; ++b) {
                // Strictly positive: a token on the hyperplane (all-zero included) gets bit 0.
                code = (code << 1) | (plane_dots[b] > 0.0f ? 1u : 0u);
            }
            // The sign bits, first hyperplane highest, are read as a Gray code: code 3 (binary 11)
            // maps to partition 3 ^ 1 = 2. With partition_bits 0 the code is always 0, and every
            // token lands in the single partition.
            const std::uint32_t partition = code ^ (code >> 1);
            float* sum = sums + partition * d;
            for (std::size_t i = 0; i < d; ++i) sum[i] += x[i];
            ++scratch.counts[partition];
        }
        // Without averaging, each partition keeps the plain sum of its tokens.
        if (!average) continue;
        for (std::size_t p = 0; p < partitions_; ++p) {
            const std::uint32_t n = scratch.counts[p];
            // Empty partitions are skipped, which avoids a division by zero and leaves them at
            // zero.
            if (n == 0) continue;
            const float inverse = 1.0f / static_cast<float>(n);
            float* sum = sums + p * d;
            for (std::size_t i = 0; i < d; ++i) sum[i] *= inverse;
        }
    }
}

}  // namespace tavrin::vector::multivec
