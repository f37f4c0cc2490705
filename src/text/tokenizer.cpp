#include "text/tokenizer.hpp"

#include <xapian.h>

namespace tavrin::text {

namespace {

using catalog::TokenizerPreset;

struct Char {
    char32_t code_point = 0;
    std::size_t length = 1;  // bytes it takes in the text
    bool valid = false;      // false: a byte that starts no well-formed UTF-8 sequence
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The character at `at`, decoded strictly: no overlong forms, no surrogates, nothing above
// U+10FFFF. A byte that starts no well-formed sequence is one invalid character of one byte.
Char decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const std::size_t left = text.size() - at;
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left >= 2 && is_continuation(byte(1))) return {char32_t((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
        return {};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) return {};
        const unsigned char b1 = byte(1);
        const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
        if (b1 < low || b1 > high || !is_continuation(byte(2))) return {};
        return {char32_t((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (byte(2) & 0x3F)), 3, true};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return {};
        const unsigned char b1 = byte(1);
        const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;   // no overlong forms
        const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        if (b1 < low || b1 > high || !is_continuation(byte(2)) || !is_continuation(byte(3))) return {};
        return {char32_t((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)), 4, true};
    }
    return {};
}

// Letters and numbers: Unicode categories Lu, Ll, Lt, Lm, Lo, Nd, Nl, No.
bool is_word_char(const Char& c) {
    if (!c.valid) return false;
    const char32_t cp = c.code_point;
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
    using Xapian::Unicode::category;
    const category cat = Xapian::Unicode::get_category(static_cast<unsigned>(cp));
    return (cat >= Xapian::Unicode::UPPERCASE_LETTER && cat <= Xapian::Unicode::OTHER_LETTER) ||
           (cat >= Xapian::Unicode::DECIMAL_DIGIT_NUMBER && cat <= Xapian::Unicode::OTHER_NUMBER);
}

enum class Case : std::uint8_t { Lower, Upper, Other };

Case case_of(const Char& c) {
    const char32_t cp = c.code_point;
    if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? Case::Lower : cp >= 'A' && cp <= 'Z' ? Case::Upper : Case::Other;
    switch (Xapian::Unicode::get_category(static_cast<unsigned>(cp))) {
        case Xapian::Unicode::LOWERCASE_LETTER: return Case::Lower;
        case Xapian::Unicode::UPPERCASE_LETTER: return Case::Upper;
        default: return Case::Other;
    }
}

// Appends the lowercase form of `word` (letters and numbers only) to the list's buffer and adds
// it as a token.
void add_lowercase(std::string_view word, std::uint32_t position, TokenList& out) {
    std::string& bytes = out.bytes();
    const std::size_t begin = bytes.size();
    for (std::size_t i = 0; i < word.size();) {
        const auto b = static_cast<unsigned char>(word[i]);
        if (b < 0x80) {
            bytes.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b | 0x20 : b));
            ++i;
            continue;
        }
        const Char c = decode_at(word, i);
        char encoded[4];
        bytes.append(encoded, Xapian::Unicode::to_utf8(Xapian::Unicode::tolower(c.code_point), encoded));
        i += c.length;
    }
    out.add(begin, position);
}

// Cuts one word at its camelCase boundaries and adds the pieces, all at the word's position. A
// boundary falls before character b (after a) when a is lowercase and b uppercase, or when a
// and b are uppercase and the character after b is lowercase: "XMLParser" ends the acronym
// before the 'P' that starts the next piece. Digits are neither case and never cut.
void add_camel_case_pieces(std::string_view word, std::uint32_t position, TokenList& out) {
    std::size_t piece_begin = 0;
    const Char first = decode_at(word, 0);
    Case before = case_of(first);
    std::size_t at = first.length;
    if (at >= word.size()) return add_lowercase(word, position, out);
    Char current = decode_at(word, at);
    for (;;) {
        const std::size_t next_at = at + current.length;
        const bool has_next = next_at < word.size();
        const Case here = case_of(current);
        const bool boundary = (before == Case::Lower && here == Case::Upper) ||
                              (before == Case::Upper && here == Case::Upper && has_next &&
                               case_of(decode_at(word, next_at)) == Case::Lower);
        if (boundary) {
            add_lowercase(word.substr(piece_begin, at - piece_begin), position, out);
            piece_begin = at;
        }
        if (!has_next) break;
        before = here;
        at = next_at;
        current = decode_at(word, at);
    }
    add_lowercase(word.substr(piece_begin), position, out);
}

}  // namespace

void tokenize(TokenizerPreset preset, std::string_view text, TokenList& out) {
    out.clear();
    if (preset == TokenizerPreset::Raw) {
        if (text.empty()) return;
        out.bytes().append(text);
        out.add(0, 0);
        return;
    }
    std::uint32_t position = 0;
    for (std::size_t i = 0; i < text.size();) {
        Char c = decode_at(text, i);
        if (!is_word_char(c)) {
            i += c.length;
            continue;
        }
        const std::size_t begin = i;
        do {
            i += c.length;
            if (i == text.size()) break;
            c = decode_at(text, i);
        } while (is_word_char(c));
        const std::string_view word = text.substr(begin, i - begin);
        if (preset == TokenizerPreset::Code) {
            add_camel_case_pieces(word, position++, out);
        } else if (word.size() < kMaxDefaultTokenBytes) {
            add_lowercase(word, position++, out);
        }
    }
}

}  // namespace tavrin::text
