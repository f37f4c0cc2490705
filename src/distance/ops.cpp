/*
 * Computes float dot products and squared L2 distances. It has a portable form and x86 SSE4.1,
 * AVX2 and AVX-512 forms, and picks one per process from the CPU's features. From 16 elements up,
 * every one-row float kernel uses the same 16-lane layout, the same four accumulator sets and the
 * same order of additions. The public entry points call through atomic function pointers that
 * start at resolvers: the first call detects the variant and stores the chosen kernel, and later
 * calls go straight to it. Many-row and ranking kernels are looked up per variant and fall back to
 * scoring one row at a time.
 */
#include "distance/ops.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
// Set only on x86-64, where the intrinsic kernels below are compiled. Other targets get only the
// portable kernels.
#define TAVRIN_X86_KERNELS 1
#endif

namespace tavrin::distance {
namespace {

// Forces the shared helpers to be expanded inside each kernel, including the ones compiled with a
// target attribute.
#define TAVRIN_INLINE inline __attribute__((always_inline))

// Keeps a product rounded on its own so the compiler cannot fuse it with the following add:
// the scalar loop's sums are defined as separate multiply and add.
TAVRIN_INLINE float rounded(float x) {
#if defined(__x86_64__)
    // An empty asm that holds the value in an SSE register hides it from the optimizer, which then
    // cannot contract the multiply into the following add.
    asm("" : "+x"(x));
#else
    // On other targets a volatile round trip forces the product to be stored, with the same
    // effect.
    volatile float kept = x;
    x = kept;
#endif
    return x;
}

// One lane step: acc + a*b (dot) or acc + (a-b)^2 (L2), with a single rounding.
template <bool kL2>
TAVRIN_INLINE float fused_term(float a, float b, float acc) {
    if constexpr (kL2) {
        const float d = a - b;
        // std::fma rounds once, like the hardware fused multiply-add in the SIMD kernels. The tail
        // elements therefore step exactly as a vector lane would.
        return std::fma(d, d, acc);
    } else {
        return std::fma(a, b, acc);
    }
}

// Used only for fewer than 4 elements. Each product is rounded on its own before it is added,
// unlike the fused steps of the lane kernels.
template <bool kL2>
TAVRIN_INLINE float scalar_sum(const float* a, const float* b, std::size_t n) {
    // Starts at -0.0, the identity for float addition. For example, n = 0 returns -0.0, and a sum
    // of -0 products stays -0.
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float product;
        if constexpr (kL2) {
            const float d = a[i] - b[i];
            product = rounded(d * d);
        } else {
            product = rounded(a[i] * b[i]);
        }
        sum += product;
    }
    return sum;
}

// Lanes of the combined accumulator summed in ascending order, then the trailing elements
// [done, n) folded in one by one.
template <std::size_t L, bool kL2>
TAVRIN_INLINE float reduce_lanes_and_tail(const float* lanes, const float* a, const float* b,
                                          std::size_t done, std::size_t n) {
    float sum = lanes[0];
    for (std::size_t l = 1; l < L; ++l) sum += lanes[l];
    for (std::size_t i = done; i < n; ++i) sum = fused_term<kL2>(a[i], b[i], sum);
    return sum;
}

// The lane kernel with L lanes held in plain arrays.
template <std::size_t L, bool kL2>
TAVRIN_INLINE float lane_sum(const float* a, const float* b, std::size_t n) {
    // Four independent sets of L lanes, so successive chunks do not wait on one another's fused
    // steps.
    float acc[4][L] = {};
    // For example, n = 100 and L = 16 give 6 chunks. Chunks 0-3 go to sets 0-3, chunks 4 and 5
    // both go to set 0 in the leftover loop, and elements 96-99 form the tail.
    const std::size_t chunks = n / L;
    std::size_t c = 0;
    for (; c + 4 <= chunks; c += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            const float* pa = a + (c + j) * L;
            const float* pb = b + (c + j) * L;
            for (std::size_t l = 0; l < L; ++l) acc[j][l] = fused_term<kL2>(pa[l], pb[l], acc[j][l]);
        }
    }
    // Chunks left over after the last full group of four all go to set 0, in order.
    for (; c < chunks; ++c) {
        for (std::size_t l = 0; l < L; ++l) acc[0][l] = fused_term<kL2>(a[c * L + l], b[c * L + l], acc[0][l]);
    }
    float lanes[L];
    // Combines the sets per lane as ((0+1)+2)+3, the same order the SIMD kernels use to add their
    // registers.
    for (std::size_t l = 0; l < L; ++l) lanes[l] = ((acc[0][l] + acc[1][l]) + acc[2][l]) + acc[3][l];
    return reduce_lanes_and_tail<L, kL2>(lanes, a, b, chunks * L, n);
}

