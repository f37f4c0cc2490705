/*
 * Turns record ids, text tokens and query trees into the terms and queries Xapian stores and
 * matches. Each term is one prefix character plus its value, or, when too long, a second prefix, a
 * truncated value and a hash. to_xapian_query walks a QueryNode tree recursively: token leaves
 * become phrases, and non_empty drops subtrees that yield nothing, so an empty group vanishes from
 * its parent.
 */
#include "text/index_terms.hpp"

#include <cstdint>
#include <vector>

namespace tavrin::text {

namespace {

constexpr std::size_t kMaxXapianTermBytes = 245;
constexpr std::size_t kHashedTermKeptBytes = 200;

// Mixes each byte in turn, xor then multiply, so long values that share their first 200 bytes
// still get different terms.
std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string prefixed_term(char prefix, char hashed_prefix, std::string_view value) {
    std::string term;
    // A 245-byte value makes 246 bytes with its prefix, so it takes the hashed form: 1 + 200 + 16
    // hex digits = 217 bytes.
    if (1 + value.size() <= kMaxXapianTermBytes) {
        term.reserve(1 + value.size());
        term.push_back(prefix);
        term.append(value);
        return term;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const std::uint64_t hash = fnv1a64(value);
    term.reserve(1 + kHashedTermKeptBytes + 16);
    // A separate prefix keeps a hashed term from equalling the plain term of a short value that
    // happens to match its bytes.
    term.push_back(hashed_prefix);
    term.append(value.substr(0, kHashedTermKeptBytes));
    for (int shift = 60; shift >= 0; shift -= 4) term.push_back(kHex[(hash >> shift) & 0xF]);
    return term;
}

// One word or phrase: a phrase over the first token at each position, and the tokens that
// share a position with it (camelCase pieces) required beside it.
std::optional<Xapian::Query> tokens_query(const TokenList& tokens) {
    if (tokens.empty()) return std::nullopt;
    std::vector<Xapian::Query> sequence;
    std::vector<Xapian::Query> parts;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Xapian::Query term(text_term(tokens[i].text));
        // Tokens at positions 0, 0, 1 give sequence [t0, t2] and parts [t1], so the query is
        // AND(PHRASE(t0, t2), t1).
        if (i == 0 || tokens[i].position != tokens[i - 1].position) {
            sequence.push_back(std::move(term));
        } else {
            parts.push_back(std::move(term));
        }
    }
    Xapian::Query phrase = sequence.size() == 1
                               ? sequence.front()
                               : Xapian::Query(Xapian::Query::OP_PHRASE, sequence.begin(), sequence.end(),
                                               static_cast<Xapian::termcount>(sequence.size()));
    if (parts.empty()) return phrase;
    parts.insert(parts.begin(), std::move(phrase));
    return Xapian::Query(Xapian::Query::OP_AND, parts.begin(), parts.end());
}

std::vector<Xapian::Query> non_empty(const std::vector<QueryNode>& nodes) {
    std::vector<Xapian::Query> queries;
    queries.reserve(nodes.size());
    for (const QueryNode& node : nodes) {
        if (auto query = to_xapian_query(node)) queries.push_back(std::move(*query));
    }
    return queries;
}

}  // namespace

std::string id_term(std::string_view id) { return prefixed_term('Q', 'R', id); }

std::string text_term(std::string_view token) { return prefixed_term('T', 'U', token); }

std::optional<Xapian::Query> to_xapian_query(const QueryNode& node) {
    switch (node.kind) {
        case QueryNode::Kind::Tokens: return tokens_query(node.tokens);
        case QueryNode::Kind::Any: {
            std::vector<Xapian::Query> alternatives = non_empty(node.children);
            if (alternatives.empty()) return std::nullopt;
            return Xapian::Query(Xapian::Query::OP_OR, alternatives.begin(), alternatives.end());
        }
        case QueryNode::Kind::All: break;
    }
    std::vector<Xapian::Query> required = non_empty(node.children);
    // With no required child the node yields nothing, even when it has exclusions.
    if (required.empty()) return std::nullopt;
    Xapian::Query all(Xapian::Query::OP_AND, required.begin(), required.end());
    std::vector<Xapian::Query> excluded = non_empty(node.excluded);
    if (excluded.empty()) return all;
    return Xapian::Query(Xapian::Query::OP_AND_NOT, all,
                         Xapian::Query(Xapian::Query::OP_OR, excluded.begin(), excluded.end()));
}

}  // namespace tavrin::text
