// Text queries and document texts: arbitrary bytes go through the three tokenizer chains, into
// a document and through the query parser and a search, never a crash, a hang or an error
// other than the parser's own "Invalid text query: ...".
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "catalog/schema.hpp"
#include "core/error.hpp"
#include "text/text_index.hpp"
#include "text/tokenizer.hpp"

using tavrin::catalog::TokenizerPreset;
using tavrin::text::TextIndex;

namespace {

constexpr TokenizerPreset kPresets[] = {TokenizerPreset::Default, TokenizerPreset::Code, TokenizerPreset::Raw};

void check_tokens(TokenizerPreset preset, std::string_view input, const tavrin::text::TokenList& tokens) {
    if (preset == TokenizerPreset::Raw) {
        if (tokens.size() != (input.empty() ? 0u : 1u)) __builtin_trap();
        if (!input.empty() && (tokens[0].text != input || tokens[0].position != 0)) __builtin_trap();
        return;
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].text.empty()) __builtin_trap();
        const std::uint32_t expected = i == 0 ? 0 : tokens[i - 1].position + 1;
        // Positions count words; only camelCase pieces of one word share a position.
        const bool same_word = preset == TokenizerPreset::Code && i > 0 && tokens[i].position == expected - 1;
        if (tokens[i].position != expected && !same_word) __builtin_trap();
    }
}

std::vector<TextIndex> make_indexes() {
    std::vector<TextIndex> made;
    for (const TokenizerPreset preset : kPresets) {
        made.push_back(TextIndex::in_memory(1, preset));
        made.back().index_document("a", "getUserName parses \"big cats\" (and OR dogs) Größe");
        made.back().index_document("b", "cats dogs XMLParser");
        made.back().commit();
    }
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built afresh now and then: the in-memory backend keeps every term it has seen.
    static std::vector<TextIndex> indexes = make_indexes();
    static std::size_t runs = 0;
    if (++runs % 4096 == 0) indexes = make_indexes();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    tavrin::text::TokenList tokens;
    for (std::size_t p = 0; p < std::size(kPresets); ++p) {
        tavrin::text::tokenize(kPresets[p], input, tokens);
        check_tokens(kPresets[p], input, tokens);
        TextIndex& index = indexes[p];
        // The same id each time, so the documents do not pile up across inputs.
        index.index_document("input", input);
        index.commit();
        try {
            const auto hits = index.search(input, 5);
            if (hits.size() > 3) __builtin_trap();
        } catch (const tavrin::Error& e) {
            if (e.kind() != tavrin::ErrorKind::InvalidArgument) __builtin_trap();
            if (std::string_view(e.what()).rfind("Invalid text query: ", 0) != 0) __builtin_trap();
        }
    }
    return 0;
}
