/*
 * Table-driven check of compareVersions. Each row gives a candidate and a current version string,
 * and whether the candidate must count as newer. The rows cover prefixes, extra components,
 * suffixes, empty strings, signs, empty components, values past the 64-bit limit and a leading
 * blank.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace tarvek {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.4.10", "1.4.9", true},
      {"v1.4.9", "1.4.9", false},
      {"1.5", "1.4.9", true},
      {"2", "1.9.9", true},
      {"1.4.9.7", "1.4.9", false},
      {"1.4.9-rc1", "1.4.9", false},
      {"1.4.9-rc1", "1.4.0", false},
      {"V2.0.0", "1.4.9", false},
      {"", "1.4.9", false},
      {"1.4.9", "", true},
      {"1.4.9", "v1.4.8", true},
      {"vv2", "1.0.0", false},
      {"+2.0.0", "1.9.9", true},
      {"-1.0.0", "0.0.0", false},
      {"1..1", "1.0.0", true},
      {"99999999999999999999.0.0", "9223372036854775807.0.0", false},  // saturates at the limit
      {"99999999999999999999.0.0", "9223372036854775806.0.0", true},
      {"-99999999999999999999", "-9223372036854775807", false},
      {"-9223372036854775807", "-99999999999999999999", true},
      {"1.4.9", "1.4.9", false},
      {" 1.5.0", "1.4.9", false},  // a blank makes the component non-numeric
  };
  for (const auto& c : cases) {
    // The failure message names both strings, so a failing row can be found in the table.
    EXPECT_EQ(compareVersions(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

}  // namespace
}  // namespace tarvek