// Vectors shorter than 16 elements, identical in every variant.
template <bool kL2>
TAVRIN_INLINE float short_sum(const float* a, const float* b, std::size_t n) {
    // 8 or more elements use 8 lanes, 4 to 7 use 4 lanes, and fewer use the scalar loop. For
    // example, n = 11 runs one 8-lane chunk and folds in 3 tail elements.
    if (n >= 8) return lane_sum<8, kL2>(a, b, n);
    if (n >= 4) return lane_sum<4, kL2>(a, b, n);
    return scalar_sum<kL2>(a, b, n);
}

template <bool kL2>
TAVRIN_INLINE float generic_sum(const float* a, const float* b, std::size_t n) {
    // 16 or more elements take the 16-lane layout that the AVX2 and AVX-512 kernels reproduce
    // register by register.
    if (n >= 16) return lane_sum<16, kL2>(a, b, n);
    return short_sum<kL2>(a, b, n);
}

// A non-inline instance whose address the dispatch functions can return.
template <bool kL2>
float portable_kernel(const float* a, const float* b, std::size_t n) {
    return generic_sum<kL2>(a, b, n);
}

// The double kernel's 16 lanes summed in ascending order, then the elements [done, n) added.
TAVRIN_INLINE double reduce_f64_lanes_and_tail(const double* lanes, const float* a, const float* b, std::size_t done,
                                               std::size_t n) {
    double sum = lanes[0];
    for (std::size_t l = 1; l < 16; ++l) sum += lanes[l];
    // Each float is widened before multiplying, so the product of two floats is exact in double
    // and only the additions round.
    for (std::size_t i = done; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return sum;
}

TAVRIN_INLINE double generic_f64_sum(const float* a, const float* b, std::size_t n) {
    double lanes[16] = {};
    // Rounded down to a multiple of 16. For example, n = 37 gives 32 and leaves 5 elements for the
    // tail.
    const std::size_t done = n / 16 * 16;
    for (std::size_t i = 0; i < done; i += 16) {
        // Lane l collects elements l, l+16, l+32 and so on.
        for (std::size_t l = 0; l < 16; ++l) lanes[l] += static_cast<double>(a[i + l]) * static_cast<double>(b[i + l]);
    }
    return reduce_f64_lanes_and_tail(lanes, a, b, done, n);
}

double portable_f64_kernel(const float* a, const float* b, std::size_t n) { return generic_f64_sum(a, b, n); }

#if defined(TAVRIN_X86_KERNELS)

// Without hardware FMA each fused step goes through the C library's exact fmaf.
template <bool kL2>
__attribute__((target("sse,sse2,sse3,ssse3,sse4.1"))) float sse41_kernel(const float* a, const float* b,
                                                                        std::size_t n) {
    // The target attribute lets the compiler use SSE4.1 instructions in the inlined generic code.
    // The arithmetic and its order are unchanged.
    return generic_sum<kL2>(a, b, n);
}

__attribute__((target("sse,sse2,sse3,ssse3,sse4.1"))) double sse41_f64_kernel(const float* a, const float* b,
                                                                              std::size_t n) {
    return generic_f64_sum(a, b, n);
}

template <bool kL2>
__attribute__((target("avx,avx2,fma"))) TAVRIN_INLINE __m256 avx2_step(__m256 acc, const float* a,
                                                                       const float* b) {
    // Unaligned loads, so neither a nor b needs any particular alignment.
    const __m256 va = _mm256_loadu_ps(a);
    const __m256 vb = _mm256_loadu_ps(b);
    if constexpr (kL2) {
        const __m256 d = _mm256_sub_ps(va, vb);
        return _mm256_fmadd_ps(d, d, acc);
    } else {
        return _mm256_fmadd_ps(va, vb, acc);
    }
}

// 16 lanes as two 8-lane registers per accumulator.
template <bool kL2>
__attribute__((target("avx,avx2,fma,sse,sse2,sse3,ssse3,sse4.1"))) float avx2_kernel(const float* a, const float* b,
                                                                                    std::size_t n) {
    // Short vectors take the shared path, so they add in the same order as every other variant.
    if (n < 16) return short_sum<kL2>(a, b, n);
    // lo[j] and hi[j] together are lane_sum's accumulator set j: lo holds lanes 0-7 and hi holds
    // lanes 8-15.
    __m256 lo[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256 hi[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    const std::size_t chunks = n / 16;
    std::size_t c = 0;
    for (; c + 4 <= chunks; c += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            const float* pa = a + (c + j) * 16;
            const float* pb = b + (c + j) * 16;
            lo[j] = avx2_step<kL2>(lo[j], pa, pb);
            hi[j] = avx2_step<kL2>(hi[j], pa + 8, pb + 8);
        }
    }
    for (; c < chunks; ++c) {
        lo[0] = avx2_step<kL2>(lo[0], a + c * 16, b + c * 16);
        hi[0] = avx2_step<kL2>(hi[0], a + c * 16 + 8, b + c * 16 + 8);
    }
    alignas(32) float lanes[16];
    // Adds per lane as ((0+1)+2)+3, the order lane_sum uses. Lanes 0-7 are stored first and lanes
    // 8-15 after them.
    _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(lo[0], lo[1]), lo[2]), lo[3]));
    _mm256_store_ps(lanes + 8, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(hi[0], hi[1]), hi[2]), hi[3]));
    return reduce_lanes_and_tail<16, kL2>(lanes, a, b, chunks * 16, n);
}

