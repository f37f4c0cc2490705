// The pruned sparse search: bounds from one-byte codes for every slot a query reaches, exact
// scores for the few slots whose bound can still place them among the k best.
//
// Bounds. Entry code c of a list with scale S bounds its weight by c * S / 255, so with query
// weight q the entry adds at most c * r to the slot's score, r = q * S / 255. In a query
// each r is expressed in a common unit U chosen so that the bounds of all its lists sum to at
// most 65,535, and an entry adds f(c) = ((c * 257 * R) >> 16) + 1 units to a 16-bit
// accumulator (f(0) = 0: a tombstone adds nothing), with R = ceil(255.004 * r / U) (at most
// 65,535). Since 257 / 65,536 < 1 / 255.0039, f(c) > c * R / 255.004 >= c * r / U, and
// f(c) >= 1 for every live code, so a slot is reached exactly when its accumulator is above
// zero, and acc * U bounds its exact, real-valued score. The looseness is the rounding of R
// and one unit per list, whatever the list's share of the query.
//
// Rounding. The exact score is the float sum, in query order, of float products of non-negative
// numbers: over n terms it exceeds the real-valued sum by at most a factor (1 + 2^-24)^(2n),
// plus an absolute n * 2^-149 from products that fall below the normal range. A slot is skipped
// only when even that margin leaves its bound strictly below the k-th best score so far (a slot
// of equal score may still enter it by its slot number).
//
// Order. Slots are bounded in windows of 4,096, whose accumulators (8 KiB) stay in the first
// level cache while the lists add to them; the entries of a list in a window are contiguous.
// Windows are taken in blocks of 32, whose bounds (256 KiB) stay in the second level cache. In a
// block, every window is bounded first, and the k slots of highest bound (seeds) are picked as
// the windows go. The seeds are scored exactly first: their k-th best score is close to the final
// one, so that one threshold, from the start, keeps out nearly every slot that cannot place. The
// rest of the block is then gathered against that threshold and scored best bound first, the
// threshold rising as it goes. Bounding window by window and scoring each window against the
// k best seen so far would instead admit about each window's own best k, since the k best of
// the first windows are far below the final ones.
//
// Filter. A slot set (a bitmap) masks each window's bounds before anything is picked: a slot
// outside it has bound 0, as if unreached, so it is never a seed nor a candidate and never lowers
// the threshold. A per-slot test (accept) runs only when a scored slot is about to enter the k
// best, at most once per slot: a slot is scored at most once.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <roaring/roaring.h>

#include "vector/sparse/sparse_index.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define TAVRIN_SPARSE_X86 1
#endif

namespace tavrin::vector::sparse {

namespace {

constexpr int kWindowBits = 12;
constexpr std::uint32_t kWindowSlots = 1u << kWindowBits;
constexpr std::uint32_t kWindowWords = kWindowSlots / 64;
constexpr std::uint32_t kWindowsPerChunk = PostingList::kChunkSlots / kWindowSlots;
constexpr std::uint32_t kNoWindow = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kBlockWindows = 32;

// The units an entry of code `code` adds, for a list whose multiplier is 257 * R.
inline std::uint32_t bound_units(std::uint8_t code, std::uint32_t multiplier) {
    return ((std::uint32_t{code} * multiplier) >> 16) + (code != 0 ? 1u : 0u);
}

// --- Kernels ---------------------------------------------------------------------------------

// acc[64 * w + b] += f(code) for every set bit b of words[w], the codes taken in order.
void add_bitmap_portable(const std::uint64_t* words, const std::uint8_t* codes, std::uint32_t multiplier,
                         std::uint16_t* acc) {
    for (std::uint32_t w = 0; w < kWindowWords; ++w) {
        for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
            acc[w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits))] +=
                static_cast<std::uint16_t>(bound_units(*codes++, multiplier));
        }
    }
}

