// The tokenizer chains of the text index. A chain turns one text into tokens: each a byte string
// and a position (the index of the word it came from), which is what phrases match on.
//
//   default  maximal runs of letters and numbers (Unicode categories L* and N*); runs of 40
//            bytes or more are dropped and take no position; lowercased.
//   code     the same runs, each cut at camelCase boundaries; the pieces of one run share its
//            position; lowercased.
//   raw      the whole text as one token at position 0, unchanged (an empty text has none).
//
// Bytes that are not well-formed UTF-8 separate words like punctuation does. Lowercasing is the
// simple per-character mapping (no final-sigma or other context rules), which is all that
// matching needs: a document and a query go through the same chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/schema.hpp"

namespace tavrin::text {

// Words of at least this many bytes (before lowercasing) are dropped by the default chain.
inline constexpr std::size_t kMaxDefaultTokenBytes = 40;

struct TokenView {
    std::string_view text;
    std::uint32_t position = 0;
};

// The tokens of one text, their bytes side by side in one buffer, so tokenizing a text costs no
// allocation per token and a list reused across texts stops allocating once it is large enough.
class TokenList {
public:
    std::size_t size() const { return tokens_.size(); }
    bool empty() const { return tokens_.empty(); }
    TokenView operator[](std::size_t i) const {
        const Entry& e = tokens_[i];
        return {std::string_view(bytes_).substr(e.begin, e.size), e.position};
    }
    void clear() {
        bytes_.clear();
        tokens_.clear();
    }

    // Adds a token whose bytes were appended to bytes() since `begin`.
    void add(std::size_t begin, std::uint32_t position) { tokens_.push_back({begin, bytes_.size() - begin, position}); }
    std::string& bytes() { return bytes_; }

private:
    struct Entry {
        std::size_t begin;
        std::size_t size;
        std::uint32_t position;
    };
    std::string bytes_;
    std::vector<Entry> tokens_;
};

// Replaces the contents of `out` with the tokens of `text` under `preset`.
void tokenize(catalog::TokenizerPreset preset, std::string_view text, TokenList& out);

}  // namespace tavrin::text
