// Tenant bootstrap: the request checks, the Base64 and stream readers, and the
// exec exchange against a fake Engine for replies the real one will not give.
#include "commands/bootstrap.h"

#include <gtest/gtest.h>

#include <memory>

#include "commands/dispatcher.h"
#include "support/encodings.h"
#include "support/fake_unix_server.h"

namespace tarvek {
namespace {

using testing::base64;
using testing::FakeUnixServer;
using testing::RawRequest;

// Builds one frame of the Engine's multiplexed stream: the stream byte (1 standard output, 2
// standard error), three zero bytes, the payload length as a big-endian 32-bit number, then the
// payload. frame(1, "abc") is 11 bytes, so substr(0, 10) keeps the header and two of the three
// announced bytes.
std::string frame(unsigned char stream, std::string_view payload) {
  std::string out{static_cast<char>(stream), 0, 0, 0};
  const auto n = static_cast<uint32_t>(payload.size());
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xFF);
  return out + std::string(payload);
}

// Decodes the arguments through decodeHeartbeatResponse, the path a heartbeat reply takes, so null
// and missing payloads arrive in the same form.
CommandArgs args(const std::string& json) {
  HeartbeatResponse reply;
  EXPECT_TRUE(decodeHeartbeatResponse(R"({"args":)" + json + "}", reply).ok());
  return reply.Args;
}

// Builds the arguments directly, without heartbeat decoding.
CommandArgs payloadArgs(const std::string& payload) {
  CommandArgs a;
  a.table = nlohmann::json{{"payload", payload}};
  return a;
}

// A valid request for tenant acme in sync mode; the extra plan field does not stop it being
// accepted.
const std::string kAcme = base64(R"({"tenant_id":"acme","mode":"sync","plan":{"users":3}})");

TEST(BootstrapChecks, RefusedInOrderBeforeTheEngineIsAsked) {
  struct Case {
    std::string target;
    std::string argsJson;
    const char* error;
  };
  const std::string tenant128(128, 'a');
  // The table walks the checks in the order they are applied: size of the raw text, Base64
  // decoding, JSON shape and tenant, then target and mode. From the cases, a tenant of 129
  // characters or one with a dot, blank or non-ASCII letter is refused. The target must be exactly
  // odoo_ followed by the tenant, and the mode must be present and lowercase.
  const Case cases[] = {
      {"odoo_acme", R"({"payload":")" + std::string(kBootstrapPayloadLimit + 1, 'A') + "\"}", kErrPayloadTooLarge},
      {"odoo_acme", "{}", kErrInvalidTenant},  // nothing decodes to no JSON
      {"odoo_acme", R"({"payload":null})", kErrInvalidTenant},
      {"odoo_acme", R"({"payload":")" + kAcme.substr(0, kAcme.size() - 1) + "\"}", kErrInvalidPayload},
      {"odoo_acme", R"({"payload":"eyJ0ZW5hbnRfaWQiOiJhY21lIn0"})", kErrInvalidPayload},  // padding missing
      {"odoo_acme", R"({"payload":"!!!!"})", kErrInvalidPayload},
      {"odoo_acme", R"({"payload":")" + base64("[1]") + "\"}", kErrInvalidTenant},
      {"odoo_acme", R"({"payload":")" + base64(R"({"tenant_id":"acme","mode":"sync"} x)") + "\"}", kErrInvalidTenant},
      {"odoo_acme", R"({"payload":")" + base64(R"({"tenant_id":7,"mode":"sync"})") + "\"}", kErrInvalidTenant},
      {"odoo_acme", R"({"payload":")" + base64(R"({"tenant_id":"acme","mode":1})") + "\"}", kErrInvalidTenant},
      {"odoo_", R"({"payload":")" + base64(R"({"tenant_id":"","mode":"sync"})") + "\"}", kErrInvalidTenant},
      {"odoo_a.b", R"({"payload":")" + base64(R"({"tenant_id":"a.b","mode":"sync"})") + "\"}", kErrInvalidTenant},
      {"odoo_a b", R"({"payload":")" + base64(R"({"tenant_id":"a b","mode":"sync"})") + "\"}", kErrInvalidTenant},
      {"odoo_café", R"({"payload":")" + base64(R"({"tenant_id":"café","mode":"sync"})") + "\"}", kErrInvalidTenant},
      {"odoo_" + tenant128 + "a",
       R"({"payload":")" + base64(R"({"tenant_id":")" + tenant128 + R"(a","mode":"sync"})") + "\"}", kErrInvalidTenant},
      {"odoo_Acme", R"({"payload":")" + kAcme + "\"}", kErrTargetOrMode},
      {"acme", R"({"payload":")" + kAcme + "\"}", kErrTargetOrMode},
      {"odoo_acme", R"({"payload":")" + base64(R"({"tenant_id":"acme","mode":"Ready"})") + "\"}", kErrTargetOrMode},
      {"odoo_acme", R"({"payload":")" + base64(R"({"tenant_id":"acme"})") + "\"}", kErrTargetOrMode},
      // The checks come in their order: a bad target is not looked at before the payload.
      {"somewhere_else", R"({"payload":"****"})", kErrInvalidPayload},
  };
  FakeUnixServer engine;
  CommandContext context;
  context.dockerSocket = engine.path();
  for (const auto& c : cases) {
    CommandResult r = executeCommand("b1", "bootstrap_tenant", c.target, args(c.argsJson), context);
    EXPECT_FALSE(r.Success) << c.target << " " << c.argsJson.substr(0, 80);
    EXPECT_EQ(r.Error, c.error) << c.target << " " << c.argsJson.substr(0, 80);
    EXPECT_EQ(r.Output, "");
  }
  // Every case was refused before any request reached the fake Engine.
  EXPECT_TRUE(engine.requests().empty());

  // The limits themselves pass: a 128-byte tenant, a payload of exactly the
  // size limit (whose JSON carries filler the agent does not read), and
  // line breaks inside the Base64 text.
  auto refusal = [](const Result<void>& checked) { return checked ? std::string() : checked.error().message; };
  EXPECT_EQ(refusal(checkBootstrapRequest("odoo_" + tenant128,
                                          base64(R"({"tenant_id":")" + tenant128 + R"(","mode":"ready"})"))),
            "");
  std::string json = R"({"tenant_id":"acme","mode":"ready","filler":")";
  // Base64 of n bytes, with n a multiple of 3, is exactly 4n/3 characters with no padding, so a
  // JSON text of limit/4*3 bytes encodes to exactly the limit, as the assertion below confirms.
  // The 2 leaves room for the closing quote and brace.
  const size_t jsonSize = kBootstrapPayloadLimit / 4 * 3;
  json += std::string(jsonSize - json.size() - 2, 'x') + "\"}";
  const std::string atLimit = base64(json);
  ASSERT_EQ(atLimit.size(), kBootstrapPayloadLimit);
  EXPECT_EQ(refusal(checkBootstrapRequest("odoo_acme", atLimit)), "");
  // The size check counts the raw text, line breaks included, even though decoding skips them.
  EXPECT_EQ(refusal(checkBootstrapRequest("odoo_acme", atLimit + "\n")), kErrPayloadTooLarge);
  const std::string broken = kAcme.substr(0, 10) + "\r\n" + kAcme.substr(10);
  EXPECT_EQ(refusal(checkBootstrapRequest("odoo_acme", broken)), "");
}

