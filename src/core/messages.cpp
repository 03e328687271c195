/*
 * Translates between the agent's records and the control plane's JSON. Outgoing bodies are written
 * key by key through JsonWriter, so key order and number form are fixed, and a non-finite number
 * turns the whole body into nothing. Incoming replies first pass through markOverflowingNumbers,
 * which swaps each number beyond the double range for a per-process marker string so the parser
 * still accepts the reply. decodeJsonFields then matches keys to fields, and toArgValue copies
 * argument objects. The marker is recognised again when kinds are checked, so an overflowing
 * number is reported as a number that fits no field.
 */
#include "core/messages.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <variant>

#include "core/json.h"

namespace tarvek {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Only A-Z is lowered; every other byte, including bytes of multi-byte UTF-8, comes back
// unchanged.
char asciiFold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a reply key names a field without regard to letter case. Besides
// ASCII letters, the Kelvin sign and the long s fold to k and s, as the
// control plane's own JSON library folds them.
bool foldEquals(std::string_view key, std::string_view field) {
  // `i` walks the bytes of `key` and `j` the characters of `field`; one key character may span up
  // to three bytes, so the two advance at different rates.
  size_t i = 0;
  size_t j = 0;
  while (i < key.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char folded;
    if (c < 0x80) {
      folded = asciiFold(static_cast<char>(c));
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded = 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded = 's';
      i += 2;
    } else {
      // Any other non-ASCII sequence cannot equal an ASCII field character, so the key differs.
      return false;
    }
    if (j >= field.size() || asciiFold(field[j]) != folded) return false;
    ++j;
  }
  // The key must also use up the whole field: "ke" against "key" ends with j == 2, so it does not
  // match.
  return j == field.size();
}

// A number beyond the double range (1e400) is valid JSON that the parser
// refuses, and refusing it would lose the whole reply for a member the agent
// may not even read. Before parsing, each such number becomes a string that
// holds this marker: a random nonce per process, so no reply can hold it.
const std::string& overflowMarker() {
  // Built once, on the first call, from three 32-bit random_device draws written as 24 hex digits.
  static const std::string marker = [] {
    std::random_device seed;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x%08x%08x", seed(), seed(), seed());
    return std::string("\x01number beyond the double range ") + buf;
  }();
  return marker;
}

bool isOverflowMarker(const OrderedJson& v) {
  return v.is_string() && v.get_ref<const std::string&>() == overflowMarker();
}

// Whether `t` is exactly one JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view t) {
  size_t i = 0;
  // Advances `i` over a run of digits and reports whether there was at least one.
  auto digits = [&] {
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero takes no further integer digits, so "01" stops at i == 1 and fails the final
  // check.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Trailing bytes, as in "1e5x", make the token not a number.
  return i == t.size();
}

// `text` with every number beyond the double range replaced by the marker
// string; the text itself when it holds none. Strings are skipped whole, so
// digits inside them are never touched.
std::string_view markOverflowingNumbers(std::string_view text, std::string& storage) {
  auto numberChar = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  bool changed = false;
  size_t copied = 0;  // text before this offset is already in storage
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // Skips a string literal; a backslash also skips the next byte, so \" does not end it. An
    // unterminated string runs past the end, and that ends the loop.
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      i = j + 1;
      continue;
    }
    // Whitespace, punctuation and the letters of true/false/null are stepped over one byte at a
    // time.
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && numberChar(text[j])) ++j;
    std::string_view token = text.substr(i, j - i);
    // Only an exponent or a very long mantissa can leave the double range.
    if ((token.find_first_of("eE") != std::string_view::npos || token.size() > 300) && isJsonNumber(token)) {
      // strtod needs a NUL-terminated copy, because the token is only a view.
      std::string digits(token);
      errno = 0;
      double value = std::strtod(digits.c_str(), nullptr);
      if (errno == ERANGE && std::isinf(value)) {
        if (!changed) storage.reserve(text.size() + 64);
        changed = true;
        // Copies the untouched text since the last replacement, then the marker as a quoted JSON
        // string.
        storage.append(text.substr(copied, i - copied));
        appendJsonString(storage, overflowMarker());
        copied = j;
      }
    }
    i = j;
  }
  // With no replacement, the original view is returned and `storage` stays empty.
  if (!changed) return text;
  storage.append(text.substr(std::min(copied, text.size())));
  return storage;
}

