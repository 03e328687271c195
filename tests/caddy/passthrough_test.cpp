// The Caddy admin passthrough: against a real Caddy, and against loopback
// fakes for the exact wire rules and the replies Caddy will not give.
#include "caddy/passthrough.h"

#include <gtest/gtest.h>

#include "caddy/routes.h"

#include "caddy_process.h"
#include "support/fake_http_server.h"

namespace tarvek {
namespace {

using testing::CaddyProcess;
using testing::FakeHttpServer;
using testing::RawTcpServer;
using namespace std::chrono_literals;

// An environment holding only CADDY_ADMIN_URL.
EnvReader adminAt(const std::string& url) {
  // Any other variable reads as empty, so the passthrough sees only the admin base URL.
  return [url](const char* name) { return std::string(name) == "CADDY_ADMIN_URL" ? url : std::string(); };
}

// The command as the dispatcher runs it, with the passthrough wired in.
CommandResult run(const EnvReader& env, const nlohmann::json& args) {
  // Only caddyApiRequest is set on the context, and it is bound to the given environment, so
  // executeCommand reaches the passthrough through this hook.
  CommandContext context;
  context.caddyApiRequest = [env](const CommandArgs& a, CommandResult& r) { caddyApiRequest(a, r, env); };
  CommandArgs commandArgs;
  commandArgs.table = args;
  return executeCommand("caddy-1", "caddy_api_request", "", commandArgs, context);
}

// Uses /usr/bin/caddy. The test reads the configuration, then makes one successful load and one
// failed load, and the last read shows that the failed load left the configuration in place.
TEST(CaddyPassthrough, RealCaddyReadsLoadsAndRefuses) {
  CaddyProcess caddy;
  ASSERT_TRUE(caddy.running()) << caddy.startError();
  const EnvReader env = adminAt(caddy.adminURL());

  CommandResult config = run(env, {{"path", "/config/"}});
  ASSERT_TRUE(config.Success) << config.Error;
  EXPECT_TRUE(config.Output.starts_with(R"({"admin":{)")) << config.Output;
  EXPECT_TRUE(config.Output.ends_with("\n")) << "the reply is passed on untrimmed";

  // A whole configuration sent as a JSON string argument, keeping the admin listener.
  const std::string port = caddy.adminURL().substr(caddy.adminURL().rfind(':') + 1);
  // The admin listen address repeats Caddy's current port, because /load replaces the whole
  // configuration and a different listener would move the admin API away from adminURL.
  const std::string load = R"({"admin":{"listen":"127.0.0.1:)" + port +
                           R"(","config":{"persist":false}},"apps":{"http":{"servers":{"srv0":{"listen":["127.0.0.1:0"],)"
                           R"("automatic_https":{"disable":true},"routes":[{"match":[{"host":["passthrough.example"]}],)"
                           R"("handle":[{"handler":"static_response","body":"hello"}]}]}}}}})";
  CommandResult loaded = run(env, {{"method", "POST"}, {"path", "/load"}, {"body", load}});
  ASSERT_TRUE(loaded.Success) << loaded.Error;
  EXPECT_EQ(loaded.Output, "");

  CommandResult host = run(env, {{"method", "GET"}, {"path", "/config/apps/http/servers/srv0/routes/0/match/0/host"}});
  ASSERT_TRUE(host.Success) << host.Error;
  // Caddy ends the JSON reply with a line feed, which stays because the reply is passed on
  // untrimmed.
  EXPECT_EQ(host.Output, "[\"passthrough.example\"]\n");

  // Caddy's own message stays in the error text.
  CommandResult missing = run(env, {{"path", "/id/nothing_here"}});
  // A failing status fails the command; the error carries Caddy's status and body, and the output
  // is empty.
  EXPECT_FALSE(missing.Success);
  EXPECT_EQ(missing.Output, "");
  EXPECT_TRUE(missing.Error.starts_with("Caddy respondeu com erro (404): {")) << missing.Error;
  EXPECT_NE(missing.Error.find("nothing_here"), std::string::npos) << missing.Error;

  CommandResult badLoad = run(env, {{"method", "POST"}, {"path", "/load"}, {"body", "{not json"}});
  EXPECT_FALSE(badLoad.Success);
  EXPECT_TRUE(badLoad.Error.starts_with("Caddy respondeu com erro (400): {")) << badLoad.Error;
  // The bad load changed nothing.
  host = run(env, {{"path", "/config/apps/http/servers/srv0/routes/0/match/0/host"}});
  EXPECT_EQ(host.Output, "[\"passthrough.example\"]\n");
}

// A fake server records each request, so the method, target, body and Content-Type can be checked
// exactly, along with replies Caddy itself would not give.
TEST(CaddyPassthrough, MethodHeadersAndStatus) {
  FakeHttpServer server;
  const EnvReader env = adminAt(server.url());
  struct Case {
    nlohmann::json args;
    const char* method;
    const char* target;
    const char* body;
  };
  // The cases show the defaults: an absent or empty method means GET, an absent or null body sends
  // nothing, and a non-string body such as 5 is sent as its JSON text.
  const Case cases[] = {
      {{{"path", "/config/"}}, "GET", "/config/", ""},
      {{{"method", ""}, {"path", "/config/"}, {"body", nullptr}}, "GET", "/config/", ""},
      {{{"method", "POST"}, {"path", "/load"}, {"body", R"({"apps":{}})"}}, "POST", "/load", R"({"apps":{}})"},
      {{{"method", "POST"}, {"path", "/config/apps/x"}}, "POST", "/config/apps/x", ""},
      {{{"method", "DELETE"}, {"path", "/id/site?force=1"}}, "DELETE", "/id/site?force=1", ""},
      {{{"method", "PATCH"}, {"path", "/config/a"}, {"body", 5}}, "PATCH", "/config/a", "5"},
  };
  for (const auto& c : cases) {
    server.clear();
    CommandResult r = run(env, c.args);
    EXPECT_TRUE(r.Success) << c.args << " " << r.Error;
    ASSERT_EQ(server.requestCount(), 1u) << c.args;
    auto req = server.requests()[0];
    EXPECT_EQ(req.method, c.method) << c.args;
    EXPECT_EQ(req.target, c.target) << c.args;
    EXPECT_EQ(req.body, c.body) << c.args;
    // Content-Type application/json goes only with a non-empty body.
    if (std::string(c.body).empty()) {
      EXPECT_FALSE(req.hasHeader("Content-Type")) << c.args;
    } else {
      EXPECT_EQ(req.header("Content-Type"), "application/json") << c.args;
    }
  }

  // An empty path requests the base URL itself.
  server.clear();
  EXPECT_TRUE(run(env, nlohmann::json::object()).Success);
  EXPECT_EQ(server.requests().at(0).target, "/");

  // 399 still counts as success, and its body passes through with its spaces and line feed intact.
  server.reply(399, "  kept as it is \n", "text/plain");
  CommandResult r399 = run(env, {{"path", "/x"}});
  EXPECT_TRUE(r399.Success) << r399.Error;
  EXPECT_EQ(r399.Output, "  kept as it is \n");
  server.reply(200, "");
  CommandResult empty = run(env, {{"path", "/x"}});
  EXPECT_TRUE(empty.Success);
  EXPECT_EQ(empty.Output, "");
  // 400 is a failing status: the error is the fixed prefix, then the status in parentheses, then
  // the body verbatim.
  server.reply(400, R"({"error":"loading config: bad"})");
  CommandResult r400 = run(env, {{"path", "/x"}});
  EXPECT_FALSE(r400.Success);
  EXPECT_EQ(r400.Error, R"(Caddy respondeu com erro (400): {"error":"loading config: bad"})");
  EXPECT_EQ(r400.Output, "");
}

// The environment lambda captures base by reference, so changing base between runs shows that
// CADDY_ADMIN_URL is read at each command.
TEST(CaddyPassthrough, BaseReadAtEachUseAndJoinedAsItStands) {
  FakeHttpServer first;
  FakeHttpServer second;
  first.reply(200, "first");
  second.reply(200, "second");
  std::string base = first.url() + "/";
  const EnvReader env = [&base](const char* name) { return std::string(name) == "CADDY_ADMIN_URL" ? base : ""; };
  EXPECT_EQ(run(env, {{"path", "/config/"}}).Output, "first");
  // A trailing slash on the base is not trimmed: the base ending in "/" plus the path "/config/"
  // gives the target "//config/".
  EXPECT_EQ(first.requests().at(0).target, "//config/");
  base = second.url();
  EXPECT_EQ(run(env, {{"path", "/config/"}}).Output, "second");
  EXPECT_EQ(second.requests().at(0).target, "/config/");
}

// Each case must fail while the request is being built, before anything is sent, and the request
// count of 0 at the end confirms this.
TEST(CaddyPassthrough, RefusedBeforeAnythingIsSent) {
  FakeHttpServer server;
  struct Case {
    nlohmann::json args;
    std::string base;
  };
  // Refused inputs: methods with spaces, control bytes, CR LF or parentheses; paths that do not
  // begin with "/"; paths with raw space, tab or CR LF; malformed percent escapes; and a base that
  // does not parse as a URL.
  const Case cases[] = {
      {{{"method", "GE T"}, {"path", "/config/"}}, server.url()},
      {{{"method", "GET\r\nX-Injected: 1"}, {"path", "/config/"}}, server.url()},
      {{{"method", "GET\x01"}, {"path", "/config/"}}, server.url()},
      {{{"method", "G(ET)"}, {"path", "/config/"}}, server.url()},
      {{{"path", "config/"}}, server.url()},
      {{{"path", "@127.0.0.2/x"}}, server.url()},
      {{{"path", ".evil.example/x"}}, server.url()},
      {{{"path", "/a b"}}, server.url()},
      {{{"path", "/a\r\nX-Injected: 1"}}, server.url()},
      {{{"path", "/a\tb"}}, server.url()},
      {{{"path", "/a%zz"}}, server.url()},
      {{{"path", "/a%2"}}, server.url()},
      {{{"path", "/config/"}}, "not a url"},
  };
  for (const auto& c : cases) {
    CommandResult r = run(adminAt(c.base), c.args);
    EXPECT_FALSE(r.Success) << c.args;
    EXPECT_TRUE(r.Error.starts_with("Erro ao criar request do Caddy: ")) << c.args << " " << r.Error;
    // The prefix alone is not enough; a reason must follow it.
    EXPECT_GT(r.Error.size(), std::string("Erro ao criar request do Caddy: ").size());
  }
  EXPECT_EQ(server.requestCount(), 0u);

  // Bytes beyond ASCII travel percent-encoded; escapes in a query are left alone.
  CommandResult r = run(adminAt(server.url()), {{"path", "/id/café?q=100%"}});
  EXPECT_TRUE(r.Success) << r.Error;
  // The UTF-8 "é" becomes %C3%A9, while the "100%" in the query, which is not a valid escape,
  // passes unchanged.
  EXPECT_EQ(server.requests().at(0).target, "/id/caf%C3%A9?q=100%");
}

// These are failures after the request is built, all reported under the sending-failure prefix: a
// refused connection, a body shorter than its Content-Length, and a body one byte over
// kCaddyReplyLimit.
TEST(CaddyPassthrough, SendingFailures) {
  const std::string sendFailed = "Erro ao chamar API do Caddy: ";
  testing::RefusedPort closed;
  CommandResult refused = run(adminAt(closed.url()), {{"path", "/x"}});
  EXPECT_FALSE(refused.Success);
  EXPECT_TRUE(refused.Error.starts_with(sendFailed)) << refused.Error;
  EXPECT_GT(refused.Error.size(), sendFailed.size());

  // A body cut short or over the bound is not passed on as Caddy's reply.
  RawTcpServer cut({.response = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"apps\":"});
  // The raw server announces 100 body bytes but sends only 8.
  CommandResult partial = run(adminAt(cut.url()), {{"path", "/config/"}});
  EXPECT_FALSE(partial.Success);
  EXPECT_TRUE(partial.Error.starts_with(sendFailed)) << partial.Error;
  EXPECT_EQ(partial.Output, "");

  FakeHttpServer flood;
  // One byte past the limit is enough to refuse the whole reply, and none of it reaches the
  // output.
  flood.reply(200, std::string(kCaddyReplyLimit + 1, ' '));
  CommandResult big = run(adminAt(flood.url()), {{"path", "/config/"}});
  EXPECT_FALSE(big.Success);
  EXPECT_TRUE(big.Error.starts_with(sendFailed)) << big.Error.substr(0, 200);
  EXPECT_EQ(big.Output, "");
}

// A server that accepts the connection but never answers must fail the command after about five
// seconds; the bounds of 4.5 s and 10 s leave room for scheduling delays.
TEST(CaddyPassthrough, SilentAdminCostsFiveSeconds) {
  RawTcpServer silent({.hang = true});
  auto start = std::chrono::steady_clock::now();
  CommandResult r = run(adminAt(silent.url()), {{"path", "/config/"}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Error.starts_with("Erro ao chamar API do Caddy: ")) << r.Error;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 10s);
}

// With a default context the hook is empty, so executeCommand reports the action as unsupported
// instead of sending anything.
TEST(CaddyPassthrough, UnwiredActionIsUnsupported) {
  CommandArgs args;
  args.table = nlohmann::json{{"path", "/config/"}};
  CommandResult r = executeCommand("caddy-2", "caddy_api_request", "", args, CommandContext{});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "Ação 'caddy_api_request' não suportada");
}

}  // namespace
}  // namespace tarvek
