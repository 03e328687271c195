#include "host/inventory.h"

#include <gtest/gtest.h>

#include "host_test_util.h"
#include "support/fake_http_server.h"

namespace tarvek {
namespace {

using testing::FakeHttpServer;

// The heartbeat inventory of the fixture node: every probe below its root,
// the echo service and the location services on loopback.
TEST(HeartbeatInventory, GathersTheFixtureNode) {
  FakeHttpServer echo;
  echo.reply(200, "203.0.113.7\n", "text/plain");
  FakeHttpServer geo;
  geo.reply(200, R"({"success":true,"country_code":"BR","region":"São Paulo","city":"Campinas","country":"Brazil",)"
                 R"("latitude":-22.9,"longitude":-47.06})");

  InventoryOptions o;
  o.paths = HostPaths{testing::hostFixture("debian")};
  o.publicIP.echoURL = echo.url() + "/";
  o.publicIP.proxy = {};
  o.publicIP.listInterfaces = [] { return std::vector<InterfaceAddress>{}; };
  o.capabilities.paths = o.paths;
  o.capabilities.caddyAnswers = [](const std::string&) { return false; };
  o.capabilities.listInterfaces = [] { return std::vector<InterfaceAddress>{}; };
  o.geo.serviceURLs = {geo.url() + "/"};
  o.geo.proxy = {};
  o.hostname = "node-7";
  HeartbeatInventory inventory(o);

  VPSMetadata m = inventory.gather();
  EXPECT_EQ(m.AgentID, "node-7");
  EXPECT_EQ(m.Hostname, "node-7");
  EXPECT_EQ(m.PublicIP, "203.0.113.7");
  EXPECT_EQ(m.OSName, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(m.CPUCores, processorCount());
  EXPECT_EQ(m.CPUModel, "AMD EPYC 7763 64-Core Processor");
  EXPECT_DOUBLE_EQ(m.TotalRAMGB, 7.755153656005859);
  EXPECT_EQ(m.Timezone, "America/Sao_Paulo");
  EXPECT_EQ(m.Capabilities, (std::vector<std::string>{"Docker", "PostgreSQL", "SSD", "Backup"}));
  EXPECT_EQ(m.Region, "BR");
  EXPECT_EQ(m.City, "Campinas");
  EXPECT_EQ(m.State, "São Paulo");
  EXPECT_EQ(m.CountryCode, "BR");
  EXPECT_DOUBLE_EQ(m.Latitude, -22.9);
  // The loop sets these two.
  EXPECT_EQ(m.Status, "");
  EXPECT_EQ(m.Version, "");

  // The location is asked once; later heartbeats use the cache.
  inventory.gather();
  EXPECT_EQ(geo.requestCount(), 1u);

  // A region that is set is reported as set, and no service is asked.
  o.agentRegion = "Auto";
  o.geo.serviceURLs = {"http://127.0.0.1:9/"};
  EXPECT_EQ(HeartbeatInventory(o).gather().Region, "Auto");
}

}  // namespace
}  // namespace tarvek
