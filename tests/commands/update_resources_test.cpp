// "update_resources": the in-place update and the WORKERS recreate with its
// refusals against a scripted Engine, the inspected configuration written
// back, and both paths on the real Engine.
#include <gtest/gtest.h>

#include "commands/container_config.h"
#include "commands/dispatcher.h"
#include "provisioning_support.h"

namespace tarvek {
namespace {

using testing::reply;
using testing::ScriptedEngine;

// An inspect reply as the Engine writes it: members out of order, the CPU
// limit named "NanoCpus", a limit beyond 2^53 that must come back exact.
const std::string kInspect =
    R"({"Id":"old","Name":"/web","Config":{"Image":"app:1","Env":["A=1","WORKERS=2","WORKERS=3"],"Cmd":["run"],)"
    R"("Labels":{"z":"1","a":"2"},"StopTimeout":null},)"
    R"("HostConfig":{"NanoCpus":0,"Memory":0,"MemorySwap":9007199254740993,"CpuShares":1.5,"Binds":["/s:/d:rw"]}})"
    "\n";
// The create body expected when the unchanged configuration is posted back: the members of
// "Config" sorted by key, with "HostConfig" added as one of them and "Id" and "Name" dropped. Both
// WORKERS entries are kept, the 9007199254740993 swap limit stays exact and CpuShares stays 1.5.
const std::string kOriginalBody =
    R"({"Cmd":["run"],"Env":["A=1","WORKERS=2","WORKERS=3"],)"
    R"("HostConfig":{"Binds":["/s:/d:rw"],"CpuShares":1.5,"Memory":0,"MemorySwap":9007199254740993,"NanoCpus":0},)"
    R"("Image":"app:1","Labels":{"a":"2","z":"1"},"StopTimeout":null})";
// The same body after workers 4 and cpus 2. Only the first WORKERS entry is rewritten, so
// WORKERS=3 stays, and 2 cpus become 2 × 10^9 = 2000000000 in the existing "NanoCpus" member,
// whose spelling is kept.
const std::string kRecreateBody =
    R"({"Cmd":["run"],"Env":["A=1","WORKERS=4","WORKERS=3"],)"
    R"("HostConfig":{"Binds":["/s:/d:rw"],"CpuShares":1.5,"Memory":0,"MemorySwap":9007199254740993,"NanoCpus":2000000000},)"
    R"("Image":"app:1","Labels":{"a":"2","z":"1"},"StopTimeout":null})";
// Reply to the create; the success output ends with it verbatim.
constexpr char kCreated[] = R"({"Id":"new","Warnings":[]})";

TEST(UpdateResources, InPlaceBodies) {
  struct Case {
    const char* args;
    const char* body;
  };
  // Each limit is parsed on its own into the update body: "1.5" cpus gives 1.5 × 10^9 = 1500000000
  // NanoCPUs and "1g" gives 2^30 = 1073741824 bytes. An unparsable or negative cpus is left out,
  // while an unparsable ram_limit still sends Memory 0 and "-1g" sends the negative size. A
  // numeric cpus is read too, and an empty workers keeps the in-place path.
  const Case cases[] = {
      {R"({"cpus":"1.5"})", R"({"NanoCPUs":1500000000})"},
      {R"({"ram_limit":"1g","cpus":"0.5"})", R"({"Memory":1073741824,"NanoCPUs":500000000})"},
      {"{}", "{}"},
      {R"({"cpus":"abc"})", "{}"},
      {R"({"ram_limit":"abc"})", R"({"Memory":0})"},
      {R"({"ram_limit":"-1g","cpus":"-1"})", R"({"Memory":-1073741824})"},
      {R"({"cpus":2,"workers":""})", R"({"NanoCPUs":2000000000})"},
  };
  for (const auto& c : cases) {
    // A fresh engine per case, since each script is used up in order: the inspect reply, then the
    // update's.
    ScriptedEngine engine({reply(200, kInspect), reply(200, R"({"Warnings":null})")});
    CommandResult r = engine.run("update_resources", "web", c.args);
    EXPECT_TRUE(r.Success) << c.args << ": " << r.Error;
    EXPECT_EQ(r.Output, R"(Limites atualizados: web. Detalhes: {"Warnings":null})");
    std::vector<std::string> want = {"GET /containers/web/json", "POST /containers/web/update"};
    ASSERT_EQ(engine.lines(), want) << c.args;
    EXPECT_EQ(engine.body(1), c.body) << c.args;
  }

  // Workers without a "Config" to recreate from: the limits go in place.
  ScriptedEngine bare({reply(200, R"({"HostConfig":{}})"), reply(200, "{}")});
  // The target is escaped as one path segment, so "a/b" goes out as a%2Fb, and "1m" becomes 2^20 =
  // 1048576.
  EXPECT_TRUE(bare.run("update_resources", "a/b", R"({"workers":"4","ram_limit":"1m"})").Success);
  std::vector<std::string> want = {"GET /containers/a%2Fb/json", "POST /containers/a%2Fb/update"};
  EXPECT_EQ(bare.lines(), want);
  EXPECT_EQ(bare.body(1), R"({"Memory":1048576})");
}

TEST(UpdateResources, RefusalsAndUnreachableEngine) {
  const std::string missing = "{\"message\":\"No such container: web\"}\n";
  // A refused inspect ends the command after one request; the Engine's body comes back in the
  // error with its trailing newline dropped.
  ScriptedEngine gone({reply(404, missing)});
  CommandResult r = gone.run("update_resources", "web", R"({"cpus":"1","workers":"2"})");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, R"(Docker respondeu com erro (404): {"message":"No such container: web"})");
  EXPECT_EQ(gone.lines().size(), 1u);

