// The distance a collection is searched by. The ordinal is also the stored form (one byte).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::distance {

enum class Metric : std::uint8_t {
    L2 = 0,
    Cosine = 1,
    Dot = 2,
};

// Case-insensitive; "l2"/"euclidean", "cosine"/"cos", "dot"/"ip"/"inner_product".
// Throws tavrin::Error "Unknown metric: {}" with the text as given.
Metric parse_metric(std::string_view text);

// "l2", "cosine" or "dot": the name reported to users.
const char* metric_name(Metric metric);

// Stored ordinal to metric; any other value reads as L2.
Metric metric_from_ordinal(std::uint8_t ordinal);

}  // namespace tavrin::distance
