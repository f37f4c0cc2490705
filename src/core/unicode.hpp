// Strict UTF-8 decoding and the two Unicode character classes that names are checked against.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The code points of `bytes`, or nothing when they are not well-formed UTF-8: no overlong
// forms, no encoded surrogates, nothing above U+10FFFF, no truncated sequence.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// General categories Lu, Ll, Lt, Lm and Lo (Python's str.isalpha).
bool is_unicode_letter(char32_t c);
// General category Nd (Python's str.isdecimal): digits 0-9 of any script, not superscripts or
// other numbers.
bool is_unicode_decimal_digit(char32_t c);

}  // namespace tavrin
