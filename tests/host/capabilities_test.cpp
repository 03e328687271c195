/*
 * Checks getCapabilities, which turns a host tree below a chosen root, an interface lister and an
 * admin-interface probe into capability names in one fixed order. The offline helper injects a
 * probe that returns a fixed flag, so most tests only lay out files in a TempTree. askingCaddyAt
 * leaves the probe at its default, so real HTTP requests go to loopback fake servers, a refused
 * port, silent TCP servers or a running caddy process. The cases cover fixture trees, symlinks and
 * file types, parsing of the rotational flag for SSD, which IPv6 addresses count, and how long a
 * silent admin port may take.
 */
#include "host/capabilities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "caddy_process.h"
#include "host_test_util.h"
#include "support/fake_http_server.h"

extern char** environ;

namespace tarvek {
namespace {

using namespace std::chrono_literals;
using testing::hostFixture;
using testing::iface;
using testing::listerOf;
using testing::TempTree;
using Caps = std::vector<std::string>;

// Capabilities of a tree with the Caddy admin interface answering as told.
CapabilityOptions offline(std::string root, InterfaceLister lister = listerOf({}), bool caddyAnswers = false) {
  CapabilityOptions o;
  o.paths.root = std::move(root);
  // The URL is never contacted: the caddyAnswers lambda ignores the string it is given and returns
  // the flag captured here.
  o.caddyAdminURL = "http://127.0.0.1:1";
  o.caddyAnswers = [caddyAnswers](const std::string&) { return caddyAnswers; };
  o.listInterfaces = std::move(lister);
  return o;
}

TEST(Capabilities, FixtureTrees) {
  // The debian fixture yields four names, in the same fixed order as every other result.
  EXPECT_EQ(getCapabilities(offline(hostFixture("debian"))), (Caps{"Docker", "PostgreSQL", "SSD", "Backup"}));
  EXPECT_EQ(getCapabilities(offline(hostFixture("odd"))), (Caps{"PostgreSQL"}));  // psql alone
}

TEST(Capabilities, AllInFixedOrderAndNoneIsEmpty) {
  TempTree tree;
  // Empty files are enough, because only the existence of each path is checked.
  for (const char* f : {"var/run/docker.sock", "usr/bin/caddy", "usr/bin/pg_dump", "usr/bin/psql", "usr/bin/tar"}) {
    tree.write(f, "");
  }
  tree.write("sys/block/nvme0n1/queue/rotational", "0\n");
  auto v6 = listerOf({iface("eth0", "2001:db8::1")});
  // The order is fixed by getCapabilities and does not follow the order in which the files were
  // written.
  EXPECT_EQ(getCapabilities(offline(tree.root(), v6, true)),
            (Caps{"Docker", "Caddy", "PostgreSQL", "SSD", "IPv6", "Backup"}));

  TempTree empty;
  // A lister that fails, over an empty tree, gives an empty list rather than an error.
  Caps none = getCapabilities(offline(empty.root(), testing::failingLister()));
  EXPECT_TRUE(none.empty());
  // A root that does not exist also gives an empty list.
  EXPECT_TRUE(getCapabilities(offline("/nonexistent/tarvek-root")).empty());
}

TEST(Capabilities, PathTestsFollowLinksAndAcceptAnyFileType) {
  TempTree tree;
  tree.mkdir("var/run/docker.sock");           // a directory exists too
  tree.write("real/tar", "");
  tree.link("usr/bin/tar", tree.path("real/tar"));
  // With the tar link counted and the psql link dangling, only Docker and Backup remain.
  tree.link("usr/bin/psql", tree.path("gone"));  // dangling: not there
  EXPECT_EQ(getCapabilities(offline(tree.root())), (Caps{"Docker", "Backup"}));
}

TEST(Capabilities, SolidStateDisk) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rotational;  // device, content
    bool ssd;
  };
  // SSD is reported as soon as any device reads exactly "0" once blanks are trimmed. "00", "0x"
  // and an empty file do not count.
  const Case cases[] = {
      {"0 and a newline", {{"sda", "1\n"}, {"vdb", "0\n"}}, true},
      {"blanks around 0", {{"vda", " \t0 \n"}}, true},
      {"all rotational", {{"sda", "1\n"}, {"sdb", "1"}}, false},
      {"not exactly 0", {{"sda", "00\n"}, {"sdb", "0x"}, {"sdc", ""}}, false},
      {"no devices", {}, false},
  };
  for (const auto& c : cases) {
    TempTree tree;
    tree.mkdir("sys/block/noqueue");  // an entry without a readable file is passed over
    for (const auto& [dev, content] : c.rotational) tree.write("sys/block/" + dev + "/queue/rotational", content);
    Caps caps = getCapabilities(offline(tree.root()));
    // The tree holds nothing else, so a result equal to {"SSD"} means SSD alone was found.
    EXPECT_EQ(caps == Caps{"SSD"}, c.ssd) << c.name;
  }
}

