// Strict UTF-8 decoding and the two Unicode character classes that names are checked against.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The code points of `bytes`, or nothing when they are not well-formed UTF-8: no overlong
// forms, no encoded surrogates, nothing above U+10FFFF, no truncated sequence.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at bytes[at] (a byte of 0x80 or
// more), or 0 when none does: an overlong form, a surrogate, a value past U+10FFFF, a stray
// continuation byte or a sequence cut short.
inline std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[at + k]); };
    const auto continuation = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    const std::size_t left = bytes.size() - at;
    const unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(2)) return 0;
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        return byte(1) >= low && byte(1) <= high ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(2) || !continuation(3)) return 0;
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
        return byte(1) >= low && byte(1) <= high ? 4 : 0;
    }
    return 0;
}

// General categories Lu, Ll, Lt, Lm and Lo (Python's str.isalpha).
bool is_unicode_letter(char32_t c);
// General category Nd (Python's str.isdecimal): digits 0-9 of any script, not superscripts or
// other numbers.
bool is_unicode_decimal_digit(char32_t c);

}  // namespace tavrin