  // A refused update fails with empty output even though the inspect succeeded.
  ScriptedEngine refused({reply(200, kInspect), reply(400, R"({"message":"Range of CPUs is from 0.01 to 2.00"})")});
  r = refused.run("update_resources", "web", R"({"cpus":"64"})");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, R"(Docker respondeu com erro (400): {"message":"Range of CPUs is from 0.01 to 2.00"})");
  EXPECT_EQ(r.Output, "");

  // An empty script answers anything with 599, yet no request is made, because an out-of-range
  // cpus is refused before the inspect.
  ScriptedEngine huge({});
  r = huge.run("update_resources", "web", R"({"cpus":"1e300","workers":"2"})");
  EXPECT_EQ(r.Error, "Argumento 'cpus' fora do intervalo: 1e300");
  EXPECT_TRUE(huge.lines().empty());

  // A socket that cannot be reached gives the inspect prefix followed by a non-empty transport
  // message.
  CommandContext unreachable;
  unreachable.dockerSocket = "/nonexistent/docker.sock";
  r = executeCommand("c", "update_resources", "web", testing::commandArgs(R"({"cpus":"1"})"), unreachable);
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Error.starts_with("Erro ao inspecionar container: ")) << r.Error;
  EXPECT_GT(r.Error.size(), std::string("Erro ao inspecionar container: ").size());
}

