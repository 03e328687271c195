/*
 * Turns Caddy's route listing into {domain, upstream} pairs. The JSON shape is checked as it is
 * walked, and any member of the wrong kind rejects the whole reply. Each route's handlers are read
 * first to fix a single upstream for that route; then every host in its matcher sets becomes one
 * entry carrying that upstream. collectCaddyRoutes fetches the listing over HTTP and hands the
 * body to decodeCaddyRoutes.
 */
#include "caddy/routes.h"

#include "core/config.h"
#include "core/http.h"

namespace tarvek {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kSubroute[] = "subroute";
constexpr char kReverseProxy[] = "reverse_proxy";

// Looks up a member that must be a list (or missing/null, giving nullptr).
// Returns false when it has another kind.
bool listMember(const Json& object, std::string_view key, const Json*& out) {
  out = findJsonMember(object, key);
  // A null member is treated like a missing one, so "handle": null is the same as having no
  // handlers.
  if (out && out->is_null()) out = nullptr;
  return !out || out->is_array();
}

// A member that must be a text; missing or null reads as the empty text.
bool textMember(const Json& object, std::string_view key, std::string& out) {
  const Json* v = findJsonMember(object, key);
  out.clear();
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Every element of a decoded list is an object or null (an empty object).
bool objectOrNull(const Json& element) { return element.is_object() || element.is_null(); }

// The dial of the last nested reverse_proxy handler with upstreams, if any.
bool walkSubroute(const Json& handler, std::string& upstream) {
  const Json* routes = nullptr;
  // Only one level of nesting is walked; "routes" inside the nested handlers are never visited.
  if (!listMember(handler, "routes", routes)) return false;
  if (!routes) return true;
  for (const Json& nested : *routes) {
    if (!objectOrNull(nested)) return false;
    const Json* handle = nullptr;
    if (!listMember(nested, "handle", handle)) return false;
    if (!handle) continue;
    for (const Json& inner : *handle) {
      if (!objectOrNull(inner)) return false;
      std::string name;
      const Json* upstreams = nullptr;
      if (!textMember(inner, "handler", name) || !listMember(inner, "upstreams", upstreams)) return false;
      std::string firstDial;
      if (upstreams) {
        // Every upstream is checked, not just the first, so one malformed dial later in the list
        // still rejects the reply.
        for (size_t i = 0; i < upstreams->size(); ++i) {
          const Json& up = (*upstreams)[i];
          if (!objectOrNull(up)) return false;
          std::string dial;
          if (!textMember(up, "dial", dial)) return false;
          if (i == 0) firstDial = dial;
        }
      }
      // The last qualifying handler wins, and it takes the first dial even when that dial is
      // empty. For example, upstreams [{dial:"app:8069"},{dial:"b:1"}] give "app:8069".
      if (name == kReverseProxy && upstreams && !upstreams->empty()) upstream = firstDial;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<CaddyRoute>> decodeCaddyRoutes(std::string_view body) {
  auto doc = parseFirstJsonValue(body);
  if (!doc) return std::nullopt;
  std::vector<CaddyRoute> entries;
  // A null document is an empty listing, unlike a non-array, which is no listing at all.
  if (doc->is_null()) return entries;
  if (!doc->is_array()) return std::nullopt;
  for (const Json& route : *doc) {
    if (!objectOrNull(route)) return std::nullopt;
    std::string upstream;
    const Json* handle = nullptr;
    const Json* match = nullptr;
    if (!listMember(route, "handle", handle) || !listMember(route, "match", match)) return std::nullopt;
    if (handle) {
      for (const Json& handler : *handle) {
        if (!objectOrNull(handler)) return std::nullopt;
        std::string name;
        if (!textMember(handler, "handler", name)) return std::nullopt;
        // Nested routes are decoded (and must fit) whatever the handler is called.
        std::string nestedUpstream = upstream;
        // The copy starts from the current upstream, so a subroute with no reverse_proxy inside it
        // keeps what earlier handlers set.
        if (!walkSubroute(handler, nestedUpstream)) return std::nullopt;
        if (name == kSubroute) {
          upstream = nestedUpstream;
        } else if (name == kReverseProxy) {
          // A top-level reverse_proxy records the literal text "reverse_proxy", not its dial.
          upstream = kReverseProxy;
        }
      }
    }
    // A route with no matchers adds no entries, though its handlers were still checked above.
    if (!match) continue;
    for (const Json& set : *match) {
      if (!objectOrNull(set)) return std::nullopt;
      const Json* hosts = nullptr;
      if (!listMember(set, "host", hosts)) return std::nullopt;
      if (!hosts) continue;
      for (const Json& host : *hosts) {
        if (!host.is_string() && !host.is_null()) return std::nullopt;
        // A null host becomes an empty domain. Each host of the same route shares that route's
        // upstream.
        entries.push_back({host.is_string() ? host.get<std::string>() : std::string(), upstream});
      }
    }
  }
  return entries;
}

std::optional<std::vector<CaddyRoute>> collectCaddyRoutes(const std::string& adminBaseURL) {
  HttpClientOptions options;
  options.timeout = kCaddyRoutesTimeout;
  options.maxBodyBytes = kCaddyReplyLimit;
  HttpClient client(options);
  auto reply = client.send({"GET", adminBaseURL + kCaddyRoutesPath, {}, std::nullopt});
  // Only a 200 reply within kCaddyReplyLimit is decoded; anything else is treated as an
  // unreachable listing.
  if (!reply.ok() || reply->status != 200 || reply->bodyTooLarge) return std::nullopt;
  return decodeCaddyRoutes(reply->body);
}

std::optional<std::vector<CaddyRoute>> collectCaddyRoutes() {
  return collectCaddyRoutes(readCaddyAdminURL());
}

}  // namespace tarvek