TEST(Capabilities, TrueIPv6Address) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> list;
    bool ipv6;
  };
  // Link-local and unique-local addresses count as IPv6. Loopback ::1 and IPv4-mapped addresses do
  // not.
  const Case cases[] = {
      {"link-local counts", {iface("lo", "::1"), iface("eth0", "fe80::fc:ff:fe00:1")}, true},
      {"unique-local counts", {iface("eth0", "192.0.2.2"), iface("eth0", "fd00::2")}, true},
      {"loopback only", {iface("lo", "127.0.0.1"), iface("lo", "::1")}, false},
      {"IPv4-mapped is not IPv6", {iface("eth0", "::ffff:192.0.2.2")}, false},
      {"IPv4 only", {iface("eth0", "192.0.2.2")}, false},
  };
  // One tree is reused, because only the lister differs between cases.
  TempTree tree;
  for (const auto& c : cases) {
    Caps caps = getCapabilities(offline(tree.root(), listerOf(c.list)));
    EXPECT_EQ(caps == Caps{"IPv6"}, c.ipv6) << c.name;
  }
  // A lister that fails yields no IPv6 and nothing else.
  EXPECT_TRUE(getCapabilities(offline(tree.root(), testing::failingLister())).empty());
}

// caddyAnswers is left unset, so the default probe runs and sends a real request to adminURL.
CapabilityOptions askingCaddyAt(std::string adminURL, std::string root) {
  CapabilityOptions o;
  o.paths.root = std::move(root);
  o.caddyAdminURL = std::move(adminURL);
  o.listInterfaces = listerOf({});
  return o;
}

TEST(CapabilitiesCaddy, AnyReplyCountsAndTheURLIsConcatenated) {
  TempTree tree;
  testing::FakeHttpServer admin;
  // Any HTTP reply counts as a live admin interface, whatever its status.
  for (int status : {200, 404, 500}) {
    admin.reply(status, "{}");
    EXPECT_EQ(getCapabilities(askingCaddyAt(admin.url(), tree.root())), (Caps{"Caddy"})) << status;
  }
  admin.clear();
  // "/config/" is appended to the URL as given, so a trailing slash produces the target
  // "//config/".
  EXPECT_EQ(getCapabilities(askingCaddyAt(admin.url() + "/", tree.root())), (Caps{"Caddy"}));
  ASSERT_EQ(admin.requestCount(), 1u);
  EXPECT_EQ(admin.requests()[0].target, "//config/");
  EXPECT_EQ(admin.requests()[0].method, "GET");
}

TEST(CapabilitiesCaddy, NoAdminInterfaceFallsBackToTheExecutable) {
  testing::RefusedPort refusedPort;
  const std::string refused = refusedPort.url();
  TempTree bare;
  // A refused port and a URL that does not parse both give nothing when no executable exists.
  EXPECT_TRUE(getCapabilities(askingCaddyAt(refused, bare.root())).empty());
  EXPECT_TRUE(getCapabilities(askingCaddyAt("::not a url::", bare.root())).empty());
  TempTree withBinary;
  withBinary.write("usr/bin/caddy", "");
  // When the admin interface is unreachable, an executable at usr/bin/caddy below the root still
  // yields Caddy.
  EXPECT_EQ(getCapabilities(askingCaddyAt(refused, withBinary.root())), (Caps{"Caddy"}));
}

TEST(CapabilitiesCaddy, SilentAdminPortCostsAboutOneSecond) {
  TempTree tree;
  // One server accepts and then never answers, the other never accepts, so both the read and the
  // connect wait are timed.
  testing::RawTcpServer hanging({.hang = true});
  testing::RawTcpServer neverAccepts({.acceptConnections = false});
  for (auto* server : {&hanging, &neverAccepts}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(getCapabilities(askingCaddyAt(server->url(), tree.root())).empty());
    const auto took = std::chrono::steady_clock::now() - start;
    // Between 0.9 s and 3 s: the probe gives up after about one second in either case.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(CapabilitiesCaddy, RealCaddyAdminInterface) {
  // This test needs a real caddy binary on the machine running it.
  ASSERT_EQ(::access("/usr/bin/caddy", X_OK), 0) << "caddy is not installed at /usr/bin/caddy (scripts/setup.sh installs it)";
  testing::CaddyProcess caddy;
  ASSERT_TRUE(caddy.running()) << caddy.startError();
  TempTree bare;  // no /usr/bin/caddy below this root: only the admin reply can say "Caddy"
  EXPECT_EQ(getCapabilities(askingCaddyAt(caddy.adminURL(), bare.root())), (Caps{"Caddy"}));
  // httpAnswers is also called directly on the config endpoint.
  EXPECT_TRUE(httpAnswers(caddy.adminURL() + "/config/"));
}

}  // namespace
}  // namespace tarvek