TEST(UpdateResources, RecreateWithWorkers) {
  // Script of the recreate path in order: inspect, stop, remove, create under the same name,
  // start.
  ScriptedEngine engine({reply(200, kInspect), reply(204), reply(204), reply(201, kCreated), reply(204)});
  CommandResult r = engine.run("update_resources", "web", R"({"workers":"4","cpus":"2"})");
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Output, std::string("Container web recriado com sucesso com novos limites. Detalhes: ") + kCreated);
  std::vector<std::string> want = {"GET /containers/web/json", "POST /containers/web/stop", "DELETE /containers/web",
                                   "POST /containers/create?name=web", "POST /containers/web/start"};
  ASSERT_EQ(engine.lines(), want);
  EXPECT_EQ(engine.body(3), kRecreateBody);

  struct Case {
    std::string inspect;
    const char* args;
    std::string env;  // the "Env" written back
  };
  // How WORKERS lands in Env: appended when absent and written over an empty "WORKERS=". Names are
  // matched case-sensitively, so "workers=1" and the non-string 7 stay. A numeric 1000000 is
  // written as "1e+06", and a null Env is replaced by an array holding just the new entry.
  const Case cases[] = {
      {R"({"Config":{"Env":["A=1"]},"HostConfig":{}})", R"({"workers":"4"})", R"(["A=1","WORKERS=4"])"},
      {R"({"Config":{"Env":["A=1","WORKERS="]},"HostConfig":{}})", R"({"workers":4})", R"(["A=1","WORKERS=4"])"},
      {R"({"Config":{"Env":[7,"workers=1"]},"HostConfig":{}})", R"({"workers":1000000})",
       R"([7,"workers=1","WORKERS=1e+06"])"},
      {R"({"Config":{"Env":null},"HostConfig":{}})", R"({"workers":"2"})", R"(["WORKERS=2"])"},
  };
  for (const auto& c : cases) {
    // Replies of 304 to stop and start still count as success here.
    ScriptedEngine e({reply(200, c.inspect), reply(304), reply(204), reply(201, kCreated), reply(304)});
    EXPECT_TRUE(e.run("update_resources", "web", c.args).Success) << c.inspect;
    ASSERT_EQ(e.lines().size(), 5u);
    // Only what inspect gave is written back, so the body holds Env and the empty HostConfig
    // alone.
    EXPECT_EQ(e.body(3), R"({"Env":)" + c.env + R"(,"HostConfig":{}})") << c.inspect;
  }

  // A "Memory" written in another case is the member the new limit replaces;
  // without a HostConfig the body carries null for it.
  ScriptedEngine folded({reply(200, R"({"Config":{},"HostConfig":{"memory":1,"MEMORY":2,"NanoCPUs":3}})"), reply(204),
                         reply(204), reply(201, kCreated), reply(204)});
  // Of "memory" and "MEMORY" only the latter remains, holding 1m = 1048576; "NanoCPUs" keeps 3
  // since no cpus was given.
  EXPECT_TRUE(folded.run("update_resources", "web", R"({"workers":"1","ram_limit":"1m"})").Success);
  EXPECT_EQ(folded.body(3), R"({"Env":["WORKERS=1"],"HostConfig":{"MEMORY":1048576,"NanoCPUs":3}})");
  ScriptedEngine noHost({reply(200, R"({"Config":{"Image":"x"}})"), reply(204), reply(204), reply(201, kCreated),
                         reply(204)});
  // The cpus limit has no HostConfig to go in and appears nowhere in the body.
  EXPECT_TRUE(noHost.run("update_resources", "web", R"({"workers":"1","cpus":"1"})").Success);
  EXPECT_EQ(noHost.body(3), R"({"Env":["WORKERS=1"],"HostConfig":null,"Image":"x"})");
}

