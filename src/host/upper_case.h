#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvek {

// The simple Unicode upper-case mapping of one code point (one code point in,
// one out: "ß" stays "ß", "ǆ" becomes "Ǆ").
char32_t simpleUpperCase(char32_t c);

// Upper-cases UTF-8 text code point by code point with the simple mapping.
// Bytes that are not valid UTF-8 are copied unchanged.
std::string toUpperSimple(std::string_view text);

}  // namespace tarvek