// Uses the standard alphabet with padding required. CR and LF are skipped anywhere, even between
// padding signs, while blanks and tabs are refused. Padding may only end the text, and one lone
// character before padding cannot make a byte.
TEST(BootstrapReaders, Base64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zg=\r\n=", "f"},
      {"AP/+", std::string("\x00\xff\xfe", 3)},
      {"Zh==", "f"},  // unused low bits are not examined
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      {"Zm=v", std::nullopt},
      {"Zm9v YmFy", std::nullopt},
      {"Zm9\tv", std::nullopt},
      {"_-8=", std::nullopt},  // the URL-safe alphabet is not this one
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
}

TEST(BootstrapReaders, StreamFramesAndAcknowledgement) {
  struct StreamCase {
    std::string stream;
    std::optional<std::string> stdoutText;
  };
  const std::string ok = R"({"ok": true})";
  // Only stream 1 payloads are joined; frames for streams 0, 2 and 3 are dropped and empty frames
  // add nothing. A tail shorter than a header is ignored, but a full header announcing more bytes
  // than follow gives no value, as with 0xffffffff announced and one byte present.
  const StreamCase streams[] = {
      {"", ""},
      {frame(2, "warming up\n") + frame(1, ok), ok},
      {frame(1, R"({"ok")") + frame(2, "noise") + frame(1, R"(: true})"), ok},
      {frame(0, "in") + frame(1, "out") + frame(3, "other"), "out"},
      {frame(1, "") + frame(1, "x"), "x"},
      {frame(1, ok) + "\x01\x00\x00", ok},
      {frame(1, ok) + std::string(7, '\xff'), ok},
      {frame(1, ok) + frame(1, "abc").substr(0, 10), std::nullopt},  // announces 3, holds 2
      {frame(1, "abc").substr(0, 8), std::nullopt},
      {std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8) + "x", std::nullopt},
  };
  for (const auto& c : streams) EXPECT_EQ(demultiplexStdout(c.stream), c.stdoutText) << ::testing::PrintToString(c.stream);

  struct AckCase {
    std::string output;
    std::optional<std::string> result;
  };
  // Surrounding whitespace is trimmed, then the whole text must be one JSON object whose ok is the
  // boolean true, and the trimmed text comes back unchanged. Any line before or after it, an ok of
  // another type, or a list makes it fail.
  const AckCase acks[] = {
      {"\n  " + ok + "\n\n", ok},
      {R"({"ok":true,"tenant":"acme","steps":[1,2]})", R"({"ok":true,"tenant":"acme","steps":[1,2]})"},
      {"syncing acme\n" + ok, std::nullopt},
      {ok + "\ndone", std::nullopt},
      {R"({"ok": "true"})", std::nullopt},
      {R"({"ok": 1})", std::nullopt},
      {R"({"ok": false})", std::nullopt},
      {R"({"ok": null})", std::nullopt},
      {R"({"status": "ok"})", std::nullopt},
      {R"([{"ok": true}])", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : acks) EXPECT_EQ(acknowledgedOutput(c.output), c.result) << c.output;
}

