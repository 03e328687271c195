#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek {

// Reads one environment variable; an unset variable reads as the empty text,
// so unset and empty mean the same everywhere.
using EnvReader = std::function<std::string(const char* name)>;

// The process environment.
std::string systemEnv(const char* name);

inline constexpr char kDefaultCaddyAdminURL[] = "http://localhost:2019";
inline constexpr int kDefaultMonitorInterval = 30;
inline constexpr int kDefaultMonitorMaxTries = 3;

// Everything the agent is told by its environment. The agent never changes its
// own environment, so reading it once gives the same answers as reading it on use.
struct Config {
  std::string controlPlaneURL;        // CONTROL_PLANE_URL, or the built-in base URL
  std::string controlPlaneBackupURL;  // CONTROL_PLANE_URL_BACKUP as set (may be empty)
  std::string apiKey;                 // AGENT_API_KEY, exactly as set
  std::string region;                 // AGENT_REGION as set; empty or "auto" means detect
  std::string caddyAdminURL;          // CADDY_ADMIN_URL or http://localhost:2019
  bool monitorEnabled = false;        // AGENT_MONITOR is exactly "1"
  int64_t monitorInterval = kDefaultMonitorInterval;  // MONITOR_INTERVAL, seconds
  int64_t monitorMaxTries = kDefaultMonitorMaxTries;  // AGENT_MONITOR_MAX_TRIES
  std::vector<std::string> monitorIgnore;          // AGENT_MONITOR_IGNORE, trimmed names
  std::string tz;                                  // TZ
};

Config loadConfig(const EnvReader& env = systemEnv);

// CADDY_ADMIN_URL, or http://localhost:2019. Every Caddy call reads it again.
std::string readCaddyAdminURL(const EnvReader& env = systemEnv);

// A decimal whole number with an optional sign, at least 1, that fits 64 bits;
// anything else gives the fallback.
int64_t parsePositiveInt(std::string_view text, int64_t fallback);

// A signed decimal integer: an optional "+" or "-", then one or more digits and
// nothing else. Digits beyond the 64-bit range give the largest (or, with "-",
// the smallest) 64-bit value. Nothing for any other text.
std::optional<int64_t> parseSaturatingInt64(std::string_view text);

// Comma-separated names with the blanks around each trimmed; empty names dropped.
std::vector<std::string> parseNameList(std::string_view text);

// ASCII letters lower-cased, every other byte kept.
std::string asciiLower(std::string_view text);

// Leading and trailing white space (space, tab, CR, LF, VT, FF) removed.
std::string_view trimSpace(std::string_view text);

}  // namespace tarvek