TEST(UpdateResources, RecreateRefusals) {
  const std::string boom = "{\"message\":\"boom\"}\n";
  const std::string refusal = R"(Docker respondeu com erro (500): {"message":"boom"})";
  const std::string inspectLine = "GET /containers/web/json";
  const std::string stop = "POST /containers/web/stop";
  const std::string del = "DELETE /containers/web";
  const std::string create = "POST /containers/create?name=web";
  const std::string start = "POST /containers/web/start";
  struct Case {
    std::vector<std::string> replies;
    std::string error;
    std::vector<std::string> lines;
  };
  // Each refusal along the way and the requests it leaves. A refused stop ends there, and a
  // refused remove still sends a start for the stopped original. A refused create is followed by a
  // second create and a start, while a refused start after the create ends there.
  const Case cases[] = {
      {{reply(200, kInspect), reply(500, boom)}, "Erro ao parar container: " + refusal, {inspectLine, stop}},
      {{reply(200, kInspect), reply(204), reply(409, boom)},
       "Erro ao remover container: Docker respondeu com erro (409): {\"message\":\"boom\"}",
       {inspectLine, stop, del, start}},
      {{reply(200, kInspect), reply(204), reply(204), reply(500, boom), reply(201, kCreated), reply(204)},
       "Erro ao recriar container: " + refusal,
       {inspectLine, stop, del, create, create, start}},
      // The restore is refused too: still the recreate's error, nothing more sent.
      {{reply(200, kInspect), reply(204), reply(204), reply(400, boom), reply(400, boom)},
       "Erro ao recriar container: Docker respondeu com erro (400): {\"message\":\"boom\"}",
       {inspectLine, stop, del, create, create}},
      {{reply(200, kInspect), reply(204), reply(204), reply(201, kCreated), reply(500, boom)},
       "Erro ao iniciar container recriado: " + refusal,
       {inspectLine, stop, del, create, start}},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine(c.replies);
    CommandResult r = engine.run("update_resources", "web", R"({"workers":"4","cpus":"2"})");
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Output, "");
    EXPECT_EQ(r.Error, c.error);
    ASSERT_EQ(engine.lines(), c.lines) << c.error;
    // A create at index 4 is the restore; its body must be the original configuration, not the
    // updated one.
    if (c.lines.size() > 4 && c.lines[4] == create) {
      EXPECT_EQ(engine.body(3), kRecreateBody);
      EXPECT_EQ(engine.body(4), kOriginalBody);  // the container as it was, limits and WORKERS unchanged
    }
  }

  // A create that gets no reply at all: the transport's error, and the original comes back.
  ScriptedEngine silent({reply(200, kInspect), reply(204), reply(204), "", reply(201, kCreated), reply(204)});
  // The error has the recreate prefix but no Engine status text, and the restore's create and
  // start make six requests in all.
  CommandResult r = silent.run("update_resources", "web", R"({"workers":"4"})");
  EXPECT_TRUE(r.Error.starts_with("Erro ao recriar container: ")) << r.Error;
  EXPECT_EQ(r.Error.find("Docker respondeu"), std::string::npos) << r.Error;
  EXPECT_EQ(silent.lines().size(), 6u);
  EXPECT_EQ(silent.body(4), kOriginalBody);
}

TEST(InspectedConfig, WrittenBackAsTheSameTree) {
  // The Engine's create form of what inspect gave, as a table of reply bodies.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"Config":{"b":1e3,"a":[1.0,-0,2.5e-7,1e21,12345678901234567890]},"HostConfig":{}} trailing)",
       R"({"HostConfig":{},"a":[1,0,2.5e-7,1e+21,12345678901234567890],"b":1000})"},
      {R"({"Config":{"HostConfig":"shadowed","x":"<&>"},"HostConfig":[]})", R"({"HostConfig":null,"x":"\u003c\u0026\u003e"})"},
      {R"({"Config":{"k":"\u00e9\ud83d\ude00"}})", "{\"HostConfig\":null,\"k\":\"\xc3\xa9\xf0\x9f\x98\x80\"}"},
      {R"({"Config":{"dup":1,"dup":2},"HostConfig":{"Memory":-9223372036854775808}})",
       R"({"HostConfig":{"Memory":-9223372036854775808},"dup":2})"},
  };
  for (const auto& [body, want] : cases) {
    InspectedConfig inspected = decodeInspectedConfig(body);
    ASSERT_TRUE(inspected.config) << body;
    EXPECT_EQ(encodeCreateFromInspect(inspected), std::optional<std::string>(want)) << body;
  }
  // Input that yields neither a config nor a host config: empty text, null, an array, a non-object
  // Config, truncated JSON and a number outside double range.
  for (const char* body : {"", "null", "[]", R"({"Config":1,"HostConfig":"x"})", "{\"Config\":{", "1e400"}) {
    InspectedConfig inspected = decodeInspectedConfig(body);
    EXPECT_FALSE(inspected.config) << body;
    EXPECT_FALSE(inspected.hostConfig) << body;
  }
}

