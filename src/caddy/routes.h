#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.h"

namespace tarvek {

inline constexpr char kCaddyRoutesPath[] = "/config/apps/http/servers/srv0/routes";
inline constexpr std::chrono::seconds kCaddyRoutesTimeout{3};
// Largest Caddy admin reply read; a longer one is a failed request.
inline constexpr size_t kCaddyReplyLimit = 16 * 1024 * 1024;

// The sites of Caddy's main server as {domain, upstream} pairs, in route,
// matcher-set and host order. Absent when the admin interface cannot be
// reached, answers other than 200, or sends something that is not a route
// list; empty when the routes name no host.
std::optional<std::vector<CaddyRoute>> collectCaddyRoutes(const std::string& adminBaseURL);
// Same, with the admin base URL from CADDY_ADMIN_URL.
std::optional<std::vector<CaddyRoute>> collectCaddyRoutes();

// The route walk over a reply body: absent when the body is not valid JSON or
// a member anywhere in the route shape has the wrong JSON kind.
std::optional<std::vector<CaddyRoute>> decodeCaddyRoutes(std::string_view body);

}  // namespace tarvek
