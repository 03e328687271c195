// "create_container": exact create bodies and Engine exchanges against a
// scripted Engine, and provisioning on the real Engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "commands/dispatcher.h"
#include "provisioning_support.h"

namespace tarvek {
namespace {

using testing::reply;
using testing::ScriptedEngine;

constexpr char kCreated[] = R"({"Id":"abc123","Warnings":[]})";

// The create body sent for `args` when no container of that name exists.
std::string createBody(const CommandArgs& args) {
  // Replies are consumed in request order: the 404 inspect means no container of that name exists,
  // so the command goes on to create (201) and then start (204).
  ScriptedEngine engine({reply(404, R"({"message":"No such container: web"})"), reply(201, kCreated), reply(204)});
  CommandResult r = executeCommand("c", "create_container", "web", args, engine.context);
  EXPECT_TRUE(r.Success) << r.Error;
  // On success the output is the fixed message followed by the create reply body exactly as the
  // Engine sent it.
  EXPECT_EQ(r.Output, std::string("Container web criado/recriado com sucesso: ") + kCreated);
  std::vector<std::string> want = {"GET /containers/web/json", "POST /containers/create?name=web",
                                   "POST /containers/web/start"};
  EXPECT_EQ(engine.lines(), want);
  // If fewer than two requests were recorded this returns "" so the caller's comparison fails
  // instead of reading past the recorded bodies; index 1 is the POST /containers/create request.
  return engine.lines().size() > 1 ? engine.body(1) : "";
}
// Same helper for args given as JSON text, parsed by testing::commandArgs.
std::string createBody(const std::string& args) { return createBody(testing::commandArgs(args)); }

// Each body is compared byte for byte, so key order and number formatting are part of the
// contract; in every expected body the keys appear in ascending byte order, which is why Memory
// and NanoCPUs are spliced between Binds and NetworkMode.
TEST(CreateContainer, CreateBodies) {
  // base holds the defaults up to the empty Binds, with the default TZ as the only env line; tail
  // runs from the default network to the fixed restart policy and label.
  const std::string base = R"({"Env":["TZ=America/Sao_Paulo"],"ExposedPorts":{},"HostConfig":{"Binds":[],)";
  const std::string tail = R"("NetworkMode":"tarvek_net","RestartPolicy":{"Name":"always"}},"Image":"nginx",)"
                           R"("Labels":{"tarvek.provisioned":"true"}})";
  // args is the JSON text handed to createBody; body is the exact create request expected for it.
  struct Case {
    const char* args;
    std::string body;
  };
  // Env cases: blank and whitespace-only lines and CR are dropped and lines are trimmed; a line
  // without '=' is kept; the TZ line is always appended last, with an empty "tz" falling back to
  // the default even when env already sets TZ. Volumes must be a JSON string holding an object of
  // objects with string bind; a missing bind gives "/srv::rw", and any other shape or trailing
  // text gives no binds.
  const Case cases[] = {
      {R"({"image":"nginx"})", base + tail},
      {R"({"image":"nginx","env":"A=1\n  \n","tz":"UTC"})",
       R"({"Env":["A=1","TZ=UTC"],"ExposedPorts":{},"HostConfig":{"Binds":[],)" + tail},
      {R"({"image":"nginx","env":" TZ=Europe/Lisbon\r\nNOEQUALS","tz":""})",
       R"({"Env":["TZ=Europe/Lisbon","NOEQUALS","TZ=America/Sao_Paulo"],"ExposedPorts":{},"HostConfig":{"Binds":[],)" +
           tail},
      // Binds in ascending byte order of the host path; "mode" empty or missing is rw.
      {R"({"image":"nginx","volumes":"{\"/srv/app\":{\"bind\":\"/app\"},\"/b\":{\"bind\":\"/x\",\"mode\":\"ro\"},\"/a\":{\"bind\":\"/y\",\"mode\":\"\"}}"})",
       R"({"Env":["TZ=America/Sao_Paulo"],"ExposedPorts":{},"HostConfig":{"Binds":["/a:/y:rw","/b:/x:ro","/srv/app:/app:rw"],)" +
           tail},
      {R"({"image":"nginx","volumes":"{\"/srv\":{}}"})",
       R"({"Env":["TZ=America/Sao_Paulo"],"ExposedPorts":{},"HostConfig":{"Binds":["/srv::rw"],)" + tail},
      // Volumes of any other shape give no binds.
      {R"({"image":"nginx","volumes":"not json"})", base + tail},
      {R"({"image":"nginx","volumes":"{\"/a\":\"/b\"}"})", base + tail},
      {R"({"image":"nginx","volumes":"{\"/a\":{\"bind\":1}}"})", base + tail},
      {R"({"image":"nginx","volumes":"{\"/a\":{\"bind\":\"/b\"}} trailing"})", base + tail},
      {R"({"image":"nginx","volumes":{"/a":{"bind":"/b"}}})", base + tail},
      {R"({"image":"nginx","cpus":"1.5"})", base + R"("NanoCPUs":1500000000,)" + tail},
      {R"({"image":"nginx","cpus":2})", base + R"("NanoCPUs":2000000000,)" + tail},
      {R"({"image":"nginx","cpus":"0.0000000001"})", base + R"("NanoCPUs":0,)" + tail},
      {R"({"image":"nginx","cpus":"0"})", base + tail},
      {R"({"image":"nginx","cpus":"abc"})", base + tail},
      {R"({"image":"nginx","cpus":"NaN"})", base + tail},
      {R"({"image":"nginx","cpus":"inf"})", base + tail},
      {R"({"image":"nginx","cpus":"-2"})", base + tail},
      {R"({"image":"nginx","cpus":" 1"})", base + tail},
      {R"({"image":"nginx","cpus":"1e-400"})", base + tail},
      {R"({"image":"nginx","ram_limit":"512m"})", base + R"("Memory":536870912,)" + tail},
      {R"({"image":"nginx","ram_limit":"512mb"})", base + R"("Memory":0,)" + tail},
      {R"({"image":"nginx","ram_limit":"1g","cpus":"0.5"})", base + R"("Memory":1073741824,"NanoCPUs":500000000,)" + tail},
      {R"({"image":"nginx","ports":"{\"80/tcp\":[{\"HostPort\":\"8080\",\"HostIp\":\"\"}],\"443/tcp\":[{\"HostPort\":8443.0}]}"})",
       R"({"Env":["TZ=America/Sao_Paulo"],"ExposedPorts":{"443/tcp":{},"80/tcp":{}},"HostConfig":{"Binds":[],)"
       R"("NetworkMode":"tarvek_net","PortBindings":{"443/tcp":[{"HostPort":8443}],"80/tcp":[{"HostIp":"","HostPort":"8080"}]},)"
       R"("RestartPolicy":{"Name":"always"}},"Image":"nginx","Labels":{"tarvek.provisioned":"true"}})"},
      {R"({"image":"nginx","ports":"{}"})", base + tail},
      {R"({"image":"nginx","ports":"[1]"})", base + tail},
      {R"({"image":"nginx","ports":"{\"80/tcp\":"})", base + tail},
      {R"({"image":"nginx","network":"appnet"})",
       base + R"("NetworkMode":"appnet","RestartPolicy":{"Name":"always"}},"Image":"nginx","Labels":{"tarvek.provisioned":"true"}})"},
      {R"({"image":"a<b>&c"})", base + R"("NetworkMode":"tarvek_net","RestartPolicy":{"Name":"always"}},"Image":"a\u003cb\u003e\u0026c","Labels":{"tarvek.provisioned":"true"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(createBody(std::string(c.args)), c.body) << c.args;
}

// A million env lines must all pass through in order, with the TZ line still last.
TEST(CreateContainer, ManyEnvLinesAndHugeCpuCount) {
  std::string env;
  std::string want = R"({"Env":[)";
  // want collects each quoted line with a trailing comma, so the TZ entry appended after the loop
  // closes the list.
  for (int i = 0; i < 1000000; ++i) {
    std::string line = "K" + std::to_string(i) + "=v";
    env.append(line).push_back('\n');
    want.append("\"").append(line).append("\",");
  }
  want += R"("TZ=America/Sao_Paulo"],"ExposedPorts":{},"HostConfig":{"Binds":[],)"
          R"("NetworkMode":"tarvek_net","RestartPolicy":{"Name":"always"}},"Image":"nginx",)"
          R"("Labels":{"tarvek.provisioned":"true"}})";
  // Args are built straight from a json object, skipping the text parsing of the other cases.
  const std::string body = createBody(CommandArgs{nlohmann::json{{"image", "nginx"}, {"env", env}}});
  // Compared whole, reported by size: a diff of megabytes helps no one.
  EXPECT_TRUE(body == want) << "body of " << body.size() << " bytes, expected " << want.size();

  // A count whose limit does not fit the Engine's integer is refused before any create.
  for (const char* cpus : {"1e300", "9223372037"}) {
    // Only the inspect reply is scripted: the range check runs after the existence check and
    // before any create, so only the GET is recorded.
    ScriptedEngine engine({reply(404, "{}")});
    // 9223372037 × 1e9 = 9223372037000000000, just above the signed 64-bit maximum
    // 9223372036854775807, so it is refused like 1e300.
    CommandResult r = engine.run("create_container", "web", nlohmann::json{{"image", "nginx"}, {"cpus", cpus}}.dump());
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, std::string("Argumento 'cpus' fora do intervalo: ") + cpus);
    EXPECT_EQ(engine.lines(), std::vector<std::string>{"GET /containers/web/json"});
  }
}