// 16 double lanes as four 4-lane registers: lanes 4j..4j+3 take elements 4j..4j+3 of each group
// of 16.
__attribute__((target("avx,avx2,fma,sse,sse2,sse3,ssse3,sse4.1"))) double avx2_f64_kernel(const float* a,
                                                                                          const float* b,
                                                                                          std::size_t n) {
    __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    const std::size_t done = n / 16 * 16;
    for (std::size_t i = 0; i < done; i += 16) {
        for (std::size_t j = 0; j < 4; ++j) {
            // Widening to double is exact, and the fused multiply-add of two widened floats rounds
            // once after an exact product. Each lane therefore gets the same value as the portable
            // double kernel.
            const __m256d va = _mm256_cvtps_pd(_mm_loadu_ps(a + i + 4 * j));
            const __m256d vb = _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4 * j));
            acc[j] = _mm256_fmadd_pd(va, vb, acc[j]);
        }
    }
    alignas(32) double lanes[16];
    for (std::size_t j = 0; j < 4; ++j) _mm256_store_pd(lanes + 4 * j, acc[j]);
    return reduce_f64_lanes_and_tail(lanes, a, b, done, n);
}

// One 16-lane step: acc + a*b (dot) or acc + (a-b)^2 (L2), with the chunk of `a` loaded.
template <bool kL2>
__attribute__((target("avx512f,avx,avx2,fma,f16c"))) TAVRIN_INLINE __m512 avx512_step(__m512 acc, __m512 va,
                                                                                      const float* b) {
    // Only b is loaded here. The caller supplies a's chunk already in a register.
    const __m512 vb = _mm512_loadu_ps(b);
    if constexpr (kL2) {
        const __m512 d = _mm512_sub_ps(va, vb);
        return _mm512_fmadd_ps(d, d, acc);
    } else {
        return _mm512_fmadd_ps(va, vb, acc);
    }
}

template <bool kL2>
__attribute__((target("avx512f,avx,avx2,fma,f16c"))) TAVRIN_INLINE __m512 avx512_step(__m512 acc, const float* a,
                                                                                      const float* b) {
    // The one-row form loads a's chunk itself and delegates.
    return avx512_step<kL2>(acc, _mm512_loadu_ps(a), b);
}

template <bool kL2>
__attribute__((target("avx512f,avx,avx2,fma,f16c,sse,sse2,sse3,ssse3,sse4.1"))) float avx512_kernel(
    const float* a, const float* b, std::size_t n) {
    if (n < 16) return short_sum<kL2>(a, b, n);
    // The four registers are lane_sum's four accumulator sets of 16 lanes, one per chunk slot.
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
    const std::size_t chunks = n / 16;
    std::size_t c = 0;
    // For example, n = 200 gives 12 chunks: three rounds of four, no leftover chunk, and 8 tail
    // elements.
    for (; c + 4 <= chunks; c += 4) {
        const float* pa = a + c * 16;
        const float* pb = b + c * 16;
        acc0 = avx512_step<kL2>(acc0, pa, pb);
        acc1 = avx512_step<kL2>(acc1, pa + 16, pb + 16);
        acc2 = avx512_step<kL2>(acc2, pa + 32, pb + 32);
        acc3 = avx512_step<kL2>(acc3, pa + 48, pb + 48);
    }
    for (; c < chunks; ++c) acc0 = avx512_step<kL2>(acc0, a + c * 16, b + c * 16);
    alignas(64) float lanes[16];
    // Adds the registers as ((0+1)+2)+3 per lane before the ascending lane sum and the tail.
    _mm512_store_ps(lanes, _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(acc0, acc1), acc2), acc3));
    return reduce_lanes_and_tail<16, kL2>(lanes, a, b, chunks * 16, n);
}