// Writes to `out` the offsets whose accumulator is at least `threshold` (>= 1); their count.
std::size_t gather_portable(const std::uint16_t* acc, std::uint32_t threshold, std::uint16_t* out) {
    std::size_t count = 0;
    for (std::uint32_t i = 0; i < kWindowSlots; ++i) {
        out[count] = static_cast<std::uint16_t>(i);
        count += acc[i] >= threshold ? 1 : 0;
    }
    return count;
}

// acc[i] = 0 for every slot whose bit is clear in `allowed`.
void mask_portable(const std::uint64_t* allowed, std::uint16_t* acc) {
    for (std::uint32_t i = 0; i < kWindowSlots; ++i) {
        acc[i] = static_cast<std::uint16_t>(acc[i] & -static_cast<int>((allowed[i / 64] >> (i % 64)) & 1));
    }
}

#if defined(TAVRIN_SPARSE_X86)
// The codes of 32 slots expand into their lanes by half a word's bits in one instruction; f(c)
// is then two 16-bit multiplies and an add where the code is not 0, exactly the portable
// kernel's arithmetic.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,popcnt"))) void add_bitmap_avx512(
    const std::uint64_t* words, const std::uint8_t* codes, std::uint32_t multiplier, std::uint16_t* acc) {
    const __m512i by257 = _mm512_set1_epi16(257);
    const __m512i one = _mm512_set1_epi16(1);
    const __m512i r = _mm512_set1_epi16(static_cast<short>(multiplier / 257));
    for (std::uint32_t w = 0; w < kWindowWords; ++w) {
        const std::uint64_t bits = words[w];
        if (bits == 0) continue;
        const std::uint32_t bits_low = static_cast<std::uint32_t>(bits);
        const __m256i codes_low = _mm256_maskz_expandloadu_epi8(bits_low, codes);
        codes += _mm_popcnt_u32(bits_low);
        const __m256i codes_high = _mm256_maskz_expandloadu_epi8(static_cast<std::uint32_t>(bits >> 32), codes);
        codes += _mm_popcnt_u32(static_cast<std::uint32_t>(bits >> 32));
        const __m512i code_low = _mm512_cvtepu8_epi16(codes_low);
        const __m512i code_high = _mm512_cvtepu8_epi16(codes_high);
        __m512i low = _mm512_mulhi_epu16(_mm512_mullo_epi16(code_low, by257), r);
        __m512i high = _mm512_mulhi_epu16(_mm512_mullo_epi16(code_high, by257), r);
        low = _mm512_mask_add_epi16(low, _mm512_test_epi16_mask(code_low, code_low), low, one);
        high = _mm512_mask_add_epi16(high, _mm512_test_epi16_mask(code_high, code_high), high, one);
        std::uint16_t* at = acc + std::size_t{w} * 64;
        _mm512_storeu_si512(at, _mm512_add_epi16(_mm512_loadu_si512(at), low));
        _mm512_storeu_si512(at + 32, _mm512_add_epi16(_mm512_loadu_si512(at + 32), high));
    }
}

__attribute__((target("avx512f,avx512bw,popcnt"))) std::size_t gather_avx512(const std::uint16_t* acc,
                                                                             std::uint32_t threshold,
                                                                             std::uint16_t* out) {
    const __m512i limit = _mm512_set1_epi16(static_cast<short>(static_cast<std::uint16_t>(threshold)));
    std::size_t count = 0;
    for (std::uint32_t i = 0; i < kWindowSlots; i += 32) {
        std::uint32_t mask = _mm512_cmpge_epu16_mask(_mm512_loadu_si512(acc + i), limit);
        for (; mask != 0; mask &= mask - 1) out[count++] = static_cast<std::uint16_t>(i + __builtin_ctz(mask));
    }
    return count;
}

__attribute__((target("avx512f,avx512bw"))) void mask_avx512(const std::uint64_t* allowed, std::uint16_t* acc) {
    for (std::uint32_t i = 0; i < kWindowSlots; i += 32) {
        const std::uint32_t bits = static_cast<std::uint32_t>(allowed[i / 64] >> (i % 64));
        _mm512_storeu_si512(acc + i, _mm512_maskz_mov_epi16(bits, _mm512_loadu_si512(acc + i)));
    }
}
#endif