// A create answered "No such image" triggers a pull of the image and one retry of the same create.
TEST(CreateContainer, PullAndRetry) {
  ScriptedEngine engine({reply(404, "{}"), reply(404, R"({"message":"No such image: app:1"})"),
                         reply(200, "{\"status\":\"Pulling\"}\r\n"), reply(201, kCreated), reply(204)});
  CommandResult r = engine.run("create_container", "web", R"({"image":"reg.example/app:1"})");
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Output, std::string("Container web criado/recriado com sucesso: ") + kCreated);
  // The image name is query-encoded for the pull: "/" becomes %2F and ":" becomes %3A.
  std::vector<std::string> want = {"GET /containers/web/json", "POST /containers/create?name=web",
                                   "POST /images/create?fromImage=reg.example%2Fapp%3A1",
                                   "POST /containers/create?name=web", "POST /containers/web/start"};
  ASSERT_EQ(engine.lines(), want);
  // The retry sends exactly the first create's body, and the pull request carries no body.
  EXPECT_EQ(engine.body(3), engine.body(1));
  EXPECT_EQ(engine.body(2), "");

  // Here the first create fails with 500 and a pull still follows; the pull's own 500 does not end
  // the command, so the retried create is sent and its 404 is what the error reports, with no
  // start.
  ScriptedEngine denied({reply(404, "{}"), reply(500, R"({"message":"pull access denied for app"})"),
                         reply(500, R"({"message":"denied"})"), reply(404, R"({"message":"No such image: app"})")});
  r = denied.run("create_container", "web", R"({"image":"app"})");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "Erro ao criar container web apos pull (status 404): <nil>");
  EXPECT_EQ(denied.lines().size(), 4u);
}