// 16 double lanes as two 8-lane registers.
__attribute__((target("avx512f,avx,avx2,fma,f16c,sse,sse2,sse3,ssse3,sse4.1"))) double avx512_f64_kernel(
    const float* a, const float* b, std::size_t n) {
    // lo takes elements i..i+7 and hi takes elements i+8..i+15 of each group of 16, matching lanes
    // 0-7 and 8-15.
    __m512d lo = _mm512_setzero_pd(), hi = _mm512_setzero_pd();
    const std::size_t done = n / 16 * 16;
    for (std::size_t i = 0; i < done; i += 16) {
        lo = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a + i)), _mm512_cvtps_pd(_mm256_loadu_ps(b + i)), lo);
        hi = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a + i + 8)), _mm512_cvtps_pd(_mm256_loadu_ps(b + i + 8)),
                             hi);
    }
    alignas(64) double lanes[16];
    _mm512_store_pd(lanes, lo);
    _mm512_store_pd(lanes + 8, hi);
    return reduce_f64_lanes_and_tail(lanes, a, b, done, n);
}

// Rows in groups of four: row j's four accumulators take the same chunks in the same order as
// avx512_kernel's, with each chunk of `a` loaded once for the four rows of a group. The lanes are
// then summed in ascending order for the four rows side by side: transposed so that 128-bit
// block b of t[k] holds lane 4b + k of rows 0-3, and added one lane after another as the
// one-row kernel does. That sum is a chain of fifteen dependent additions; the groups' chains
// are independent and advance together, so more groups share its latency.
template <bool kL2, std::size_t kGroups>
__attribute__((target("avx512f,avx,avx2,fma,f16c,sse,sse2,sse3,ssse3,sse4.1"))) void avx512_kernel_rows(
    const float* a, const float* const* b, std::size_t n, float* out) {
    // Short rows go through the shared path one at a time, filling out[0] to out[4*kGroups-1].
    if (n < 16) {
        for (std::size_t j = 0; j < 4 * kGroups; ++j) out[j] = short_sum<kL2>(a, b[j], n);
        return;
    }
    const std::size_t chunks = n / 16;
    // t keeps each group's transposed sums until every group is done, so the additions of all
    // groups can be interleaved afterwards.
    __m512 t[kGroups][4];
    for (std::size_t g = 0; g < kGroups; ++g) {
        const float* const* rows = b + 4 * g;
        __m512 acc[4][4];
        for (auto& row : acc) {
            for (auto& x : row) x = _mm512_setzero_ps();
        }
        std::size_t c = 0;
        // The slot loop sits outside the row loop, so one load of a's chunk serves four rows. Each
        // row's slot gets exactly the chunks that avx512_kernel's matching accumulator would get.
        for (; c + 4 <= chunks; c += 4) {
            for (std::size_t slot = 0; slot < 4; ++slot) {
                const std::size_t offset = (c + slot) * 16;
                const __m512 va = _mm512_loadu_ps(a + offset);
                for (std::size_t row = 0; row < 4; ++row) {
                    acc[row][slot] = avx512_step<kL2>(acc[row][slot], va, rows[row] + offset);
                }
            }
        }
        // Leftover chunks go to slot 0, as in the one-row kernel.
        for (; c < chunks; ++c) {
            const __m512 va = _mm512_loadu_ps(a + c * 16);
            for (std::size_t row = 0; row < 4; ++row) {
                acc[row][0] = avx512_step<kL2>(acc[row][0], va, rows[row] + c * 16);
            }
        }
        __m512 lanes[4];
        for (std::size_t row = 0; row < 4; ++row) {
            // Adds each row's accumulators as ((0+1)+2)+3, the one-row kernel's order.
            lanes[row] =
                _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(acc[row][0], acc[row][1]), acc[row][2]), acc[row][3]);
        }
        const __m512 lo01 = _mm512_unpacklo_ps(lanes[0], lanes[1]);
        const __m512 hi01 = _mm512_unpackhi_ps(lanes[0], lanes[1]);
        const __m512 lo23 = _mm512_unpacklo_ps(lanes[2], lanes[3]);
        const __m512 hi23 = _mm512_unpackhi_ps(lanes[2], lanes[3]);
        t[g][0] = _mm512_shuffle_ps(lo01, lo23, 0x44);
        t[g][1] = _mm512_shuffle_ps(lo01, lo23, 0xEE);
        t[g][2] = _mm512_shuffle_ps(hi01, hi23, 0x44);
        t[g][3] = _mm512_shuffle_ps(hi01, hi23, 0xEE);
    }
    __m128 sum[kGroups];
    // Starts from block 0 of t[0], which is lane 0. Adding block 0 of t[1..3] and then blocks 1, 2
    // and 3 of each t[k] visits lanes 1 to 15 in ascending order, as reduce_lanes_and_tail does.
    for (std::size_t g = 0; g < kGroups; ++g) sum[g] = _mm512_castps512_ps128(t[g][0]);
    for (std::size_t k = 1; k < 4; ++k) {
        for (std::size_t g = 0; g < kGroups; ++g) sum[g] = _mm_add_ps(sum[g], _mm512_castps512_ps128(t[g][k]));
    }
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t g = 0; g < kGroups; ++g) sum[g] = _mm_add_ps(sum[g], _mm512_extractf32x4_ps(t[g][k], 1));
    }
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t g = 0; g < kGroups; ++g) sum[g] = _mm_add_ps(sum[g], _mm512_extractf32x4_ps(t[g][k], 2));
    }
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t g = 0; g < kGroups; ++g) sum[g] = _mm_add_ps(sum[g], _mm512_extractf32x4_ps(t[g][k], 3));
    }
    // sum[g] holds rows 4g to 4g+3 in order. They are stored first and their tails are folded in
    // afterwards.
    for (std::size_t g = 0; g < kGroups; ++g) _mm_storeu_ps(out + 4 * g, sum[g]);
    for (std::size_t row = 0; row < 4 * kGroups; ++row) {
        // Each row's tail is folded in ascending element order, as in the one-row kernel.
        for (std::size_t i = chunks * 16; i < n; ++i) out[row] = fused_term<kL2>(a[i], b[row][i], out[row]);
    }
}

