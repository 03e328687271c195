// The socket client against a fake Engine on a unix socket, for what the wire
// carries and for replies a real Engine will not give on demand.
#include "docker/socket_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "docker/path_encoding.h"
#include "support/fake_unix_server.h"

namespace tarvek {
namespace {

using testing::FakeUnixServer;
using testing::RawRequest;
using namespace std::chrono_literals;

// Returns the one request the fake Engine recorded and fails the test on any other count; with
// none recorded it returns an empty RawRequest, so the caller's expectations fail instead of
// reading past the end.
RawRequest onlyRequest(const FakeUnixServer& engine) {
  auto requests = engine.requests();
  EXPECT_EQ(requests.size(), 1u);
  return requests.empty() ? RawRequest{} : requests.front();
}

// A method, a path and an optional body to send, with the request line the fake Engine must
// receive for them.
struct WireCase {
  const char* method;
  std::string path;
  std::optional<std::string> body;
  std::string requestLine;
};

TEST(DockerSocketWire, RequestLineHeadersAndBody) {
  const WireCase cases[] = {
      {"GET", "/containers/json", std::nullopt, "GET /containers/json HTTP/1.1"},
      {"POST", "/containers/web/stop", std::nullopt, "POST /containers/web/stop HTTP/1.1"},
      {"DELETE", "/containers/web?force=true&v=true", std::nullopt, "DELETE /containers/web?force=true&v=true HTTP/1.1"},
      {"POST", "/containers/create?name=web", std::string(R"({"Image":"nginx"})"),
       "POST /containers/create?name=web HTTP/1.1"},
      {"POST", "/exec/ab12/start", std::string(R"({"Detach":false,"Tty":false})"), "POST /exec/ab12/start HTTP/1.1"},
      {"POST", "/networks/create", std::string(), "POST /networks/create HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestLine);
    // Each case gets a fresh fake Engine, so onlyRequest sees only this case's request; with no
    // scripted reply it answers with the body "{}".
    FakeUnixServer engine;
    std::optional<std::string_view> body;
    // The optional view points into the case's own string, which outlives the call.
    if (c.body) body = *c.body;
    auto reply = dockerSocketHTTP(c.method, c.path, body, engine.path());
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply.value(), "{}");

    RawRequest request = onlyRequest(engine);
    EXPECT_EQ(request.requestLine(), c.requestLine);
    EXPECT_EQ(request.headerValues("Host"), std::vector<std::string>{"localhost"});
    // The case with an empty string still counts as having a body: an engaged empty optional is
    // sent with Content-Type application/json and zero body bytes.
    if (c.body) {
      EXPECT_EQ(request.headerValues("Content-Type"), std::vector<std::string>{"application/json"});
      EXPECT_EQ(request.body, *c.body);
    } else {
      // libcurl would label a body-less POST as a form unless told not to.
      EXPECT_TRUE(request.headerValues("Content-Type").empty()) << request.head;
      EXPECT_EQ(request.body, "");
    }
    // No Expect, Authorization or Transfer-Encoding header may be added, so bodies are never sent
    // chunked.
    EXPECT_TRUE(request.headerValues("Expect").empty()) << request.head;
    EXPECT_TRUE(request.headerValues("Authorization").empty()) << request.head;
    EXPECT_TRUE(request.headerValues("Transfer-Encoding").empty()) << request.head;
  }
}

TEST(DockerSocketWire, NamesStayInsideOneSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b?c=d#e", "POST /containers/a%2Fb%3Fc%3Dd%23e/stop HTTP/1.1"},
      {"..", "POST /containers/%2E%2E/stop HTTP/1.1"},
      {".", "POST /containers/%2E/stop HTTP/1.1"},
      {"../../info?x=", "POST /containers/..%2F..%2Finfo%3Fx%3D/stop HTTP/1.1"},
  };
  // Each name is escaped and placed between /containers/ and /stop. The request line must carry
  // the escaped text unchanged, so no slash, question mark or dot segment reaches the Engine as
  // path structure.
  for (const auto& [name, line] : cases) {
    FakeUnixServer engine;
    auto reply = dockerSocketHTTP("POST", "/containers/" + escapePathSegment(name) + "/stop", std::nullopt, engine.path());
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(onlyRequest(engine).requestLine(), line) << name;
  }
}

TEST(DockerSocketWire, EachCallHasItsOwnConnectionClosedOnReturn) {
  // The fake Engine answers 200 with "[]" and then waits for the client to close.
  // waitForClosedByPeer(n) succeeds once n connections were closed from the client side, so each
  // call must have closed its own before the next one starts.
  FakeUnixServer engine({FakeUnixServer::reply(200, "[]"), /*waitForPeerClose=*/true});
  auto first = dockerSocketHTTP("GET", "/containers/json", std::nullopt, engine.path());
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(engine.waitForClosedByPeer(1, 5s)) << "the first call left its connection open";
  auto second = dockerSocketHTTPStatus("GET", "/containers/json", std::nullopt, engine.path());
  ASSERT_TRUE(second.ok()) << second.error().message;
  ASSERT_TRUE(engine.waitForClosedByPeer(2, 5s)) << "the second call left its connection open";
  // Two calls open two connections, so neither call reuses the other's connection.
  EXPECT_EQ(engine.connectionCount(), 2u);
  EXPECT_EQ(engine.requests().size(), 2u);
}

TEST(DockerSocketWire, ProxyVariablesAreNeverUsed) {
  FakeUnixServer engine;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    // Every proxy variable points at a local port and the NO_PROXY exceptions are cleared. A
    // client that honoured them would send to that port, and the fake Engine would record no
    // request.
    setenv(name, "http://127.0.0.1:9", 1);
  }
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  auto reply = dockerSocketHTTPStatus("GET", "/version", std::nullopt, engine.path());
  // The variables are cleared before the assertions, so a failing ASSERT does not leave proxies
  // set for later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(onlyRequest(engine).requestLine(), "GET /version HTTP/1.1");
}

