/*
 * Holds the checks for the settings of a new store. Each one compares its input with a fixed
 * range, with another setting or with a list of accepted names. On failure it throws through
 * invalid, an InvalidArgument error carrying the message the caller sees. Names are compared with
 * equals_ignoring_case, which folds only ASCII capitals.
 */
#include "vector/store/store_options.hpp"

#include <string>

#include "core/error.hpp"
#include "vector/hnsw/neighbor_matrix.hpp"

namespace tavrin::vector::store {

// The build fails if the accepted m range ever reaches past the neighbour capacity of the graph,
// so an m that passes check_m fits a NeighborMatrix row.
static_assert(kMinM >= 1 && kMaxM <= hnsw::NeighborMatrix::kMaxM, "options must stay inside what the graph holds");

namespace {

[[noreturn]] void invalid(std::string message) { throw Error(std::move(message), ErrorKind::InvalidArgument); }

// Letter case folded for the ASCII letters only: every accepted name is ASCII, and no other
// character folds to an ASCII letter that could complete one.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    // A length mismatch rejects before any letter is folded: "SQ8" passes the length test against
    // "sq8", then matches letter by letter.
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

void check_m(std::size_t m) {
    if (m < kMinM || m > kMaxM) invalid(format("m must be between {} and {}, got {}", kMinM, kMaxM, m));
}

void check_ef_construction(std::size_t ef_construction, std::size_t m) {
    // Equal values pass: m 16 with ef_construction 16 is accepted, and 15 is refused.
    if (ef_construction < m) invalid(format("ef_construction ({}) must be >= m ({})", ef_construction, m));
}

void check_quantization_mode(std::string_view mode) {
    if (!equals_ignoring_case(mode, "sq8") && !equals_ignoring_case(mode, "scalar")) {
        invalid(format("Unknown quantization mode: '{}'. Valid: True, 'sq8'", mode));
    }
}

distance::Metric parse_metric_option(std::string_view name) {
    for (std::string_view accepted : {"l2", "euclidean", "cosine", "dot", "ip"}) {
        // The caller's spelling, not the lower-case entry it matched, is what reaches
        // parse_metric.
        if (equals_ignoring_case(name, accepted)) return distance::parse_metric(name);
    }
    invalid(format("Unknown metric: '{}'. Valid: l2, euclidean, cosine, dot, ip", name));
}

void check_quantization_metric(std::string_view metric_name) {
    if (!equals_ignoring_case(metric_name, "l2") && !equals_ignoring_case(metric_name, "euclidean")) {
        invalid(format("Quantization only supports L2 distance, got metric='{}'", metric_name));
    }
}

void check_multi_vector_options(std::uint32_t dimensions, bool quantization) {
    if (dimensions == 0) invalid("dimensions must be greater than 0 for multi-vector stores");
    if (quantization) invalid("Multi-vector stores don't support quantization yet");
}

}  // namespace tavrin::vector::store