// Sixteen L2 rankings: one accumulator of 16 lanes per row, the tail through masked loads; then
// the sixteen accumulators folded into one register by halves (8 + 4 + 2 + 1 additions in all),
// which leaves lane 4q + l holding row 4l + q, and a permutation puts the rows in order.
__attribute__((target("avx512f,avx,avx2,fma,f16c,sse,sse2,sse3,ssse3,sse4.1"))) float avx512_l2_ranking_rows16(
    const float* a, const float* const* b, std::size_t n, const float* b_squared_norms, float* out) {
    // One accumulator per row and a masked tail, so these sums do not follow the one-row kernels'
    // order of additions. Only dot products are accumulated here, not differences.
    __m512 acc[16];
    for (auto& x : acc) x = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 va = _mm512_loadu_ps(a + i);
        for (std::size_t row = 0; row < 16; ++row) {
            acc[row] = _mm512_fmadd_ps(va, _mm512_loadu_ps(b[row] + i), acc[row]);
        }
    }
    if (i < n) {
        // Selects the n - i elements that remain. For example, n = 37 leaves i = 32 and mask 0x1F.
        // Masked-off lanes load as zero, add nothing and read no memory.
        const auto mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 va = _mm512_maskz_loadu_ps(mask, a + i);
        for (std::size_t row = 0; row < 16; ++row) {
            acc[row] = _mm512_fmadd_ps(va, _mm512_maskz_loadu_ps(mask, b[row] + i), acc[row]);
        }
    }
    __m512 eighths[8];  // quarters 0-1: row 2j, quarters 2-3: row 2j + 1
    for (std::size_t j = 0; j < 8; ++j) {
        eighths[j] = _mm512_add_ps(_mm512_shuffle_f32x4(acc[2 * j], acc[2 * j + 1], 0x44),
                                   _mm512_shuffle_f32x4(acc[2 * j], acc[2 * j + 1], 0xEE));
    }
    __m512 quarters[4];  // quarter q: row 4j + q
    for (std::size_t j = 0; j < 4; ++j) {
        quarters[j] = _mm512_add_ps(_mm512_shuffle_f32x4(eighths[2 * j], eighths[2 * j + 1], 0x88),
                                    _mm512_shuffle_f32x4(eighths[2 * j], eighths[2 * j + 1], 0xDD));
    }
    __m512 pairs[2];  // in quarter q, lanes 0-1: row 8j + q, lanes 2-3: row 8j + 4 + q
    for (std::size_t j = 0; j < 2; ++j) {
        pairs[j] = _mm512_add_ps(_mm512_shuffle_ps(quarters[2 * j], quarters[2 * j + 1], 0x44),
                                 _mm512_shuffle_ps(quarters[2 * j], quarters[2 * j + 1], 0xEE));
    }
    const __m512 sums =
        _mm512_add_ps(_mm512_shuffle_ps(pairs[0], pairs[1], 0x88), _mm512_shuffle_ps(pairs[0], pairs[1], 0xDD));
    // Output lane r reads lane row_lanes[r] of sums. For example, row 1 sits in lane 4, and row 4
    // in lane 1.
    const __m512i row_lanes = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m512 dots = _mm512_permutexvar_ps(row_lanes, sums);
    // |b|^2 - 2 a.b equals |a - b|^2 - |a|^2, so rows order by L2 distance to the query without
    // needing its norm. fnmadd forms this with one rounding.
    const __m512 ranks = _mm512_fnmadd_ps(_mm512_set1_ps(2.0f), dots, _mm512_loadu_ps(b_squared_norms));
    _mm512_storeu_ps(out, ranks);
    // Returns the least of the sixteen rankings, which are also all written to out.
    return _mm512_reduce_min_ps(ranks);
}