TEST(DockerSocketWire, RequestsThatCannotBeBuiltNeverLeave) {
  // Method and path pairs to reject: a space, CR/LF, a NUL byte, a path with no leading slash, an
  // empty path, a method holding a request line, and an empty method.
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "/containers/a b/json"},
      {"GET", "/containers/x/json\r\nX-Injected: 1"},
      {"GET", std::string("/containers/\0/json", 18)},
      {"GET", "containers/json"},
      {"GET", ""},
      {"GET /x HTTP/1.1\r\n", "/containers/json"},
      {"", "/containers/json"},
  };
  FakeUnixServer engine;
  for (const auto& [method, path] : cases) {
    EXPECT_FALSE(dockerSocketHTTP(method, path, std::nullopt, engine.path()).ok()) << method << " " << path;
    EXPECT_FALSE(dockerSocketHTTPStatus(method, path, std::nullopt, engine.path()).ok()) << method << " " << path;
  }
  // Across all seven cases and both functions, rejection happens before any connection is opened.
  EXPECT_EQ(engine.connectionCount(), 0u);
}

// A socket file whose owner is gone: connecting is refused.
std::string staleSocket(const std::string& dir) {
  // Binds a socket file and closes the descriptor without ever listening, so the file stays but
  // any connect to it is refused.
  std::string path = dir + "/stale.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  close(fd);
  return path;
}

