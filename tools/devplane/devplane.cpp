/*
 * Implements the development control plane's options parsing, text sanitising, local-only checks
 * and per-endpoint handling. Each agent handler follows the same path. It parses the body as a
 * JSON object and builds its printed line from tolerant field readers outside the lock. Under
 * mutex_ it then stores the message in agents_ under the agent's identity and prints the line.
 * Commands queued by queueCommand wait in queue_ until a heartbeat takes the oldest one. handedTo_
 * records which agent received each command, so a later commandResult is filed under that agent.
 */
#include "devplane.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include "core/messages.h"
#include "core/config.h"

namespace tarvek::devplane {

const char kUsage[] =
    "usage: tarvek-devplane --port N [--api-key KEY] [--latest-version V] [--download-url U]\n"
    "  --port N            listen on 127.0.0.1:N (0 picks a free port)\n"
    "  --api-key KEY       agents must send \"Authorization: Bearer KEY\"\n"
    "  --latest-version V  announce V in heartbeat replies and on /agent/latest\n"
    "  --download-url U    download location given with the latest version\n";

// Walks argv once, and each option consumes the following argument as its value. A repeated option
// overwrites the earlier value. For example, "--port 8080 --api-key k" gives port 8080 and key
// "k". --help returns at once, even if later arguments are invalid.
ParsedOptions parseOptions(int argc, const char* const* argv) {
  ParsedOptions parsed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      parsed.help = true;
      return parsed;
    }
    // Points at the text field to fill; it stays null only for --port, whose value is parsed as a
    // number below.
    std::string* text = nullptr;
    if (name == "--api-key") text = &parsed.options.apiKey;
    else if (name == "--latest-version") text = &parsed.options.latestVersion;
    else if (name == "--download-url") text = &parsed.options.downloadURL;
    else if (name != "--port") {
      parsed.error = "unknown option " + std::string(name);
      return parsed;
    }
    if (i + 1 >= argc) {
      parsed.error = std::string(name) + " needs a value";
      return parsed;
    }
    // The value is taken as is, even if it looks like an option, so "--api-key --port" sets the
    // key to "--port".
    const std::string_view value = argv[++i];
    if (text) {
      *text = value;
      continue;
    }
    int port = -1;
    // from_chars rejects a leading '+' or blank. The end check refuses "80x", and the range check
    // refuses "-1" or "70000".
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
      parsed.error = "--port takes a number from 0 to 65535";
      return parsed;
    }
    parsed.options.port = port;
  }
  // Options starts with port -1, so this catches a command line that never gave --port.
  if (parsed.options.port < 0) parsed.error = "--port is required";
  return parsed;
}

// Consumes the input one unit at a time: a whole UTF-8 sequence by its lead byte, or an escape for
// a control byte. It stops before the output would exceed limit. For example, "a\nb" with limit 3
// gives "a\\n", because 'b' would make 4 bytes, then "... (3 bytes)".
std::string printable(std::string_view text, size_t limit) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Whole UTF-8 sequences only, so a cut never leaves half a character.
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Clamps a sequence that is truncated at the end of the input, so substr never reads past it.
    // A stray continuation byte counts as length 1.
    length = std::min(length, text.size() - i);
    std::string piece;
    if (c == '\n') piece = "\\n";
    else if (c == '\r') piece = "\\r";
    else if (c == '\t') piece = "\\t";
    else if (c < 0x20 || c == 0x7f) piece = "?";
    else piece = text.substr(i, length);
    // A piece that does not fit ends the output rather than being split, so escapes and characters
    // stay whole.
    if (out.size() + piece.size() > limit) break;
    out += piece;
    i += length;
  }
  // The note gives the full input length, not the number of bytes dropped. It is added after the
  // limit, so the result can be longer than limit.
  if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::optional<std::string> localOnlyRefusal(std::string_view host, std::string_view origin, int port) {
  const std::string suffix = port == 80 ? "" : ":" + std::to_string(port);
  auto local = [&](const std::string& authority) {
    return authority == "127.0.0.1" + suffix || authority == "localhost" + suffix;
  };
  // A client without a Host header is no browser; a browser always sends one.
  if (!host.empty() && !local(asciiLower(host))) return "Host " + printable(host, 80) + " is not this machine";
  if (!origin.empty()) {
    const std::string o = asciiLower(origin);
    if (o.rfind("http://", 0) != 0 || !local(o.substr(7)))
      return "request from the page of " + printable(origin, 80);
  }
  return std::nullopt;
}