// Sixteen L2 rankings over a block of 8-bit codes laid out four to a word (see
// L2RankingInt8BlockFn): each instruction multiplies one quad of the query, broadcast, with that
// quad of all sixteen rows and adds the four products into their sixteen lanes, so the block
// needs no folding of lanes at the end. Eight accumulators cover the instruction's latency.
__attribute__((target("avx512f,avx512bw,avx512vnni,avx,avx2,fma,f16c,sse,sse2,sse3,ssse3,sse4.1"))) float
avx512_int8_l2_ranking_block16(const std::uint32_t* query_quads, const std::uint32_t* block, std::size_t quads,
                               float query_scale, const float* row_scales, const std::int32_t* row_code_sums,
                               const float* squared_norms, float* out) {
    // Quad t of all sixteen rows is the 16 words at block + 16t. Those words are loaded with an
    // aligned load, so block must be 64-byte aligned.
    constexpr std::size_t kChains = 8;
    __m512i acc[kChains];
    for (auto& x : acc) x = _mm512_setzero_si512();
    std::size_t t = 0;
    for (; t + kChains <= quads; t += kChains) {
        for (std::size_t c = 0; c < kChains; ++c) {
            // Broadcasts the query quad's four bytes to every lane. dpbusd treats them as unsigned
            // and the block's bytes as signed, multiplies byte by byte, and adds the four products
            // into each 32-bit lane.
            const __m512i query = _mm512_set1_epi32(static_cast<int>(query_quads[t + c]));
            acc[c] = _mm512_dpbusd_epi32(acc[c], query, _mm512_load_si512(block + (t + c) * 16));
        }
    }
    for (; t < quads; ++t) {
        const __m512i query = _mm512_set1_epi32(static_cast<int>(query_quads[t]));
        acc[0] = _mm512_dpbusd_epi32(acc[0], query, _mm512_load_si512(block + t * 16));
    }
    const __m512i sums =
        _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(acc[0], acc[1]), _mm512_add_epi32(acc[2], acc[3])),
                         _mm512_add_epi32(_mm512_add_epi32(acc[4], acc[5]), _mm512_add_epi32(acc[6], acc[7])));
    // The query's codes came with 128 added: take 128 times each row's code sum back out.
    const __m512i codes = _mm512_sub_epi32(sums, _mm512_slli_epi32(_mm512_loadu_si512(row_code_sums), 7));
    // For example, a row whose codes sum to 10 has 1280 taken out before scaling.
    const __m512 scales = _mm512_mul_ps(_mm512_set1_ps(query_scale), _mm512_loadu_ps(row_scales));
    // The integer code product times both scales stands in for a.b. The ranking then follows the
    // float ranking kernel's formula.
    const __m512 dots = _mm512_mul_ps(_mm512_cvtepi32_ps(codes), scales);
    const __m512 ranks = _mm512_fnmadd_ps(_mm512_set1_ps(2.0f), dots, _mm512_loadu_ps(squared_norms));
    _mm512_storeu_ps(out, ranks);
    return _mm512_reduce_min_ps(ranks);
}

#endif  // TAVRIN_X86_KERNELS

// A variant without a many-row kernel: its one-row kernel on each row.
template <KernelFn kOne, std::size_t kRows>
void rows_one_by_one(const float* a, const float* const* b, std::size_t n, float* out) {
    // Each out[j] is exactly what the one-row kernel gives for b[j].
    for (std::size_t j = 0; j < kRows; ++j) out[j] = kOne(a, b[j], n);
}

// A variant without its own ranking kernel: its one-row dot product on each row.
template <KernelFn kDot>
float l2_ranking_one_by_one(const float* a, const float* const* b, std::size_t n, const float* b_squared_norms,
                            float* out) {
    // Starts at infinity. std::min keeps the current least when the new ranking is NaN, so a NaN
    // ranking never becomes the result.
    float least = std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < 16; ++j) {
        // Multiplying by 2 is exact barring overflow, so the subtraction is the only rounding, as
        // with the fused form.
        out[j] = b_squared_norms[j] - 2.0f * kDot(a, b[j], n);
        least = std::min(least, out[j]);
    }
    return least;
}

