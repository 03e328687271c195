/*
 * Decides whether one dotted version is newer than another: both lose a leading "v", then
 * component reads each of the first three parts by skipping dots and parsing what is left, and the
 * first unequal pair decides.
 */
#include "update/version.h"

#include <cstdint>

#include "core/config.h"

namespace tarvek {
namespace {

int64_t componentValue(std::string_view text) { return parseSaturatingInt64(text).value_or(0); }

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
    // For example, "1.10" against "1.9.5" is decided at index 1, because 10 > 9, and the third
    // part is never read.
    if (a != b) return a > b;
  }
  return false;
}

}  // namespace tarvek
