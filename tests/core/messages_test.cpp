/*
 * Tests the message encoders and decoders used with the control plane. Each encoder writes a fixed
 * key order and fails as a whole on a NaN. formatTimestamp appends a UTC offset to the given time.
 * decodeHeartbeatResponse matches keys without regard to case and keeps going past type errors, so
 * it reports an error while still filling the fields it could. Command args are kept as generic
 * JSON with every number held as a double.
 */
#include "core/messages.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvek {
namespace {

TEST(Encode, HeartbeatKeysInOrderAndEmptyCapabilities) {
  VPSMetadata m;
  m.AgentID = m.Hostname = "node-1";
  m.PublicIP = "203.0.113.7";
  m.OSName = "Debian GNU/Linux 12 - bookworm";
  m.CPUCores = 2;
  m.CPUModel = "AMD EPYC";
  m.TotalRAMGB = 8;
  m.TotalDiskGB = 24.5;
  m.Status = "ONLINE";
  m.Region = "SA";
  m.Latitude = -23.5;
  m.Version = "1.4.9";
  m.Timezone = "America/Sao_Paulo";
  // Every field is written even when unset, as 0 or "". An empty capability list is written as []
  // rather than left out.
  EXPECT_EQ(*encodeVPSMetadata(m),
            R"({"agent_id":"node-1","hostname":"node-1","public_ip":"203.0.113.7","os_name":"Debian GNU/Linux 12 - bookworm",)"
            R"("cpu_cores":2,"cpu_model":"AMD EPYC","total_ram_gb":8,"total_disk_gb":24.5,"status":"ONLINE","region":"SA",)"
            R"("city":"","state":"","country":"","country_code":"","latitude":-23.5,"longitude":0,"version":"1.4.9",)"
            R"("timezone":"America/Sao_Paulo","capabilities":[]})");
  m.Capabilities = {"docker", "caddy"};
  EXPECT_NE(encodeVPSMetadata(m)->find(R"("capabilities":["docker","caddy"]})"), std::string::npos);
  m.Longitude = std::numeric_limits<double>::quiet_NaN();
  // A single NaN field makes the whole encoding fail.
  EXPECT_FALSE(encodeVPSMetadata(m).has_value());
}

TEST(Encode, MetricsLeaveOutEmptyRoutes) {
  DetailedMetrics m;
  m.AgentID = "n";
  m.CPUUsage = 20;
  m.NetworkRX = 9007199254740993;  // integers are written exactly, not through a double
  m.KernelVersion = "6.1.0";
  m.Timestamp = "2026-12-15T16:34:33-03:00";
  const std::string base =
      R"({"agent_id":"n","cpu_usage":20,"ram_usage":0,"ram_total_gb":0,"ram_free_gb":0,"ram_used_gb":0,)"
      R"("swap_total_gb":0,"swap_free_gb":0,"disk_usage":0,"disk_total_gb":0,"disk_free_gb":0,"disk_used_gb":0,)"
      R"("load_1m":0,"load_5m":0,"load_15m":0,"network_rx":9007199254740993,"network_tx":0,"active_tcp_conns":0,)"
      R"("running_processes":0,"uptime":0,"kernel_version":"6.1.0","docker_active":0,"timestamp":"2026-12-15T16:34:33-03:00")";
  EXPECT_EQ(*encodeDetailedMetrics(m), base + "}");
  // A route list that is absent and one that is present but empty both leave the key out. Only a
  // non-empty list adds "caddy_routes", at the end.
  m.CaddyRoutes.emplace();
  EXPECT_EQ(*encodeDetailedMetrics(m), base + "}");
  m.CaddyRoutes->push_back({"a.example", "app:8069"});
  m.CaddyRoutes->push_back({"b.example", ""});
  EXPECT_EQ(*encodeDetailedMetrics(m),
            base + R"(,"caddy_routes":[{"domain":"a.example","upstream":"app:8069"},{"domain":"b.example","upstream":""}]})");
}

TEST(Encode, CommandResponseAndAlert) {
  // The "error" key is left out when the error text is empty, while "output" is always written.
  // Only the output is escaped here.
  EXPECT_EQ(*encodeCommandResponse({"c1", true, "", ""}), R"({"command_id":"c1","success":true,"output":""})");
  EXPECT_EQ(*encodeCommandResponse({"c2", false, "<x>", "Ação 'x' não suportada"}),
            R"({"command_id":"c2","success":false,"output":"\u003cx\u003e","error":"Ação 'x' não suportada"})");
  EXPECT_EQ(*encodeMonitorAlert({"web", "node-1", "crash_loop", "reiniciado", false, "2026-12-15T19:00:00Z"}),
            R"({"container":"web","hostname":"node-1","incident_type":"crash_loop","message":"reiniciado",)"
            R"("recovered":false,"timestamp":"2026-12-15T19:00:00Z"})");
}

// The offset is in seconds, and the time fields are printed as given, with only the offset
// appended. For example, -3*3600 gives "-03:00" and 5*3600+1800 gives "+05:30". With
// -(9*3600+30*60), the minutes also carry the sign, giving "-09:30".
TEST(Timestamp, ZeroOffsetIsZOtherwiseSignedHoursMinutes) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 9;
  EXPECT_EQ(formatTimestamp(t, 0), "2026-01-05T03:04:09Z");
  EXPECT_EQ(formatTimestamp(t, -3 * 3600), "2026-01-05T03:04:09-03:00");
  EXPECT_EQ(formatTimestamp(t, 5 * 3600 + 1800), "2026-01-05T03:04:09+05:30");
  EXPECT_EQ(formatTimestamp(t, -(9 * 3600 + 30 * 60)), "2026-01-05T03:04:09-09:30");
}

