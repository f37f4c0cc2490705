// The text query language, parsed with the collection's tokenizer chain into a small tree.
//
//   cats dogs            both must match (conjunction; `cats AND dogs` says the same)
//   "big cats"           a phrase: the chain's tokens at consecutive positions
//   cats OR dogs         either; OR binds loosest: `a b OR c` is `(a b) OR c`
//   cats -dogs           exclusion, also written `cats NOT dogs`; applies to the next word,
//                        phrase or group, and needs a positive clause beside it
//   (cats OR dogs) pet   grouping, at most 32 levels deep
//
// OR, AND and NOT are operators only in upper case and standing alone; anything else is a word.
// A `-` is an exclusion only at the start of a clause and directly followed by what it excludes
// (`e-mail` and `a - b` hold no exclusion). Inside quotes, \" is a quote and \\ a backslash.
//
// Every word goes through the chain exactly as document text does. A word the chain cuts into
// several tokens is matched like a phrase of them ("parse_json" = "parse json"). Pieces that
// share a position (camelCase pieces of one word under the code chain) cannot be expressed as a
// phrase: the phrase runs over the first piece of each word and the other pieces are required
// anywhere in the document, so `getUserName` requires get, user and name. A word or phrase that
// yields no tokens (punctuation, a dropped long word) is left out of its conjunction, and a
// query with nothing left matches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/schema.hpp"
#include "text/tokenizer.hpp"

namespace tavrin::text {

inline constexpr std::size_t kMaxQueryNesting = 32;

struct QueryNode {
    enum class Kind : std::uint8_t {
        Tokens,  // one word or quoted phrase: `tokens` (possibly none)
        All,     // every one of `children`, and none of `excluded`
        Any,     // at least one of `children`
    };
    Kind kind = Kind::Tokens;
    TokenList tokens;
    std::vector<QueryNode> children;
    std::vector<QueryNode> excluded;
};

// The tree of `query` (none for an empty or all-white-space query). Malformed queries fail with
// an Error of kind InvalidArgument whose message starts "Invalid text query: ".
std::optional<QueryNode> parse_text_query(std::string_view query, catalog::TokenizerPreset preset);

// A compact form of the tree for messages and tests: a word or phrase lists its tokens with
// their positions, "[parse@0 json@1]"; then AND(...), OR(...), and NOT(...) for exclusions.
std::string describe(const QueryNode& node);

}  // namespace tavrin::text
