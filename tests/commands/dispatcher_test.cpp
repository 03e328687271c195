// The dispatcher against a fake Engine on a unix socket: exact request paths
// and encodings, and replies the real Engine will not give on demand.
#include "commands/dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fake_unix_server.h"

namespace tarvek {
namespace {

using testing::FakeUnixServer;

// Wraps the args in a heartbeat reply so they pass through the same decoder real commands use.
CommandArgs args(const std::string& json) {
  HeartbeatResponse reply;
  EXPECT_TRUE(decodeHeartbeatResponse(R"({"args":)" + json + "}", reply).ok());
  return reply.Args;
}

// One fake Engine serving a single canned response; the context points the dispatcher at its
// socket path.
struct Fixture {
  explicit Fixture(std::string response) : engine(FakeUnixServer::Options{.response = std::move(response)}) {
    context.dockerSocket = engine.path();
  }
  FakeUnixServer engine;
  CommandContext context;
};

// Action names match exactly and case-sensitively, so "LOGS" and "Restart" are refused before any
// request, and the command id is still echoed.
TEST(Dispatch, UnknownOrMiscasedActionIsRefused) {
  Fixture f(FakeUnixServer::reply(200, "{}"));
  for (const char* action : {"LOGS", "Restart", "", "delete_everything"}) {
    CommandResult r = executeCommand("c9", action, "web", {}, f.context);
    EXPECT_EQ(r.CommandID, "c9");
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, std::string("Ação '") + action + "' não suportada");
    EXPECT_EQ(r.Output, "");
  }
  EXPECT_TRUE(f.engine.requests().empty());
}

// The target is percent-encoded as one path segment ("/" as %2F, "?" as %3F); pull query values
// use form encoding, with a space as "+" and a numeric image written as 5.
TEST(Dispatch, RequestLinesCarryEncodedNames) {
  struct Case {
    const char* action;
    const char* target;
    std::string args;
    const char* requestLine;
  };
  const Case cases[] = {
      {"logs", "web", "{}", "GET /containers/web/logs?stdout=true&stderr=true&tail=100 HTTP/1.1"},
      {"stop", "a/b?c", "{}", "POST /containers/a%2Fb%3Fc/stop HTTP/1.1"},
      {"start", "", "{}", "POST /containers//start HTTP/1.1"},
      {"restart", "odoo_acme", "{}", "POST /containers/odoo_acme/restart HTTP/1.1"},
      {"pull_image", "", R"({"image":"nginx:latest"})", "POST /images/create?fromImage=nginx%3Alatest HTTP/1.1"},
      {"pull_image", "", R"({"image":"library/nginx x"})", "POST /images/create?fromImage=library%2Fnginx+x HTTP/1.1"},
      {"pull_image", "", R"({"image":5})", "POST /images/create?fromImage=5 HTTP/1.1"},
      {"remove_container", "web", "{}", "DELETE /containers/web?force=true&v=true HTTP/1.1"},
  };
  // A fresh server per case, so requests() holds only this case's request, which must carry no
  // Content-Type.
  for (const auto& c : cases) {
    Fixture f(FakeUnixServer::reply(200, ""));
    CommandResult r = executeCommand("c", c.action, c.target, args(c.args), f.context);
    EXPECT_TRUE(r.Success) << c.action << ": " << r.Error;
    ASSERT_EQ(f.engine.requests().size(), 1u) << c.action;
    EXPECT_EQ(f.engine.requests()[0].requestLine(), c.requestLine);
    EXPECT_TRUE(f.engine.requests()[0].headerValues("Content-Type").empty());
  }
}

// A 404 on stop becomes a failure quoting the body without its trailing newline, while 304 on
// start counts as success.
TEST(Dispatch, EngineErrorsAreFailures) {
  Fixture missing(FakeUnixServer::reply(404, "{\"message\":\"No such container: web\"}\n"));
  CommandResult stop = executeCommand("c", "stop", "web", {}, missing.context);
  EXPECT_FALSE(stop.Success);
  EXPECT_EQ(stop.Error, "Docker respondeu com erro (404): {\"message\":\"No such container: web\"}");
  EXPECT_EQ(stop.Output, "");

  Fixture notModified(FakeUnixServer::reply(304, ""));
  CommandResult start = executeCommand("c", "start", "web", {}, notModified.context);
  EXPECT_TRUE(start.Success);
  EXPECT_EQ(start.Output, "");

  Fixture denied(FakeUnixServer::reply(404, R"({"message":"pull access denied for nope"})"));
  CommandResult pull = executeCommand("c", "pull_image", "", args(R"({"image":"nope"})"), denied.context);
  // For a failed pull the error quotes the reply's message field, not the whole body.
  EXPECT_EQ(pull.Error, "Erro ao baixar imagem nope: pull access denied for nope");

  // The Engine keeps status 200 and reports the failure inside the progress stream.
  Fixture stream(FakeUnixServer::reply(200, "{\"status\":\"Pulling from library/x\"}\r\n"
                                            "{\"errorDetail\":{\"message\":\"manifest unknown\"},\"error\":\"manifest unknown\"}\r\n"));
  pull = executeCommand("c", "pull_image", "", args(R"({"image":"x:1"})"), stream.context);
  EXPECT_FALSE(pull.Success);
  EXPECT_EQ(pull.Error, "Erro ao baixar imagem x:1: manifest unknown");

  // The same stream in small chunks, the error line split across them.
  std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::string piece : {std::string("{\"status\":\"Pulling\"}\n{\"err"), std::string("or\":\"manifest "),
                            std::string("unknown\"}\n")}) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  Fixture split(chunked);
  pull = executeCommand("c", "pull_image", "", args(R"({"image":"x:2"})"), split.context);
  EXPECT_EQ(pull.Error, "Erro ao baixar imagem x:2: manifest unknown");