// Each case lists the scripted replies, the exact error and how many requests were sent before the
// command stopped.
TEST(CreateContainer, EngineRefusals) {
  struct Case {
    std::vector<std::string> replies;
    std::string error;
    size_t requests;
  };
  // The conflict error repeats the whole reply body, trailing newline included.
  const std::string conflict = "{\"message\":\"Conflict. The container name \\\"/web\\\" is already in use\"}\n";
  const Case cases[] = {
      {{reply(404, "{}"), reply(409, conflict)}, "Erro ao criar container web (status 409): " + conflict, 2},
      {{reply(404, "{}"), reply(201, kCreated), reply(500, R"({"message":"boom"})")},
       "Erro ao iniciar container web (status 500): <nil>", 3},
      {{reply(500, R"({"message":"boom"})")}, "Verificação do container retornou HTTP 500", 1},
      {{reply(404, "{}"), ""}, "", 2},  // create without a reply: the transport's error, checked below
  };
  for (const auto& c : cases) {
    ScriptedEngine engine(c.replies);
    CommandResult r = engine.run("create_container", "web", R"({"image":"nginx"})");
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Output, "");
    // An empty expected error marks the transport-failure case, whose detail is not fixed: only
    // the prefix and a non-empty detail are checked.
    if (c.error.empty()) {
      EXPECT_TRUE(r.Error.starts_with("Erro ao criar container web: ")) << r.Error;
      EXPECT_GT(r.Error.size(), std::string("Erro ao criar container web: ").size());
    } else {
      EXPECT_EQ(r.Error, c.error);
    }
    EXPECT_EQ(engine.lines().size(), c.requests) << c.error;
  }

  // With no Engine at the socket the inspect itself fails, which gives a message different from an
  // HTTP status failure.
  CommandContext unreachable;
  unreachable.dockerSocket = "/nonexistent/docker.sock";
  CommandResult r = executeCommand("c", "create_container", "web", testing::commandArgs(R"({"image":"nginx"})"), unreachable);
  EXPECT_EQ(r.Error, "Não foi possível verificar o container existente");

  // No replies are scripted: target and image are validated before any request, and a null image
  // counts as missing.
  ScriptedEngine none({});
  EXPECT_EQ(none.run("create_container", "", R"({"image":"nginx"})").Error, "Target (nome do container) obrigatorio");
  EXPECT_EQ(none.run("create_container", "web", R"({"image":""})").Error, "Argumento 'image' obrigatorio");
  EXPECT_EQ(none.run("create_container", "web", R"({"image":null})").Error, "Argumento 'image' obrigatorio");
  EXPECT_TRUE(none.lines().empty());
}