bool isJSONContentType(std::string_view contentType) {
  // Compares only the part before the first ';', passed through trimSpace and asciiLower. For
  // example, "Application/JSON; charset=utf-8" passes, while an empty header or
  // "application/json-patch" does not.
  return asciiLower(trimSpace(contentType.substr(0, contentType.find(';')))) == "application/json";
}

std::string pageSecurityPolicy(std::string_view page) {
  // The hash of the text between the first opening and closing tag.
  auto hashOf = [&](std::string_view open, std::string_view close) {
    const size_t start = page.find(open);
    // A missing opening tag leaves start at npos, so end is npos too and the source is "'none'",
    // the same as a missing closing tag.
    const size_t end = start == std::string_view::npos ? start : page.find(close, start);
    if (end == std::string_view::npos) return std::string("'none'");
    // Only the first pair counts, and the hash covers the text between the tags, excluding the
    // tags themselves.
    const std::string_view body = page.substr(start + open.size(), end - start - open.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr);
    // Base64 needs 4 characters per 3 bytes, rounded up, plus the terminating NUL that
    // EVP_EncodeBlock writes. A 32-byte SHA-256 digest becomes 44 characters.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n)) + "'";
  };
  return "default-src 'none'; style-src " + hashOf("<style>", "</style>") + "; script-src " +
         hashOf("<script>", "</script>") +
         "; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
}

namespace {

using Json = nlohmann::ordered_json;

// Agents write what they write; the lines show whatever arrived, with "?"
// for a missing or mistyped field, rather than refusing the message.
std::string text(const Json& j, const char* key, const char* missing = "-") {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return missing;
  // The replace handler substitutes invalid UTF-8 instead of throwing while dumping arrays or
  // objects.
  std::string value = it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, Json::error_handler_t::replace);
  return value.empty() ? missing : printable(value);
}

// Any JSON number is formatted as a double with the caller's one-argument format, so 12.345 with
// "%.1f" becomes "12.3". A non-number gives "?".
std::string decimal(const Json& j, const char* key, const char* format) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, it->get<double>());
  return buf;
}

std::string whole(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return "?";
  // Integers print exactly; a floating value is rounded by "%.0f", so 3.6 becomes "4".
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return decimal(j, key, "%.0f");
}

// Joins the array's strings with commas, each cut to 40 bytes, and shows "?" for non-string items.
// An empty array gives "", and a missing field or non-array gives "?".
std::string list(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return "?";
  std::string out;
  for (const auto& item : *it) {
    if (!out.empty()) out += ',';
    out += item.is_string() ? printable(item.get<std::string>(), 40) : "?";
  }
  return out;
}

std::optional<Json> parseObject(std::string_view body) {
  // With exceptions off, malformed input yields a discarded value instead of throwing. Arrays and
  // scalars are refused below as well.
  Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Invalid UTF-8 stored from agent bodies is replaced rather than making the reply throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Reply jsonReply(int status, const Json& j) { return {status, dump(j)}; }

Reply error(int status, std::string_view message) { return jsonReply(status, Json{{"error", message}}); }

// The identity an agent reports for itself; the heartbeat and metrics carry
// it as agent_id, alerts only as hostname.
std::string agentOf(const Json& j) {
  // agent_id is tried first, then hostname. Both go through text, so keys are already sanitised.
  // An empty string counts as absent, and all unidentified senders share the "?" entry.
  std::string id = text(j, "agent_id", "");
  if (id.empty()) id = text(j, "hostname", "");
  return id.empty() ? "?" : id;
}

}  // namespace

DevPlane::DevPlane(Options options, Printer print) : options_(std::move(options)), print_(std::move(print)) {}

std::optional<std::string> DevPlane::refusal(std::string_view authorization) const {
  // With no key configured every request passes. Otherwise the header must equal "Bearer " plus
  // the key exactly, so "bearer KEY" is refused.
  if (options_.apiKey.empty()) return std::nullopt;
  if (authorization.empty()) return "no Authorization header";
  if (authorization != "Bearer " + options_.apiKey) return "wrong bearer key";
  return std::nullopt;
}

Reply DevPlane::refused(std::string_view method, std::string_view path, std::string_view from,
                        std::string_view reason) {
  std::lock_guard lock(mutex_);
  print_("refused " + std::string(method) + " " + printable(path) + " from " + std::string(from) + ": " +
         std::string(reason));
  // The reason is only printed; the client sees a generic 401.
  return error(401, "unauthorized");
}

