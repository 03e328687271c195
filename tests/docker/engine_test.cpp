// The socket client against the real Docker Engine that scripts/test.sh starts
// (scripts/services/dockerd-start.sh), with the busybox image it imports.
// The Engine is shared with every other integration test of the suite, so each
// test works on containers of its own names and never assumes an empty Engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "docker/container_list.h"
#include "docker/path_encoding.h"
#include "docker/socket_client.h"
#include "support/docker_engine_fixture.h"

namespace tarvek {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;


class DockerEngine : public testing::RealDockerEngine {
 protected:
  const ContainerListEntry* findByName(const ContainerList& list, const std::string& name) {
    for (const auto& entry : list) {
      auto names = entry.find("Names");
      if (names != entry.end() && names->is_array() && !names->empty() && (*names)[0] == "/" + name) return &entry;
    }
    return nullptr;
  }
};

TEST_F(DockerEngine, ListingHoldsRunningExitedAndCreatedContainers) {
  const std::string running = uniqueName("running");
  const std::string exited = uniqueName("exited");
  const std::string fresh = uniqueName("created");
  const std::string runningId = create(running, {"sleep", "300"});
  const std::string exitedId = create(exited, {"true"});
  const std::string freshId = create(fresh, {"true"});
  ASSERT_FALSE(runningId.empty() || exitedId.empty() || freshId.empty());
  start(runningId);
  start(exitedId);
  waitForExit(exitedId);

  auto list = listDockerContainers(socket_);
  ASSERT_TRUE(list.has_value());
  const std::tuple<std::string, std::string, std::string> want[] = {
      {running, runningId, "running"}, {exited, exitedId, "exited"}, {fresh, freshId, "created"}};
  for (const auto& [name, id, state] : want) {
    const ContainerListEntry* entry = findByName(*list, name);
    ASSERT_NE(entry, nullptr) << name << " missing from the listing";
    EXPECT_EQ(entry->value("Id", ""), id);
    EXPECT_EQ(entry->value("State", ""), state);
    EXPECT_TRUE(entry->at("Status").is_string());
    EXPECT_EQ((*entry)["Labels"]["tarvek.test"], "1");
    EXPECT_TRUE((*entry)["Created"].is_number_float());
  }
}

TEST_F(DockerEngine, StopOfAMissingContainerIsTheEngines404) {
  const std::string missing = uniqueName("missing");
  const std::string path = "/containers/" + escapePathSegment(missing) + "/stop";

  auto plain = dockerSocketHTTP("POST", path, std::nullopt, socket_);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  auto message = Json::parse(plain.value(), nullptr, false);
  ASSERT_TRUE(message.is_object()) << plain.value();
  EXPECT_EQ(message.value("message", ""), "No such container: " + missing);

  auto withStatus = dockerSocketHTTPStatus("POST", path, std::nullopt, socket_);
  ASSERT_TRUE(withStatus.ok()) << withStatus.error().message;
  EXPECT_EQ(withStatus->status, 404);
  EXPECT_EQ(withStatus->body, plain.value());
}

TEST_F(DockerEngine, NameWithSlashAndQuestionMarkIsOneSegment) {
  // Were the name split, the Engine would route "/containers/x/y" and answer
  // "page not found" instead of naming the whole text.
  const std::string name = uniqueName("x/y?all=true");
  auto reply = dockerSocketHTTPStatus("GET", "/containers/" + escapePathSegment(name) + "/json", std::nullopt, socket_);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(Json::parse(reply->body, nullptr, false).value("message", ""), "No such container: " + name);
}

TEST_F(DockerEngine, EmptyListingIsAnEmptyList) {
  // Other tests share this Engine, so the empty listing is asked for with a
  // filter that matches nothing; the filter itself travels query-encoded.
  Json filters = {{"name", {"^/" + uniqueName("never-created") + "$"}}};
  auto reply = dockerSocketHTTP("GET", "/containers/json?all=true&size=false&filters=" +
                                           escapeQueryComponent(filters.dump()),
                                std::nullopt, socket_);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  auto list = decodeContainerList(reply.value());
  ASSERT_TRUE(list.has_value()) << reply.value();
  EXPECT_TRUE(list->empty()) << reply.value();
  EXPECT_EQ(countJsonArrayElements(reply.value()), 0);
}

TEST_F(DockerEngine, RunningCountEqualsTheEnginesOwn) {
  // One running and one exited container, so counting every container would
  // not pass for counting the running ones.
  const std::string runningId = create(uniqueName("running"), {"sleep", "300"});
  const std::string exitedId = create(uniqueName("exited"), {"true"});
  ASSERT_FALSE(runningId.empty() || exitedId.empty());
  start(runningId);
  start(exitedId);
  waitForExit(exitedId);

  auto engineRunning = [&]() -> int64_t {
    auto info = dockerSocketHTTP("GET", "/info", std::nullopt, socket_);
    EXPECT_TRUE(info.ok());
    return Json::parse(info.value(), nullptr, false).value("ContainersRunning", int64_t{-1});
  };
  // Other tests start and stop containers meanwhile: compare at a moment when
  // the Engine's own figure held still around the listing.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<int64_t> counted;
  int64_t before = -1;
  int64_t after = -2;
  while (std::chrono::steady_clock::now() < deadline) {
    before = engineRunning();
    auto listing = dockerSocketHTTP("GET", "/containers/json", std::nullopt, socket_);
    ASSERT_TRUE(listing.ok()) << listing.error().message;
    counted = countJsonArrayElements(listing.value());
    after = engineRunning();
    if (before == after && counted == before) break;
    std::this_thread::yield();
  }
  ASSERT_TRUE(counted.has_value());
  EXPECT_GE(*counted, 1);
  EXPECT_EQ(before, after) << "the Engine's running count never held still";
  EXPECT_EQ(*counted, before);
}

TEST_F(DockerEngine, ExecStartIsReadToTheEndOfTheCommand) {
  const std::string id = create(uniqueName("exec"), {"sleep", "300"});
  ASSERT_FALSE(id.empty());
  start(id);
  Json exec = {{"AttachStdout", true}, {"AttachStderr", true}, {"Cmd", {"sh", "-c", "sleep 1; echo finished"}}};
  auto created =
      dockerSocketHTTPStatus("POST", "/containers/" + escapePathSegment(id) + "/exec", exec.dump(), socket_);
  ASSERT_TRUE(created.ok()) << created.error().message;
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string execId = Json::parse(created->body, nullptr, false).value("Id", "");
  ASSERT_FALSE(execId.empty());

  auto output = dockerSocketHTTPStatus("POST", "/exec/" + escapePathSegment(execId) + "/start",
                                       std::string(R"({"Detach":false,"Tty":false})"), socket_);
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(output->status, 200);
  // One stdout frame: stream 1, three zero bytes, a big-endian length, the text.
  EXPECT_EQ(output->body, std::string("\x01\0\0\0\0\0\0\x09" "finished\n", 17));

  auto inspected = dockerSocketHTTP("GET", "/exec/" + escapePathSegment(execId) + "/json", std::nullopt, socket_);
  ASSERT_TRUE(inspected.ok()) << inspected.error().message;
  auto state = Json::parse(inspected.value(), nullptr, false);
  EXPECT_EQ(state.value("Running", true), false);
  EXPECT_EQ(state.value("ExitCode", -1), 0);
}

TEST_F(DockerEngine, CallsFromSeveralThreadsRunIndependently) {
  constexpr int kThreads = 6;
  constexpr int kCallsEach = 5;
  std::atomic<int> listed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        if (listDockerContainers(socket_).has_value()) ++listed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(listed.load(), kThreads * kCallsEach);
}

}  // namespace
}  // namespace tarvek
