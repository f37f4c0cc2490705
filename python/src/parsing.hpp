// Argument checking shared by every method, the parsing of batch items, and the call of the
// user's embedding function.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "conversions.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/token_matrix.hpp"
#include "vector/store/vector_store.hpp"

namespace tavrin::python {

namespace nb = nanobind;

// Largest values of the unsigned widths arguments are read into.
inline constexpr std::uint64_t kU8Max = std::numeric_limits<std::uint8_t>::max();
inline constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Typed argument readers. A value of the wrong type raises TypeError naming the argument; an
// integer outside 0..max raises OverflowError.
std::string_view read_str(nb::handle value, std::string_view name);  // valid while `value` lives
std::uint64_t read_unsigned(nb::handle value, std::string_view name, std::uint64_t max);
bool read_bool(nb::handle value, std::string_view name);
// A result count: an unsigned integer, ValueError "k must be greater than 0" for 0.
std::size_t read_k(nb::handle value);
double read_float(nb::handle value, std::string_view name);
// A list (or other non-string sequence) of str.
std::vector<std::string> read_str_list(nb::handle value, std::string_view name);
// Requires a dict (or subclass).
void require_dict(nb::handle value, std::string_view name);

// The `path` argument of open, create and recover: a str, ":memory:" or a path a store can live
// at (ValueError otherwise), checked before any file is looked at.
std::string read_store_path(nb::handle value);

// Raises ValueError with the message of an engine argument rule that failed.
[[noreturn]] void raise_rule_error(const Error& error);

// Applies an engine argument rule (a callable that returns a value or nothing, and throws
// tavrin::Error when the argument breaks the rule) and returns its result. Its failure is the
// caller's bad argument, so it is a ValueError with the rule's own message, whatever words that
// message holds.
template <typename Rule>
decltype(auto) apply_rule(Rule&& rule) {
    try {
        return rule();
    } catch (const Error& error) {
        raise_rule_error(error);
    }
}

// One dict of a `set` batch.
struct ParsedItem {
    std::string id;
    std::vector<float> vector;            // filled later for items given a document
    std::optional<std::string> document;  // to be embedded; never stored
    Json metadata = Json::object();
    std::optional<std::string> text;  // the store adds it to object metadata under "text"
};

// One dict of a `set` batch for a multi-vector store.
// Token rows read into one matrix; every row must have `token_dim` values.
TokenMatrix read_token_matrix(const VectorRows& rows, std::uint32_t token_dim, const char* which);

std::vector<ParsedItem> parse_batch_items_with_text(nb::handle items);
// The text search settings of enable_text_search(config) and open(text_search=...): None or
// False gives none (the stored or default settings), True the defaults, a dict "buffer_mb" (or
// "writer_buffer_mb") and "tokenizer"; anything else is ValueError "text_search must be bool or
// dict".
std::optional<catalog::TextSchema> parse_text_search_config(nb::handle value);

// The items of a set() list on a multi-vector store: {"id", "vectors" (2-D array or list of
// token lists), "metadata"?}.
std::vector<vector::store::MultiVectorItem> parse_multi_vec_items(nb::handle items, std::uint32_t token_dim);

// Calls fn(list of documents) and reads one vector per document from its result. Exceptions
// raised by fn propagate unchanged.
VectorRows call_embedding_fn(nb::handle fn, const std::vector<std::string>& documents);

}  // namespace tavrin::python
