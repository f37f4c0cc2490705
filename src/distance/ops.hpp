// The vector kernels every comparison in the engine goes through.
//
// Each kernel exists in four compiled variants (AVX-512, AVX2 with FMA, SSE4.1, portable); the
// first one the CPU supports is chosen on the first call and kept for the process. All variants
// add in exactly the same order with the same roundings, so a result never depends on the CPU:
//
//   n >= 16: 16 lanes, else n >= 8: 8 lanes, else n >= 4: 4 lanes, else a scalar loop.
//   Lane kernel (L lanes): four accumulators of L lanes start at +0.0; chunk 4i+j of L elements
//   goes into accumulator j with one fused multiply-add per lane (for L2 on the difference);
//   the chunks left over after the groups of four all go into accumulator 0. The accumulators
//   are combined lane-wise as ((acc0 + acc1) + acc2) + acc3, the lanes summed in ascending
//   order, and the trailing n mod L elements folded in one by one with fused multiply-adds.
//   Scalar loop (n < 4): a sum starting at -0.0 adds each rounded product (no fusing).
//
// A fourth kernel, dot_product_f64, sums in double for cosine norms and for the dot products
// the float kernels cannot hold: squares of float elements overflow a float sum once an element
// passes about 1.8e19 and vanish below about 1e-19, while in double every product of two floats
// is exact and no float vector's sum overflows. Its order, the same in every variant:
//
//   16 lanes starting at +0.0; element i of the first 16 * (n / 16) goes into lane i mod 16;
//   the lanes summed in ascending order, then the remaining n mod 16 elements added one by one.
//   Products being exact, a fused and a separate multiply-add give the same sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::distance {

using KernelFn = float (*)(const float* a, const float* b, std::size_t n);
using KernelF64Fn = double (*)(const float* a, const float* b, std::size_t n);
// One vector `a` against four vectors b[0..3] of the same length: out[j] = kernel(a, b[j], n),
// bit for bit. A walk or a scan scores many vectors against one query; four at a time load
// each chunk of the query once and sum the four rows' lanes side by side.
using Kernel4Fn = void (*)(const float* a, const float* const* b, std::size_t n, float* out);
// The same for sixteen rows b[0..15]: a scan has rows to spare, and the sixteen share the
// latency of summing lanes that four alone wait on.
using Kernel16Fn = void (*)(const float* a, const float* const* b, std::size_t n, float* out);
using L2Ranking16Fn = float (*)(const float* a, const float* const* b, std::size_t n, const float* b_squared_norms,
                                float* out);
// The same over sixteen rows quantized to 8-bit codes, laid out four codes to a word: `block`
// holds, for each quad of elements t (elements 4t to 4t + 3, code 0 past the length), 16 words of
// the sixteen rows' four signed codes (element 4t in the low byte). Row j's elements are
// row_scales[j] times its codes and row_code_sums[j] is the sum of its codes; `query_quads`
// holds the query's codes likewise but each plus 128 (unsigned bytes), its elements being
// query_scale times its codes. out[j] = b_squared_norms[j] - 2 q.x_j of those elements: the code
// products are summed exactly in integers, then converted and scaled in float (three roundings).
// The block starts on 64 bytes.
using L2RankingInt8BlockFn = float (*)(const std::uint32_t* query_quads, const std::uint32_t* block, std::size_t quads,
                                       float query_scale, const float* row_scales, const std::int32_t* row_code_sums,
                                       const float* b_squared_norms, float* out);

// Sum of a[i] * b[i]; -0.0 for empty inputs.
float dot_product(const float* a, const float* b, std::size_t n);
// Sum of (a[i] - b[i])^2.
float l2_distance_squared(const float* a, const float* b, std::size_t n);
// dot_product(v, v), through the same selected variant.
float norm_squared(const float* v, std::size_t n);
// Sum of a[i] * b[i] in double (order above); +0.0 for empty inputs.
double dot_product_f64(const float* a, const float* b, std::size_t n);
// dot_product_f64(v, v): a squared norm that neither overflows nor underflows.
double norm_squared_f64(const float* v, std::size_t n);

inline float dot_product(std::span<const float> a, std::span<const float> b) {
    return dot_product(a.data(), b.data(), a.size());
}
inline float l2_distance_squared(std::span<const float> a, std::span<const float> b) {
    return l2_distance_squared(a.data(), b.data(), a.size());
}
inline float norm_squared(std::span<const float> v) { return norm_squared(v.data(), v.size()); }
inline double norm_squared_f64(std::span<const float> v) { return norm_squared_f64(v.data(), v.size()); }

// The compiled variants, best first.
enum class KernelVariant { Avx512, Avx2, Sse41, Portable };

const char* variant_name(KernelVariant variant);
// Whether this CPU can run the variant.
bool variant_supported(KernelVariant variant);
// The variant the dispatched kernels use in this process.
KernelVariant selected_variant();

// The kernels of one variant, for callers that resolve the pointer once per loop and for tests
// that compare variants. The variant must be supported by the CPU.
KernelFn dot_product_kernel(KernelVariant variant);
KernelFn l2_distance_squared_kernel(KernelVariant variant);
KernelF64Fn dot_product_f64_kernel(KernelVariant variant);
Kernel4Fn dot_product_x4_kernel(KernelVariant variant);
Kernel4Fn l2_distance_squared_x4_kernel(KernelVariant variant);
Kernel16Fn dot_product_x16_kernel(KernelVariant variant);
Kernel16Fn l2_distance_squared_x16_kernel(KernelVariant variant);
// Sixteen rows ranked by their L2 distance to `a` less ||a||^2: out[j] = b_squared_norms[j] -
// 2 a.b[j], and the least of them returned. The dot products are summed in no fixed order, so
// the values are not bit-equal to any other kernel's (and differ between variants), but each
// dot product is off from the exact sum by no more than any float sum of its n products can be:
// n 2^-24 sum|a_i b_ji|. For callers that bound that error themselves; it takes half the
// arithmetic of the exact squared distance.
L2Ranking16Fn l2_ranking_x16_kernel(KernelVariant variant);
L2Ranking16Fn l2_ranking_x16_kernel();
// The ranking over a block of 8-bit codes, or null where the CPU has no 8-bit dot-product
// instruction (AVX-512 VNNI).
L2RankingInt8BlockFn l2_ranking_int8_block16_kernel();
// The kernels of the selected variant.
KernelFn dot_product_kernel();
KernelFn l2_distance_squared_kernel();
KernelF64Fn dot_product_f64_kernel();
Kernel4Fn dot_product_x4_kernel();
Kernel4Fn l2_distance_squared_x4_kernel();
Kernel16Fn dot_product_x16_kernel();
Kernel16Fn l2_distance_squared_x16_kernel();

}  // namespace tavrin::distance