TEST(DockerSocketFailures, NoEngineBehindThePath) {
  // mkdtemp rewrites the XXXXXX suffix in place and creates the directory; it returns nullptr on
  // failure.
  char dirTemplate[] = "/tmp/tvk-noengine-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  // Three paths with no listener behind them: a missing file, a stale socket file and the
  // directory itself. The reasons are matched by index, so the directory is also reported as
  // refused.
  const std::string paths[] = {dir + "/missing.sock", staleSocket(dir), dir};
  // The error names the socket and the operating system's reason, never the
  // "localhost port 80" of the URL the request is carried in.
  const std::string reasons[] = {"No such file or directory", "Connection refused", "Connection refused"};
  for (size_t i = 0; i < std::size(paths); ++i) {
    const std::string& path = paths[i];
    SCOPED_TRACE(path);
    auto plain = dockerSocketHTTP("GET", "/containers/json", std::nullopt, path);
    ASSERT_FALSE(plain.ok());
    // Both functions give the same message: "connect", the path, a colon and the system's reason
    // text.
    EXPECT_EQ(plain.error().message, "connect " + path + ": " + reasons[i]);
    auto withStatus = dockerSocketHTTPStatus("POST", "/containers/web/restart", std::nullopt, path);
    ASSERT_FALSE(withStatus.ok());
    EXPECT_EQ(withStatus.error().message, "connect " + path + ": " + reasons[i]);
    // The listing turns the same failure into an absent list.
    EXPECT_FALSE(listDockerContainers(path).has_value());
  }
  // The socket file is removed first, because rmdir fails on a directory that is not empty.
  unlink((dir + "/stale.sock").c_str());
  rmdir(dir.c_str());
}

// One scripted Engine reply, with what each of the two request functions must make of it.
struct ReplyCase {
  const char* name;
  std::string wire;  // the Engine's bytes
  bool bodyError;    // dockerSocketHTTP reports an error (and the status reply a body error)
  long status;       // what dockerSocketHTTPStatus reports (0: an error, no reply)
  std::string body;  // the body both hand back when there is one, the bytes read so far when cut
};

