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

// Deepest nesting of arrays and objects accepted in anything the agent reads.
// Replies nest a few levels; the bound keeps the parser's and every walker's
// work bounded when the bytes come from elsewhere.
inline constexpr size_t kMaxJsonDepth = 512;

// Parses one JSON value (with `strict`, the text must hold exactly that value
// and blanks) into a document, refusing nesting deeper than kMaxJsonDepth.
// With `numbersAsDoubles`, every number is held as a double. Nothing when the
// text is not such a value.
template <class JsonT>
std::optional<JsonT> parseJsonLimited(std::string_view text, bool strict, bool numbersAsDoubles = false);

// A key/value object or any other parsed value as wire bytes.
std::optional<std::string> encodeJson(const nlohmann::json& value);

namespace detail {

template <class JsonT>
class DepthLimitedDom : public nlohmann::json_sax<JsonT> {
 public:
  using Base = nlohmann::json_sax<JsonT>;
  using typename Base::binary_t;
  using typename Base::number_float_t;
  using typename Base::number_integer_t;
  using typename Base::number_unsigned_t;
  using typename Base::string_t;

  DepthLimitedDom(JsonT& root, bool numbersAsDoubles) : dom_(root, false), asDoubles_(numbersAsDoubles) {}

  bool null() override { return dom_.null(); }
  bool boolean(bool v) override { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) override {
    return asDoubles_ ? dom_.number_float(static_cast<double>(v), string_t()) : dom_.number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return asDoubles_ ? dom_.number_float(static_cast<double>(v), string_t()) : dom_.number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& text) override { return dom_.number_float(v, text); }
  bool string(string_t& v) override { return dom_.string(v); }
  bool binary(binary_t& v) override { return dom_.binary(v); }
  bool start_object(std::size_t n) override { return ++depth_ <= kMaxJsonDepth && dom_.start_object(n); }
  bool key(string_t& k) override { return dom_.key(k); }
  bool end_object() override {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) override { return ++depth_ <= kMaxJsonDepth && dom_.start_array(n); }
  bool end_array() override {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) override {
    return dom_.parse_error(position, token, e);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<JsonT> dom_;
  bool asDoubles_;
  size_t depth_ = 0;
};

}  // namespace detail

template <class JsonT>
std::optional<JsonT> parseJsonLimited(std::string_view text, bool strict, bool numbersAsDoubles) {
  JsonT root;
  detail::DepthLimitedDom<JsonT> builder(root, numbersAsDoubles);
  try {
    if (!JsonT::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, strict)) {
      return std::nullopt;
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (root.is_discarded()) return std::nullopt;
  return root;
}

}  // namespace tarvek
