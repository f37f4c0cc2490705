// How the text index stores ids and tokens as Xapian terms, and turns a parsed query into a
// Xapian query over those terms.
//
// Every term carries a one-byte prefix, so that no text token (the raw chain keeps any bytes)
// can ever equal an id's term: ids are 'Q' + id, tokens 'T' + token. Xapian refuses terms over
// 245 bytes; a longer one is stored as a second prefix ('R' for ids, 'U' for tokens), its first
// 200 bytes and a 64-bit FNV-1a hash of all of it in hex. Two long values that share those 200
// bytes and that hash would be one term; nothing else can collide, since the prefixes differ.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <xapian.h>

#include "text/query.hpp"

namespace tavrin::text {

std::string id_term(std::string_view id);
std::string text_term(std::string_view token);

// None when the tree holds no token at all (it then matches nothing).
std::optional<Xapian::Query> to_xapian_query(const QueryNode& node);

}  // namespace tavrin::text
