/*
 * Checks tokenize for each preset. It fills a TokenList with tokens that each carry text and a
 * position, and tokens_of flattens them into "text@position" strings for comparison. Default
 * splits on anything that is not a letter or number, lowercases, and drops a 40-byte word without
 * using up a position. Code also splits camelCase inside a word, keeps the pieces at one position
 * and has no length limit. Raw makes the whole non-empty text one token. The last tests check that
 * the list is refilled across calls and which preset names parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/schema.hpp"
#include "core/error.hpp"
#include "text/tokenizer.hpp"

using namespace tavrin;
using catalog::TokenizerPreset;

namespace {

// "text@position" for each token.
std::vector<std::string> tokens_of(TokenizerPreset preset, std::string_view text) {
    text::TokenList tokens;
    text::tokenize(preset, text, tokens);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Positions are written in decimal after '@', so the third Default token of "Hello, World!
        // 42x" renders as "42x@2".
        out.push_back(std::string(tokens[i].text) + "@" + std::to_string(tokens[i].position));
    }
    return out;
}

// Builds the byte-limit inputs. "é" takes two bytes in UTF-8, so repeat("é", 20) is 40 bytes and
// is dropped, while 19 copies (38 bytes) are kept.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

struct Case {
    TokenizerPreset preset;
    std::string text;
    std::vector<std::string> tokens;
};

// long_word is 40 bytes and is dropped by Default, while longest_kept, at 39, survives. The Code
// cases show where splits fall: "XMLParser" breaks before the capital that starts a lower-case
// run, "ABC" and "version2Beta" stay whole, and "aB" splits while "Ab" does not.
TEST(TextTokenizer, Chains) {
    const std::string long_word(40, 'a');
    const std::string longest_kept(39, 'b');
    const std::vector<Case> cases = {
        // default: runs of letters and numbers, lowercased; 40-byte words take no position
        {TokenizerPreset::Default, "Hello, World! 42x", {"hello@0", "world@1", "42x@2"}},
        {TokenizerPreset::Default,
         "getUserName parse_json e-mail",
         {"getusername@0", "parse@1", "json@2", "e@3", "mail@4"}},
        {TokenizerPreset::Default, "a " + long_word + " " + longest_kept + " c", {"a@0", longest_kept + "@1", "c@2"}},
        // the limit counts bytes: 20 two-byte letters are dropped, 19 kept
        {TokenizerPreset::Default, "x " + repeat("é", 20) + " " + repeat("é", 19), {"x@0", repeat("é", 19) + "@1"}},
        {TokenizerPreset::Default, "Größe ΣΊΣΥΦΟΣ İstanbul", {"größe@0", "σίσυφοσ@1", "istanbul@2"}},
        // letters and numbers of any script; marks, symbols and punctuation separate
        {TokenizerPreset::Default,
         "東京タワー ٣٤ Ⅻ ½ x\u0301y a\u00a0b",
         {"東京タワー@0", "٣٤@1", "ⅻ@2", "½@3", "x@4", "y@5", "a@6", "b@7"}},
        // bytes that are not UTF-8 separate words
        {TokenizerPreset::Default,
         "ab\xff"
         "cd\xc3"
         "ef\xed\xa0\x80gh\xe2\x82",
         {"ab@0", "cd@1", "ef@2", "gh@3"}},
        {TokenizerPreset::Default, "", {}},
        {TokenizerPreset::Default, " ,;!? ", {}},
        // code: camelCase pieces share their word's position
        {TokenizerPreset::Code, "getUserName", {"get@0", "user@0", "name@0"}},
        {TokenizerPreset::Code, "XMLParser", {"xml@0", "parser@0"}},
        {TokenizerPreset::Code, "ABC", {"abc@0"}},
        {TokenizerPreset::Code, "version2Beta", {"version2beta@0"}},
        {TokenizerPreset::Code, "parse_json", {"parse@0", "json@1"}},
        {TokenizerPreset::Code,
         "HTTPServer.getURL(x) IOError aB Ab",
         {"http@0", "server@0", "get@1", "url@1", "x@2", "io@3", "error@3", "a@4", "b@4", "ab@5"}},
        {TokenizerPreset::Code, "größeÄnderung ΑλφαΒήτα", {"größe@0", "änderung@0", "αλφα@1", "βήτα@1"}},
        // no length limit in the code chain
        {TokenizerPreset::Code, long_word, {long_word + "@0"}},
        // raw: the whole text, unchanged
        {TokenizerPreset::Raw, "Hello, World!", {"Hello, World!@0"}},
        {TokenizerPreset::Raw, " ", {" @0"}},
        {TokenizerPreset::Raw, "", {}},
    };
    // The failure message names the preset through tokenizer_preset_name so that a failing case
    // shows which chain ran.
    for (const Case& c : cases) {
        EXPECT_EQ(tokens_of(c.preset, c.text), c.tokens)
            << catalog::tokenizer_preset_name(c.preset) << " chain on '" << c.text << "'";
    }
}

// After a 6-token Code run, a 2-token Default run leaves exactly 2 entries whose positions start
// again at 0. tokenize therefore replaces the list's contents rather than appending to them.
TEST(TextTokenizer, ListIsReusedAcrossTexts) {
    text::TokenList tokens;
    text::tokenize(TokenizerPreset::Code, "someLongIdentifierName andMore", tokens);
    ASSERT_EQ(tokens.size(), 6u);
    text::tokenize(TokenizerPreset::Default, "Two words", tokens);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].text, "two");
    EXPECT_EQ(tokens[1].text, "words");
    EXPECT_EQ(tokens[1].position, 1u);
}

// Several names map to one preset, and matching is exact: "Default" and "CODE" are rejected like
// an empty or unknown name.
TEST(TextTokenizer, PresetNamesAndAliases) {
    const std::vector<std::pair<std::string, TokenizerPreset>> names = {
        {"default", TokenizerPreset::Default},  {"natural", TokenizerPreset::Default},
        {"standard", TokenizerPreset::Default}, {"code", TokenizerPreset::Code},
        {"raw", TokenizerPreset::Raw},          {"exact", TokenizerPreset::Raw},
    };
    for (const auto& [name, preset] : names) EXPECT_EQ(catalog::parse_tokenizer_preset(name), preset) << name;
    for (const std::string bad : {"Default", "CODE", "", "whitespace"}) {
        try {
            catalog::parse_tokenizer_preset(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const Error& e) {
            // The message quotes the rejected name and lists only the three main names, not the
            // aliases.
            EXPECT_EQ(std::string(e.what()), "unknown tokenizer preset '" + bad + "'; expected default, code, or raw");
        }
    }
}

}  // namespace
