#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/result.h"

namespace tarvek {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The conventional proxy variables, resolved by the agent itself: libcurl alone
// ignores upper-case HTTP_PROXY and proxies loopback destinations.
struct ProxySettings {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  static ProxySettings fromEnvironment(const EnvReader& env = systemEnv);

  // The proxy URL for a request to `url`, or the empty text for a direct
  // connection. Loopback destinations ("localhost", 127.0.0.0/8, ::1) are never
  // proxied; NO_PROXY holds host names (a leading "." or "*." for subdomains
  // only, otherwise the name and its subdomains), IP addresses, CIDR ranges,
  // each optionally with ":port", or "*" for every host.
  std::string proxyFor(std::string_view url) const;
};

struct HttpClientOptions {
  // Overall limit per request: connecting, every redirect and the whole body.
  // Zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Redirects followed in a row; one more is a failed request. Zero disables following.
  int maxRedirects = 10;
  // Redirects are only followed to https URLs (downloads of code).
  bool httpsRedirectsOnly = false;
  ProxySettings proxy = ProxySettings::fromEnvironment();
  // When set, every request goes to this unix-domain socket, never through a
  // proxy, on a connection of its own that is closed when the request ends.
  std::string unixSocketPath;
  // CA bundle to verify servers with; empty means the system's trusted roots.
  std::string caFile;
  // Largest reply body kept; a longer one ends the transfer with a body error.
  // Zero means no bound (the Engine's progress streams, downloads).
  size_t maxBodyBytes = 0;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE", ...
  std::string url;
  HttpHeaders headers;
  // Sent whole with a Content-Length when present. Absent means no body and no
  // Content-Type header.
  std::optional<std::string> body;
  // When set, the reply body is handed over piece by piece as it arrives and
  // not kept in the reply (a progress stream that is only scanned or counted);
  // returning false ends the transfer with a body error. Only the body of the
  // reply that is returned is handed over: that of a redirect being followed
  // is dropped.
  std::function<bool(std::string_view piece)> onBody;
  // When set, called with the status of the reply that is returned as soon as
  // its head is complete, before any of its body (never for a redirect being
  // followed or an interim 1xx head); returning false ends the transfer with a
  // body error, so a caller streaming to a file can refuse a reply it does not
  // want before a byte of it arrives.
  std::function<bool(long status)> onHead;
};

struct HttpReply {
  long status = 0;
  HttpHeaders headers;
  std::string body;
  // Set when the reply head arrived but reading the body failed (time limit,
  // connection cut); `body` then holds the bytes read so far.
  std::optional<Error> bodyError;
  // Set with bodyError when the body was longer than the client's maxBodyBytes.
  bool bodyTooLarge = false;

  std::optional<std::string> header(std::string_view name) const;
};

// An HTTP/1.1 client on libcurl. One client may be used by several threads at
// once: a connection is only ever used by one request at a time (libcurl does
// not support sharing a connection cache between concurrent threads), so each
// concurrent request has a handle and connections of its own, and connections
// to the same server are reused by later requests (except over a unix socket,
// where each request has its own connection).
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The reply of any status, or an error when no reply head arrived (bad URL,
  // name resolution, refused or reset connection, TLS failure, time limit, too
  // many redirects).
  Result<HttpReply> send(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

  struct Shared;  // the pool of idle handles and the DNS/TLS share

 private:
  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// Whether `method` is a valid HTTP method: one or more token characters
// (letters, digits and !#$%&'*+-.^_`|~), so it cannot end the request line early.
bool isHttpMethodToken(std::string_view method);

// Host and port of a URL as "host:port" (the scheme's port when none is given),
// lower-cased; empty when the URL does not parse.
std::string urlAuthority(std::string_view url);

}  // namespace tarvek
