/*
 * Writes JSON text. appendJsonString escapes strings, shortestDecimal with the two append helpers
 * formats doubles, and JsonWriter appends values to one buffer. JsonWriter keeps a stack with one
 * "first element" flag per open container so that it can place commas. JsonWriter::value walks an
 * nlohmann::json tree recursively through these calls, and encodeJson returns nothing when any
 * number in that tree was not finite.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/utf8.h"

namespace tarvek {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t code = 0;
    size_t n = 0;
    // On a decoding failure only one byte is consumed, so each invalid byte becomes its own U+FFFD
    // escape.
    if (!decodeUtf8(s.substr(i), code, n)) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped; every other valid multi-byte sequence is copied unchanged.
    if (code == 0x2028 || code == 0x2029) {
      out += code == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Worked example: 1234.5 gives "1.2345e+03", which becomes digits "12345" and exponent 3. Removing
// the point leaves the digits with the first digit in front of the point.
ShortestDecimal shortestDecimal(double value) {
  // std::to_chars gives the shortest round-trip digits as [-]d[.ddd]e[+-]XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  ShortestDecimal d;
  d.negative = sci.front() == '-';
  if (d.negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  std::string_view exponent = sci.substr(e + 1);
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), d.exponent);
  return d;
}

// With minExponentDigits 1, digits "1" with exponent -7 give "1e-7", and exponent 21 gives
// "1e+21".
void appendScientific(std::string& out, const ShortestDecimal& d, int minExponentDigits) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  std::string e = std::to_string(std::abs(d.exponent));
  if (static_cast<int>(e.size()) < minExponentDigits) out.append(static_cast<size_t>(minExponentDigits) - e.size(), '0');
  out += e;
}

void appendPositional(std::string& out, const ShortestDecimal& d) {
  if (d.negative) out.push_back('-');
  // The point goes after exponent+1 digits.
  int point = d.exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(point) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<size_t>(point) - d.digits.size(), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(point), std::string::npos);
  }
}

bool appendJsonNumber(std::string& out, double value) {
  // NaN and infinities write nothing and return false; the caller decides what the failure means.
  if (!std::isfinite(value)) return false;
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return true;
  }
  double magnitude = std::fabs(value);
  // Magnitudes from 1e-6 up to, but not including, 1e21 are written positionally, and all others
  // in exponent form.
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    appendScientific(out, shortestDecimal(value), 1);
  } else {
    appendPositional(out, shortestDecimal(value));
  }
  return true;
}

// A value that follows a key takes no comma; it only clears afterKey_. A value with no open
// container takes no comma either. Otherwise a comma is written before every element except the
// first of its container.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  separate();
  // ok_ stays false once set, so one non-finite number anywhere makes finish() return nothing.
  if (!appendJsonNumber(out_, value)) ok_ = false;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object:
      // nlohmann's object is a std::map<std::string>: ascending byte order.
      beginObject();
      for (const auto& [k, member] : v.items()) {
        key(k);
        value(member);
      }
      return endObject();
    case T::array:
      beginArray();
      for (const auto& element : v) value(element);
      return endArray();
    case T::string: return string(v.get_ref<const std::string&>());
    case T::boolean: return boolean(v.get<bool>());
    case T::number_integer: return integer(v.get<int64_t>());
    // Unsigned values are written directly rather than through integer(int64_t), so values above
    // INT64_MAX keep their digits.
    case T::number_unsigned:
      separate();
      out_ += std::to_string(v.get<uint64_t>());
      return *this;
    case T::number_float: return number(v.get<double>());
    case T::null:
    // Discarded and binary values have no JSON form and are written as null.
    case T::discarded:
    case T::binary: return null();
  }
  return null();
}

// The && qualifier means the writer is consumed: out_ is moved out, and the writer is used only
// once.
std::optional<std::string> JsonWriter::finish() && {
  if (!ok_) return std::nullopt;
  return std::move(out_);
}

std::optional<std::string> encodeJson(const nlohmann::json& value) {
  JsonWriter w;
  w.value(value);
  return std::move(w).finish();
}

}  // namespace tarvek
