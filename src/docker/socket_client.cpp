/*
 * Sends single requests to the Docker Engine over its Unix socket. Every public call goes through
 * exchange, which first checks the method and path, then builds a client with no redirects, a
 * default proxy setting and the given body limit, and sends one request. The public functions
 * differ only in what they make of the reply: the body alone, the status with the body and its
 * read error, or the status of a streamed body.
 */
#include "docker/socket_client.h"

#include <algorithm>

#include "core/http.h"

namespace tarvek {
namespace {

// Each path is appended to this prefix to form the URL; the connection itself goes to the socket
// path set in the client options.
constexpr char kUrlPrefix[] = "http://localhost";
constexpr char kJsonContentType[] = "application/json";
// all=true includes stopped containers; size=false leaves out the size fields of each entry.
constexpr char kListAllContainersPath[] = "/containers/json?all=true&size=false";

// The method and path go onto the request line as they are: a blank or a
// control byte in either would end the line early and let a name write
// headers of its own.
Result<void> checkRequestLine(std::string_view method, std::string_view path) {
  if (!isHttpMethodToken(method)) {
    return Error{"docker request: invalid method \"" + std::string(method) + "\""};
  }
  if (path.empty() || path.front() != '/') {
    return Error{"docker request: path \"" + std::string(path) + "\" does not begin with /"};
  }
  auto bad = std::find_if(path.begin(), path.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes 0x80 and up pass; only space, tab, CR, LF, the other control bytes and DEL are
    // refused.
    return c <= 0x20 || c == 0x7F;
  });
  if (bad != path.end()) return Error{"docker request: path holds a blank or a control character"};
  return {};
}

Result<HttpReply> exchange(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                           const std::string& socketPath, size_t maxBodyBytes,
                           std::function<bool(std::string_view)> onBody = {}) {
  if (auto valid = checkRequestLine(method, path); !valid) return valid.error();
  HttpClientOptions options;
  options.unixSocketPath = socketPath;
  // Zero, for the unbounded wait described with dockerSocketHTTP.
  options.timeout = std::chrono::milliseconds{0};
  options.maxRedirects = 0;
  options.proxy = ProxySettings{};
  options.maxBodyBytes = maxBodyBytes;
  HttpClient client(std::move(options));

  HttpRequest request;
  request.method = std::string(method);
  request.url = kUrlPrefix + std::string(path);
  request.onBody = std::move(onBody);
  if (body) {
    request.body = std::string(*body);
    request.headers.emplace_back("Content-Type", kJsonContentType);
  }
  // The client's errors already name the socket and the request.
  return client.send(request);
}

}  // namespace

Result<std::string> dockerSocketHTTP(std::string_view method, std::string_view path,
                                     std::optional<std::string_view> body, const std::string& socketPath,
                                     size_t maxBodyBytes) {
  auto reply = exchange(method, path, body, socketPath, maxBodyBytes);
  if (!reply) return reply.error();
  // A body cut off by a read failure is refused here, while dockerSocketHTTPStatus hands the same
  // case on in bodyError.
  if (reply->bodyError) return *std::move(reply->bodyError);
  return std::move(reply->body);
}

Result<DockerReply> dockerSocketHTTPStatus(std::string_view method, std::string_view path,
                                           std::optional<std::string_view> body, const std::string& socketPath,
                                           size_t maxBodyBytes) {
  auto reply = exchange(method, path, body, socketPath, maxBodyBytes);
  if (!reply) return reply.error();
  return DockerReply{reply->status, std::move(reply->body), std::move(reply->bodyError)};
}

Result<long> dockerSocketHTTPStream(std::string_view method, std::string_view path,
                                    const std::function<bool(std::string_view piece)>& onBody,
                                    const std::string& socketPath) {
  // No request body is sent; the pieces go to onBody, so the body limit passed is 0.
  auto reply = exchange(method, path, std::nullopt, socketPath, 0, onBody);
  if (!reply) return reply.error();
  if (reply->bodyError) return *std::move(reply->bodyError);
  return reply->status;
}

std::optional<ContainerList> listDockerContainers(const std::string& socketPath) {
  // A failed exchange and a body that is no array of objects both give nothing, so an Engine error
  // reply never reads as an empty list.
  auto body = dockerSocketHTTP("GET", kListAllContainersPath, std::nullopt, socketPath);
  if (!body) return std::nullopt;
  return decodeContainerList(body.value());
}

}  // namespace tarvek