struct Kernels {
    void (*add_bitmap)(const std::uint64_t*, const std::uint8_t*, std::uint32_t, std::uint16_t*);
    std::size_t (*gather)(const std::uint16_t*, std::uint32_t, std::uint16_t*);
    void (*mask)(const std::uint64_t*, std::uint16_t*);
};

Kernels select_kernels() {
#if defined(TAVRIN_SPARSE_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt")) {
        return {add_bitmap_avx512, gather_avx512, mask_avx512};
    }
#endif
    return {add_bitmap_portable, gather_portable, mask_portable};
}

std::atomic<bool> portable_only{false};

const Kernels& kernels() {
    static const Kernels selected = select_kernels();
    static const Kernels portable = {add_bitmap_portable, gather_portable, mask_portable};
    return portable_only.load(std::memory_order_relaxed) ? portable : selected;
}

// --- One query -------------------------------------------------------------------------------

// Where a list's entries of one window are: its chunk (kAbsent when it has none there) and, in a
// chunk of low offsets, the range of entries.
struct Span {
    static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t chunk = kAbsent;
    std::uint32_t begin = 0, end = 0;
};

// A query term and where the window walk stands in its list.
struct Term {
    const PostingList* list;
    float weight;
    std::uint32_t multiplier;  // 257 * R
    std::size_t chunk = 0;     // the chunk the walk is in
    std::uint32_t part = 0;    // bitmap chunk: the window within it
    std::size_t entry = 0;     // list chunk: the next entry

    // The window of the walk's next entry, kNoWindow past the end.
    std::uint32_t next_window() const {
        const auto& chunks = list->chunks();
        if (chunk >= chunks.size()) return kNoWindow;
        const PostingList::Chunk& c = chunks[chunk];
        if (c.bitmap) return c.id * kWindowsPerChunk + part;
        return static_cast<std::uint32_t>(
            ((std::uint64_t{c.id} << PostingList::kChunkBits) + list->lows()[c.aux + entry - c.first]) >> kWindowBits);
    }

    // Adds the bounds of the list's entries in `window` (its next window) to acc; where they are.
    Span add_window(std::uint32_t window, std::uint16_t* acc) {
        const auto& chunks = list->chunks();
        const PostingList::Chunk& c = chunks[chunk];
        Span span;
        span.chunk = static_cast<std::uint32_t>(chunk);
        if (c.bitmap) {
            const std::uint32_t first_word = part * kWindowWords;
            kernels().add_bitmap(list->words() + c.aux + first_word,
                                 list->codes() + c.first + list->rank(c, first_word), multiplier, acc);
            // The last chunk's words above its last slot hold nothing yet.
            const bool last = chunk + 1 == chunks.size();
            const std::uint32_t parts =
                last ? static_cast<std::uint32_t>(((list->slot_end() - 1) & (PostingList::kChunkSlots - 1)) >>
                                                  kWindowBits) +
                           1
                     : kWindowsPerChunk;
            if (++part >= parts) {
                ++chunk;
                part = 0;
                if (chunk < chunks.size()) entry = chunks[chunk].first;
            }
            return span;
        }
        const std::size_t end = list->chunk_end(chunk);
        const std::uint16_t* lows = list->lows() + c.aux - c.first;  // indexed by entry
        const std::uint8_t* codes = list->codes();
        const std::uint32_t base = (window % kWindowsPerChunk) * kWindowSlots;
        const std::uint32_t stop = base + kWindowSlots;
        span.begin = static_cast<std::uint32_t>(entry);
        // A local multiplier, so that the stores into acc (which could alias it) force no reload.
        const std::uint32_t m = multiplier;
        std::size_t e = entry;
        for (; e < end; ++e) {
            const std::uint32_t low = lows[e];
            if (low >= stop) break;
            acc[low - base] = static_cast<std::uint16_t>(acc[low - base] + bound_units(codes[e], m));
        }
        span.end = static_cast<std::uint32_t>(e);
        entry = e;
        if (e == end) {
            ++chunk;
            part = 0;
            if (chunk < chunks.size()) entry = chunks[chunk].first;
        }
        return span;
    }

