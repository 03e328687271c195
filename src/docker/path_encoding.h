#pragma once

#include <string>
#include <string_view>

namespace tarvek {

// Every name that goes into a Docker Engine path (a container name or id, a
// network name, an exec id) comes from a command or from an Engine reply, so
// it passes through one of these before it is put into the path.

// One path segment: letters, digits, "-", "_", "." and "~" stay, every other
// byte becomes "%XX" (upper-case hex), so the value can neither add segments
// nor begin a query or a fragment. The whole values "." and ".." are encoded
// too ("%2E", "%2E%2E"): left bare, the HTTP client would fold them away as
// dot segments and the request would reach another endpoint.
std::string escapePathSegment(std::string_view value);

// One query component in form encoding: letters, digits, "-", "_", "." and
// "~" stay, a space becomes "+", every other byte "%XX".
std::string escapeQueryComponent(std::string_view value);

}  // namespace tarvek
