#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "docker/container_list.h"

namespace tarvek {

// The local Docker Engine's API socket. Every Engine request connects here;
// the functions below take it as a parameter only so tests can point them at
// an Engine of their own.
inline constexpr char dockerSocketPath[] = "/var/run/docker.sock";

// Largest Engine reply held whole in memory (a container list, an inspect, a
// log tail, an exec's output). A longer reply is a failed request.
inline constexpr size_t kDockerReplyLimit = 64 * 1024 * 1024;

// A reply of the Engine: its status and body, whatever the status. When the
// reply head arrived but reading its body failed, `body` holds the bytes read
// so far and `bodyError` says why; callers that must not pass a cut-off body
// on refuse it.
struct DockerReply {
  long status = 0;
  std::string body;
  std::optional<Error> bodyError;
};

// One Engine request on a connection of its own, closed before returning.
// `path` begins with "/" and may carry a query; names in it must have gone
// through escapePathSegment / escapeQueryComponent. A request with a body
// carries Content-Type "application/json"; one without carries no body and
// no Content-Type. Nothing bounds the wait: an image pull or an exec start
// replies until the work inside the Engine is done.
//
// The reply body. The status is not examined: an Engine error (4xx, 5xx) is
// a successful exchange whose body holds the Engine's JSON message. The error
// tells why the request could not be built, the exchange failed, or reading
// the body failed (a body longer than `maxBodyBytes` included).
Result<std::string> dockerSocketHTTP(std::string_view method, std::string_view path,
                                     std::optional<std::string_view> body = std::nullopt,
                                     const std::string& socketPath = dockerSocketPath,
                                     size_t maxBodyBytes = kDockerReplyLimit);

// As dockerSocketHTTP, but the reply with its status. The error tells only
// why the request could not be built or no reply arrived: once a reply head
// has arrived, a failure while reading the body is the reply's `bodyError`.
Result<DockerReply> dockerSocketHTTPStatus(std::string_view method, std::string_view path,
                                           std::optional<std::string_view> body = std::nullopt,
                                           const std::string& socketPath = dockerSocketPath,
                                           size_t maxBodyBytes = kDockerReplyLimit);

// A request whose reply is only scanned as it arrives (an image pull's
// progress stream): each piece of the body goes to `onBody` and none is kept.
// The reply's status; the error tells why no reply arrived or why the stream
// could not be read to its end (`onBody` returning false included).
Result<long> dockerSocketHTTPStream(std::string_view method, std::string_view path,
                                    const std::function<bool(std::string_view piece)>& onBody,
                                    const std::string& socketPath = dockerSocketPath);

// All containers, running or not, exactly as the Engine lists them. Nothing
// (as opposed to an empty list) when the exchange fails or the body is not an
// array of objects, which is the case for every Engine error reply.
std::optional<ContainerList> listDockerContainers(const std::string& socketPath = dockerSocketPath);

}  // namespace tarvek