TEST(DockerSocketReplies, WhatEachOperationHandsBack) {
  const std::string noSuch = R"({"message":"No such container: web"})";
  const ReplyCase cases[] = {
      {"engine 404", FakeUnixServer::reply(404, noSuch), false, 404, noSuch},
      {"engine 500", FakeUnixServer::reply(500, R"({"message":"boom"})"), false, 500, R"({"message":"boom"})"},
      {"204 without body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"body until close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nstreamed log", false, 200, "streamed log"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n", false, 200,
       "[1,2]"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"Id\":", true, 200, "[{\"Id\":"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n[{\"Id\"", true, 200,
       "[{\"Id\""},
      {"closed without a reply", "", true, 0, ""},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", true, 0, ""},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake Engine serves both calls below and answers each of them with the same bytes.
    FakeUnixServer engine({c.wire});
    auto plain = dockerSocketHTTP("POST", "/containers/web/stop", std::nullopt, engine.path());
    // The plain call fails on a reply that is not HTTP, a cut head or a cut body. A 404 or 500
    // with a complete body is a success that hands back the body.
    EXPECT_EQ(!plain.ok(), c.bodyError) << (plain ? "" : plain.error().message);
    if (plain) {
      EXPECT_EQ(plain.value(), c.body);
    }

    auto withStatus = dockerSocketHTTPStatus("POST", "/containers/web/stop", std::nullopt, engine.path());
    // The status call fails only when no status line was read. A cut body still yields the status,
    // the bytes read so far and a bodyError.
    ASSERT_EQ(withStatus.ok(), c.status != 0) << (withStatus ? "" : withStatus.error().message);
    if (withStatus) {
      EXPECT_EQ(withStatus->status, c.status);
      EXPECT_EQ(withStatus->bodyError.has_value(), c.bodyError);
      EXPECT_EQ(withStatus->body, c.body);
    }
  }
}

TEST(DockerSocketReplies, BodiesHeldWholeAreBounded) {
  const std::string big(4096, 'x');
  FakeUnixServer engine({FakeUnixServer::reply(200, big, "text/plain")});
  // The last argument caps the body held in memory. A cap equal to the 4096-byte body passes; a
  // cap one byte smaller does not.
  auto within = dockerSocketHTTPStatus("GET", "/containers/web/logs", std::nullopt, engine.path(), big.size());
  ASSERT_TRUE(within.ok()) << within.error().message;
  EXPECT_FALSE(within->bodyError);
  EXPECT_EQ(within->body, big);
  auto beyond = dockerSocketHTTPStatus("GET", "/containers/web/logs", std::nullopt, engine.path(), big.size() - 1);
  ASSERT_TRUE(beyond.ok()) << beyond.error().message;
  EXPECT_EQ(beyond->status, 200);
  // Over the cap, the status reply still succeeds with status 200. It records a bodyError that
  // names the 4095-byte limit and keeps less than the whole body.
  ASSERT_TRUE(beyond->bodyError);
  EXPECT_NE(beyond->bodyError->message.find("larger than 4095 bytes"), std::string::npos) << beyond->bodyError->message;
  EXPECT_LT(beyond->body.size(), big.size());
  // The plain call turns the same overflow, here at 100 bytes, into an error.
  auto plain = dockerSocketHTTP("GET", "/containers/web/logs", std::nullopt, engine.path(), 100);
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().message.find("larger than 100 bytes"), std::string::npos) << plain.error().message;

  // A stream that is only scanned is handed over in pieces and never held.
  std::string seen;
  // The callback gets each piece as it arrives and returns true to keep reading. The result is the
  // status code, and all 4096 bytes come through with no cap given.
  auto streamed = dockerSocketHTTPStream(
      "POST", "/images/create?fromImage=x", [&](std::string_view piece) { seen.append(piece); return true; },
      engine.path());
  ASSERT_TRUE(streamed.ok()) << streamed.error().message;
  EXPECT_EQ(streamed.value(), 200);
  EXPECT_EQ(seen, big);

  // A stream cut short, or one its reader stops, is an error of the request.
  FakeUnixServer cut({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":"});
  // The reply declares 100 bytes but sends fewer before closing, so the call fails even though a
  // 200 status line arrived.
  EXPECT_FALSE(dockerSocketHTTPStream("POST", "/images/create?fromImage=x", [](std::string_view) { return true; },
                                      cut.path())
                   .ok());
  FakeUnixServer refused({FakeUnixServer::reply(200, big, "text/plain")});
  // A callback that returns false ends the transfer, and the call reports failure.
  EXPECT_FALSE(dockerSocketHTTPStream("POST", "/images/create?fromImage=x", [](std::string_view) { return false; },
                                      refused.path())
                   .ok());
}

// A scripted reply and the list size it must yield.
struct ListingCase {
  const char* name;
  std::string wire;
  std::optional<size_t> size;  // nothing: the absent list
};

TEST(DockerSocketListing, AbsentOrListFromTheEngineReply) {
  const ListingCase cases[] = {
      {"empty array", FakeUnixServer::reply(200, "[]\n"), 0},
      {"two containers", FakeUnixServer::reply(200, R"([{"Id":"a","Names":["/web"]},{"Id":"b"}])"), 2},
      {"error object", FakeUnixServer::reply(500, R"({"message":"Error response from daemon"})"), std::nullopt},
      {"null", FakeUnixServer::reply(200, "null"), std::nullopt},
      {"array holding a number", FakeUnixServer::reply(200, R"([{"Id":"a"},42])"), std::nullopt},
      {"array holding a text", FakeUnixServer::reply(200, R"(["a"])"), std::nullopt},
      {"array holding a boolean", FakeUnixServer::reply(200, "[false]"), std::nullopt},
      {"array holding an array", FakeUnixServer::reply(200, "[[]]"), std::nullopt},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n[{\"Id\":\"a\"}]", std::nullopt},
      {"500 with a page", FakeUnixServer::reply(500, "Internal Server Error", "text/plain"), std::nullopt},
      {"no reply", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUnixServer engine({c.wire});
    auto list = listDockerContainers(engine.path());
    // Only a 200 reply holding a complete array of objects yields a list. null, elements that are
    // not objects, a cut body, an error status or no reply at all give an absent list.
    ASSERT_EQ(list.has_value(), c.size.has_value());
    if (list) {
      EXPECT_EQ(list->size(), *c.size);
    }
    // Whatever the reply, the listing sends one GET that asks for all containers, stopped ones
    // included, without sizes.
    EXPECT_EQ(onlyRequest(engine).requestLine(), "GET /containers/json?all=true&size=false HTTP/1.1");
  }
}

}  // namespace
}  // namespace tarvek