// The Engine's exec replies: creation, the raw stream of the start (read to
// the end of the connection, as the Engine sends it), the inspection.
struct ExecReplies {
  // The defaults describe a successful run: creation gives Id e1, the stream has a log line on
  // standard error and the acknowledgement on standard output, and the inspection shows a finished
  // exec with exit code 0.
  std::string create = FakeUnixServer::reply(201, R"({"Id":"e1"})");
  std::string start = streamReply(frame(2, "log\n") + frame(1, R"({"ok":true})" "\n"));
  std::string inspect = FakeUnixServer::reply(200, R"({"ID":"e1","Running":false,"ExitCode":0,"Pid":42})");

  // No Content-Length is sent, so the body is whatever arrives until the fake closes the
  // connection.
  static std::string streamReply(std::string_view stream) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n\r\n" + std::string(stream);
  }
};

struct FakeEngine {
  explicit FakeEngine(ExecReplies replies)
      : engine(FakeUnixServer::Options{
            .respond = [shared = std::make_shared<const ExecReplies>(std::move(replies))](const RawRequest& r) {
              const std::string line = r.requestLine();
              // Creation is POST /containers/<id>/exec and start is POST /exec/<id>/start; any
              // other request, such as the inspection, gets the inspect reply.
              if (line.find("/exec HTTP") != std::string::npos) return shared->create;
              if (line.find("/start HTTP") != std::string::npos) return shared->start;
              return shared->inspect;
            }}) {
    context.dockerSocket = engine.path();
  }
  CommandResult run() {
    return executeCommand("b1", "bootstrap_tenant", "odoo_acme", payloadArgs(kAcme), context);
  }
  FakeUnixServer engine;
  CommandContext context;
};

