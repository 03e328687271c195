#include "commands/args.h"

#include <charconv>
#include <cmath>

#include "core/config.h"

namespace tarvek {
namespace {

std::string numberText(double value) {
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view expText = sci.substr(e + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);

  if (exp10 < -4 || exp10 >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int a = std::abs(exp10);
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  int point = exp10 + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

int64_t wrappingMultiply(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace

std::string argValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return numberText(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : v) {
        if (!first) out.push_back(' ');
        first = false;
        out += element.is_null() ? std::string("<nil>") : argValueText(element);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, member] : v.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k + ":" + (member.is_null() ? std::string("<nil>") : argValueText(member));
      }
      return out + "]";
    }
    default: return "";
  }
}

std::string argStr(const CommandArgs& args, std::string_view key) {
  const nlohmann::json* v = args.find(key);
  return v ? argValueText(*v) : std::string();
}

int64_t ramToBytes(std::string_view text) {
  std::string s(trimSpace(text));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int64_t unit = 1;
  if (!s.empty() && s.back() == 'm') {
    unit = int64_t{1} << 20;
    s.pop_back();
  } else if (!s.empty() && s.back() == 'g') {
    unit = int64_t{1} << 30;
    s.pop_back();
  }
  auto n = parseSaturatingInt64(s);
  return n ? wrappingMultiply(*n, unit) : 0;
}

}  // namespace tarvek
