// The dot-product kernels of the multi-vector layer: a set of rows (query tokens, projection
// rows, hyperplanes) prepared once, then multiplied with many vectors (document tokens, tokens to
// encode). The rows are stored transposed in blocks of 16, so a kernel holds 16 rows in the lanes
// of a register, broadcasts one vector element at a time and advances several (block, vector)
// dot products per step.
//
// Every variant (AVX-512, AVX2 with FMA, portable) performs the same float operations in the
// same order, so results never depend on the CPU:
//
//   dot(row, v):  s = +0.0; for k = 0 .. dim-1 ascending: s = fma(row[k], v[k], s)
//   maximum:      m = -inf; for each vector ascending: m = (dot > m) ? dot : m
//                 (a NaN dot product never replaces the maximum)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "distance/ops.hpp"

namespace tavrin::vector::multivec {

// Rows per block of the prepared layout: one AVX-512 register, two AVX2 registers.
inline constexpr std::size_t kPanelLanes = 16;

// Immutable after construction: may be used from many threads at once; copies share the layout.
class TokenPanel {
public:
    TokenPanel() = default;
    // `count` rows of `dim` floats, contiguous.
    TokenPanel(const float* rows, std::size_t count, std::uint32_t dim);

    std::uint32_t dim() const { return dim_; }
    std::size_t count() const { return count_; }
    std::size_t blocks() const { return blocks_; }
    // count() rounded up to a whole block: the row stride of dots()'s output.
    std::size_t stride() const { return blocks_ * kPanelLanes; }

    // For each of the `n` vectors (dim() floats each, contiguous):
    // out[v * stride() + r] = dot(row r, vector v). Entries of padding rows (r >= count()) are
    // written with unspecified values.
    void dots(const float* vectors, std::size_t n, float* out) const;
    void dots(const float* vectors, std::size_t n, float* out, distance::KernelVariant variant) const;

    // For the rows of blocks [first_block, first_block + block_count): maxima[r - 16 *
    // first_block] = the largest dot(row r, v) over the n >= 1 vectors (-inf when none is
    // larger than -inf).
    void max_dots(const float* vectors, std::size_t n, std::size_t first_block, std::size_t block_count, float* maxima,
                  distance::KernelVariant variant) const;

private:
    std::uint32_t dim_ = 0;
    std::size_t count_ = 0;
    std::size_t blocks_ = 0;
    // blocks_ blocks of dim_ rows of 16 floats: row k of block b holds element k of rows
    // 16b .. 16b+15, zero past the last row. 64-byte aligned.
    std::shared_ptr<const float> panel_;
};

// Whether the panel kernels have a dedicated variant for this CPU. Variants without one (SSE4.1)
// run the portable kernel, which gives the same results.
bool panel_variant_supported(distance::KernelVariant variant);
// The variant dots() uses: the best the CPU supports.
distance::KernelVariant panel_selected_variant();

}  // namespace tavrin::vector::multivec
