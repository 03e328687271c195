/*
 * Checks the two encoders on fixed cases and on every single byte value. A path segment keeps only
 * letters, digits and -_.~ and writes every other byte as percent and two uppercase hex digits. A
 * bare "." or ".." is escaped whole. A query component keeps the same set, keeps bare dots and
 * writes a space as "+".
 */
#include "docker/path_encoding.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace tarvek {
namespace {

struct EncodingCase {
  std::string input;
  std::string segment;
  std::string query;
};

TEST(PathEncoding, SegmentAndQueryComponent) {
  const EncodingCase cases[] = {
      {"odoo_tenant-1.prod", "odoo_tenant-1.prod", "odoo_tenant-1.prod"},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"", "", ""},
      {"a b", "a%20b", "a+b"},
      {"web/../../info", "web%2F..%2F..%2Finfo", "web%2F..%2F..%2Finfo"},
      {"x?all=1&y#z", "x%3Fall%3D1%26y%23z", "x%3Fall%3D1%26y%23z"},
      {"100%+", "100%25%2B", "100%25%2B"},
      {"nginx:1.25@sha256", "nginx%3A1.25%40sha256", "nginx%3A1.25%40sha256"},
      {"a\r\nHost: x", "a%0D%0AHost%3A%20x", "a%0D%0AHost%3A+x"},
      {std::string("a\0b", 3), "a%00b", "a%00b"},
      {"\xC3\xA9\xFF", "%C3%A9%FF", "%C3%A9%FF"},
      // Bare dot segments would be folded away by the client; in a query they mean nothing.
      {".", "%2E", "."},
      {"..", "%2E%2E", ".."},
      {"...", "...", "..."},
      {".hidden", ".hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapePathSegment(c.input), c.segment) << "input: " << c.input;
    EXPECT_EQ(escapeQueryComponent(c.input), c.query) << "input: " << c.input;
  }
}

TEST(PathEncoding, EveryByteOutsideTheKeptSetIsEscaped) {
  for (int b = 0; b < 256; ++b) {
    std::string input(1, static_cast<char>(b));
    // kept mirrors the unreserved set; the byte reaches std::isalnum as an int from 0 to 255.
    bool kept = std::isalnum(b) || b == '-' || b == '_' || b == '.' || b == '~';
    std::string segment = escapePathSegment(input);
    std::string query = escapeQueryComponent(input);
    // A lone "." stays "." in a query but becomes "%2E" as a segment (see the cases above), so the
    // segment check skips it here.
    if (kept && b != '.') {
      EXPECT_EQ(segment, input) << "byte " << b;
    } else if (!kept) {
      char hex[4];
      // For byte 10 this writes "%0A"; four chars hold the percent sign, two hex digits and the
      // terminator.
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      EXPECT_EQ(segment, hex) << "byte " << b;
      EXPECT_EQ(query, b == ' ' ? "+" : hex) << "byte " << b;
    }
    if (kept) {
      EXPECT_EQ(query, input) << "byte " << b;
    }
    // Whatever the byte, the encoded segment can carry no separator.
    EXPECT_EQ(segment.find_first_of("/?#&= +"), std::string::npos) << "byte " << b;
  }
}

}  // namespace
}  // namespace tarvek
