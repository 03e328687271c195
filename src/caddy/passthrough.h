#pragma once

#include <chrono>

#include "commands/dispatcher.h"
#include "core/config.h"
#include "core/messages.h"

namespace tarvek {

// The whole exchange with the admin interface, reply body included.
inline constexpr std::chrono::seconds kCaddyRequestTimeout{5};

// The "caddy_api_request" action: sends the arguments "method" (empty means
// GET), "path" (appended to CADDY_ADMIN_URL as it stands, read from `env` at
// each call) and "body" (sent as application/json when not empty) to the
// Caddy admin interface, and fills `result` with Caddy's reply body, exactly
// as received, when the status is below 400. A reply longer than
// kCaddyReplyLimit, or one cut short, is a failed call. A method that is not
// an HTTP token, a path that does not begin with "/" or holds a blank or a
// control byte, or a URL that does not parse is refused before anything is
// sent.
void caddyApiRequest(const CommandArgs& args, CommandResult& result, const EnvReader& env = systemEnv);

}  // namespace tarvek