// When inspect returns 200 no create is sent; the command either returns the existing Id or
// refuses. Only some keys are compared: APP_MODE, lowercase db_host and a line without '=' never
// block, and an empty requested value such as DB_PASS= or DB_USER= matches a key the container
// lacks. Values split at the first '=', so DB_NAME=a=b matches. Where DB_PASS and DB_HOST both
// differ, DB_PASS, listed first in the request, is named.
TEST(CreateContainer, ExistingContainerGuard) {
  const std::string running =
      R"({"Id":"f00d","Config":{"Env":["DB_HOST=db1","DB_NAME=a=b","PATH=/bin","DB_HOST=db1"]},"State":{"Running":true}})";
  struct Case {
    std::string inspect;
    const char* env;
    bool success;
    std::string text;
  };
  const Case cases[] = {
      {running, "DB_HOST=db2", false, "Container existente possui configuração diferente (DB_HOST); preservado"},
      {running, "APP_MODE=x\nDB_HOST=db1\nDB_NAME=a=b", true, "f00d"},
      {running, "  DB_NAME=a=b  \nDB_PASS=", true, "f00d"},
      {running, "DB_PASS=x\nDB_HOST=db2", false, "Container existente possui configuração diferente (DB_PASS); preservado"},
      {running, "db_host=other\nPOSTGRES_DB", true, "f00d"},
      {running, "POSTGRES_PASSWORD=s", false,
       "Container existente possui configuração diferente (POSTGRES_PASSWORD); preservado"},
      {R"({"Id":"f00d","State":{"Running":true}})", "DB_USER=", true, "f00d"},
      {R"({"Id":"f00d","Config":{"Env":["DB_HOST=db1"]},"State":{"Running":false}})", "", false,
       "Container existente não está ativo; utilize a reativação explícita"},
      {R"({"Id":"","State":{"Running":true}})", "", false, "Container existente não está ativo; utilize a reativação explícita"},
      {R"({"Id":"f00d","State":{"Running":"true"}})", "", false,
       "Container existente não está ativo; utilize a reativação explícita"},
      {R"({"Id":"f00d","Config":{"Env":[1]},"State":{"Running":true}})", "", false,
       "Container existente não está ativo; utilize a reativação explícita"},
      {"not json", "", false, "Container existente não está ativo; utilize a reativação explícita"},
  };
  // A stopped container, an empty Id, a non-boolean Running, a non-string Env entry or an
  // unparsable reply all give the not-active refusal.
  for (const auto& c : cases) {
    ScriptedEngine engine({reply(200, c.inspect)});
    CommandResult r = engine.run("create_container", "web", nlohmann::json{{"image", "nginx"}, {"env", c.env}}.dump());
    EXPECT_EQ(r.Success, c.success) << c.inspect << " / " << c.env;
    EXPECT_EQ(c.success ? r.Output : r.Error, c.text) << c.inspect << " / " << c.env;
    EXPECT_EQ(engine.lines(), std::vector<std::string>{"GET /containers/web/json"});
  }
}

