#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tarvek::devplane {

// Where the agent endpoints live; agents get this appended to the listening
// address as their CONTROL_PLANE_URL.
inline constexpr char kBasePath[] = "/api/v1/admin/infra";

struct Options {
  int port = -1;  // 0 picks a free port, announced in the first output line
  std::string apiKey;
  std::string latestVersion;
  std::string downloadURL;
};

// The command line, or the reason it was refused. `help` is set for --help.
struct ParsedOptions {
  Options options;
  std::string error;
  bool help = false;
};
ParsedOptions parseOptions(int argc, const char* const* argv);
extern const char kUsage[];

struct Reply {
  int status = 200;
  std::string body;  // always JSON
};

// All state of the development control plane, behind one lock so that the
// printed lines come out in the order the state changed.
class DevPlane {
 public:
  using Printer = std::function<void(const std::string& line)>;

  DevPlane(Options options, Printer print);

  // Why a request with this Authorization header value is refused; nothing
  // when it may pass. Only the agent endpoints are guarded.
  std::optional<std::string> refusal(std::string_view authorization) const;
  Reply refused(std::string_view method, std::string_view path, std::string_view from, std::string_view reason);
  Reply unknown(std::string_view method, std::string_view path, std::string_view from);
  // A request of the person's side that did not come from this machine's
  // own page or tools (see localOnlyRefusal).
  Reply forbidden(std::string_view method, std::string_view path, std::string_view from, std::string_view reason);

  // The agent endpoints.
  Reply heartbeat(std::string_view body, std::string_view from);
  Reply metrics(std::string_view body, std::string_view from);
  Reply commandResult(std::string_view body, std::string_view from);
  Reply alert(std::string_view body, std::string_view from);
  Reply latest(std::string_view from);

  // The person's endpoints. The state carries the plane's own clock ("now")
  // beside each message's "received_at", so ages need no other clock.
  Reply queueCommand(std::string_view body);
  Reply state() const;

 private:
  using Json = nlohmann::ordered_json;

  struct Command {
    std::string id;
    std::string action;
    std::string target;
    std::optional<Json> args;
  };
  struct Received {
    std::string at;
    Json body;
  };
  struct AgentState {
    std::optional<Received> heartbeat, metrics, commandResult, alert;
  };

  static Json commandJson(const Command& c);
  Reply rejectBody(std::string_view what, std::string_view from);

  const Options options_;
  const Printer print_;
  mutable std::mutex mutex_;
  std::deque<Command> queue_;
  std::map<std::string, std::string> handedTo_;  // command id -> agent, to file results under their agent
  std::map<std::string, AgentState> agents_;
  unsigned long nextCommand_ = 1;
};

// The person's side (the page and /dev/...) answers this machine only. A web
// page from anywhere else, open in the same browser, could otherwise queue
// commands (a cross-site POST) or read the state through a host name that
// resolves to 127.0.0.1. Why a request with these Host and Origin header
// values (empty when absent) is refused; nothing when it may pass.
std::optional<std::string> localOnlyRefusal(std::string_view host, std::string_view origin, int port);

// Whether a Content-Type header names JSON (application/json, parameters
// allowed). A cross-site form or simple request cannot send this type
// without the browser asking first, which this server never allows.
bool isJSONContentType(std::string_view contentType);

// The Content-Security-Policy of the page: its one inline style and one
// inline script allowed by their SHA-256 hashes, requests to this server
// only, nothing loaded from anywhere else.
std::string pageSecurityPolicy(std::string_view page);

// One printable line of free text: control characters escaped so a hostile
// or messy value cannot move the terminal, cut after `limit` bytes.
std::string printable(std::string_view text, size_t limit = 160);

}  // namespace tarvek::devplane