    // The slot's weight times the query weight, if the list holds the slot (where `span` says).
    bool product(const Span& span, Slot slot, float& out) const {
        const PostingList::Chunk& c = list->chunks()[span.chunk];
        const std::uint16_t low = static_cast<std::uint16_t>(slot & (PostingList::kChunkSlots - 1));
        std::size_t at;
        if (c.bitmap) {
            const std::uint64_t word = list->words()[c.aux + low / 64];
            const std::uint64_t bit = std::uint64_t{1} << (low % 64);
            if ((word & bit) == 0) return false;
            at = c.first + list->rank(c, low / 64u) + static_cast<std::size_t>(std::popcount(word & (bit - 1)));
        } else {
            const std::uint16_t* lows = list->lows() + c.aux - c.first;
            const std::uint16_t* found = std::lower_bound(lows + span.begin, lows + span.end, low);
            if (found == lows + span.end || *found != low) return false;
            at = static_cast<std::size_t>(found - lows);
        }
        if (list->codes()[at] == PostingList::kDeadCode) return false;
        out = list->weight(at) * weight;
        return true;
    }
};

// The slots of a bitmap, a window at a time, windows ascending: read from the bitmap in runs.
class AllowedWindows {
public:
    explicit AllowedWindows(const Bitmap& allowed) { roaring_init_iterator(&allowed.roaring, &it_); }

    // The bits of the slots [base, base + 4,096) into words; false when none is set.
    bool window(Slot base, std::uint64_t* words) {
        std::memset(words, 0, kWindowWords * sizeof(std::uint64_t));
        bool any = false;
        while (true) {
            if (at_ == count_ && !refill()) return any;
            if (buffer_[count_ - 1] < base) {
                // The whole run lies before the window: move the iterator instead of reading on.
                at_ = count_;
                if (!roaring_move_uint32_iterator_equalorlarger(&it_, base)) {
                    done_ = true;
                    return any;
                }
                continue;
            }
            if (buffer_[at_] < base)
                at_ = static_cast<std::uint32_t>(std::lower_bound(buffer_ + at_, buffer_ + count_, base) - buffer_);
            for (; at_ < count_; ++at_) {
                const std::uint32_t offset = buffer_[at_] - base;
                if (offset >= kWindowSlots) return any;
                words[offset / 64] |= std::uint64_t{1} << (offset % 64);
                any = true;
            }
        }
    }

private:
    bool refill() {
        if (done_ || !it_.has_value) return false;
        count_ = roaring_read_uint32_iterator(&it_, buffer_, kRun);
        at_ = 0;
        if (count_ == 0) done_ = true;
        return count_ > 0;
    }

    static constexpr std::uint32_t kRun = 256;
    roaring_uint32_iterator_t it_;
    std::uint32_t buffer_[kRun];
    std::uint32_t count_ = 0, at_ = 0;
    bool done_ = false;
};

// A query's working memory, kept by the thread between queries: a block's bounds alone are
// 256 KiB, which would otherwise be mapped and faulted in again by every query.
struct Scratch {
    std::vector<std::uint16_t> bounds = std::vector<std::uint16_t>(std::size_t{kBlockWindows} * kWindowSlots);
    std::vector<std::uint32_t> windows = std::vector<std::uint32_t>(kBlockWindows);
    std::vector<Span> spans;
    std::vector<std::uint16_t> offsets = std::vector<std::uint16_t>(kWindowSlots);
    std::vector<std::uint64_t> seeds;
    std::vector<std::uint32_t> candidates;
};

}  // namespace

void SparseIndex::use_portable_kernels(bool portable) { portable_only.store(portable, std::memory_order_relaxed); }

