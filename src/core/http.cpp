#include "core/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "core/ip_address.h"

namespace tarvek {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets for IPv6
  int port = 0;
};

std::optional<UrlParts> parseUrl(std::string_view url) {
  globalInit();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string text(url);
  std::optional<UrlParts> result;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      UrlParts parts;
      parts.scheme = asciiLower(scheme);
      parts.host = asciiLower(host);
      if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
      }
      std::from_chars(port, port + std::strlen(port), parts.port);
      result = std::move(parts);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return result;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = parseIPAddress(host);
  return ip && isLoopback(*ip);
}

// Both sides compared in their 16-byte form, so 10.0.0.1 and ::ffff:10.0.0.1 are one address.
std::optional<IPAddress> parseIp(std::string_view text) {
  auto ip = parseIPAddress(text);
  if (!ip) return std::nullopt;
  return toIPv6(*ip);
}

bool inCidr(const IPAddress& ip, std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto written = parseIPAddress(cidr.substr(0, slash));
  if (!written) return false;
  const bool v4 = written->size == 4;
  const IPAddress net = toIPv6(*written);
  int bits = 0;
  auto prefix = cidr.substr(slash + 1);
  auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  if (ec != std::errc() || end != prefix.data() + prefix.size()) return false;
  int maxBits = v4 ? 32 : 128;
  if (bits < 0 || bits > maxBits) return false;
  if (v4 != !isTrueIPv6(ip)) return false;
  int total = v4 ? bits + 96 : bits;
  for (int i = 0; i < 16 && total > 0; ++i, total -= 8) {
    unsigned char mask = total >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - total));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry exempts the destination.
bool noProxyMatches(std::string entry, const UrlParts& dest) {
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) {
    auto ip = parseIp(dest.host);
    return ip && inCidr(*ip, entry);
  }
  // Optional port: "host:port" or "[v6]:port"; a bare IPv6 address has no port.
  int port = 0;
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    std::string rest = entry.substr(close + 1);
    if (rest.size() > 1 && rest[0] == ':') std::from_chars(rest.data() + 1, rest.data() + rest.size(), port);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    size_t colon = entry.find(':');
    std::from_chars(entry.data() + colon + 1, entry.data() + entry.size(), port);
    entry.resize(colon);
  }
  if (port != 0 && port != dest.port) return false;
  if (auto ip = parseIp(entry)) {
    auto destIp = parseIp(dest.host);
    return destIp && destIp->bytes == ip->bytes;
  }
  if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
  if (entry.front() == '.') {
    return dest.host.size() > entry.size() &&
           dest.host.compare(dest.host.size() - entry.size(), entry.size(), entry) == 0;
  }
  if (dest.host == entry) return true;
  std::string suffix = "." + entry;
  return dest.host.size() > suffix.size() &&
         dest.host.compare(dest.host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one exchange (one hop of a request), shared by libcurl's
// header and body callbacks.
struct Exchange {
  const HttpRequest* request;
  int maxRedirects;
  size_t bodyLimit;  // 0: none
  std::string* body;
  long status = 0;
  bool complete = false;  // the blank line after a final (non-1xx) head was seen
  bool dropBody = false;  // a redirect that is followed: its body goes nowhere
  HttpHeaders headers;
  bool overflowed = false;
  bool refused = false;
};

bool hasLocation(const HttpHeaders& headers) {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "Location") == 0 && !v.empty()) return true;
  }
  return false;
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (x->dropBody) return n;
  if (x->request->onBody) {
    if (x->request->onBody(std::string_view(data, n))) return n;
    x->refused = true;
    return 0;
  }
  if (x->bodyLimit != 0 && x->body->size() + n > x->bodyLimit) {
    x->overflowed = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  x->body->append(data, n);
  return n;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    x->headers.clear();
    x->complete = false;
    x->dropBody = false;
    size_t sp = line.find(' ');
    x->status = 0;
    if (sp != std::string_view::npos) {
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), x->status);
    }
  } else if (line.empty()) {
    if (x->status >= 200) {
      x->complete = true;
      x->dropBody = isRedirect(x->status) && x->maxRedirects > 0 && hasLocation(x->headers);
      if (!x->dropBody && x->request->onHead && !x->request->onHead(x->status)) {
        x->refused = true;
        return 0;  // makes libcurl end the transfer with a write error
      }
    }
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      x->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  return size * count;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

void eraseHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) {
    return kv.first.size() == name.size() && strncasecmp(kv.first.c_str(), name.data(), name.size()) == 0;
  });
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return v;
  }
  return std::nullopt;
}

