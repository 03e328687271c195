#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvek {

// The pieces of the "%d" and "%f" patterns the agent scans host files with.
// A blank is white space other than a line end, which ends a scan.
bool isScanBlank(char c);
void skipBlanks(std::string_view& s);
// A blank in a pattern matches one or more blanks; the end of the text also
// matches (the number after it then fails).
bool matchBlanks(std::string_view& s);

// "%d": leading blanks, an optional sign, decimal digits; consumed from `s`.
// Nothing when there are no digits or the value leaves the signed 64-bit range.
std::optional<int64_t> scanInt(std::string_view& s);

// "%f": leading blanks, an optional sign, a decimal number with optional
// fraction and exponent; consumed from `s`. Infinities, NaN and values out of
// range do not scan.
std::optional<double> scanReal(std::string_view& s);

}  // namespace tarvek
