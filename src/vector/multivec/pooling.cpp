/*
 * Shrinks a document's tokens by deterministic k-means: farthest-point seeding picks `target`
 * centres, then Lloyd iterations alternate assigning each token to its nearest centre with moving
 * each centre to its group's mean, and the centres that end up owning a token are returned. The
 * squared norms are computed once and reused by seeding and by every assignment; centres live in
 * one flat buffer of target * dim floats.
 */
#include "vector/multivec/pooling.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "distance/ops.hpp"

namespace tavrin::vector::multivec {
namespace {

constexpr int kMaxIterations = 10;
// From this many iterations on, changes that stopped decreasing end the loop: the assignment
// is oscillating rather than converging.
constexpr int kPatientIterations = 3;
// Every owner starts here, so the first pass counts all n tokens as changed and cannot end the
// loop on zero changes.
constexpr std::uint32_t kUnassigned = std::numeric_limits<std::uint32_t>::max();

}  // namespace

TokenMatrix pool_tokens(const TokenMatrix& tokens, std::uint8_t pool_factor) {
    const std::size_t n = tokens.count();
    if (pool_factor == 0 || n <= 1) return tokens;
    // Ceiling division, e.g. n = 10 and pool_factor = 4 give target 3; pool_factor 1 gives target
    // n, which the next line returns unchanged.
    const std::size_t target = (n + pool_factor - 1) / pool_factor;
    if (target >= n) return tokens;

    const std::size_t dim = tokens.dim();
    const float* x = tokens.data();
    auto token = [&](std::size_t i) { return x + i * dim; };
    const distance::KernelFn dot = distance::dot_product_kernel();
    const distance::KernelFn l2 = distance::l2_distance_squared_kernel();

    std::vector<float> norms(n);
    for (std::size_t i = 0; i < n; ++i) norms[i] = dot(token(i), token(i), dim);

    // Farthest-point seeding; `>=` hands ties to the later token.
    std::vector<float> centres(target * dim);
    auto centre = [&](std::size_t c) { return centres.data() + c * dim; };
    std::size_t pick = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (norms[i] >= norms[pick]) pick = i;
    }
    std::copy_n(token(pick), dim, centre(0));
    std::vector<float> nearest(n);
    for (std::size_t i = 0; i < n; ++i) nearest[i] = l2(centre(0), token(i), dim);
    for (std::size_t c = 1; c < target; ++c) {
        pick = 0;
        for (std::size_t i = 1; i < n; ++i) {
            // A chosen token's nearest distance is 0, so it is picked again only when every
            // remaining distance is 0 too, as with duplicate tokens.
            if (nearest[i] >= nearest[pick]) pick = i;
        }
        std::copy_n(token(pick), dim, centre(c));
        for (std::size_t i = 0; i < n; ++i) nearest[i] = std::min(nearest[i], l2(centre(c), token(i), dim));
    }

    std::vector<std::uint32_t> owner(n, kUnassigned);
    std::vector<float> centre_norms(target);
    std::vector<std::uint32_t> sizes(target);
    std::size_t previous_changes = 0;
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        for (std::size_t c = 0; c < target; ++c) centre_norms[c] = dot(centre(c), centre(c), dim);
        std::size_t changes = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t best = 0;
            float best_distance = 0.0f;
            for (std::size_t c = 0; c < target; ++c) {
                // The expanded squared distance reuses the cached norms, so each token-centre pair
                // costs one dot product.
                const float distance = (centre_norms[c] + norms[i]) - 2.0f * dot(centre(c), token(i), dim);
                if (c == 0 || distance < best_distance) {
                    best = static_cast<std::uint32_t>(c);
                    best_distance = distance;
                }
            }
            if (owner[i] != best) {
                owner[i] = best;
                ++changes;
            }
        }
        if (changes == 0) break;
        // previous_changes holds the prior pass's count; from iteration index 3 on, a count that
        // failed to drop ends the loop.
        if (iteration >= kPatientIterations && changes >= previous_changes) break;
        previous_changes = changes;

        std::fill(sizes.begin(), sizes.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            // A centre is zeroed only when it gains its first token, so a centre without tokens
            // keeps its old position.
            if (sizes[owner[i]]++ == 0) std::fill_n(centre(owner[i]), dim, 0.0f);
        }
        for (std::size_t i = 0; i < n; ++i) {
            float* sum = centre(owner[i]);
            const float* t = token(i);
            for (std::size_t k = 0; k < dim; ++k) sum[k] += t[k];
        }
        for (std::size_t c = 0; c < target; ++c) {
            if (sizes[c] == 0) continue;
            const float size = static_cast<float>(sizes[c]);
            float* mean = centre(c);
            for (std::size_t k = 0; k < dim; ++k) mean[k] /= size;
        }
    }

    std::vector<bool> owns(target, false);
    // A centre can own nothing: with 4 identical tokens and pool_factor 2, both centres are that
    // token, ties go to centre 0, and one token is returned.
    for (std::uint32_t c : owner) owns[c] = true;
    std::vector<float> pooled;
    pooled.reserve(target * dim);
    for (std::size_t c = 0; c < target; ++c) {
        if (owns[c]) pooled.insert(pooled.end(), centre(c), centre(c) + dim);
    }
    return TokenMatrix(tokens.dim(), std::move(pooled));
}

}  // namespace tavrin::vector::multivec