std::optional<OrderedJson> parseReply(std::string_view text, bool strict) {
  // `storage` must outlive the parse, because the marked view may point into it.
  std::string storage;
  return parseJsonLimited<OrderedJson>(markOverflowingNumbers(text, storage), strict);
}

const char* kindName(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::object: return "object";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::boolean: return "bool";
    case OrderedJson::value_t::null: return "null";
    default: return "number";
  }
}

// Lets error messages call a marker "number", as the reply itself had it.
const char* valueKindName(const OrderedJson& v) { return isOverflowMarker(v) ? "number" : kindName(v); }

// Argument values keep their JSON kind; every number becomes a double. A
// number beyond the double range becomes null and sets `overflow`.
nlohmann::json toArgValue(const OrderedJson& v, bool& overflow) {
  // The result is nlohmann::json, whose objects keep keys sorted, so the reply's member order is
  // not kept.
  switch (v.type()) {
    case OrderedJson::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, member] : v.items()) out[k] = toArgValue(member, overflow);
      return out;
    }
    case OrderedJson::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : v) out.push_back(toArgValue(element, overflow));
      return out;
    }
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
    // Integers become doubles too, so an integer above 2^53 may be rounded.
    case OrderedJson::value_t::number_float: return v.get<double>();
    case OrderedJson::value_t::string:
      if (isOverflowMarker(v)) {
        overflow = true;
        return nullptr;
      }
      return v.get<std::string>();
    case OrderedJson::value_t::boolean: return v.get<bool>();
    // Binary and discarded values become null.
    default: return nullptr;
  }
}

}  // namespace

// Fills the fields from an object reply with the reading rules: exact key
// first, else without regard to case; unknown keys ignored; null leaves a
// field alone; a value of the wrong kind is an error while the rest is filled.
Result<void> decodeJsonFields(std::string_view body, std::string_view record, std::vector<JsonField> fields,
                              bool wholeBody) {
  // A non-strict parse reads only the first value and ignores what follows it.
  std::optional<OrderedJson> doc = parseReply(body, /*strict=*/wholeBody);
  if (!doc) return Error{"invalid JSON in " + std::string(record) + " reply"};
  // A null reply is success and fills nothing.
  if (doc->is_null()) return {};
  if (!doc->is_object()) {
    return Error{"json: cannot unmarshal " + std::string(kindName(*doc)) + " into " + std::string(record)};
  }
  std::optional<Error> error;
  // Members come in reply order. When a key repeats, the later value overwrites what the earlier
  // one filled.
  for (const auto& [key, value] : doc->items()) {
    JsonField* field = nullptr;
    // An exact match wins over a folded one. Among folded matches, the `!field` guard keeps the
    // first field in the list.
    for (auto& f : fields) {
      if (key == f.key) field = &f;
    }
    if (!field) {
      for (auto& f : fields) {
        if (!field && foldEquals(key, f.key)) field = &f;
      }
    }
    // An unknown key or a null value leaves the field as it was.
    if (!field || value.is_null()) continue;
    bool fits = false;
    if (isOverflowMarker(value)) {
      // A number beyond the double range fits no field.
    } else if (auto* text = std::get_if<std::string*>(&field->target)) {
      // `fits` is set inside the condition; the field is written only when the kind fits.
      if ((fits = value.is_string())) **text = value.get<std::string>();
    } else if (auto* flag = std::get_if<bool*>(&field->target)) {
      if ((fits = value.is_boolean())) **flag = value.get<bool>();
    } else if (auto* number = std::get_if<double*>(&field->target)) {
      // Integers count as numbers here and are read as doubles.
      if ((fits = value.is_number())) **number = value.get<double>();
    } else if (auto* args = std::get_if<CommandArgs*>(&field->target)) {
      if ((fits = value.is_object())) {
        // The table is created only when an "args" object arrives, so without one it stays absent.
        // A repeated "args" merges into the table and overwrites only the keys it repeats.
        if (!(*args)->table) (*args)->table = nlohmann::json::object();
        bool overflow = false;
        for (const auto& [k, member] : value.items()) (*(*args)->table)[k] = toArgValue(member, overflow);
        // Only the first error is kept; the remaining members are still copied.
        if (overflow && !error) {
          error = Error{"json: cannot unmarshal number out of the double range into field " + std::string(record) +
                        "." + field->key};
        }
      }
    }
    // An overflow marker arrives here with `fits` false and is reported as a number.
    if (!fits && !error) {
      error = Error{"json: cannot unmarshal " + std::string(valueKindName(value)) + " into field " +
                    std::string(record) + "." + field->key};
    }
  }
  if (error) return *std::move(error);
  return {};
}

