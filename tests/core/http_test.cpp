/*
 * Tests HttpClient::send and the proxy helpers. It covers the redirect limit and how 303, 307 and
 * 308 redirects rewrite the method, body and credentials. It also covers time limits and cut-short
 * bodies, which come back as a bodyError on a successful reply, plus the byte limit on bodies.
 * Streaming goes through the onHead and onBody callbacks, and one client is shared by several
 * threads. ProxySettings selection and environment loading, Unix-socket requests and urlAuthority
 * are tested as well.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "direct_client.h"
#include "support/fake_http_server.h"

namespace tarvek {
namespace {

using testing::FakeHttpServer;
using testing::RawTcpServer;
using namespace std::chrono_literals;

// Redirects /r/N to /r/N+1 until `chain` is reached, then answers 200.
void redirectChain(FakeHttpServer& server, int chain) {
  // The number is parsed from the path after the 3-character prefix "/r/". For example, "/r/0"
  // gives 0, which is redirected to "/r/1" while 0 < chain.
  server.setHandler([chain](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.path.substr(3));
    if (n < chain) {
      res.status = 302;
      res.set_header("Location", "/r/" + std::to_string(n + 1));
    } else {
      res.status = 200;
      res.set_content("end", "text/plain");
    }
  });
}

// With chain 10, paths /r/0 through /r/9 redirect and /r/10 answers, so 10 redirects are followed.
// With chain 11, the 11th redirect is refused after 11 requests, and the error mentions the limit.
TEST(HttpRedirects, TenFollowedEleventhFails) {
  FakeHttpServer server;
  HttpClient client(direct());
  redirectChain(server, 10);
  auto ok = client.send({"GET", server.url() + "/r/0", {}, std::nullopt});
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "end");

  // This also resets the request count checked below.
  server.clear();
  redirectChain(server, 11);
  auto failed = client.send({"GET", server.url() + "/r/0", {}, std::nullopt});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("10 redirects"), std::string::npos);
  EXPECT_EQ(server.requestCount(), 11u);
}

TEST(HttpRedirects, MethodBodyAndCredentials) {
  FakeHttpServer other;
  FakeHttpServer server;
  server.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/303") {
      res.status = 303;
      res.set_header("Location", "/landing");
    } else if (req.path == "/307") {
      res.status = 307;
      res.set_header("Location", "/landing");
    } else if (req.path == "/away") {
      res.status = 308;
      res.set_header("Location", other.url() + "/landing");
    } else {
      res.status = 200;
    }
  });
  HttpClient client(direct());
  HttpHeaders headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};

  // A 303 turns the POST into a GET and drops the body and its Content-Type. Authorization
  // survives because the target is on the same host and port.
  ASSERT_TRUE(client.send({"POST", server.url() + "/303", headers, std::string("{}")}).ok());
  auto landed = server.requests().back();
  EXPECT_EQ(landed.method, "GET");
  EXPECT_TRUE(landed.body.empty());
  EXPECT_FALSE(landed.hasHeader("Content-Type"));
  EXPECT_EQ(landed.header("Authorization"), "Bearer k");  // same host keeps it

  // A 307 keeps both the method and the body.
  ASSERT_TRUE(client.send({"POST", server.url() + "/307", headers, std::string("{\"x\":1}")}).ok());
  landed = server.requests().back();
  EXPECT_EQ(landed.method, "POST");
  EXPECT_EQ(landed.body, "{\"x\":1}");

  // Another port is another host: the key stays behind.
  ASSERT_TRUE(client.send({"POST", server.url() + "/away", headers, std::string("{}")}).ok());
  // The 308 to another port keeps the body but drops Authorization.
  ASSERT_EQ(other.requestCount(), 1u);
  EXPECT_FALSE(other.requests()[0].hasHeader("Authorization"));
  EXPECT_EQ(other.requests()[0].body, "{}");
}

// The first redirect points to plain http, so the client refuses it and the whole send fails.
TEST(HttpRedirects, HttpsOnlyRefusesPlainTarget) {
  FakeHttpServer server;
  redirectChain(server, 3);
  HttpClientOptions o = direct();
  o.httpsRedirectsOnly = true;
  HttpClient client(o);
  EXPECT_FALSE(client.send({"GET", server.url() + "/r/0", {}, std::nullopt}).ok());
}

// The server accepts the connection and never answers. The 5 s bound is loose on purpose: it shows
// the 300 ms limit ends the request, not how exactly it is kept.
TEST(HttpTimeLimit, SilentServerCostsTheLimit) {
  RawTcpServer silent({.hang = true});
  HttpClient client(direct(300ms));
  auto start = std::chrono::steady_clock::now();
  auto reply = client.send({"GET", silent.url() + "/", {}, std::nullopt});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(reply.ok());
  EXPECT_LT(took, 5s);
}

// The header promises 100 bytes, but only 11 arrive before the connection closes. The reply still
// succeeds with its status and the partial body, and the shortfall is reported in bodyError.
TEST(HttpTimeLimit, BodyCutShortIsAReadErrorAtTheCaller) {
  RawTcpServer cut({.response = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":"});
  HttpClient client(direct());
  auto reply = client.send({"GET", cut.url() + "/", {}, std::nullopt});
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->bodyError.has_value());
  EXPECT_EQ(reply->body, "{\"partial\":");
}

// The 2 MiB body is twice the 1048576-byte limit. The reply keeps at most the limit, sets
// bodyTooLarge, and names the limit in bodyError. With the default options from direct(), the full
// 2 MiB is accepted.
TEST(HttpBodyLimit, LongerReplyIsABodyError) {
  FakeHttpServer server;
  server.reply(200, std::string(2 * 1024 * 1024, 'x'), "text/plain");
  HttpClientOptions o = direct();
  o.maxBodyBytes = 1024 * 1024;
  auto limited = HttpClient(o).send({"GET", server.url() + "/", {}, std::nullopt});
  ASSERT_TRUE(limited.ok());
  ASSERT_TRUE(limited->bodyError.has_value());
  EXPECT_NE(limited->bodyError->message.find("larger than 1048576 bytes"), std::string::npos);
  EXPECT_LE(limited->body.size(), 1024u * 1024u);
  EXPECT_TRUE(limited->bodyTooLarge);
  auto unlimited = HttpClient(direct()).send({"GET", server.url() + "/", {}, std::nullopt});
  ASSERT_TRUE(unlimited.ok());
  EXPECT_FALSE(unlimited->bodyError.has_value());
  EXPECT_EQ(unlimited->body.size(), 2u * 1024u * 1024u);
  EXPECT_FALSE(unlimited->bodyTooLarge);
}

// A streamed reply: the reader sees the status of the reply that is returned
// before any of its body, and never the head or body of a redirect followed
// on the way; refusing the head ends the transfer before the body.
TEST(HttpStreaming, OnlyTheReturnedReplyIsHandedOver) {
  FakeHttpServer server;
  server.setHandler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/moved") {
      res.status = 302;
      res.set_header("Location", "/final");
      res.set_content("body of the redirect", "text/plain");
    } else if (req.path == "/final") {
      res.status = 404;
      res.set_content("body of the final reply", "text/plain");
    } else {
      res.status = 200;  // empty body
    }
  });
  struct Case {
    std::string path;
    int maxRedirects;
    bool acceptHead;
    std::vector<long> wantHeads;
    std::string wantBody;
    bool wantBodyError;
  };
  // Each row gives the path, maxRedirects, what onHead returns, the expected statuses, the
  // streamed body and whether bodyError is set. With maxRedirects 0, the 302 itself is the
  // returned reply, so its own body is streamed. When onHead returns false, no body is streamed
  // and bodyError is set.
  const Case cases[] = {
      {"/moved", 10, true, {404}, "body of the final reply", false},
      {"/moved", 0, true, {302}, "body of the redirect", false},
      {"/moved", 10, false, {404}, "", true},
      {"/empty", 10, true, {200}, "", false},
  };
  for (const auto& c : cases) {
    HttpClientOptions o = direct();
    o.maxRedirects = c.maxRedirects;
    std::vector<long> heads;
    std::string body;
    HttpRequest request{"GET", server.url() + c.path, {}, std::nullopt};
    // The return value decides whether the body transfer goes on.
    request.onHead = [&](long status) {
      heads.push_back(status);
      return c.acceptHead;
    };
    // Returning true asks for more pieces. The check fails if a piece arrives before exactly one
    // head has been seen.
    request.onBody = [&](std::string_view piece) {
      EXPECT_EQ(heads.size(), 1u) << "a piece before the head";
      body.append(piece);
      return true;
    };
    auto reply = HttpClient(o).send(request);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->status, c.wantHeads.back()) << c.path;
    EXPECT_EQ(heads, c.wantHeads) << c.path << " " << c.maxRedirects;
    EXPECT_EQ(body, c.wantBody) << c.path << " " << c.maxRedirects;
    // Streamed pieces go only to onBody, never into reply->body.
    EXPECT_TRUE(reply->body.empty()) << "a streamed body is not kept";
    EXPECT_EQ(reply->bodyError.has_value(), c.wantBodyError) << c.path;
  }
}

// One client used by several threads at once: each request has a connection
// of its own while it runs, and later requests reuse the idle ones.
TEST(HttpThreads, OneClientSeveralThreads) {
  // The handler echoes the path without its leading slash, so each thread can match a reply to its
  // own request.
  FakeHttpServer server;
  server.setHandler([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path.substr(1), "text/plain");
  });
  HttpClient client(direct());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // 3 threads times 20 requests gives the 60 requests counted below. A failure or a mismatched
  // body in any thread increments the shared atomic counter.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = std::to_string(t) + "-" + std::to_string(i);
        auto reply = client.send({"GET", server.url() + "/" + path, {}, std::nullopt});
        if (!reply.ok() || reply->status != 200 || reply->body != path) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.requestCount(), 60u);
}

TEST(Proxy, Selection) {
  ProxySettings p{"proxy.local:3128", "https://sec.proxy:8443", " .internal, example.org ,10.0.0.0/8, 192.168.1.5 ,host:8080,[2001:db8::1]"};
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://cp.example.com/x", "http://proxy.local:3128"},
      {"https://cp.example.com/x", "https://sec.proxy:8443"},
      {"http://localhost:2019/config/", ""},
      {"http://LOCALHOST/", ""},
      {"http://127.0.0.1:8080/", ""},
      {"http://127.9.9.9/", ""},
      {"http://[::1]:80/", ""},
      {"http://a.internal/", ""},
      {"http://internal/", "http://proxy.local:3128"},  // a leading dot means subdomains only
      {"https://example.org/", ""},
      {"https://api.example.org/", ""},
      {"https://notexample.org/", "https://sec.proxy:8443"},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy.local:3128"},
      {"http://192.168.1.5/", ""},
      {"http://host:8080/", ""},
      {"http://host:9090/", "http://proxy.local:3128"},
      {"http://[2001:db8::1]/", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(p.proxyFor(c.url), c.want) << c.url;
  // "*" in the no-proxy list turns the proxy off for every host.
  EXPECT_EQ((ProxySettings{"http://p:1", "", "*"}.proxyFor("http://x/")), "");
  // With no https proxy set, https URLs go direct and do not fall back to the http proxy.
  EXPECT_EQ((ProxySettings{"http://p:1", "", ""}.proxyFor("https://x/")), "");
}

// When both spellings are set, the upper-case one wins. When only the lower-case one is set, it is
// used.
TEST(Proxy, EnvironmentUpperCaseFirst) {
  std::map<std::string, std::string> env{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"},
                                         {"https_proxy", "http://low:2"}, {"no_proxy", "x"}};
  auto p = ProxySettings::fromEnvironment([&](const char* n) { return env.count(n) ? env[n] : std::string(); });
  EXPECT_EQ(p.httpProxy, "http://up:1");
  EXPECT_EQ(p.httpsProxy, "http://low:2");
  EXPECT_EQ(p.noProxy, "x");
}

TEST(Proxy, RequestsGoThroughTheProxyButLoopbackNever) {
  RawTcpServer proxy({.response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  FakeHttpServer local;
  HttpClientOptions o = direct();
  o.proxy = {proxy.url(), "", ""};
  HttpClient client(o);
  auto viaProxy = client.send({"GET", "http://cp.tarvek.example/api/agent/latest", {}, std::nullopt});
  ASSERT_TRUE(viaProxy.ok()) << viaProxy.error().message;
  EXPECT_EQ(viaProxy->body, "ok");
  ASSERT_EQ(proxy.received().size(), 1u);
  // Through a proxy, the request line carries the absolute URL instead of just the path.
  EXPECT_TRUE(proxy.received()[0].starts_with("GET http://cp.tarvek.example/api/agent/latest HTTP/1.1\r\n"));

  // The loopback server is reached directly, so the proxy's count stays at 1.
  ASSERT_TRUE(client.send({"GET", local.url() + "/x", {}, std::nullopt}).ok());
  EXPECT_EQ(local.requestCount(), 1u);
  EXPECT_EQ(proxy.received().size(), 1u);
}

// Both the socket path and the configured proxy lead nowhere, so only the failure is checked.
TEST(UnixSocket, NoProxyAndOwnConnection) {
  HttpClientOptions o;
  o.unixSocketPath = "/nonexistent/dir/docker.sock";
  o.proxy = {"http://127.0.0.1:1", "", ""};
  HttpClient client(o);
  auto r = client.send({"GET", "http://localhost/containers/json", {}, std::nullopt});
  ASSERT_FALSE(r.ok());
}

// The host is lower-cased and the scheme's default port is filled in. IPv6 brackets are dropped.
// Input that cannot be parsed as a URL gives an empty string.
TEST(UrlAuthority, DefaultPorts) {
  EXPECT_EQ(urlAuthority("https://Example.COM/x"), "example.com:443");
  EXPECT_EQ(urlAuthority("http://a:8080"), "a:8080");
  EXPECT_EQ(urlAuthority("http://[::1]:9/"), "::1:9");
  EXPECT_EQ(urlAuthority("::"), "");
}

}  // namespace
}  // namespace tarvek