Reply DevPlane::unknown(std::string_view method, std::string_view path, std::string_view from) {
  std::lock_guard lock(mutex_);
  print_("unknown " + std::string(method) + " " + printable(path) + " from " + std::string(from) + " (404)");
  return error(404, "no such endpoint");
}

Reply DevPlane::forbidden(std::string_view method, std::string_view path, std::string_view from,
                          std::string_view reason) {
  std::lock_guard lock(mutex_);
  print_("refused " + std::string(method) + " " + printable(path) + " from " + std::string(from) + ": " +
         std::string(reason));
  // Unlike refused, the reason is also sent back in the 403 body.
  return error(403, "forbidden: " + std::string(reason));
}

Reply DevPlane::rejectBody(std::string_view what, std::string_view from) {
  std::lock_guard lock(mutex_);
  print_(std::string(what) + " from " + std::string(from) + " rejected: body is not a JSON object");
  return error(400, "body is not a JSON object");
}

Json DevPlane::commandJson(const Command& c) {
  Json j{{"command_id", c.id}, {"action", c.action}, {"target", c.target}};
  // args appears only when queueCommand received an object for it.
  if (c.args) j["args"] = *c.args;
  return j;
}

Reply DevPlane::heartbeat(std::string_view body, std::string_view from) {
  auto j = parseObject(body);
  if (!j) return rejectBody("heartbeat", from);
  const std::string agent = agentOf(*j);
  // The line is built before the lock and before *j is moved into agents_ below, because the
  // readers need the parsed body.
  std::string line = "heartbeat " + agent + " " + text(*j, "public_ip") + " " + text(*j, "os_name") +
                     " cpu=" + whole(*j, "cpu_cores") + " ram=" + decimal(*j, "total_ram_gb", "%.1f") +
                     "GB caps=[" + list(*j, "capabilities") + "] region=" + text(*j, "region") +
                     " version=" + text(*j, "version");

  Json reply{{"status", "ok"}};
  if (!options_.latestVersion.empty()) {
    // Whether it is really newer is the agent's own judgement.
    reply["update_available"] = true;
    reply["latest_version"] = options_.latestVersion;
    if (!options_.downloadURL.empty()) reply["download_url"] = options_.downloadURL;
  }

  std::lock_guard lock(mutex_);
  agents_[agent].heartbeat = Received{timestampNow(), std::move(*j)};
  // Each heartbeat takes at most one command, oldest first. update merges its fields into the top
  // level of the reply, beside "status".
  if (!queue_.empty()) {
    Command c = std::move(queue_.front());
    queue_.pop_front();
    // A caller-chosen id may repeat, in which case the latest agent handed it wins.
    handedTo_[c.id] = agent;
    reply.update(commandJson(c));
    line += " -> command " + printable(c.id) + " " + printable(c.action) + " " + printable(c.target);
  }
  print_(line);
  return jsonReply(200, reply);
}

Reply DevPlane::metrics(std::string_view body, std::string_view from) {
  auto j = parseObject(body);
  if (!j) return rejectBody("metrics", from);
  const std::string agent = agentOf(*j);
  std::string line = "metrics " + agent + " cpu=" + decimal(*j, "cpu_usage", "%.1f") + "% ram=" +
                     decimal(*j, "ram_usage", "%.1f") + "% disk=" + decimal(*j, "disk_usage", "%.1f") +
                     "% load=" + decimal(*j, "load_1m", "%.2f") + " tcp=" + whole(*j, "active_tcp_conns") +
                     " procs=" + whole(*j, "running_processes") + " docker=" +
                     whole(*j, "docker_active");
  // Only the number of routes is printed, not their contents.
  if (auto routes = j->find("caddy_routes"); routes != j->end() && routes->is_array())
    line += " caddy_routes=" + std::to_string(routes->size());

  std::lock_guard lock(mutex_);
  agents_[agent].metrics = Received{timestampNow(), std::move(*j)};
  print_(line);
  return jsonReply(200, Json{{"status", "ok"}});
}