namespace {

// "domain" sorts before "upstream", which gives the byte order by hand.
void writeRoute(JsonWriter& w, const CaddyRoute& r) {
  // A key/value object: keys in byte order.
  w.beginObject().key("domain").string(r.Domain).key("upstream").string(r.Upstream).endObject();
}

}  // namespace

const nlohmann::json* CommandArgs::find(std::string_view key) const {
  // A table holding anything but an object also finds nothing.
  if (!table || !table->is_object()) return nullptr;
  auto it = table->find(key);
  return it == table->end() ? nullptr : &*it;
}

// Unlike decodeJsonFields, an exact key is not preferred: the loop goes through every member, and
// the last key that matches exactly or folded wins.
const OrderedJson* findJsonMember(const OrderedJson& object, std::string_view field) {
  if (!object.is_object()) return nullptr;
  const OrderedJson* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (key == field || foldEquals(key, field)) found = &value;
  }
  return found;
}

// A number beyond the double range comes back as the marker string, not as a number.
std::optional<OrderedJson> parseFirstJsonValue(std::string_view text) { return parseReply(text, /*strict=*/false); }

// Keys are written in this fixed order. A non-finite value, such as a NaN latitude, makes finish
// return nothing.
std::optional<std::string> encodeVPSMetadata(const VPSMetadata& m) {
  JsonWriter w;
  w.beginObject();
  w.key("agent_id").string(m.AgentID);
  w.key("hostname").string(m.Hostname);
  w.key("public_ip").string(m.PublicIP);
  w.key("os_name").string(m.OSName);
  w.key("cpu_cores").integer(m.CPUCores);
  w.key("cpu_model").string(m.CPUModel);
  w.key("total_ram_gb").number(m.TotalRAMGB);
  w.key("total_disk_gb").number(m.TotalDiskGB);
  w.key("status").string(m.Status);
  w.key("region").string(m.Region);
  w.key("city").string(m.City);
  w.key("state").string(m.State);
  w.key("country").string(m.Country);
  w.key("country_code").string(m.CountryCode);
  w.key("latitude").number(m.Latitude);
  w.key("longitude").number(m.Longitude);
  w.key("version").string(m.Version);
  w.key("timezone").string(m.Timezone);
  w.key("capabilities").beginArray();
  for (const auto& c : m.Capabilities) w.string(c);
  w.endArray();
  w.endObject();
  return std::move(w).finish();
}

