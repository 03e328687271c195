/*
 * Tests the JSON output helpers. Numbers are written in the shortest form that reads back as the
 * same double, and a non-finite value makes the whole document fail. String escaping covers
 * HTML-sensitive characters, control characters, U+2028 and U+2029, and invalid UTF-8. JsonWriter
 * writes members in the order given, while encodeJson writes nlohmann objects with sorted keys.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvek {
namespace {

struct NumberCase {
  double value;
  const char* want;
};

TEST(JsonNumber, ShortestFormWithExponentRules) {
  // Values from 1e-6 up to below 1e21 are written as plain decimals. Outside that range an
  // exponent is used, written without leading zeros and with "+" on positive exponents. For
  // example, 1e20 prints as 21 digits and 1e21 as "1e+21". Negative zero keeps its sign.
  const NumberCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {8.0, "8"},
      {-23.5, "-23.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-1e-7, "-1e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {7.62939453125e-06, "0.00000762939453125"},
      {3.725290298461914e-09, "3.725290298461914e-9"},
      {15.6, "15.6"},
      {99.99999999999999, "99.99999999999999"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(appendJsonNumber(out, c.value)) << c.want;
    EXPECT_EQ(out, c.want);
    // The exact comparison after strtod checks that the shortest form is lossless.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << "must read back as the same double";
  }
}

// Infinity and NaN make appendJsonNumber return false. Inside a JsonWriter, one such value makes
// finish() return nothing, even though the other members were valid.
TEST(JsonNumber, NonFiniteFailsTheWholeDocument) {
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    std::string out;
    EXPECT_FALSE(appendJsonNumber(out, v));
    JsonWriter w;
    w.beginObject().key("a").integer(1).key("b").number(v).endObject();
    EXPECT_FALSE(std::move(w).finish().has_value());
  }
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"quote\" back\\slash /", R"("quote\" back\\slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", R"("a\u2028b\u2029c")"},
      {"São Paulo €𝄞", "\"São Paulo €𝄞\""},
      // Invalid UTF-8: each offending byte becomes one replacement escape.
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},              // cut short
      {"ok\x80ok", R"("ok\ufffdok")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// JsonWriter keeps "z" before "a", as written. encodeJson sorts keys bytewise, so "B" comes before
// "a".
TEST(JsonWriter, CompactNestingAndSortedObjects) {
  JsonWriter w;
  w.beginObject().key("z").beginArray().integer(-5).string("x").boolean(false).null().endArray();
  w.key("a").beginObject().endObject().key("e").beginArray().endArray().endObject();
  EXPECT_EQ(*std::move(w).finish(), R"({"z":[-5,"x",false,null],"a":{},"e":[]})");

  nlohmann::json v = {{"b", 1}, {"a", {{"y", 2.5}, {"x", "<"}}}, {"B", nullptr}, {"n", nlohmann::json::array({1e-7, true})}};
  EXPECT_EQ(*encodeJson(v), R"({"B":null,"a":{"x":"\u003c","y":2.5},"b":1,"n":[1e-7,true]})");
}

}  // namespace
}  // namespace tarvek
