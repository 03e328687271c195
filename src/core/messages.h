#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tarvek {

// Control-plane endpoints, relative to the base URL.
inline constexpr char kHeartbeatPath[] = "/agent/heartbeat";
inline constexpr char kMetricsPath[] = "/agent/metrics";
inline constexpr char kCommandResponsePath[] = "/agent/command/response";
inline constexpr char kMonitorAlertPath[] = "/agent/monitor-alert";
inline constexpr char kLatestVersionPath[] = "/agent/latest";

// The heartbeat body.
struct VPSMetadata {
  std::string AgentID;
  std::string Hostname;
  std::string PublicIP;
  std::string OSName;
  int64_t CPUCores = 0;
  std::string CPUModel;
  double TotalRAMGB = 0;
  double TotalDiskGB = 0;
  std::string Status;
  std::string Region;
  std::string City;
  std::string State;
  std::string Country;
  std::string CountryCode;
  double Latitude = 0;
  double Longitude = 0;
  std::string Version;
  std::string Timezone;
  std::vector<std::string> Capabilities;
};

// One site Caddy serves: a host and the upstream it is proxied to.
struct CaddyRoute {
  std::string Domain;
  std::string Upstream;
  bool operator==(const CaddyRoute&) const = default;
};

// The metrics body.
struct DetailedMetrics {
  std::string AgentID;
  double CPUUsage = 0;
  double RAMUsage = 0;
  double RAMTotalGB = 0;
  double RAMFreeGB = 0;
  double RAMUsedGB = 0;
  double SwapTotalGB = 0;
  double SwapFreeGB = 0;
  double DiskUsage = 0;
  double DiskTotalGB = 0;
  double DiskFreeGB = 0;
  double DiskUsedGB = 0;
  double Load1m = 0;
  double Load5m = 0;
  double Load15m = 0;
  int64_t NetworkRX = 0;
  int64_t NetworkTX = 0;
  int64_t ActiveTCPConns = 0;
  int64_t RunningProcesses = 0;
  double Uptime = 0;
  std::string KernelVersion;
  int64_t DockerActive = 0;
  std::string Timestamp;
  std::optional<std::vector<CaddyRoute>> CaddyRoutes;  // left out of the body when empty or absent
};

// The command result body.
struct CommandResponse {
  std::string CommandID;
  bool Success = false;
  std::string Output;
  std::string Error;  // left out of the body when empty
};

// The monitor's escalation and recovery body.
struct MonitorAlert {
  std::string Container;
  std::string Hostname;
  std::string IncidentType;
  std::string Message;
  bool Recovered = false;
  std::string Timestamp;
};

// A command's argument object: text keys to JSON values of any kind, every
// number held as a double. Absent when the reply had no "args" or null.
struct CommandArgs {
  std::optional<nlohmann::json> table;  // an object when present
  // The value under `key`, or null when the table is absent or has no such key.
  const nlohmann::json* find(std::string_view key) const;
};

// The heartbeat reply, as far as the agent reads it.
struct HeartbeatResponse {
  std::string Status;
  bool UpdateAvailable = false;
  std::string LatestVersion;
  std::string DownloadURL;
  std::string CommandID;
  std::string Action;
  std::string Target;
  CommandArgs Args;
};

// The reply to the latest-version query.
struct LatestVersionReply {
  std::string LatestVersion;
  std::string DownloadURL;
  // The download's SHA-256 in hexadecimal; when given, the download must match it.
  std::string Sha256;
};

// One field of a reply record: its JSON key and where its value goes. Text,
// true/false, number (any JSON number, as a double) or argument object.
struct JsonField {
  const char* key;
  std::variant<std::string*, bool*, double*, CommandArgs*> target;
};

// Reads a reply with the agent's reading rules: only the first JSON value of
// the body counts (with `wholeBody`, the body must be exactly one value with
// blanks around it); a key matches its field exactly or else without regard
// to letter case; unknown keys are ignored; null leaves a field empty; a value
// of the wrong kind, or a top-level value that is not an object or null, is an
// error while the other fields are still filled in, so a caller may use what
// fitted anyway.
Result<void> decodeJsonFields(std::string_view body, std::string_view record, std::vector<JsonField> fields,
                              bool wholeBody = false);

// The member of a reply object that fills the field named `field` under the
// same rules: a key equal to it, or equal without regard to letter case; when
// several keys fill the field, the last one in the reply wins. Null when none.
const nlohmann::ordered_json* findJsonMember(const nlohmann::ordered_json& object, std::string_view field);

// Wire bytes of each body; nothing when a number in it is not finite.
std::optional<std::string> encodeVPSMetadata(const VPSMetadata& m);
std::optional<std::string> encodeDetailedMetrics(const DetailedMetrics& m);
std::optional<std::string> encodeCommandResponse(const CommandResponse& r);
std::optional<std::string> encodeMonitorAlert(const MonitorAlert& a);

// Fill a reply record under the reading rules of decodeJsonFields: the fields
// that fit are filled in even when the reply fails to decode as a whole.
Result<void> decodeHeartbeatResponse(std::string_view body, HeartbeatResponse& reply);
Result<void> decodeLatestVersionReply(std::string_view body, LatestVersionReply& reply);

// The first JSON value at the start of `text`; what follows it is not examined.
// Nothing when the text is empty or does not begin with a valid value.
std::optional<nlohmann::ordered_json> parseFirstJsonValue(std::string_view text);

// Local date and time to the second in RFC 3339 form: "2026-12-15T19:34:33-03:00",
// or with "Z" when the offset is zero.
std::string formatTimestamp(const std::tm& localTime, long utcOffsetSeconds);
std::string timestampNow();

}  // namespace tarvek