TEST(BootstrapFakeEngine, ExactRequestsAndTrimmedOutput) {
  ExecReplies replies;
  // An Id with a slash must reach the later paths percent-encoded as e%2F1. The two bytes after
  // the last frame are shorter than a header and are ignored, and the output keeps its inner line
  // break but loses the outer blanks.
  replies.create = FakeUnixServer::reply(201, R"({"Id":"e/1","Warnings":[]})");
  replies.start = ExecReplies::streamReply(frame(1, "\n  {\"ok\": true,\n") + frame(2, "step 2\n") +
                                           frame(1, " \"tenant\": \"acme\"}\n\n") + "\x02\x00");
  FakeEngine f(replies);
  // Line breaks in the payload are skipped by the check but sent as received.
  const std::string payload = kAcme.substr(0, 8) + "\r\n" + kAcme.substr(8);
  CommandResult r = executeCommand("b1", "bootstrap_tenant", "odoo_acme", payloadArgs(payload), f.context);
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Output, "{\"ok\": true,\n \"tenant\": \"acme\"}");
  EXPECT_EQ(r.Error, "");

  auto requests = f.engine.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].requestLine(), "POST /containers/odoo_acme/exec HTTP/1.1");
  // The payload goes into Cmd as received, with its CR and LF escaped by the JSON writer, and the
  // keys must appear in alphabetical order.
  EXPECT_EQ(requests[0].body,
            R"({"AttachStderr":true,"AttachStdout":true,"Cmd":["python3",")" + std::string(kBootstrapScriptPath) +
                R"(",")" + kAcme.substr(0, 8) + R"(\r\n)" + kAcme.substr(8) + R"("],"Tty":false})");
  EXPECT_EQ(requests[0].headerValues("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[1].requestLine(), "POST /exec/e%2F1/start HTTP/1.1");
  EXPECT_EQ(requests[1].body, R"({"Detach":false,"Tty":false})");
  // Pins the exact length, so no blanks or extra fields may be added to the start body.
  EXPECT_EQ(requests[1].body.size(), 28u);
  EXPECT_EQ(requests[1].headerValues("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[2].requestLine(), "GET /exec/e%2F1/json HTTP/1.1");
  EXPECT_EQ(requests[2].body, "");
  // The inspection is a GET with no body and so no Content-Type.
  EXPECT_TRUE(requests[2].headerValues("Content-Type").empty());
}

// Each case gives its error text and the number of requests made before the run stops: one when
// creation fails, two when the start fails, three once the inspection has been read.
TEST(BootstrapFakeEngine, EachStepFailsWithItsOwnText) {
  const std::string okStream = ExecReplies::streamReply(frame(1, R"({"ok":true})"));
  auto inspect = [](std::string_view body) { return FakeUnixServer::reply(200, body); };
  struct Case {
    const char* name;
    ExecReplies replies;
    const char* error;
    size_t requests;
  };
  // Starts from the successful defaults and applies one change.
  auto with = [](auto change) {
    ExecReplies r;
    change(r);
    return r;
  };
  // A start reply shorter than its Content-Length fails while being read, before the inspection,
  // whereas a frame announcing more than the stream holds is found only after it. The inspection
  // must show Running as the boolean false and ExitCode as the integer 0, or the run is not
  // confirmed.
  const Case cases[] = {
      {"create refused", with([](ExecReplies& r) { r.create = FakeUnixServer::reply(409, R"({"message":"not running"})"); }),
       kErrExecCreate, 1},
      {"create without Id", with([](ExecReplies& r) { r.create = FakeUnixServer::reply(201, "{}"); }), kErrExecNoID, 1},
      {"create with empty Id", with([](ExecReplies& r) { r.create = FakeUnixServer::reply(201, R"({"Id":""})"); }),
       kErrExecNoID, 1},
      {"create with numeric Id", with([](ExecReplies& r) { r.create = FakeUnixServer::reply(201, R"({"Id":5})"); }),
       kErrExecNoID, 1},
      {"create reply not JSON", with([](ExecReplies& r) { r.create = FakeUnixServer::reply(201, "Id: e1"); }),
       kErrExecNoID, 1},
      {"start refused", with([](ExecReplies& r) { r.start = FakeUnixServer::reply(404, R"({"message":"no exec"})"); }),
       kErrExecStart, 2},
      {"start cut short",
       with([](ExecReplies& r) { r.start = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + frame(1, R"({"ok":true})"); }),
       kErrInvalidStream, 2},
      {"inspect refused", with([](ExecReplies& r) { r.inspect = FakeUnixServer::reply(404, "{}"); }), kErrNotConfirmed, 3},
      {"inspect not JSON", with([&](ExecReplies& r) { r.inspect = inspect("Running=false"); }), kErrNotConfirmed, 3},
      {"no ExitCode", with([&](ExecReplies& r) { r.inspect = inspect(R"({"Running":false})"); }), kErrNotConfirmed, 3},
      {"null ExitCode", with([&](ExecReplies& r) { r.inspect = inspect(R"({"Running":false,"ExitCode":null})"); }),
       kErrNotConfirmed, 3},
      {"no Running", with([&](ExecReplies& r) { r.inspect = inspect(R"({"ExitCode":0})"); }), kErrNotConfirmed, 3},
      {"still running", with([&](ExecReplies& r) { r.inspect = inspect(R"({"Running":true,"ExitCode":0})"); }),
       kErrNotConfirmed, 3},
      {"Running as text", with([&](ExecReplies& r) { r.inspect = inspect(R"({"Running":"false","ExitCode":0})"); }),
       kErrNotConfirmed, 3},
      {"ExitCode 0.5", with([&](ExecReplies& r) { r.inspect = inspect(R"({"Running":false,"ExitCode":0.5})"); }),
       kErrNotConfirmed, 3},
      // The exit status is judged first: an acknowledging or a broken stream does not hide it.
      {"exit 1 with ok output",
       with([&](ExecReplies& r) {
         r.start = okStream;
         r.inspect = inspect(R"({"Running":false,"ExitCode":1})");
       }),
       kErrNotConfirmed, 3},
      {"exit 2 with broken stream",
       with([&](ExecReplies& r) {
         // The header and one of the three announced bytes.
         r.start = ExecReplies::streamReply(frame(1, "abc").substr(0, 9));
         r.inspect = inspect(R"({"Running":false,"ExitCode":2})");
       }),
       kErrNotConfirmed, 3},
      {"frame longer than the rest",
       with([](ExecReplies& r) { r.start = ExecReplies::streamReply(frame(1, R"({"ok":true})").substr(0, 15)); }),
       kErrInvalidStream, 3},
      {"log line before the JSON",
       with([](ExecReplies& r) { r.start = ExecReplies::streamReply(frame(1, "syncing\n{\"ok\":true}\n")); }),
       kErrNotAcknowledged, 3},
      {"only standard error",
       with([](ExecReplies& r) { r.start = ExecReplies::streamReply(frame(2, R"({"ok":true})")); }),
       kErrNotAcknowledged, 3},
  };
  for (const auto& c : cases) {
    FakeEngine f(c.replies);
    CommandResult r = f.run();
    EXPECT_FALSE(r.Success) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(r.Output, "") << c.name;
    EXPECT_EQ(f.engine.requests().size(), c.requests) << c.name;
  }

  // No Engine at all.
  CommandContext nowhere;
  // With no socket at that path, the first Engine step fails.
  nowhere.dockerSocket = "/nonexistent/tarvek/docker.sock";
  CommandResult r = executeCommand("b1", "bootstrap_tenant", "odoo_acme", payloadArgs(kAcme), nowhere);
  EXPECT_EQ(r.Error, kErrExecCreate);
}

TEST(BootstrapFakeEngine, StreamOverTheBoundIsRefusedAndItsConnectionClosed) {
  // A script that never stops printing: the reply runs past the bound.
  ExecReplies replies;
  // One standard output frame of exactly the limit, so with its 8-byte header the stream is 8
  // bytes over. The run fails before the inspection, after two requests.
  replies.start = ExecReplies::streamReply(frame(1, std::string(kBootstrapStreamLimit, 'y')));
  FakeEngine f(std::move(replies));
  CommandResult r = f.run();
  EXPECT_EQ(r.Error, kErrInvalidStream);
  EXPECT_EQ(f.engine.requests().size(), 2u);
  // The fake serves one connection at a time: it answers another request
  // only once the agent has let go of the flooding one.
  auto next = dockerSocketHTTPStatus("GET", "/exec/e1/json", std::nullopt, f.engine.path());
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->status, 200);
}

}  // namespace
}  // namespace tarvek