// Empty subclass so these real-Engine tests get their own suite name under TEST_F.
class CreateContainerEngine : public testing::ProvisioningEngine {};

TEST_F(CreateContainerEngine, ProvisionsRunsAndGuards) {
  const std::string name = uniqueName("create");
  track(name);
  const std::string network = makeNetwork("net");
  char dir[] = "/tmp/tvk-bind-XXXXXX";
  // The bind source must exist on the host, so a fresh directory is made and removed at the end.
  ASSERT_NE(mkdtemp(dir), nullptr);
  // cpus 0.5 is 500000000 nanos and 64m is 64 × 1048576 = 67108864 bytes, the values checked after
  // inspect.
  const nlohmann::json args = {
      {"image", testing::kProvisionImage},
      {"network", network},
      {"env", "APP_MODE=prod\n DB_HOST=db1 \nDB_NAME=tenant"},
      {"tz", "UTC"},
      {"volumes", nlohmann::json{{dir, {{"bind", "/data"}, {"mode", "ro"}}}}.dump()},
      {"cpus", "0.5"},
      {"ram_limit", "64m"},
      {"ports", R"({"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":""}]})"},
  };
  // The env lines are trimmed, so " DB_HOST=db1 " shows up as DB_HOST=db1.
  CommandResult r = run("create_container", name, args);
  ASSERT_TRUE(r.Success) << r.Error;
  ASSERT_TRUE(r.Output.starts_with("Container " + name + " criado/recriado com sucesso: {\"Id\":\"")) << r.Output;

  nlohmann::json c = inspect(name);
  ASSERT_TRUE(c.is_object());
  EXPECT_TRUE(c["State"]["Running"].get<bool>());
  const auto& env = c["Config"]["Env"];
  for (const char* line : {"APP_MODE=prod", "DB_HOST=db1", "DB_NAME=tenant", "TZ=UTC"}) {
    EXPECT_NE(std::find(env.begin(), env.end(), line), env.end()) << line << " in " << env;
  }
  EXPECT_EQ(c["Config"]["Labels"]["tarvek.provisioned"], "true");
  EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["Name"], "always");
  // The inspect reply spells the field NanoCpus, unlike NanoCPUs in the create body.
  EXPECT_EQ(c["HostConfig"]["NanoCpus"], 500000000);
  EXPECT_EQ(c["HostConfig"]["Memory"], 67108864);
  EXPECT_EQ(c["HostConfig"]["NetworkMode"], network);
  EXPECT_EQ(c["HostConfig"]["Binds"], nlohmann::json::array({std::string(dir) + ":/data:ro"}));
  EXPECT_TRUE(c["Config"]["ExposedPorts"].contains("8080/tcp"));
  EXPECT_EQ(c["HostConfig"]["PortBindings"]["8080/tcp"][0]["HostIp"], "127.0.0.1");
  EXPECT_TRUE(c["NetworkSettings"]["Networks"].contains(network));
  // The Id is kept to show that the repeated and refused runs leave the same container in place.
  const std::string id = c["Id"];

  // Again with the same database settings: done, nothing changed.
  CommandResult again = run("create_container", name, args);
  EXPECT_TRUE(again.Success) << again.Error;
  EXPECT_EQ(again.Output, id);

  nlohmann::json other = args;
  other["env"] = "DB_HOST=db2";
  // A different DB_HOST is refused and the container stays the same and keeps running.
  CommandResult refused = run("create_container", name, other);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Error, "Container existente possui configuração diferente (DB_HOST); preservado");
  EXPECT_EQ(inspect(name)["Id"], id);
  EXPECT_TRUE(inspect(name)["State"]["Running"].get<bool>());

  // Stopped through a raw Engine call, so the next run meets an existing container that is not
  // running.
  auto stopped = testing::engineCall("POST", "/containers/" + name + "/stop", std::nullopt, socket_);
  ASSERT_EQ(stopped.status, 204) << stopped.body;
  CommandResult inactive = run("create_container", name, args);
  EXPECT_FALSE(inactive.Success);
  EXPECT_EQ(inactive.Error, "Container existente não está ativo; utilize a reativação explícita");
  EXPECT_EQ(inspect(name)["Id"], id);
  EXPECT_FALSE(inspect(name)["State"]["Running"].get<bool>());
  std::filesystem::remove(dir);
}

