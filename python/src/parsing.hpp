// Argument checking shared by every method, the parsing of batch items, and the call of the
// user's embedding function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "conversions.hpp"
#include "core/json.hpp"

namespace tavrin::python {

namespace nb = nanobind;

// Typed argument readers. A value of the wrong type raises TypeError naming the argument; an
// integer outside 0..max raises OverflowError.
std::string_view read_str(nb::handle value, std::string_view name);  // valid while `value` lives
std::uint64_t read_unsigned(nb::handle value, std::string_view name, std::uint64_t max);
bool read_bool(nb::handle value, std::string_view name);
double read_float(nb::handle value, std::string_view name);
// A list (or other non-string sequence) of str.
std::vector<std::string> read_str_list(nb::handle value, std::string_view name);
// Requires a dict (or subclass).
void require_dict(nb::handle value, std::string_view name);

// One dict of a `set` batch.
struct ParsedItem {
    std::string id;
    std::vector<float> vector;            // filled later for items given a document
    std::optional<std::string> document;  // to be embedded; never stored
    Json metadata = Json::object();
    std::optional<std::string> text;      // also added to object metadata under "text"
};

// One dict of a `set` batch for a multi-vector store.
struct ParsedMultiVecItem {
    std::string id;
    std::vector<std::vector<float>> vectors;  // one per token
    Json metadata = Json::object();
};

std::vector<ParsedItem> parse_batch_items_with_text(nb::handle items);
std::vector<ParsedMultiVecItem> parse_multi_vec_items(nb::handle items);

// Calls fn(list of documents) and reads one vector per document from its result. Exceptions
// raised by fn propagate unchanged.
VectorRows call_embedding_fn(nb::handle fn, const std::vector<std::string>& documents);

}  // namespace tavrin::python
