#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvek {

// Decodes the UTF-8 sequence at the start of `s` into `c` and its byte
// `length`; false for an invalid one (a stray continuation byte, a sequence
// cut short, overlong forms, surrogates and values past U+10FFFF).
bool decodeUtf8(std::string_view s, char32_t& c, size_t& length);

// Appends the UTF-8 form of a valid code point.
void appendUtf8(std::string& out, char32_t c);

}  // namespace tarvek