TEST_F(CreateContainerEngine, DefaultNetworkAndMissingImage) {
  // The default network may exist already from an earlier run on this
  // Engine; the Engine would create a second one of the same name.
  if (testing::engineCall("GET", "/networks/tarvek_net", std::nullopt, socket_).status == 404) {
    // 409 is accepted as well as 201, since the network can appear between the check and the
    // create.
    auto net = testing::engineCall("POST", "/networks/create",
                                      R"({"CheckDuplicate":true,"Driver":"bridge","Name":"tarvek_net"})", socket_);
    ASSERT_TRUE(net.status == 201 || net.status == 409) << net.status << " " << net.body;
  }

  const std::string name = uniqueName("default");
  track(name);
  // With only an image given, the defaults apply: the default network, no binds and the default
  // TZ.
  CommandResult r = run("create_container", name, {{"image", testing::kProvisionImage}});
  ASSERT_TRUE(r.Success) << r.Error;
  nlohmann::json c = inspect(name);
  EXPECT_EQ(c["HostConfig"]["NetworkMode"], "tarvek_net");
  EXPECT_EQ(c["HostConfig"]["Binds"], nlohmann::json::array());
  EXPECT_TRUE(c["State"]["Running"].get<bool>());
  const auto& env = c["Config"]["Env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "TZ=America/Sao_Paulo"), env.end()) << env;

  // No registry is reachable: the pull fails and the second create reports it.
  const std::string missing = uniqueName("noimage");
  track(missing);
  // A unique tag under an absent repository cannot be pulled, so the retried create fails with
  // 404.
  r = run("create_container", missing, {{"image", "tarvek-test/absent:" + missing}});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "Erro ao criar container " + missing + " apos pull (status 404): <nil>");
  // A null inspect shows that no container was left behind.
  EXPECT_TRUE(inspect(missing).is_null());
}

}  // namespace
}  // namespace tarvek
