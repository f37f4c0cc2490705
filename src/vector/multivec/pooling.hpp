// Token pooling: a document of n tokens is shrunk to at most ceil(n / pool_factor) tokens by
// k-means, each kept token the centroid of a group of similar tokens. It cuts the stored tokens
// and the MaxSim work per document by about pool_factor while keeping the document's shape.
//
// Deterministic throughout, so a document pools the same way on every run and machine:
//   - seeding by farthest points: the first centre is the token of largest squared norm, each
//     next one the token farthest (squared L2) from its nearest chosen centre; ties go to the
//     later token;
//   - at most 10 Lloyd iterations: each token goes to the centre of smallest
//     |c|^2 + |x|^2 - 2 dot(c, x) (ties to the lower centre); the loop stops when no assignment
//     changed, or from the fourth iteration on when the changes did not decrease from the
//     previous iteration; otherwise every centre with tokens moves to their mean (a centre
//     without tokens stays where it is);
//   - the result is the centres that own at least one token, in centre order.
// Norms, dot products and distances are float results of the distance kernels.
#pragma once

#include <cstdint>

#include "core/token_matrix.hpp"

namespace tavrin::vector::multivec {

// The pooled tokens; `tokens` unchanged when pool_factor is 0, there is at most one token, or
// ceil(n / pool_factor) is not below n.
TokenMatrix pool_tokens(const TokenMatrix& tokens, std::uint8_t pool_factor);

}  // namespace tavrin::vector::multivec
