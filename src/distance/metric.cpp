/*
 * Converts a metric between user text, the display name and the one-byte stored ordinal. Parsing
 * accepts several spellings, while naming returns one canonical name per metric.
 */
#include "distance/metric.hpp"

#include <algorithm>
#include <cctype>

#include "core/error.hpp"

namespace tavrin::distance {

Metric parse_metric(std::string_view text) {
    std::string lower(text);
    // Lowercases each byte through unsigned char so tolower receives a valid argument. For
    // example, "Cosine" becomes "cosine".
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "l2" || lower == "euclidean") return Metric::L2;
    if (lower == "cosine" || lower == "cos") return Metric::Cosine;
    if (lower == "dot" || lower == "ip" || lower == "inner_product") return Metric::Dot;
    // The error quotes the text as given, not the lowercased copy.
    throw Error(format("Unknown metric: {}", text), ErrorKind::InvalidArgument);
}

const char* metric_name(Metric metric) {
    switch (metric) {
        case Metric::Cosine: return "cosine";
        case Metric::Dot: return "dot";
        case Metric::L2: break;
    }
    return "l2";
}

Metric metric_from_ordinal(std::uint8_t ordinal) {
    switch (ordinal) {
        case 1: return Metric::Cosine;
        case 2: return Metric::Dot;
        // Any other byte, for example 7, reads as L2 instead of failing.
        default: return Metric::L2;
    }
}

}  // namespace tavrin::distance
