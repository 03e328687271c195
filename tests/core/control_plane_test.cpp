/*
 * Tests how the agent reaches its control plane: which base URLs ControlPlaneSettings yields, how
 * requestWithFallback moves from the primary to the backup, and which headers coreRequest sends.
 * The fallback only happens when the primary fails to deliver a reply. An HTTP error status from
 * the primary is final. When both fail, only the backup's error comes back. Loopback helpers stand
 * in for the servers: a fake HTTP server, a raw TCP server that records bytes, and a port that
 * refuses connections.
 */
#include "core/control_plane.h"

#include <gtest/gtest.h>

#include "direct_client.h"
#include "support/fake_http_server.h"

namespace tarvek {
namespace {

using testing::FakeHttpServer;
using testing::RawTcpServer;
using testing::RefusedPort;
using namespace std::chrono_literals;

// The RefusedPort is a function-local static, so one refused port lives for the whole test run.
// Every caller gets the same URL with "/api" appended.
std::string refusedURL() {
  static const RefusedPort refused;
  return refused.url() + "/api";
}

TEST(BaseURLs, BackupOnlyWhenSetAndDifferent) {
  EXPECT_EQ((ControlPlaneSettings{"https://a", "", ""}.baseURLs()), (std::vector<std::string>{"https://a"}));
  EXPECT_EQ((ControlPlaneSettings{"https://a", "https://a", ""}.baseURLs()), (std::vector<std::string>{"https://a"}));
  EXPECT_EQ((ControlPlaneSettings{"https://a", "https://a/", ""}.baseURLs()),
            (std::vector<std::string>{"https://a", "https://a/"}));
  // The backup is compared after the built-in default has been applied to the primary.
  Config unsetPrimary = loadConfig([](const char* n) {
    // The backup variable is given the value that an empty environment produces for the primary.
    // With the primary unset, the default primary equals the backup, so only one URL remains.
    return std::string(n) == "CONTROL_PLANE_URL_BACKUP" ? loadConfig([](const char*) { return std::string(); }).controlPlaneURL
                                                         : std::string();
  });
  EXPECT_EQ(ControlPlaneSettings::fromConfig(unsetPrimary).baseURLs().size(), 1u);
}

// A refused connection is a transport failure, so the backup is tried. The backup's 503 is
// returned as an ordinary reply, not an error. The backup's base path "/api" is prefixed to the
// request path.
TEST(RequestWithFallback, PrimaryRefusedBackup503IsTheReply) {
  FakeHttpServer backup;
  backup.reply(503, "busy");
  HttpClient client(direct());
  auto reply = requestWithFallback(client, {refusedURL(), backup.url() + "/api", "k"}, "POST", "/agent/heartbeat",
                                   std::string(R"({"a":1})"));
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "busy");
  ASSERT_EQ(backup.requestCount(), 1u);
  EXPECT_EQ(backup.requests()[0].target, "/api/agent/heartbeat");
}

// A 500 from the primary is still a reply, so the backup is never contacted.
TEST(RequestWithFallback, PrimaryErrorStatusIsFinal) {
  FakeHttpServer primary;
  FakeHttpServer backup;
  primary.reply(500, "oops");
  HttpClient client(direct());
  auto reply = requestWithFallback(client, {primary.url(), backup.url(), ""}, "POST", "/agent/metrics", std::string("{}"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(primary.requestCount(), 1u);
  EXPECT_EQ(backup.requestCount(), 0u);
}

TEST(RequestWithFallback, BothFailingGivesTheBackupsError) {
  RefusedPort refused;
  const int primaryPort = refused.port();
  HttpClient client(direct());
  auto reply = requestWithFallback(client, {"http://127.0.0.1:" + std::to_string(primaryPort), "http://[::1", ""},
                                   "POST", "/agent/heartbeat", std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().message.find("[::1"), std::string::npos) << reply.error().message;
  EXPECT_EQ(reply.error().message.find(std::to_string(primaryPort)), std::string::npos);
}

TEST(RequestWithFallback, BackupGetsTheSameBodyAndHeaders) {
  // The primary accepts the request, then cuts the connection without a reply.
  RawTcpServer primary({.response = ""});
  FakeHttpServer backup;
  HttpClient client(direct());
  // The non-ASCII text and the literal backslash escape check two things: the body is sent byte
  // for byte, and Content-Length counts bytes, not characters.
  const std::string body = R"({"agent_id":"n","text":"é\u003c"})";
  auto reply = requestWithFallback(client, {primary.url() + "/p", backup.url() + "/b", "s3cret"}, "POST",
                                   "/agent/command/response", body);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(primary.received().size(), 1u);
  const std::string raw = primary.received()[0];
  EXPECT_NE(raw.find("POST /p/agent/command/response HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  // The body must follow the blank line that ends the headers directly, with no chunk framing.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n" + body));
  auto r = backup.requests().at(0);
  EXPECT_EQ(r.target, "/b/agent/command/response");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer s3cret");
  EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(r.hasHeader("Expect"));
}

TEST(CoreRequest, HeadersOnlyWhenThereIsSomethingToSay) {
  FakeHttpServer server;
  HttpClient client(direct());
  // No key, no body: neither Authorization nor Content-Type, also for a POST.
  for (const char* method : {"GET", "POST"}) {
    // clear() drops the recorded requests, so at(0) below is the request from this iteration.
    server.clear();
    ASSERT_TRUE(coreRequest(client, method, server.url() + "/agent/latest", std::nullopt, "").ok());
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, method);
    EXPECT_FALSE(r.hasHeader("Authorization"));
    EXPECT_FALSE(r.hasHeader("Content-Type")) << method;
    EXPECT_TRUE(r.body.empty());
  }
  // The key goes out exactly as configured, blanks included.
  RawTcpServer raw({.response = "HTTP/1.1 204 No Content\r\n\r\n"});
  ASSERT_TRUE(coreRequest(client, "GET", raw.url() + "/agent/latest", std::nullopt, "k k ").ok());
  EXPECT_NE(raw.received().at(0).find("\r\nAuthorization: Bearer k k \r\n"), std::string::npos);
}

// Base and path are joined by plain concatenation: "/api/" + "/agent/heartbeat" gives
// "/api//agent/heartbeat". No slash is collapsed.
TEST(CoreRequest, TrailingSlashBaseGivesDoubledSlash) {
  FakeHttpServer server;
  HttpClient client(direct());
  auto reply = requestWithFallback(client, {server.url() + "/api/", "", ""}, "POST", "/agent/heartbeat", std::string("{}"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(server.requests().at(0).target, "/api//agent/heartbeat");
}

}  // namespace
}  // namespace tarvek
