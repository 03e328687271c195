#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/messages.h"

namespace tarvek {

// An argument as text: "" for a missing key, absent table or null; a text as
// it is; "true"/"false"; numbers in their shortest form, with an exponent when
// the decimal exponent is below -4 or 6 or more (1e+06, 5.36870912e+08, 1e-05);
// lists as "[a 1]"; objects as "map[k:v ...]" in key order.
std::string argStr(const CommandArgs& args, std::string_view key);

// The text form of one argument value, as argStr gives it.
std::string argValueText(const nlohmann::json& value);

// A memory size text ("512m", " 2G ", "1073741824") in bytes: blanks trimmed,
// lower-cased, an optional m (MiB) or g (GiB) suffix, a strict signed integer
// (saturating at the 64-bit limits), the product wrapping in 64 bits. 0 for
// anything it cannot read.
int64_t ramToBytes(std::string_view text);

// A CPU count text ("1.5", "2", "-1", "1e-3") as a number: an optional sign and
// a decimal number with optional fraction and exponent, nothing else (no
// blanks). 0 for anything it cannot read, NaN and out-of-range values included.
double readCpus(std::string_view text);

// A CPU count in billionths of a CPU, truncated toward zero. Nothing when the
// product does not fit a signed 64-bit integer, so that a huge count is refused
// instead of reaching the Engine as some other limit.
std::optional<int64_t> cpusToNanoCPUs(double cpus);

}  // namespace tarvek
