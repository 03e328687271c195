#include "update/version.h"

#include <cstdint>
#include <limits>

namespace tarvek {
namespace {

int64_t componentValue(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  uint64_t magnitude = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      saturated = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (saturated || magnitude > kMax + 1) return std::numeric_limits<int64_t>::min();
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (saturated || magnitude > kMax) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

// The value of component `index` (0 when the text has fewer components).
int64_t component(std::string_view version, int index) {
  for (int i = 0; i < index; ++i) {
    size_t dot = version.find('.');
    if (dot == std::string_view::npos) return 0;
    version.remove_prefix(dot + 1);
  }
  return componentValue(version.substr(0, version.find('.')));
}

std::string_view dropV(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

}  // namespace

bool compareVersions(std::string_view candidate, std::string_view current) {
  candidate = dropV(candidate);
  current = dropV(current);
  for (int i = 0; i < 3; ++i) {
    int64_t a = component(candidate, i);
    int64_t b = component(current, i);
    if (a != b) return a > b;
  }
  return false;
}

}  // namespace tarvek
