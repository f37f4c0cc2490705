/*
 * Scores a multi-vector document against a prepared query. maxsim_with asks the query's token
 * panel for per-token maxima over the document a few blocks at a time and sums only the real
 * lanes. maxsim_explain recomputes the same quantities with plain loops and reports, for each
 * query token, the best document token and its score. The TokenMatrix overloads check dimensions
 * first, while the raw-pointer ones take the count and layout as given.
 */
#include "vector/multivec/maxsim.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.hpp"

namespace tavrin::vector::multivec {
namespace {

using distance::KernelVariant;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

float maxsim_with(const TokenPanel& panel, const float* doc, std::size_t doc_count, KernelVariant variant) {
    // An empty document or an empty query scores +0.0 without calling the panel.
    if (doc_count == 0 || panel.count() == 0) return 0.0f;
    // Maxima of a few blocks at a time, so a query of any length needs no heap buffer.
    constexpr std::size_t kChunkBlocks = 8;
    alignas(64) float maxima[kChunkBlocks * kPanelLanes];
    float total = 0.0f;
    for (std::size_t b = 0; b < panel.blocks(); b += kChunkBlocks) {
        const std::size_t n = std::min(kChunkBlocks, panel.blocks() - b);
        panel.max_dots(doc, doc_count, b, n, maxima, variant);
        // The query tokens in ascending order across chunks; padding lanes are left out.
        const std::size_t real = std::min(n * kPanelLanes, panel.count() - b * kPanelLanes);
        for (std::size_t i = 0; i < real; ++i) total += maxima[i];
    }
    return total;
}

void check_dims(std::uint32_t query_dim, const TokenMatrix& doc) {
    // An empty document is accepted whatever its dimension.
    if (!doc.empty() && doc.dim() != query_dim) {
        throw Error(format("Document token dimension {} does not match query token dimension {}", doc.dim(), query_dim),
                    ErrorKind::InvalidArgument);
    }
}

}  // namespace

MaxSimQuery::MaxSimQuery(const TokenMatrix& query) : panel_(query.data(), query.count(), query.dim()) {}

float MaxSimQuery::score(const float* doc, std::size_t doc_count) const {
    return maxsim_with(panel_, doc, doc_count, panel_selected_variant());
}

float MaxSimQuery::score(const float* doc, std::size_t doc_count, KernelVariant variant) const {
    return maxsim_with(panel_, doc, doc_count, variant);
}

float MaxSimQuery::score(const TokenMatrix& doc) const {
    check_dims(dim(), doc);
    return score(doc.data(), doc.count());
}

float maxsim(const TokenMatrix& query, const TokenMatrix& doc) { return MaxSimQuery(query).score(doc); }

MaxSimExplanation maxsim_explain(const TokenMatrix& query, const float* doc, std::size_t doc_count) {
    MaxSimExplanation out;
    if (doc_count == 0) return out;
    const std::size_t dim = query.dim();
    const std::size_t count = query.count();
    out.matches.reserve(count);
    out.sub_scores.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float* q = query.data() + i * dim;
        float best = kNegInf;
        std::uint32_t match = 0;
        for (std::size_t j = 0; j < doc_count; ++j) {
            // The kernels' order: one fused multiply-add per element from +0.0, ascending.
            float s = 0.0f;
            for (std::size_t k = 0; k < dim; ++k) s = std::fma(q[k], doc[j * dim + k], s);
            // Strict greater-than keeps the first document token among equal maxima and never lets
            // a NaN dot product replace the current best.
            if (s > best) {
                best = s;
                match = static_cast<std::uint32_t>(j);
            }
        }
        out.score += best;
        out.matches.push_back(match);
        // A best that is still -inf (every dot product NaN or -inf) is reported as 0 with match 0,
        // while the score still adds the -inf.
        out.sub_scores.push_back(best == kNegInf ? 0.0f : best);
    }
    return out;
}

MaxSimExplanation maxsim_explain(const TokenMatrix& query, const TokenMatrix& doc) {
    check_dims(query.dim(), doc);
    return maxsim_explain(query, doc.data(), doc.count());
}

Json explanation_to_json(const MaxSimExplanation& explanation) {
    Json sub_scores = Json::array();
    for (float s : explanation.sub_scores) sub_scores.push_back(static_cast<double>(s));
    return Json{{"score", static_cast<double>(explanation.score)},
                {"matches", explanation.matches},
                {"sub_scores", std::move(sub_scores)}};
}

}  // namespace tavrin::vector::multivec