// Runs update_resources against the real Engine through the provisioning fixture, which removes
// tracked containers and made networks afterwards.
class UpdateResourcesEngine : public testing::ProvisioningEngine {
 protected:
  // A running container of the provisioning image with `env`.
  std::string startContainer(const std::string& name, const nlohmann::json& env) {
    // Restart policy, label and 128 MiB (134217728) of memory are set so the recreate test can
    // check that they survive.
    nlohmann::json config = {{"Image", testing::kProvisionImage},
                             {"Env", env},
                             {"Labels", {{"keep", "me"}}},
                             {"HostConfig", {{"RestartPolicy", {{"Name", "unless-stopped"}}}, {"Memory", 134217728}}}};
    auto reply = testing::engineCall("POST", "/containers/create?name=" + name, config.dump(), socket_);
    EXPECT_EQ(reply.status, 201) << reply.body;
    // Tracked before the start so the container is removed even if a later step fails.
    track(name);
    std::string id = nlohmann::json::parse(reply.body)["Id"];
    start(id);
    return id;
  }
};

// An in-place update keeps the Id and the running state; "96m" is 96 × 1048576 = 100663296 bytes.
TEST_F(UpdateResourcesEngine, InPlaceLimits) {
  const std::string name = uniqueName("limits");
  const std::string id = startContainer(name, {"A=1"});
  CommandResult r = run("update_resources", name, {{"cpus", "0.5"}, {"ram_limit", "96m"}});
  ASSERT_TRUE(r.Success) << r.Error;
  EXPECT_TRUE(r.Output.starts_with("Limites atualizados: " + name + ". Detalhes: {")) << r.Output;
  nlohmann::json c = inspect(name);
  EXPECT_EQ(c["Id"], id);
  EXPECT_EQ(c["HostConfig"]["NanoCpus"], 500000000);
  EXPECT_EQ(c["HostConfig"]["Memory"], 100663296);
  EXPECT_TRUE(c["State"]["Running"].get<bool>());

  // A container that does not exist gives the Engine's 404, whose message names it.
  const std::string absent = uniqueName("absent");
  r = run("update_resources", absent, {{"cpus", "1"}});
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Error.starts_with("Docker respondeu com erro (404): ")) << r.Error;
  EXPECT_NE(r.Error.find(absent), std::string::npos) << r.Error;
}

// Workers force a recreate: a new Id, WORKERS=4 replacing WORKERS=2 and one cpu. The memory limit,
// restart policy, labels, command and image stay as they were.
TEST_F(UpdateResourcesEngine, WorkersRecreateKeepsTheRest) {
  const std::string name = uniqueName("workers");
  const std::string oldID = startContainer(name, {"A=1", "WORKERS=2"});
  nlohmann::json before = inspect(name);

  CommandResult r = run("update_resources", name, {{"workers", "4"}, {"cpus", "1"}});
  ASSERT_TRUE(r.Success) << r.Error;
  EXPECT_TRUE(r.Output.starts_with("Container " + name + " recriado com sucesso com novos limites. Detalhes: {\"Id\":\""))
      << r.Output;
  nlohmann::json after = inspect(name);
  ASSERT_TRUE(after.is_object());
  EXPECT_NE(after["Id"], oldID);
  EXPECT_TRUE(after["State"]["Running"].get<bool>());
  const auto& env = after["Config"]["Env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "WORKERS=4"), env.end()) << env;
  EXPECT_NE(std::find(env.begin(), env.end(), "A=1"), env.end()) << env;
  EXPECT_EQ(std::find(env.begin(), env.end(), "WORKERS=2"), env.end()) << env;
  EXPECT_EQ(after["HostConfig"]["NanoCpus"], 1000000000);
  EXPECT_EQ(after["HostConfig"]["Memory"], 134217728);
  EXPECT_EQ(after["HostConfig"]["RestartPolicy"], before["HostConfig"]["RestartPolicy"]);
  EXPECT_EQ(after["Config"]["Labels"], before["Config"]["Labels"]);
  EXPECT_EQ(after["Config"]["Cmd"], before["Config"]["Cmd"]);
  EXPECT_EQ(after["Config"]["Image"], before["Config"]["Image"]);
}

}  // namespace
}  // namespace tarvek