  Fixture conflict(FakeUnixServer::reply(409, R"({"message":"removal in progress"})"));
  // A 409 on remove reports only the status, while a 404 counts as already removed.
  CommandResult rm = executeCommand("c", "remove_container", "web", {}, conflict.context);
  EXPECT_EQ(rm.Error, "Erro ao remover container web (status 409)");
  Fixture gone(FakeUnixServer::reply(404, R"({"message":"No such container"})"));
  rm = executeCommand("c", "remove_container", "web", {}, gone.context);
  EXPECT_TRUE(rm.Success);
  EXPECT_EQ(rm.Output, "Container web removido");
}

// The header promises 500 bytes but only 11 arrive: logs fail with no partial output, and a pull
// fails with its own prefix.
TEST(Dispatch, BodyCutShortIsAFailure) {
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 500\r\n\r\npartial log";
  Fixture logs(cut);
  CommandResult r = executeCommand("c", "logs", "web", {}, logs.context);
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(r.Output, "");
  Fixture pull(cut);
  r = executeCommand("c", "pull_image", "", args(R"({"image":"x"})"), pull.context);
  EXPECT_TRUE(r.Error.starts_with("Erro ao baixar imagem x: ")) << r.Error;
}

// Missing arguments and an empty remove target are refused before any request, which leaves the
// single successful pull as the only recorded request.
TEST(Dispatch, PullSuccessAndMissingArguments) {
  Fixture ok(FakeUnixServer::reply(200, "{\"status\":\"Downloaded newer image for nginx:latest\"}\r\n"));
  CommandResult pull = executeCommand("c", "pull_image", "", args(R"({"image":"nginx:latest"})"), ok.context);
  EXPECT_TRUE(pull.Success);
  EXPECT_EQ(pull.Output, "Imagem nginx:latest pronta");

  for (const char* a : {"{}", R"({"image":null})", R"({"image":""})"}) {
    CommandResult r = executeCommand("c", "pull_image", "", args(a), ok.context);
    EXPECT_EQ(r.Error, "Argumento 'image' obrigatorio") << a;
  }
  EXPECT_EQ(executeCommand("c", "create_network", "", {}, ok.context).Error, "Argumento 'network' obrigatorio");
  EXPECT_EQ(executeCommand("c", "remove_container", "", {}, ok.context).Error, "Target (nome do container) obrigatorio");
  EXPECT_EQ(ok.engine.requests().size(), 1u);  // only the successful pull reached the Engine
}

// With no Engine reachable, network creation reports status 0 plus the transport's detail.
TEST(Dispatch, NetworkCreationWithUnreachableEngine) {
  CommandContext context;
  context.dockerSocket = "/nonexistent/docker.sock";
  CommandResult r = executeCommand("c", "create_network", "appnet", {}, context);
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Error.starts_with("Erro ao criar rede appnet (status 0): ")) << r.Error;
  EXPECT_GT(r.Error.size(), std::string("Erro ao criar rede appnet (status 0): ").size());

  r = executeCommand("c", "logs", "web", {}, context);
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(r.Output, "");
}

// The command is called without a context. Equal, "v"-prefixed, older and same-version prerelease
// tags all count as current, and the output names version 1.4.9.
TEST(Dispatch, UpdateAgentAlreadyCurrent) {
  for (const char* latest : {"1.4.9", "v1.4.9", "1.4.8", "1.4.9-rc1"}) {
    CommandResult r = executeCommand("u", "update_agent", "", args(std::string(R"({"latest_version":")") + latest + "\"}"));
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Output, std::string("Ja esta na versao 1.4.9 (latest ") + latest + ")");
  }
}

TEST(Dispatch, UpdateAgentFailureIsReported) {
  // Without "latest_version" the update goes ahead; an http URL without a checksum is refused.
  CommandContext context;
  // Replacing exitProcess turns any attempt to exit into a test failure instead of ending the test
  // process.
  context.installer.exitProcess = [](int) { ADD_FAILURE() << "must not exit"; };
  // The http URL is refused before any download, since no checksum is given.
  CommandResult r = executeCommand("u", "update_agent", "", args(R"({"download_url":"http://127.0.0.1:1/x"})"), context);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "Falha no update: falha ao baixar: download_url precisa usar https");
}

}  // namespace
}  // namespace tarvek
