// MaxSim, the late-interaction relevance of a multi-vector document to a multi-vector query:
// for every query token the largest dot product with any document token, summed over the query
// tokens. It is the inner loop of reranking and of exhaustive multi-vector search.
//
// A query is prepared once (MaxSimQuery: its tokens become a TokenPanel) and then scores any
// number of documents with the panel kernels, a running maximum per query token held in
// registers. The order of operations, the same in every kernel variant, so a score never depends
// on the CPU:
//
//   dot(q, d):  s = +0.0; for k = 0 .. dim-1 ascending: s = fma(q[k], d[k], s)
//   maximum:    m = -inf; for each document token ascending: m = (dot > m) ? dot : m
//               (a NaN dot product never replaces the maximum)
//   total:      t = +0.0; for each query token ascending: t = t + m
//
// An empty document scores +0.0. maxsim_explain follows the same order, so its score equals
// the kernels' bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/json.hpp"
#include "core/token_matrix.hpp"
#include "distance/ops.hpp"
#include "vector/multivec/panel.hpp"

namespace tavrin::vector::multivec {

// A query ready for scoring. Immutable after construction: one instance may score documents from
// many threads at once, and copies share the prepared layout.
class MaxSimQuery {
public:
    MaxSimQuery() = default;
    explicit MaxSimQuery(const TokenMatrix& query);

    std::uint32_t dim() const { return panel_.dim(); }
    std::size_t count() const { return panel_.count(); }

    // MaxSim against `doc_count` document tokens of dim() floats each, stored contiguously
    // (a slice of a token store needs no copy). Uses the CPU's best variant.
    float score(const float* doc, std::size_t doc_count) const;
    // The same through one given panel variant (for tests and benchmarks; it must be supported,
    // see panel_variant_supported).
    float score(const float* doc, std::size_t doc_count, distance::KernelVariant variant) const;
    // Checks that the document's tokens have the query's dimension (InvalidArgument otherwise).
    float score(const TokenMatrix& doc) const;

private:
    TokenPanel panel_;
};

// MaxSim of one query against one document (prepares the query on every call: to score many
// documents with one query, build a MaxSimQuery once). Dimensions must match unless the document
// is empty.
float maxsim(const TokenMatrix& query, const TokenMatrix& doc);

struct MaxSimExplanation {
    float score = 0.0f;
    // For each query token, the first document token that reaches its maximum.
    std::vector<std::uint32_t> matches;
    // For each query token, that maximum (0.0 when no dot product exceeded -inf).
    std::vector<float> sub_scores;
};

// MaxSim with the per-query-token detail. The score equals MaxSimQuery::score bit for bit; an
// empty document gives score 0 and empty lists.
MaxSimExplanation maxsim_explain(const TokenMatrix& query, const float* doc, std::size_t doc_count);
MaxSimExplanation maxsim_explain(const TokenMatrix& query, const TokenMatrix& doc);

// {"score": ..., "matches": [...], "sub_scores": [...]}
Json explanation_to_json(const MaxSimExplanation& explanation);

}  // namespace tavrin::vector::multivec