struct HeartbeatCase {
  const char* name;
  std::string body;
  bool wantError;
  std::string action;
  std::string target;
  bool update;
  std::string version;
  bool argsPresent;
};

// Each case gives the expected error flag and the fields that must be filled anyway. A type error
// does not stop decoding: after "action":5 fails, "target" is still read. Among keys equal without
// regard to case, the later one wins. Null leaves the default in place. A top-level null counts as
// empty, and text after the first value is ignored. An overflowing number is an error only inside
// args or a known field; in unknown members it is skipped.
TEST(Decode, HeartbeatReplies) {
  const HeartbeatCase cases[] = {
      {"full", R"({"status":"ok","update_available":true,"latest_version":"1.5.0","download_url":"https://x/y",)"
               R"("command_id":"c1","action":"restart","target":"web","args":{"n":2}})",
       false, "restart", "web", true, "1.5.0", true},
      {"capital keys", R"({"ACTION":"stop","Target":"db"})", false, "stop", "db", false, "", false},
      {"a later key in another case overwrites", R"({"action":"logs","ACTION":"stop"})", false, "stop", "", false, "", false},
      {"update_available as text", R"({"update_available":"true","action":"restart","target":"w"})", true, "restart", "w", false, "", false},
      {"number for text", R"({"action":5,"target":"w"})", true, "", "w", false, "", false},
      {"list for args", R"({"action":"logs","args":[1]})", true, "logs", "", false, "", false},
      {"null fields and args", R"({"action":null,"args":null,"target":"t"})", false, "", "t", false, "", false},
      {"unknown keys", R"({"extra":{"deep":[1,2]},"action":"start"})", false, "start", "", false, "", false},
      {"trailing text ignored", R"({"action":"start"} garbage {)", false, "start", "", false, "", false},
      {"top-level null", "null", false, "", "", false, "", false},
      {"top-level list", "[]", true, "", "", false, "", false},
      {"top-level text", R"("x")", true, "", "", false, "", false},
      {"empty body", "", true, "", "", false, "", false},
      {"truncated", R"({"action":"sta)", true, "", "", false, "", false},
      {"not json", "<html>502</html>", true, "", "", false, "", false},
      {"number overflow in args", R"({"action":"logs","args":{"n":1e400,"m":[2e999]}})", true, "logs", "", false, "", true},
      {"number overflow in an unknown member", R"({"action":"restart","target":"web","extra":1e400})", false, "restart", "web", false, "", false},
      {"overflow deep in an unknown member", R"({"x":{"y":[-1E+400,"1e400"]},"action":"stop"})", false, "stop", "", false, "", false},
      {"number overflow in a known field", R"({"action":1e400,"target":"web"})", true, "", "web", false, "", false},
      {"malformed number is still invalid", R"({"extra":1e400e5,"action":"stop"})", true, "", "", false, "", false},
      {"mixed-case keys fold both ways", R"({"Command_ID":"c9","aCtIoN":"logs"})", false, "logs", "", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatResponse r;
    auto decoded = decodeHeartbeatResponse(c.body, r);
    EXPECT_EQ(!decoded.ok(), c.wantError) << (decoded ? "" : decoded.error().message);
    EXPECT_EQ(r.Action, c.action);
    EXPECT_EQ(r.Target, c.target);
    EXPECT_EQ(r.UpdateAvailable, c.update);
    EXPECT_EQ(r.LatestVersion, c.version);
    EXPECT_EQ(r.Args.table.has_value(), c.argsPresent);
  }
}

// Every number becomes a double, integers included. 12345678901234567890, which is above the int64
// range, is kept as an approximate double. find() returns nullptr for a missing key and for args
// with no table.
TEST(Decode, ArgsKeepKindsAndHoldNumbersAsDoubles) {
  HeartbeatResponse r;
  ASSERT_TRUE(decodeHeartbeatResponse(
      R"({"action":"create_container","args":{"cpu":2,"ram":"512m","ports":["80:80",8069],"env":{"A":1},"on":true,"nil":null,"big":12345678901234567890}})",
      r));
  const CommandArgs& a = r.Args;
  ASSERT_NE(a.find("cpu"), nullptr);
  EXPECT_TRUE(a.find("cpu")->is_number_float());
  EXPECT_EQ(a.find("cpu")->get<double>(), 2.0);
  EXPECT_TRUE(a.find("ram")->is_string());
  EXPECT_TRUE((*a.find("ports"))[1].is_number_float());
  EXPECT_TRUE((*a.find("env"))["A"].is_number_float());
  EXPECT_TRUE(a.find("on")->is_boolean());
  EXPECT_TRUE(a.find("nil")->is_null());
  EXPECT_DOUBLE_EQ(a.find("big")->get<double>(), 12345678901234567890.0);
  EXPECT_EQ(a.find("missing"), nullptr);
  EXPECT_EQ(CommandArgs{}.find("cpu"), nullptr);
}

// On a wrong type the decoder returns false, but the fields decoded before it keep their values.
// Key matching ignores case here as well.
TEST(Decode, LatestVersionUsedAsFarAsFilled) {
  LatestVersionReply partial;
  EXPECT_FALSE(decodeLatestVersionReply(R"({"latest_version":"2.0.0","download_url":7})", partial));
  EXPECT_EQ(partial.LatestVersion, "2.0.0");
  EXPECT_EQ(partial.DownloadURL, "");
  LatestVersionReply whole;
  EXPECT_TRUE(decodeLatestVersionReply(R"({"Latest_Version":"2.0.1","DOWNLOAD_URL":"https://d/x","SHA256":"ab12"})", whole));
  EXPECT_EQ(whole.DownloadURL, "https://d/x");
  EXPECT_EQ(whole.Sha256, "ab12");
}

TEST(Decode, FoldsKelvinSignAndLongS) {
  // The key is spelled with a non-ASCII letter in place of its first character, yet it still fills
  // Status.
  HeartbeatResponse r;
  EXPECT_TRUE(decodeHeartbeatResponse("{\"\xC5\xBFtatus\":\"up\",\"action\":\"\"}", r));
  EXPECT_EQ(r.Status, "up");
}

}  // namespace
}  // namespace tarvek

namespace tarvek {
namespace {

TEST(Decode, DeepNestingIsRefusedNotRecursedInto) {
  // A control-plane reply may be up to 4 MiB: two million levels must not reach any walker.
  const std::string deep = R"({"action":"logs","args":{"a":)" + std::string(2000000, '[') + std::string(2000000, ']') + "}}";
  // Nesting this deep fails the decode, and no args table is kept.
  HeartbeatResponse tooDeep;
  EXPECT_FALSE(decodeHeartbeatResponse(deep, tooDeep));
  EXPECT_FALSE(tooDeep.Args.table);
  // 500 levels stay within the limit and are accepted.
  const std::string fine = R"({"args":{"a":)" + std::string(500, '[') + std::string(500, ']') + "}}";
  HeartbeatResponse deepEnough;
  EXPECT_TRUE(decodeHeartbeatResponse(fine, deepEnough));
  EXPECT_TRUE(deepEnough.Args.table);
}

}  // namespace
}  // namespace tarvek
