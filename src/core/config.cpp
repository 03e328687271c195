/*
 * Reads the agent's configuration through an injectable environment reader, and supplies the small
 * text parsers it uses. loadConfig reads each variable once. It falls back to the built-in
 * control-plane URL, the default Caddy admin URL and the default monitor numbers when a value is
 * empty or invalid.
 */
#include "core/config.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "build_config.h"

namespace tarvek {

std::string systemEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int64_t parsePositiveInt(std::string_view text, int64_t fallback) {
  // from_chars accepts no plus sign, so one leading "+" is dropped here. A second sign after it is
  // refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return fallback;
  }
  if (text.empty()) return fallback;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  // Zero, negatives (from_chars reads a "-") and values too large for int64 all give the fallback.
  // For example, "0" and "-3" give the fallback, and "+7" gives 7.
  return value >= 1 ? value : fallback;
}

std::optional<int64_t> parseSaturatingInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying whether magnitude*10+digit would pass 2^64-1. Once it would, the
    // value stops growing, and the remaining characters are only checked to be digits.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      saturated = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // "-9223372036854775808" has a magnitude of kMax+1 and lands here, giving exactly INT64_MIN.
    if (saturated || magnitude > kMax) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (saturated || magnitude > kMax) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

std::vector<std::string> parseNameList(std::string_view text) {
  std::vector<std::string> names;
  while (true) {
    size_t comma = text.find(',');
    // substr with npos takes the rest of the text, so the name after the last comma is read too.
    // For example, ", a ,,b " gives [a, b].
    std::string_view name = trimSpace(text.substr(0, comma));
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return names;
}

std::string readCaddyAdminURL(const EnvReader& env) {
  std::string url = env("CADDY_ADMIN_URL");
  return url.empty() ? kDefaultCaddyAdminURL : url;
}

Config loadConfig(const EnvReader& env) {
  Config c;
  c.controlPlaneURL = env("CONTROL_PLANE_URL");
  if (c.controlPlaneURL.empty()) c.controlPlaneURL = build::kControlPlaneURL;
  c.controlPlaneBackupURL = env("CONTROL_PLANE_URL_BACKUP");
  c.apiKey = env("AGENT_API_KEY");
  c.region = env("AGENT_REGION");
  c.caddyAdminURL = readCaddyAdminURL(env);
  // Only exactly "1" enables monitoring; "true" or " 1" do not.
  c.monitorEnabled = env("AGENT_MONITOR") == "1";
  c.monitorInterval = parsePositiveInt(env("MONITOR_INTERVAL"), kDefaultMonitorInterval);
  c.monitorMaxTries = parsePositiveInt(env("AGENT_MONITOR_MAX_TRIES"), kDefaultMonitorMaxTries);
  c.monitorIgnore = parseNameList(env("AGENT_MONITOR_IGNORE"));
  c.tz = env("TZ");
  return c;
}

}  // namespace tarvek
