// JSON text written without nlohmann's serializer, which validates and escapes a string one
// byte at a time through a state machine: metadata text is written for every logged record and
// every checkpointed slot, and a passage under "text" makes that the bulk of a write's cost.
//
// The output is compact JSON that nlohmann parses back to the same value: keys in the order
// given (ascending, for a Json object or packed metadata), numbers of each kind kept apart (a
// float always carries a '.' or an exponent; NaN and infinities, which JSON lacks, become null),
// strings as UTF-8 with only '"', '\\' and control characters escaped. Bytes that are not UTF-8
// are written as U+FFFD, as nlohmann's replacing error handler does.
#pragma once

#include <string>

#include "core/json.hpp"
#include "core/packed_json.hpp"

namespace tavrin {

// Appends the text of `value` to `out`.
void append_json_text(const Json& value, std::string& out);
// Appends the text of a packed value, read in place (no Json is built). Damaged bytes are a
// CompactDecodeError.
void append_json_text(PackedJsonView value, std::string& out);

}  // namespace tavrin
