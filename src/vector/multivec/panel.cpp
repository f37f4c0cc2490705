#include "vector/multivec/panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#define TAVRIN_X86_KERNELS 1
#endif

namespace tavrin::vector::multivec {
namespace {

#define TAVRIN_INLINE inline __attribute__((always_inline))

using distance::KernelVariant;
constexpr std::size_t L = kPanelLanes;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// One kernel call covers `blocks` blocks of the panel against `n` vectors. With kStore the dot
// products go to out[v * stride + 16 * block + lane]; otherwise out[16 * block + lane] receives
// the lane's maximum over the vectors (n >= 1).
using KernelFn = void (*)(const float* panel, std::size_t blocks, std::size_t dim, const float* vectors, std::size_t n,
                          float* out, std::size_t stride);

// The running maximum's step, written as the max instructions compute it: the new value wins
// only when strictly greater, so a NaN never enters and the first of equal values stays.
TAVRIN_INLINE float keep_max(float value, float running) { return value > running ? value : running; }

// One dot product in the fixed order. `row_stride` lets the portable kernel read a row straight
// out of the transposed panel.
TAVRIN_INLINE float ordered_dot(const float* row, std::size_t row_stride, const float* v, std::size_t dim) {
    float s = 0.0f;
    for (std::size_t k = 0; k < dim; ++k) s = std::fma(row[k * row_stride], v[k], s);
    return s;
}

template <bool kStore>
void portable_kernel(const float* panel, std::size_t blocks, std::size_t dim, const float* vectors, std::size_t n,
                     float* out, std::size_t stride) {
    for (std::size_t b = 0; b < blocks; ++b) {
        const float* block = panel + b * dim * L;
        for (std::size_t l = 0; l < L; ++l) {
            float running = kNegInf;
            for (std::size_t v = 0; v < n; ++v) {
                const float dot = ordered_dot(block + l, L, vectors + v * dim, dim);
                if constexpr (kStore) {
                    out[v * stride + b * L + l] = dot;
                } else {
                    running = keep_max(dot, running);
                }
            }
            if constexpr (!kStore) out[b * L + l] = running;
        }
    }
}

#if defined(TAVRIN_X86_KERNELS)

// A tile covers QB blocks and DT vectors: QB * DT dot products advance together, one fused
// multiply-add per element each, the vector's element broadcast to all 16 lanes of a block. The
// vectors are visited in tiles of DT; the last tile repeats the last vector to fill up, which
// changes no maximum (an equal value never replaces the running one), is not stored, and keeps
// one code path for every tile.
template <std::size_t DT>
TAVRIN_INLINE void tile_rows(const float* vectors, std::size_t n, std::size_t dim, std::size_t first,
                             const float* (&rows)[DT]) {
    for (std::size_t j = 0; j < DT; ++j) rows[j] = vectors + std::min(first + j, n - 1) * dim;
}

// Floats per 64-byte cache line.
constexpr std::size_t kLineFloats = 16;

// Brings the next tile's vectors into L2 while the current tile is computed. A tile walks DT
// vectors side by side, a pattern the hardware prefetchers follow poorly once the vectors come
// from memory rather than cache. The next tile is the DT * dim floats that follow the current
// one, and fetching DT lines of it per line's worth of k steps covers it by the time the current
// tile ends. Past the last tile this reaches into whatever follows the vectors, in a token store
// the next document (a prefetch never faults, so the address need not be valid).
template <std::size_t DT>
class Prefetcher {
public:
    Prefetcher(const float* vectors, std::size_t dim, std::size_t next_first)
        : next_(reinterpret_cast<std::uintptr_t>(vectors) + next_first * dim * sizeof(float)) {}
    TAVRIN_INLINE void next() {
        for (std::size_t j = 0; j < DT; ++j, next_ += 64) {
            _mm_prefetch(reinterpret_cast<const char*>(next_), _MM_HINT_T1);
        }
    }

private:
    std::uintptr_t next_;
};

// Runs step(k) for every k in [0, dim), prefetching once per cache line of the vectors.
template <std::size_t DT, typename Step>
TAVRIN_INLINE void for_each_element(std::size_t dim, Prefetcher<DT>& ahead, Step&& step) {
    std::size_t k = 0;
    for (; k + kLineFloats <= dim; k += kLineFloats) {
        ahead.next();
        for (std::size_t i = 0; i < kLineFloats; ++i) step(k + i);
    }
    for (; k < dim; ++k) step(k);
}

#define TAVRIN_AVX512_TARGET __attribute__((target("avx512f,avx,avx2,fma,f16c,sse,sse2,sse3,ssse3,sse4.1")))
#define TAVRIN_AVX2_TARGET __attribute__((target("avx,avx2,fma,sse,sse2,sse3,ssse3,sse4.1")))

// AVX-512: one register holds a block's 16 lanes.
template <std::size_t QB, std::size_t DT, bool kStore>
TAVRIN_AVX512_TARGET TAVRIN_INLINE void avx512_tiles(const float* panel, std::size_t dim, const float* vectors,
                                                     std::size_t n, float* out, std::size_t stride) {
    __m512 running[QB];
    for (std::size_t q = 0; q < QB; ++q) running[q] = _mm512_set1_ps(kNegInf);
    for (std::size_t first = 0; first < n; first += DT) {
        const float* rows[DT];
        tile_rows<DT>(vectors, n, dim, first, rows);
        __m512 acc[QB][DT];
        for (std::size_t q = 0; q < QB; ++q)
            for (std::size_t j = 0; j < DT; ++j) acc[q][j] = _mm512_setzero_ps();
        Prefetcher<DT> ahead(vectors, dim, first + DT);
        for_each_element<DT>(dim, ahead, [&](std::size_t k) TAVRIN_AVX512_TARGET {
            __m512 lanes[QB];
            for (std::size_t q = 0; q < QB; ++q) lanes[q] = _mm512_load_ps(panel + (q * dim + k) * L);
            for (std::size_t j = 0; j < DT; ++j) {
                const __m512 element = _mm512_set1_ps(rows[j][k]);
                for (std::size_t q = 0; q < QB; ++q) acc[q][j] = _mm512_fmadd_ps(lanes[q], element, acc[q][j]);
            }
        });
        if constexpr (kStore) {
            for (std::size_t j = 0; j < DT && first + j < n; ++j)
                for (std::size_t q = 0; q < QB; ++q) _mm512_storeu_ps(out + (first + j) * stride + q * L, acc[q][j]);
        } else {
            // The all-lanes masked form computes the same max; the unmasked one trips a false
            // "uninitialized" warning in GCC 12's header.
            for (std::size_t j = 0; j < DT; ++j)
                for (std::size_t q = 0; q < QB; ++q)
                    running[q] = _mm512_mask_max_ps(running[q], static_cast<__mmask16>(0xffff), acc[q][j], running[q]);
        }
    }
    if constexpr (!kStore) {
        for (std::size_t q = 0; q < QB; ++q) _mm512_storeu_ps(out + q * L, running[q]);
    }
}

// Pairs of blocks share each broadcast; a last odd block takes wider tiles instead.
template <bool kStore>
TAVRIN_AVX512_TARGET void avx512_kernel(const float* panel, std::size_t blocks, std::size_t dim, const float* vectors,
                                        std::size_t n, float* out, std::size_t stride) {
    std::size_t b = 0;
    for (; b + 2 <= blocks; b += 2)
        avx512_tiles<2, 8, kStore>(panel + b * dim * L, dim, vectors, n, out + b * L, stride);
    if (b < blocks) avx512_tiles<1, 12, kStore>(panel + b * dim * L, dim, vectors, n, out + b * L, stride);
}

// AVX2: a block's 16 lanes in two registers. (Two blocks per pass, reading the vectors once for
// both, measured no faster: they stay in L2 for the second pass.)
template <std::size_t DT, bool kStore>
TAVRIN_AVX2_TARGET TAVRIN_INLINE void avx2_tiles(const float* panel, std::size_t dim, const float* vectors,
                                                 std::size_t n, float* out, std::size_t stride) {
    __m256 run_lo = _mm256_set1_ps(kNegInf), run_hi = _mm256_set1_ps(kNegInf);
    for (std::size_t first = 0; first < n; first += DT) {
        const float* rows[DT];
        tile_rows<DT>(vectors, n, dim, first, rows);
        __m256 lo[DT], hi[DT];
        for (std::size_t j = 0; j < DT; ++j) lo[j] = hi[j] = _mm256_setzero_ps();
        Prefetcher<DT> ahead(vectors, dim, first + DT);
        for_each_element<DT>(dim, ahead, [&](std::size_t k) TAVRIN_AVX2_TARGET {
            const __m256 lanes_lo = _mm256_load_ps(panel + k * L);
            const __m256 lanes_hi = _mm256_load_ps(panel + k * L + 8);
            for (std::size_t j = 0; j < DT; ++j) {
                const __m256 element = _mm256_broadcast_ss(rows[j] + k);
                lo[j] = _mm256_fmadd_ps(lanes_lo, element, lo[j]);
                hi[j] = _mm256_fmadd_ps(lanes_hi, element, hi[j]);
            }
        });
        if constexpr (kStore) {
            for (std::size_t j = 0; j < DT && first + j < n; ++j) {
                _mm256_storeu_ps(out + (first + j) * stride, lo[j]);
                _mm256_storeu_ps(out + (first + j) * stride + 8, hi[j]);
            }
        } else {
            for (std::size_t j = 0; j < DT; ++j) {
                run_lo = _mm256_max_ps(lo[j], run_lo);
                run_hi = _mm256_max_ps(hi[j], run_hi);
            }
        }
    }
    if constexpr (!kStore) {
        _mm256_storeu_ps(out, run_lo);
        _mm256_storeu_ps(out + 8, run_hi);
    }
}

template <bool kStore>
TAVRIN_AVX2_TARGET void avx2_kernel(const float* panel, std::size_t blocks, std::size_t dim, const float* vectors,
                                    std::size_t n, float* out, std::size_t stride) {
    for (std::size_t b = 0; b < blocks; ++b)
        avx2_tiles<6, kStore>(panel + b * dim * L, dim, vectors, n, out + b * L, stride);
}

#endif  // TAVRIN_X86_KERNELS

template <bool kStore>
KernelFn kernel_of(KernelVariant variant) {
#if defined(TAVRIN_X86_KERNELS)
    switch (variant) {
        case KernelVariant::Avx512: return &avx512_kernel<kStore>;
        case KernelVariant::Avx2: return &avx2_kernel<kStore>;
        case KernelVariant::Sse41:
        case KernelVariant::Portable: break;
    }
#endif
    return &portable_kernel<kStore>;
}

}  // namespace

TokenPanel::TokenPanel(const float* rows, std::size_t count, std::uint32_t dim)
    : dim_(dim), count_(count), blocks_((count + L - 1) / L) {
    const std::size_t floats = blocks_ * dim_ * L;
    if (floats == 0) return;
    // A multiple of 64 bytes, as aligned_alloc requires: floats is a multiple of 16.
    auto* panel = static_cast<float*>(std::aligned_alloc(64, floats * sizeof(float)));
    if (panel == nullptr) throw std::bad_alloc();
    std::fill(panel, panel + floats, 0.0f);
    for (std::size_t r = 0; r < count_; ++r) {
        float* column = panel + (r / L) * dim_ * L + r % L;
        for (std::size_t k = 0; k < dim_; ++k) column[k * L] = rows[r * dim_ + k];
    }
    panel_ = std::shared_ptr<const float>(panel, [](const float* p) { std::free(const_cast<float*>(p)); });
}

void TokenPanel::dots(const float* vectors, std::size_t n, float* out) const {
    dots(vectors, n, out, panel_selected_variant());
}

void TokenPanel::dots(const float* vectors, std::size_t n, float* out, KernelVariant variant) const {
    if (n == 0 || blocks_ == 0) return;
    kernel_of<true>(variant)(panel_.get(), blocks_, dim_, vectors, n, out, stride());
}

void TokenPanel::max_dots(const float* vectors, std::size_t n, std::size_t first_block, std::size_t block_count,
                          float* maxima, KernelVariant variant) const {
    if (n == 0 || block_count == 0) return;
    kernel_of<false>(variant)(panel_.get() + first_block * dim_ * L, block_count, dim_, vectors, n, maxima, 0);
}

bool panel_variant_supported(KernelVariant variant) {
    if (variant == KernelVariant::Sse41) return false;
    return distance::variant_supported(variant);
}

KernelVariant panel_selected_variant() {
    static const KernelVariant selected = [] {
        for (KernelVariant v : {KernelVariant::Avx512, KernelVariant::Avx2}) {
            if (panel_variant_supported(v)) return v;
        }
        return KernelVariant::Portable;
    }();
    return selected;
}

}  // namespace tavrin::vector::multivec
