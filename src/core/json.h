#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvek {

// Appends `text` as a JSON string in the agent's wire form: <, > and & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, \b \f \n \r \t, other controls
// as \u00xx, and each byte outside valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// The shortest decimal digits that read back as the same finite, non-zero
// double: value = ±d.ddd × 10^exponent.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDecimal shortestDecimal(double value);
// "d.ddde±N" with at least `minExponentDigits` exponent digits.
void appendScientific(std::string& out, const ShortestDecimal& d, int minExponentDigits);
// Positional notation without exponent and without trailing zeros or point.
void appendPositional(std::string& out, const ShortestDecimal& d);

// Appends a double in the shortest form that reads back as the same value:
// no exponent for 0 and 1e-6 <= |x| < 1e21 (a whole value has no decimal
// point), otherwise d[.ddd]e±N. Returns false for a value that is not finite.
bool appendJsonNumber(std::string& out, double value);

// Compact JSON written token by token; commas are placed automatically.
// A non-finite number makes the whole document fail.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& integer(int64_t value);
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Any parsed JSON value: objects with their members in ascending byte order
  // of their names, integers in plain decimal, other numbers as above.
  JsonWriter& value(const nlohmann::json& value);

  bool ok() const { return ok_; }
  // The document, or nothing when a number could not be written.
  std::optional<std::string> finish() &&;

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
  bool ok_ = true;
};

// A key/value object or any other parsed value as wire bytes.
std::optional<std::string> encodeJson(const nlohmann::json& value);

}  // namespace tarvek