Reply DevPlane::commandResult(std::string_view body, std::string_view from) {
  auto j = parseObject(body);
  if (!j) return rejectBody("command result", from);
  auto idField = j->find("command_id");
  // Only a string id is used. An empty id or an id never handed out files the result under "?",
  // not under agentOf.
  const std::string id = idField != j->end() && idField->is_string() ? idField->get<std::string>() : "";
  auto success = j->find("success");
  const bool known = success != j->end() && success->is_boolean();
  const bool ok = known && success->get<bool>();
  // "?" when success is missing or not a boolean, which also makes ok false.
  const char* outcome = !known ? "?" : ok ? "ok" : "FAILED";
  // Failures show their error; successes their output, which may be long
  // (container logs), hence cut to a glance.
  std::string detail = text(*j, ok ? "output" : "error", "");
  // Falls back to output when the preferred field is empty. A failure with only output, such as
  // {"success":false,"output":"x"}, shows "x".
  if (detail.empty()) detail = text(*j, "output", "");

  std::lock_guard lock(mutex_);
  auto handed = handedTo_.find(id);
  const std::string agent = handed == handedTo_.end() ? "?" : handed->second;
  agents_[agent].commandResult = Received{timestampNow(), std::move(*j)};
  print_("result " + agent + " " + (id.empty() ? "-" : printable(id)) + " " + outcome + (detail.empty() ? "" : ": " + detail));
  return jsonReply(200, Json{{"status", "ok"}});
}

Reply DevPlane::alert(std::string_view body, std::string_view from) {
  auto j = parseObject(body);
  if (!j) return rejectBody("alert", from);
  const std::string agent = agentOf(*j);
  auto recovered = j->find("recovered");
  // Only a boolean true marks a recovery; any other value reads as a new incident.
  const bool isRecovery = recovered != j->end() && recovered->is_boolean() && recovered->get<bool>();
  std::string line = "alert " + agent + " " + text(*j, "container") + " " + text(*j, "incident_type") +
                     (isRecovery ? " recovered" : "") + ": " + text(*j, "message");

  std::lock_guard lock(mutex_);
  agents_[agent].alert = Received{timestampNow(), std::move(*j)};
  print_(line);
  return jsonReply(200, Json{{"status", "ok"}});
}

Reply DevPlane::latest(std::string_view from) {
  std::lock_guard lock(mutex_);
  print_("latest from " + std::string(from) + " -> " +
         (options_.latestVersion.empty() ? std::string("(none)") : printable(options_.latestVersion)));
  // Both fields are always present, as empty strings when not configured.
  return jsonReply(200, Json{{"latest_version", options_.latestVersion}, {"download_url", options_.downloadURL}});
}

Reply DevPlane::queueCommand(std::string_view body) {
  auto refuse = [this](std::string_view why) {
    std::lock_guard lock(mutex_);
    print_("command not queued: " + std::string(why));
    return error(400, why);
  };
  auto j = parseObject(body);
  if (!j) return refuse("body is not a JSON object");
  // A missing or null field passes and leaves the target empty; only a non-string value fails.
  auto optionalText = [&](const char* key, std::string& into) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  Command c;
  if (!optionalText("action", c.action) || c.action.empty()) return refuse("\"action\" must be a non-empty text");
  if (!optionalText("target", c.target)) return refuse("\"target\" must be a text");
  if (!optionalText("command_id", c.id)) return refuse("\"command_id\" must be a text");
  if (auto args = j->find("args"); args != j->end() && !args->is_null()) {
    if (!args->is_object()) return refuse("\"args\" must be an object");
    c.args = *args;
  }

  std::lock_guard lock(mutex_);
  // The counter moves only for generated ids, so the first one is "dev-1". Holding the lock keeps
  // numbers unique across concurrent requests.
  if (c.id.empty()) c.id = "dev-" + std::to_string(nextCommand_++);
  const std::string id = c.id;
  print_("queued " + printable(id) + " " + printable(c.action) + " " + printable(c.target) + " (" +
         std::to_string(queue_.size() + 1) + " waiting)");
  queue_.push_back(std::move(c));
  return jsonReply(200, Json{{"command_id", id}, {"queued", queue_.size()}});
}

Reply DevPlane::state() const {
  auto received = [](const std::optional<Received>& r) {
    // A message kind never received appears as null.
    return r ? Json{{"received_at", r->at}, {"body", r->body}} : Json(nullptr);
  };
  std::lock_guard lock(mutex_);
  Json agents = Json::object();
  for (const auto& [name, s] : agents_) {
    agents[name] = Json{{"heartbeat", received(s.heartbeat)},
                        {"metrics", received(s.metrics)},
                        {"command_result", received(s.commandResult)},
                        {"alert", received(s.alert)}};
  }
  Json queue = Json::array();
  for (const auto& c : queue_) queue.push_back(commandJson(c));
  // "now" comes from the same timestampNow as each "received_at", taken under the same lock as the
  // snapshot.
  return jsonReply(200, Json{{"now", timestampNow()},
                             {"agents", agents},
                             {"queue", queue},
                             {"latest_version", options_.latestVersion},
                             {"download_url", options_.downloadURL}});
}

}  // namespace tarvek::devplane