std::optional<std::string> encodeDetailedMetrics(const DetailedMetrics& m) {
  JsonWriter w;
  w.beginObject();
  w.key("agent_id").string(m.AgentID);
  w.key("cpu_usage").number(m.CPUUsage);
  w.key("ram_usage").number(m.RAMUsage);
  w.key("ram_total_gb").number(m.RAMTotalGB);
  w.key("ram_free_gb").number(m.RAMFreeGB);
  w.key("ram_used_gb").number(m.RAMUsedGB);
  w.key("swap_total_gb").number(m.SwapTotalGB);
  w.key("swap_free_gb").number(m.SwapFreeGB);
  w.key("disk_usage").number(m.DiskUsage);
  w.key("disk_total_gb").number(m.DiskTotalGB);
  w.key("disk_free_gb").number(m.DiskFreeGB);
  w.key("disk_used_gb").number(m.DiskUsedGB);
  w.key("load_1m").number(m.Load1m);
  w.key("load_5m").number(m.Load5m);
  w.key("load_15m").number(m.Load15m);
  w.key("network_rx").integer(m.NetworkRX);
  w.key("network_tx").integer(m.NetworkTX);
  w.key("active_tcp_conns").integer(m.ActiveTCPConns);
  w.key("running_processes").integer(m.RunningProcesses);
  w.key("uptime").number(m.Uptime);
  w.key("kernel_version").string(m.KernelVersion);
  w.key("docker_active").integer(m.DockerActive);
  w.key("timestamp").string(m.Timestamp);
  // The key is left out when the routes are absent or the list is empty.
  if (m.CaddyRoutes && !m.CaddyRoutes->empty()) {
    w.key("caddy_routes").beginArray();
    for (const auto& r : *m.CaddyRoutes) writeRoute(w, r);
    w.endArray();
  }
  w.endObject();
  return std::move(w).finish();
}

std::optional<std::string> encodeCommandResponse(const CommandResponse& r) {
  JsonWriter w;
  w.beginObject();
  w.key("command_id").string(r.CommandID);
  w.key("success").boolean(r.Success);
  w.key("output").string(r.Output);
  // The key is left out when the error text is empty.
  if (!r.Error.empty()) w.key("error").string(r.Error);
  w.endObject();
  return std::move(w).finish();
}

std::optional<std::string> encodeMonitorAlert(const MonitorAlert& a) {
  JsonWriter w;
  w.beginObject();
  w.key("container").string(a.Container);
  w.key("hostname").string(a.Hostname);
  w.key("incident_type").string(a.IncidentType);
  w.key("message").string(a.Message);
  w.key("recovered").boolean(a.Recovered);
  w.key("timestamp").string(a.Timestamp);
  w.endObject();
  return std::move(w).finish();
}

// Each entry points into `r`, so fields that fit are filled even when the result is an error.
Result<void> decodeHeartbeatResponse(std::string_view body, HeartbeatResponse& r) {
  return decodeJsonFields(body, "HeartbeatResponse",
                          {
                              {"status", &r.Status},
                              {"update_available", &r.UpdateAvailable},
                              {"latest_version", &r.LatestVersion},
                              {"download_url", &r.DownloadURL},
                              {"command_id", &r.CommandID},
                              {"action", &r.Action},
                              {"target", &r.Target},
                              {"args", &r.Args},
                          });
}

Result<void> decodeLatestVersionReply(std::string_view body, LatestVersionReply& r) {
  return decodeJsonFields(body, "LatestVersionReply",
                          {
                              {"latest_version", &r.LatestVersion},
                              {"download_url", &r.DownloadURL},
                              {"sha256", &r.Sha256},
                          });
}

// `offset` is in seconds east of UTC; any leftover seconds of the offset are dropped.
std::string formatTimestamp(const std::tm& t, long offset) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                        t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  char sign = offset < 0 ? '-' : '+';
  // An offset of 19800 gives 5 hours and (330 % 60) = 30 minutes, so "+05:30"; an offset of -10800
  // gives "-03:00".
  long abs = std::labs(offset);
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, abs / 3600, (abs / 60) % 60);
  out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string timestampNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff, filled by localtime_r, is the local offset east of UTC in seconds, so it matches
  // formatTimestamp's sign convention.
  return formatTimestamp(local, local.tm_gmtoff);
}

}  // namespace tarvek
