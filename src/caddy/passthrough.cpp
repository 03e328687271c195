#include "caddy/passthrough.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "caddy/routes.h"
#include "commands/actions.h"
#include "commands/args.h"
#include "core/format.h"
#include "core/http.h"
#include "core/result.h"

namespace tarvek {
namespace {

constexpr char kErrBuild[] = "Erro ao criar request do Caddy: %v";
constexpr char kErrSend[] = "Erro ao chamar API do Caddy: %v";
constexpr char kErrStatus[] = "Caddy respondeu com erro (%d): %s";
constexpr char kDefaultMethod[] = "GET";
constexpr char kJsonContentType[] = "application/json";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The request as it will be sent, or why it cannot be. The method and the
// path reach the request line as they are, so a blank or a line end in either
// would let the control plane write a request of its own; the path is joined
// to the base by plain concatenation, so one that does not begin with "/"
// could carry the request to another host ("@other-host/x").
Result<HttpRequest> buildRequest(std::string method, std::string_view path, std::string body,
                                 const std::string& baseURL) {
  if (method.empty()) method = kDefaultMethod;
  if (!isHttpMethodToken(method)) {
    return Error{"invalid method \"" + method + "\""};
  }
  if (!path.empty() && path.front() != '/') return Error{"path \"" + std::string(path) + "\" does not begin with /"};
  // Bytes beyond ASCII travel percent-encoded; in the path part a "%" must
  // begin an escape.
  std::string encodedPath;
  const size_t queryStart = path.find('?');
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c <= 0x20 || c == 0x7F) return Error{"path holds a blank or a control character"};
    const bool inPath = i < queryStart;
    if (inPath && c == '%' && (i + 2 >= path.size() || !isHexDigit(path[i + 1]) || !isHexDigit(path[i + 2]))) {
      return Error{"path holds an invalid escape"};
    }
    if (c >= 0x80) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encodedPath += '%';
      encodedPath += kHex[c >> 4];
      encodedPath += kHex[c & 0xF];
    } else {
      encodedPath += static_cast<char>(c);
    }
  }
  HttpRequest request;
  request.method = std::move(method);
  request.url = baseURL + encodedPath;
  if (urlAuthority(request.url).empty()) return Error{"invalid URL \"" + request.url + "\""};
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", kJsonContentType);
    request.body = std::move(body);
  }
  return request;
}

}  // namespace

void caddyApiRequest(const CommandArgs& args, CommandResult& result, const EnvReader& env) {
  auto request = buildRequest(argStr(args, "method"), argStr(args, "path"), argStr(args, "body"),
                              readCaddyAdminURL(env));
  if (!request) return fail(result, formatText(kErrBuild, {request.error()}));

  HttpClientOptions options;
  options.timeout = kCaddyRequestTimeout;
  options.maxBodyBytes = kCaddyReplyLimit;
  options.proxy = ProxySettings::fromEnvironment(env);
  HttpClient client(options);
  auto reply = client.send(request.value());
  if (!reply) return fail(result, formatText(kErrSend, {reply.error()}));
  // A body cut short (time limit, closed connection, over the bound) is not
  // Caddy's reply: passing it on as a success would hand on a partial
  // configuration.
  if (reply->bodyError) return fail(result, formatText(kErrSend, {*reply->bodyError}));
  if (reply->status >= 400) return fail(result, formatText(kErrStatus, {reply->status, reply->body}));
  result.Output = std::move(reply->body);
}

}  // namespace tarvek