KernelF64Fn f64_kernel_of(KernelVariant variant) {
#if defined(TAVRIN_X86_KERNELS)
    switch (variant) {
        case KernelVariant::Avx512: return &avx512_f64_kernel;
        case KernelVariant::Avx2: return &avx2_f64_kernel;
        case KernelVariant::Sse41: return &sse41_f64_kernel;
        case KernelVariant::Portable: break;
    }
#endif
    // Non-x86 builds and the portable variant share the widening double kernel.
    return &portable_f64_kernel;
}

template <bool kL2>
KernelFn kernel_of(KernelVariant variant) {
#if defined(TAVRIN_X86_KERNELS)
    switch (variant) {
        case KernelVariant::Avx512: return &avx512_kernel<kL2>;
        case KernelVariant::Avx2: return &avx2_kernel<kL2>;
        case KernelVariant::Sse41: return &sse41_kernel<kL2>;
        case KernelVariant::Portable: break;
    }
#endif
    return &portable_kernel<kL2>;
}

// The kernel scoring 4 * kGroups rows.
template <bool kL2, std::size_t kGroups>
Kernel4Fn rows_kernel_of(KernelVariant variant) {
    constexpr std::size_t kRows = 4 * kGroups;
#if defined(TAVRIN_X86_KERNELS)
    switch (variant) {
        case KernelVariant::Avx512: return &avx512_kernel_rows<kL2, kGroups>;
        // AVX2 and SSE4.1 have no many-row kernel and score the rows one at a time with their own
        // one-row kernel.
        case KernelVariant::Avx2: return &rows_one_by_one<&avx2_kernel<kL2>, kRows>;
        case KernelVariant::Sse41: return &rows_one_by_one<&sse41_kernel<kL2>, kRows>;
        case KernelVariant::Portable: break;
    }
#endif
    return &rows_one_by_one<&portable_kernel<kL2>, kRows>;
}

// Tries the widest variant first. The first one the CPU supports wins, and Portable is the
// fallback.
KernelVariant detect_variant() {
    for (KernelVariant v : {KernelVariant::Avx512, KernelVariant::Avx2, KernelVariant::Sse41}) {
        if (variant_supported(v)) return v;
    }
    return KernelVariant::Portable;
}

// Each kernel's pointer starts at a resolver that picks the variant on the first call. Two
// threads racing on the first call store the same pointer.
float resolve_dot(const float* a, const float* b, std::size_t n);
float resolve_l2(const float* a, const float* b, std::size_t n);
double resolve_dot_f64(const float* a, const float* b, std::size_t n);
// Relaxed ordering is enough: each store writes a whole pointer, and any value a load sees,
// resolver or kernel, computes the result.
std::atomic<KernelFn> g_dot{&resolve_dot};
std::atomic<KernelFn> g_l2{&resolve_l2};
std::atomic<KernelF64Fn> g_dot_f64{&resolve_dot_f64};

float resolve_dot(const float* a, const float* b, std::size_t n) {
    // Goes through selected_variant, whose static local runs detection once even when several
    // threads make their first call at the same time.
    const KernelFn fn = dot_product_kernel();
    g_dot.store(fn, std::memory_order_relaxed);
    // The first call still computes its result through the chosen kernel.
    return fn(a, b, n);
}

float resolve_l2(const float* a, const float* b, std::size_t n) {
    const KernelFn fn = l2_distance_squared_kernel();
    g_l2.store(fn, std::memory_order_relaxed);
    return fn(a, b, n);
}

double resolve_dot_f64(const float* a, const float* b, std::size_t n) {
    const KernelF64Fn fn = dot_product_f64_kernel();
    g_dot_f64.store(fn, std::memory_order_relaxed);
    return fn(a, b, n);
}

}  // namespace

const char* variant_name(KernelVariant variant) {
    switch (variant) {
        case KernelVariant::Avx512: return "avx512";
        case KernelVariant::Avx2: return "avx2";
        case KernelVariant::Sse41: return "sse4.1";
        case KernelVariant::Portable: break;
    }
    return "portable";
}

bool variant_supported(KernelVariant variant) {
#if defined(TAVRIN_X86_KERNELS)
    // Initializes the CPU feature data in case this runs before that is otherwise done, for
    // example during static construction.
    __builtin_cpu_init();
    const bool sse41 = __builtin_cpu_supports("sse") && __builtin_cpu_supports("sse2") &&
                       __builtin_cpu_supports("sse3") && __builtin_cpu_supports("ssse3") &&
                       __builtin_cpu_supports("sse4.1");
    // AVX2 counts as supported only with the SSE4.1 features too, which its kernels' target lists
    // include.
    const bool avx2 = sse41 && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                      __builtin_cpu_supports("fma");
    switch (variant) {
        // Every AVX-512F processor also has F16C, which older clang cannot query by name.
        case KernelVariant::Avx512: return avx2 && __builtin_cpu_supports("avx512f");
        case KernelVariant::Avx2: return avx2;
        case KernelVariant::Sse41: return sse41;
        case KernelVariant::Portable: return true;
    }
    // Reached only for a value outside the enumerators.
    return false;
#else
    // Without the x86 kernels only Portable is supported.
    return variant == KernelVariant::Portable;
#endif
}

