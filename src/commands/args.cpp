/*
 * Renders control-plane command arguments as text and parses resource limits. argStr looks up a
 * key and renders the value through argValueText, which recurses into lists and objects and
 * formats numbers with numberText. ramToBytes, readCpus and cpusToNanoCPUs turn memory and CPU
 * texts into the integers and doubles the Engine takes.
 */
#include "commands/args.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "core/config.h"
#include "core/json.h"

namespace tarvek {
namespace {

// Numbers as the control plane's own tooling prints them: the shortest digits,
// with an exponent of at least two digits when it is below -4 or 6 or more.
std::string numberText(double value) {
  // Negative zero keeps its sign and prints "-0".
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  ShortestDecimal d = shortestDecimal(value);
  std::string out;
  // For example, 1000000 has exponent 6 and prints "1e+06", 123456 prints "123456", 0.0001 stays
  // positional, and 0.00001 prints "1e-05".
  if (d.exponent < -4 || d.exponent >= 6) {
    appendScientific(out, d, 2);
  } else {
    appendPositional(out, d);
  }
  return out;
}

int64_t wrappingMultiply(int64_t a, int64_t b) {
  // Unsigned multiplication wraps modulo 2^64, where a signed overflow would be undefined.
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace

std::string argValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    // Integers pass through double, so values above 2^53 lose digits. For example, 536870912
    // prints "5.36870912e+08".
    case nlohmann::json::value_t::number_unsigned: return numberText(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : v) {
        if (!first) out.push_back(' ');
        first = false;
        // A null inside a list prints "<nil>", while a null argument itself falls to the default
        // case and gives "".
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
  std::string s = asciiLower(trimSpace(text));
  int64_t unit = 1;
  // The suffix must be the last character, so "512mb" keeps its "b", fails to parse, and gives 0.
  if (!s.empty() && s.back() == 'm') {
    unit = int64_t{1} << 20;
    s.pop_back();
  } else if (!s.empty() && s.back() == 'g') {
    unit = int64_t{1} << 30;
    s.pop_back();
  }
  auto n = parseSaturatingInt64(s);
  // "2G" gives 2 × 2^30 = 2147483648. A saturated INT64_MAX with an "m" suffix wraps to -1048576.
  return n ? wrappingMultiply(*n, unit) : 0;
}

double readCpus(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars would also take "inf" and "nan"; a count is digits.
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.')) return 0;
  double value = 0;
  // The end check rejects trailing text such as "1.5 ", and the finiteness check rejects overflow
  // to infinity.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return 0;
  return negative ? -value : value;
}

std::optional<int64_t> cpusToNanoCPUs(double cpus) {
  // 1.5 gives 1500000000. 1e-10 truncates to 0.
  double nano = std::trunc(cpus * 1e9);
  // 2^63 is exact as a double; everything below it (and above -2^63) converts.
  constexpr double kLimit = 9223372036854775808.0;
  // The comparison is negated so that NaN fails it and is refused as well.
  if (!(nano < kLimit && nano >= -kLimit)) return std::nullopt;
  return static_cast<int64_t>(nano);
}

}  // namespace tarvek