bool isHttpMethodToken(std::string_view method) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kSymbols.find(ch) != std::string_view::npos;
  });
}

std::string urlAuthority(std::string_view url) {
  auto parts = parseUrl(url);
  if (!parts) return {};
  return parts->host + ":" + std::to_string(parts->port);
}

ProxySettings ProxySettings::fromEnvironment(const EnvReader& env) {
  auto either = [&](const char* upper, const char* lowerName) {
    std::string v = env(upper);
    return v.empty() ? env(lowerName) : v;
  };
  return ProxySettings{either("HTTP_PROXY", "http_proxy"), either("HTTPS_PROXY", "https_proxy"),
                       either("NO_PROXY", "no_proxy")};
}

std::string ProxySettings::proxyFor(std::string_view url) const {
  auto dest = parseUrl(url);
  if (!dest) return {};
  const std::string& proxy = dest->scheme == "https" ? httpsProxy : dest->scheme == "http" ? httpProxy : std::string();
  if (proxy.empty() || isLoopbackHost(dest->host)) return {};
  std::string_view list = noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = asciiLower(trimSpace(list.substr(0, comma)));
    if (noProxyMatches(entry, *dest)) return {};
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

// libcurl does not support one connection cache used by two threads at the
// same time, so connections are never shared through CURLSH: each easy handle
// keeps its own cache, and a handle serves one request at a time. Idle
// handles wait in a pool, so a client used by one thread at a time reuses its
// connections, and a client used by several threads at once simply has one
// handle (and one set of connections) per concurrent request. Only the DNS
// cache and the TLS sessions, which libcurl locks itself, are shared.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMutex;
  std::vector<CURL*> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  CURL* take() {
    {
      std::lock_guard<std::mutex> guard(poolMutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) {
    std::lock_guard<std::mutex> guard(poolMutex);
    idle.push_back(h);
  }
};

namespace {

// Hands a pooled handle back when a request ends, however it ends.
struct HandleLease {
  HttpClient::Shared* shared;
  CURL* handle;
  bool pooled;
  ~HandleLease() {
    if (!handle) return;
    if (pooled) {
      shared->give(handle);
    } else {
      curl_easy_cleanup(handle);
    }
  }
};

// The path and query of a request URL, for naming a request that never
// leaves the machine (a unix-socket request has no real host).
std::string_view urlPathPart(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return start == std::string_view::npos ? std::string_view("/") : url.substr(start);
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  globalInit();
  if (options_.unixSocketPath.empty()) {
    shared_->share = curl_share_init();
    if (shared_->share) {
      curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
      curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
      curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
      curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
}

HttpClient::~HttpClient() {
  // Handles first: each one still refers to the share.
  for (CURL* h : shared_->idle) curl_easy_cleanup(h);
  if (shared_->share) curl_share_cleanup(shared_->share);
}

Result<HttpReply> HttpClient::send(const HttpRequest& request) const {
  using Clock = std::chrono::steady_clock;
  const bool limited = options_.timeout.count() > 0;
  const auto deadline = Clock::now() + options_.timeout;

  std::string method = request.method;
  std::string url = request.url;
  HttpHeaders headers = request.headers;
  std::optional<std::string> body = request.body;
  const std::string firstAuthority = urlAuthority(url);

  // A unix-socket request closes its connection anyway: its handle is not kept.
  const bool viaSocket = !options_.unixSocketPath.empty();
  HandleLease lease{shared_.get(), viaSocket ? curl_easy_init() : shared_->take(), !viaSocket};
  if (!lease.handle) return Error{method + " " + url + ": cannot create HTTP handle"};
  CURL* h = lease.handle;
  // How errors name the request: a unix-socket request by its path and socket.
  auto describe = [&] {
    if (!viaSocket) return method + " \"" + url + "\"";
    return method + " " + std::string(urlPathPart(url)) + " on " + options_.unixSocketPath;
  };

  for (int redirects = 0;; ++redirects) {
    curl_easy_reset(h);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
    if (options_.unixSocketPath.empty()) {
      std::string proxy = options_.proxy.proxyFor(url);
      curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" means direct, env ignored
      if (shared_->share) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    } else {
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unixSocketPath.c_str());
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Error{method + " " + url + ": time limit exceeded"};
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }

    if (method == "GET" && !body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    // libcurl adds a form Content-Type to a POST and Expect to large bodies;
    // the wire carries only the headers the caller set.
    if (!hasHeader(headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(list, &curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    HttpReply reply;
    Exchange head{&request, options_.maxRedirects, options_.maxBodyBytes, &reply.body};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &head);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &readHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK && !head.complete) {
      // libcurl takes a connection closed inside the head for a complete
      // reply without a body; no status of such a reply can be trusted.
      return Error{describe() + ": connection closed before the end of the reply head"};
    }
    if (rc != CURLE_OK && !head.complete) {
      if (viaSocket && rc == CURLE_COULDNT_CONNECT) {
        // libcurl would speak of "localhost port 80"; the socket is what failed.
        long osErrno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
        std::string reason = osErrno != 0 ? std::strerror(static_cast<int>(osErrno)) : "cannot connect";
        return Error{"connect " + options_.unixSocketPath + ": " + reason};
      }
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      if (limited && rc == CURLE_OPERATION_TIMEDOUT) detail = "time limit exceeded (" + detail + ")";
      return Error{describe() + ": " + detail};
    }
    reply.status = head.status;
    reply.headers = std::move(head.headers);
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      if (head.overflowed) detail = "reply body larger than " + std::to_string(options_.maxBodyBytes) + " bytes";
      reply.bodyTooLarge = head.overflowed;
      if (head.refused) detail = "reply refused by its reader";
      reply.bodyError = Error{"reading body of " + (viaSocket ? describe() : url) + ": " + detail};
      return reply;
    }

    if (!head.dropBody) return reply;
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // The redirect's body is gone: one that cannot be followed is no reply.
    if (!location || !*location) return Error{describe() + ": redirect to a location that cannot be followed"};
    std::string next = location;
    if (redirects >= options_.maxRedirects) {
      return Error{method + " \"" + next + "\": stopped after " + std::to_string(options_.maxRedirects) + " redirects"};
    }
    if (options_.httpsRedirectsOnly && next.rfind("https://", 0) != 0) {
      return Error{method + " \"" + next + "\": redirect to a URL that is not https refused"};
    }
    // 301/302 turn a POST into a GET, 303 turns anything but HEAD into a GET;
    // 307/308 repeat the request with its body.
    bool toGet = (reply.status == 303 && method != "HEAD") || ((reply.status == 301 || reply.status == 302) && method == "POST");
    if (toGet) {
      method = "GET";
      body.reset();
      eraseHeader(headers, "Content-Type");
      eraseHeader(headers, "Content-Length");
    }
    // Credentials never follow a redirect to another host.
    if (urlAuthority(next) != firstAuthority) {
      eraseHeader(headers, "Authorization");
      eraseHeader(headers, "Cookie");
    }
    url = std::move(next);
  }
}

}  // namespace tarvek
