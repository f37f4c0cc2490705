// The metadata value type. nlohmann's default object is a std::map, so keys stay in ascending
// byte order. Numbers keep three kinds apart (unsigned, negative integer, float); two values are
// equal only when they have the same kind and value, which nlohmann's operator== does not give.
#pragma once

#include <nlohmann/json.hpp>

namespace tavrin {

using Json = nlohmann::json;

// Same-kind equality: 1 and 1.0 differ; objects and arrays compare element by element.
bool json_same(const Json& a, const Json& b);

// Compact text form used wherever JSON is stored.
std::string json_dump(const Json& value);

}  // namespace tavrin
