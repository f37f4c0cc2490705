// Fixed-dimensional encodings of multi-vector documents and queries, so that an ordinary vector
// index can find candidates for MaxSim.
//
// Each token is first projected to `d_proj` dimensions by a fixed Gaussian matrix (scaled by
// 1/sqrt(d_proj)), or used as it is without a projection. Then, in each of `repetitions`
// independent repetitions, `partition_bits` random hyperplanes split the space: a token's code
// has bit b set (the first hyperplane the most significant) when its dot product with hyperplane b
// is strictly positive, and its partition is the code's Gray code, so that neighbouring cells
// differ in one bit. The encoding holds, per repetition and partition, the sum of the projected
// tokens that fall in it (documents: their mean); a partition that no token reaches stays zero.
// Layout: repetition m at offset m * P * d, partition p at offset p * d within it.
//
// The random matrices come from the seeded ChaCha12 stream with ziggurat normal deviates, so the
// same configuration gives the same matrices in every process: a stored document encoding and a
// later query encoding only compare when they do. The projection and the hyperplane tests are
// small matrix products through the panel kernels (all tokens at once), whose results do not
// depend on the CPU: each dot product is one fused multiply-add per element from +0.0, in
// ascending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/token_matrix.hpp"
#include "vector/multivec/panel.hpp"

namespace tavrin::vector::multivec {

struct MuveraConfig {
    std::uint8_t repetitions = 8;
    // Partitions per repetition: 2^partition_bits, at most 16 bits.
    std::uint8_t partition_bits = 4;
    // Projected token dimension; absent: tokens are not projected.
    std::optional<std::uint8_t> d_proj = 16;
    std::uint64_t seed = 42;

    bool operator==(const MuveraConfig&) const = default;
};

// Working memory of encode_into, reused across calls so that encoding allocates nothing once it
// has grown to the largest document seen. One per thread.
struct MuveraScratch {
    std::vector<float> projected;
    std::vector<float> plane_dots;
    std::vector<std::uint32_t> counts;
};

// Immutable after create(): encode may be called from any number of threads at once.
class MuveraEncoder {
public:
    // Fails with InvalidArgument for a d_proj above token_dim or of 0, a token_dim of 0, no
    // repetitions, more than 16 partition bits, or an encoding longer than 2^32 - 1 floats.
    static MuveraEncoder create(std::uint32_t token_dim, const MuveraConfig& config);

    const MuveraConfig& config() const { return config_; }
    std::uint32_t token_dim() const { return token_dim_; }
    // d: d_proj, or token_dim without a projection.
    std::uint32_t projected_dim() const { return d_; }
    std::uint32_t partitions() const { return partitions_; }
    // repetitions * partitions * d.
    std::uint32_t fde_dim() const { return fde_dim_; }
    // d_proj rows of token_dim floats; empty without a projection.
    std::span<const float> projection() const { return projection_; }
    // repetitions * partition_bits hyperplanes of d floats, repetition by repetition.
    std::span<const float> hyperplanes() const { return hyperplanes_; }

    // The encoding of `tokens` (all of token_dim floats): per-partition means when `average`
    // (documents), sums otherwise (queries). No tokens: fde_dim zeros.
    std::vector<float> encode(const TokenMatrix& tokens, bool average) const;
    // The same into `out` (exactly fde_dim floats), allocation-free once `scratch` has grown.
    // `tokens` holds `count` tokens of token_dim floats, contiguous.
    void encode_into(const float* tokens, std::size_t count, bool average, std::span<float> out,
                     MuveraScratch& scratch) const;
    void encode_into(const TokenMatrix& tokens, bool average, std::span<float> out, MuveraScratch& scratch) const;

private:
    MuveraEncoder() = default;

    MuveraConfig config_;
    std::uint32_t token_dim_ = 0;
    std::uint32_t d_ = 0;
    std::uint32_t partitions_ = 0;
    std::uint32_t fde_dim_ = 0;
    std::vector<float> projection_;
    std::vector<float> hyperplanes_;
    TokenPanel projection_panel_;
    TokenPanel hyperplane_panel_;
};

}  // namespace tavrin::vector::multivec
