/*
 * Checks the text query parser, which turns a query string and a tokenizer preset into an optional
 * tree that describe renders as one string, so each case compares a single line. The tree cases
 * cover implicit AND, OR binding loosest, groups, exclusion by '-' or NOT, quoted phrases and how
 * each preset tokenizes words. Malformed queries must throw an Error of kind InvalidArgument whose
 * message names the problem and its byte offset. The last test pins the nesting limit at 32 levels
 * and checks that a huge run of '(' fails at that limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/schema.hpp"
#include "core/error.hpp"
#include "text/query.hpp"

using namespace tavrin;
using catalog::TokenizerPreset;

namespace {

// An empty or whitespace-only query gives no tree, which shows as "(none)". The preset defaults to
// Default, so most cases leave it out.
std::string tree_of(std::string_view query, TokenizerPreset preset = TokenizerPreset::Default) {
    const auto tree = text::parse_text_query(query, preset);
    return tree ? text::describe(*tree) : "(none)";
}

// Most cases leave the preset out and so run with Default.
struct Case {
    std::string query;
    std::string tree;
    TokenizerPreset preset = TokenizerPreset::Default;
};

// In the rendered form, brackets hold a phrase and each token carries its position, so "\"Big
// cats\" zoo" gives AND([big@0 cats@1], [zoo@0]). Exclusions come after the positive clauses
// whatever their place in the query: "-a b" renders AND([b@0], NOT([a@0])). In the Code cases,
// camelCase pieces of one word share a position, while the next quoted word moves to @1.
TEST(TextQuery, Trees) {
    const std::vector<Case> cases = {
        {"Cats", "[cats@0]"},
        {"cats dogs", "AND([cats@0], [dogs@0])"},
        {"cats AND dogs", "AND([cats@0], [dogs@0])"},
        {"\"Big cats\" zoo", "AND([big@0 cats@1], [zoo@0])"},
        {"a\"b c\"d", "AND([a@0], [b@0 c@1], [d@0])"},
        // a word the chain cuts in several tokens is a phrase of them
        {"parse_json", "[parse@0 json@1]"},
        // OR binds loosest
        {"a b OR c d", "OR(AND([a@0], [b@0]), AND([c@0], [d@0]))"},
        {"a OR b OR c", "OR([a@0], [b@0], [c@0])"},
        {"a (b OR c)", "AND([a@0], OR([b@0], [c@0]))"},
        {"((((a))))", "[a@0]"},
        {"cats -dogs NOT \"big birds\"", "AND([cats@0], NOT([dogs@0]), NOT([big@0 birds@1]))"},
        {"-a b", "AND([b@0], NOT([a@0]))"},
        {"a -(b OR c)", "AND([a@0], NOT(OR([b@0], [c@0])))"},
        // '-' inside a word or standing alone excludes nothing; punctuation has no tokens
        {"e-mail a - b !!!", "AND([e@0 mail@1], [a@0], [], [b@0], [])"},
        // only upper-case keywords are operators
        {"or and not", "AND([or@0], [and@0], [not@0])"},
        {"\"OR\"", "[or@0]"},
        {"", "(none)"},
        {" \t\r\n ", "(none)"},
        {"getUserName", "[get@0 user@0 name@0]", TokenizerPreset::Code},
        {"\"getUser byId\"", "[get@0 user@0 by@1 id@1]", TokenizerPreset::Code},
        // raw: a word or a quoted phrase is one token, unchanged
        {"Hello World", "AND([Hello@0], [World@0])", TokenizerPreset::Raw},
        {"\"Hello World\"", "[Hello World@0]", TokenizerPreset::Raw},
        {R"("say \"hi\" \\ \n")", R"([say "hi" \ \n@0])", TokenizerPreset::Raw},
    };
    // The query is streamed with the failure so that a failing case names its input.
    for (const Case& c : cases) EXPECT_EQ(tree_of(c.query, c.preset), c.tree) << c.query;
}

// Each offset is the byte where the offending token starts. "(a (b)" reports byte 0 because the
// inner group closes and leaves the outer '(' unmatched. "a \"b\" \"c" reports byte 6, the third
// quote.
TEST(TextQuery, MalformedQueriesFailWithTheirPlace) {
    // 33 opening parentheses, one past the limit; the error points at byte 32, the 33rd '('.
    const std::string too_deep = std::string(33, '(') + "a" + std::string(33, ')');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"abc", "'\"' without a closing '\"' (at byte 0)"},
        {"a \"b\" \"c", "'\"' without a closing '\"' (at byte 6)"},
        {"a (b", "'(' without a matching ')' (at byte 2)"},
        {"(a (b)", "'(' without a matching ')' (at byte 0)"},
        {"a )", "')' without a matching '(' (at byte 2)"},
        {"()", "empty group '()' (at byte 0)"},
        {"a ( )", "empty group '()' (at byte 2)"},
        {"-a", "an exclusion needs a word, phrase or group beside it to exclude from (at byte 0)"},
        {"NOT a -b", "an exclusion needs a word, phrase or group beside it to exclude from (at byte 0)"},
        {"a OR -b", "an exclusion needs a word, phrase or group beside it to exclude from (at byte 5)"},
        {"(-a) b", "an exclusion needs a word, phrase or group beside it to exclude from (at byte 1)"},
        {"OR a", "OR needs a clause on each side (at byte 0)"},
        {"a OR", "OR needs a clause on each side (at byte 2)"},
        {"a OR OR b", "OR needs a clause on each side (at byte 2)"},
        {"(a OR) b", "OR needs a clause on each side (at byte 3)"},
        {"AND a", "AND needs a clause on each side (at byte 0)"},
        {"a AND", "AND needs a clause on each side (at byte 2)"},
        {"a AND OR b", "AND needs a clause on each side (at byte 2)"},
        {"a NOT", "'-' and NOT must be followed by a word, phrase or group (at byte 2)"},
        {"a --b", "'-' and NOT must be followed by a word, phrase or group (at byte 2)"},
        {"a NOT OR b", "'-' and NOT must be followed by a word, phrase or group (at byte 2)"},
        {too_deep, "parentheses nested more than 32 levels deep (at byte 32)"},
    };
    for (const auto& [query, message] : cases) {
        try {
            const auto tree = text::parse_text_query(query, TokenizerPreset::Default);
            // Reaching this line means the malformed query parsed without throwing.
            ADD_FAILURE() << "parsed '" << query << "' as " << (tree ? text::describe(*tree) : "(none)");
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << query;
            // Every message carries the prefix "Invalid text query: " before the case's own text.
            EXPECT_EQ(std::string(e.what()), "Invalid text query: " + message) << query;
        }
    }
}

// Exactly 32 levels still parse and collapse to the bare word.
TEST(TextQuery, NestingUpToTheLimitParses) {
    const std::string deepest = std::string(32, '(') + "a" + std::string(32, ')');
    EXPECT_EQ(tree_of(deepest), "[a@0]");
    // Far past the limit fails at the limit, without recursing any deeper.
    const std::string hostile(1 << 20, '(');
    EXPECT_THROW(text::parse_text_query(hostile, TokenizerPreset::Default), Error);
}

}  // namespace