bool SparseIndex::search_pruned_into(const SparseVector& query, std::size_t k, const Bitmap* allowed,
                                     CandidateSink& sink) const {
    const std::size_t n = std::min(query.indices.size(), query.values.size());
    std::vector<Term> terms;
    std::vector<double> reach;  // r of each term
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        auto it = postings_.find(query.indices[i]);
        if (it == postings_.end() || it->second.entries() == 0) continue;
        const float weight = query.values[i];
        if (!(weight >= 0.0f) || !std::isfinite(weight) || it->second.has_negative()) return false;
        terms.push_back(Term{&it->second, weight, 0});
        reach.push_back(static_cast<double>(weight) * static_cast<double>(it->second.scale()) / 255.0);
        total += reach.back();
    }
    if (terms.empty() || k == 0) return true;  // the query reaches no slot
    if (terms.size() > kMaxPrunedTerms || !(total > 0.0) || !std::isfinite(total)) return false;

    // The unit: the lists' largest bounds, each R rounded up by less than 1 (and at least 1 for a
    // list whose R is 0), sum to at most 65,534.
    const double count = static_cast<double>(terms.size());
    const double unit = 255.004 * total / (65535.0 - count - 1.0);
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const double r = std::ceil(255.004 * reach[t] / unit);
        if (!(r <= 65535.0)) return false;
        terms[t].multiplier = 257u * static_cast<std::uint32_t>(r);
    }
    const double growth = std::pow(1.0 + std::ldexp(1.0, -24), 2.0 * count + 2.0) * (1.0 + 1e-12);
    const double underflow = (count + 1.0) * std::ldexp(1.0, -149);
    // The fewest units a slot needs to be worth its exact score, from the k-th best so far;
    // 65,536 when no bound can reach it.
    auto threshold = [&]() -> std::uint32_t {
        const float floor = sink.floor();
        if (!(floor > -std::numeric_limits<float>::infinity())) return 1;
        const double needed = (std::min<double>(floor, FLT_MAX) - underflow) / (unit * growth);
        if (needed <= 1.0) return 1;
        if (needed >= 65536.0) return 65536;
        return static_cast<std::uint32_t>(needed);
    };

    thread_local Scratch scratch;
    std::uint16_t* bounds = scratch.bounds.data();
    std::uint32_t* windows = scratch.windows.data();
    std::uint16_t* offsets = scratch.offsets.data();
    scratch.spans.assign(terms.size() * kBlockWindows, Span{});
    Span* spans = scratch.spans.data();                 // spans[t * kBlockWindows + window in block]
    std::vector<std::uint64_t>& seeds = scratch.seeds;  // min-heap of (bound << 32 | index)
    std::vector<std::uint32_t>& candidates = scratch.candidates;
    std::optional<AllowedWindows> allowed_windows;
    if (allowed) allowed_windows.emplace(*allowed);
    std::uint64_t allowed_words[kWindowWords];

    // Exact scores of a batch of slots (indices into the block's bounds), as the full computation
    // sums them: list by list in the query's order, from +0.0. Term by term over the batch, so
    // that the lookups of one list overlap.
    constexpr std::size_t kBatch = 16;
    Slot batch[kBatch];
    float scores[kBatch];
    auto score_batch = [&](const std::uint32_t* indices, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            batch[i] = (windows[indices[i] >> kWindowBits] << kWindowBits) + (indices[i] & (kWindowSlots - 1));
            scores[i] = 0.0f;
        }
        float product;
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const Term& term = terms[t];
            const Span* row = spans + t * kBlockWindows;
            for (std::size_t i = 0; i < size; ++i) {
                const Span& span = row[indices[i] >> kWindowBits];
                if (span.chunk != Span::kAbsent && term.product(span, batch[i], product)) scores[i] += product;
            }
        }
        for (std::size_t i = 0; i < size; ++i) sink.offer(batch[i], scores[i]);
    };
    // Scores the slots of [begin, end) best bound first, as long as their bound reaches the
    // threshold, which rises between batches: a selection of the best bounds at a time, then the
    // rest that the risen threshold still lets in.
    constexpr std::ptrdiff_t kSelect = 64;
    auto higher = [&](std::uint32_t a, std::uint32_t b) {
        return bounds[a] > bounds[b] || (bounds[a] == bounds[b] && a < b);
    };
    auto score_best_first = [&](std::uint32_t* begin, std::uint32_t* end) {
        std::uint32_t floor_units = threshold();
        while (begin != end) {
            std::uint32_t* cut = end;
            if (end - begin > kSelect) {
                cut = begin + kSelect;
                std::nth_element(begin, cut, end, higher);
            }
            std::sort(begin, cut, higher);
            std::uint32_t* at = begin;
            while (at != cut && bounds[*at] >= floor_units) {
                std::size_t size = 0;
                while (size < kBatch && at + size != cut && bounds[at[size]] >= floor_units) ++size;
                score_batch(at, size);
                at += size;
                floor_units = threshold();
            }
            std::uint32_t* kept = cut;
            for (std::uint32_t* rest = cut; rest != end; ++rest) {
                if (bounds[*rest] >= floor_units) *kept++ = *rest;
            }
            std::move(cut, kept, begin);
            end = begin + (kept - cut);
        }
    };

    auto next_window = [&] {
        std::uint32_t window = kNoWindow;
        for (const Term& term : terms) window = std::min(window, term.next_window());
        return window;
    };
    std::uint32_t window = next_window();
    while (window != kNoWindow) {
        // Bound a block of windows, picking the k seeds of highest bound on the way.
        const std::uint32_t floor_units = threshold();
        seeds.clear();
        std::uint32_t block = 0;
        for (; block < kBlockWindows && window != kNoWindow; ++block, window = next_window()) {
            std::uint16_t* acc = bounds + std::size_t{block} * kWindowSlots;
            std::memset(acc, 0, kWindowSlots * sizeof(std::uint16_t));
            windows[block] = window;
            for (std::size_t t = 0; t < terms.size(); ++t) {
                Span& span = spans[t * kBlockWindows + block];
                span = Span{};
                if (terms[t].next_window() == window) span = terms[t].add_window(window, acc);
            }
            if (allowed_windows) {
                if (!allowed_windows->window(window << kWindowBits, allowed_words)) {
                    std::memset(acc, 0, kWindowSlots * sizeof(std::uint16_t));
                    continue;
                }
                kernels().mask(allowed_words, acc);
            }
            const std::uint32_t seed_units =
                std::max(floor_units, seeds.size() == k ? static_cast<std::uint32_t>(seeds.front() >> 32) + 1 : 1u);
            if (seed_units > 65535) continue;
            const std::size_t found = kernels().gather(acc, seed_units, offsets);
            for (std::size_t i = 0; i < found; ++i) {
                const std::uint32_t index = block * kWindowSlots + offsets[i];
                const std::uint64_t key = (std::uint64_t{bounds[index]} << 32) | index;
                if (seeds.size() < k) {
                    seeds.push_back(key);
                    std::push_heap(seeds.begin(), seeds.end(), std::greater<>{});
                } else if (key > seeds.front()) {
                    std::pop_heap(seeds.begin(), seeds.end(), std::greater<>{});
                    seeds.back() = key;
                    std::push_heap(seeds.begin(), seeds.end(), std::greater<>{});
                }
            }
        }
        // The seeds first; then they are out of the block's bounds, so that no slot is scored
        // twice (one whose bound fell short of the threshold never will be scored).
        candidates.clear();
        for (std::uint64_t key : seeds) candidates.push_back(static_cast<std::uint32_t>(key));
        score_best_first(candidates.data(), candidates.data() + candidates.size());
        for (std::uint64_t key : seeds) bounds[static_cast<std::uint32_t>(key)] = 0;
        // Then every other slot of the block that the threshold now lets in.
        const std::uint32_t rest_units = threshold();
        if (rest_units > 65535) continue;
        candidates.clear();
        for (std::uint32_t b = 0; b < block; ++b) {
            const std::size_t found = kernels().gather(bounds + std::size_t{b} * kWindowSlots, rest_units, offsets);
            for (std::size_t i = 0; i < found; ++i) candidates.push_back(b * kWindowSlots + offsets[i]);
        }
        score_best_first(candidates.data(), candidates.data() + candidates.size());
    }
    return true;
}

}  // namespace tavrin::vector::sparse