KernelVariant selected_variant() {
    // Detected on first use and kept for the life of the process.
    static const KernelVariant selected = detect_variant();
    return selected;
}

KernelFn dot_product_kernel(KernelVariant variant) { return kernel_of<false>(variant); }
KernelFn l2_distance_squared_kernel(KernelVariant variant) { return kernel_of<true>(variant); }
KernelF64Fn dot_product_f64_kernel(KernelVariant variant) { return f64_kernel_of(variant); }
// The x4 kernels score four rows (one group) and the x16 kernels sixteen rows (four groups)
// against one query.
Kernel4Fn dot_product_x4_kernel(KernelVariant variant) { return rows_kernel_of<false, 1>(variant); }
Kernel4Fn l2_distance_squared_x4_kernel(KernelVariant variant) { return rows_kernel_of<true, 1>(variant); }
Kernel4Fn dot_product_x4_kernel() { return rows_kernel_of<false, 1>(selected_variant()); }
Kernel4Fn l2_distance_squared_x4_kernel() { return rows_kernel_of<true, 1>(selected_variant()); }
Kernel16Fn dot_product_x16_kernel(KernelVariant variant) { return rows_kernel_of<false, 4>(variant); }
Kernel16Fn l2_distance_squared_x16_kernel(KernelVariant variant) { return rows_kernel_of<true, 4>(variant); }
Kernel16Fn dot_product_x16_kernel() { return rows_kernel_of<false, 4>(selected_variant()); }
Kernel16Fn l2_distance_squared_x16_kernel() { return rows_kernel_of<true, 4>(selected_variant()); }
L2Ranking16Fn l2_ranking_x16_kernel(KernelVariant variant) {
#if defined(TAVRIN_X86_KERNELS)
    switch (variant) {
        case KernelVariant::Avx512: return &avx512_l2_ranking_rows16;
        case KernelVariant::Avx2: return &l2_ranking_one_by_one<&avx2_kernel<false>>;
        case KernelVariant::Sse41: return &l2_ranking_one_by_one<&sse41_kernel<false>>;
        case KernelVariant::Portable: break;
    }
#endif
    return &l2_ranking_one_by_one<&portable_kernel<false>>;
}
L2Ranking16Fn l2_ranking_x16_kernel() { return l2_ranking_x16_kernel(selected_variant()); }

L2RankingInt8BlockFn l2_ranking_int8_block16_kernel() {
#if defined(TAVRIN_X86_KERNELS)
    // BW and VNNI are queried once. The int8 kernel is offered only when the selected variant is
    // already AVX-512.
    static const bool supported = [] {
        __builtin_cpu_init();
        return selected_variant() == KernelVariant::Avx512 && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vnni");
    }();
    if (supported) return &avx512_int8_l2_ranking_block16;
#endif
    // A null pointer means there is no int8 ranking kernel on this machine or build.
    return nullptr;
}

KernelFn dot_product_kernel() { return kernel_of<false>(selected_variant()); }
KernelFn l2_distance_squared_kernel() { return kernel_of<true>(selected_variant()); }
KernelF64Fn dot_product_f64_kernel() { return f64_kernel_of(selected_variant()); }

float dot_product(const float* a, const float* b, std::size_t n) {
    // The first call runs resolve_dot. Once its store is seen, every later call goes straight to
    // the chosen kernel.
    return g_dot.load(std::memory_order_relaxed)(a, b, n);
}

float l2_distance_squared(const float* a, const float* b, std::size_t n) {
    return g_l2.load(std::memory_order_relaxed)(a, b, n);
}

// The squared norm is v's dot product with itself, through the same float kernel.
float norm_squared(const float* v, std::size_t n) { return g_dot.load(std::memory_order_relaxed)(v, v, n); }

double dot_product_f64(const float* a, const float* b, std::size_t n) {
    return g_dot_f64.load(std::memory_order_relaxed)(a, b, n);
}

// The double-accumulated squared norm that root_norm takes its square root of.
double norm_squared_f64(const float* v, std::size_t n) { return g_dot_f64.load(std::memory_order_relaxed)(v, v, n); }

}  // namespace tavrin::distance
