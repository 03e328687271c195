#include "core/scan.h"

#include <charconv>
#include <cmath>

namespace tarvek {

// Blanks as the scanning patterns see them: white space other than a line end,
// which ends a scan.
bool isScanBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A blank in a pattern matches one or more blanks; end of text also matches
// (the number after it then fails).
bool matchBlanks(std::string_view& s) {
  if (s.empty()) return true;
  if (!isScanBlank(s.front())) return false;
  while (!s.empty() && isScanBlank(s.front())) s.remove_prefix(1);
  return true;
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && isScanBlank(s.front())) s.remove_prefix(1);
}

// "%d": leading blanks, an optional sign, decimal digits; nothing when there
// are no digits or the value leaves the signed 64-bit range.
std::optional<int64_t> scanInt(std::string_view& s) {
  skipBlanks(s);
  std::string_view t = s;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, 10);
  if (ec != std::errc()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

// "%f": leading blanks, an optional sign, a decimal number with optional
// fraction and exponent. Infinities, NaN and values out of range do not scan:
// a figure the body cannot carry would cost the whole snapshot.
std::optional<double> scanReal(std::string_view& s) {
  skipBlanks(s);
  std::string_view t = s;
  bool plus = !t.empty() && t.front() == '+';
  if (plus) t.remove_prefix(1);
  if (t.empty() || !((t.front() >= '0' && t.front() <= '9') || t.front() == '.' || t.front() == '-')) {
    return std::nullopt;
  }
  if (plus && t.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return value;
}

}  // namespace tarvek
