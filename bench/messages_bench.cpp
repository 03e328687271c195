/*
 * Times encoding a metrics message with every field set and decoding a heartbeat reply that
 * carries a command with nested arguments. fullMetrics builds the one value that the encode
 * benchmark reuses on every iteration. Both benchmarks report bytes processed, so the results read
 * as throughput.
 */
#include <benchmark/benchmark.h>

#include "core/messages.h"

namespace {

tarvek::DetailedMetrics fullMetrics() {
  tarvek::DetailedMetrics m;
  m.AgentID = "node-sao-paulo-01.tarvek.example";
  m.CPUUsage = 12.345678901234567;
  m.RAMUsage = 43.21;
  m.RAMTotalGB = 7.765625;
  m.RAMFreeGB = 4.41015625;
  m.RAMUsedGB = 3.35546875;
  m.SwapTotalGB = 2;
  m.SwapFreeGB = 1.9990234375;
  m.DiskUsage = 61.803398874989485;
  m.DiskTotalGB = 78.56;
  m.DiskFreeGB = 30.01;
  m.DiskUsedGB = 48.55;
  m.Load1m = 0.42;
  m.Load5m = 0.35;
  m.Load15m = 0.3;
  m.NetworkRX = 123456789012;
  m.NetworkTX = 98765432109;
  m.ActiveTCPConns = 57;
  m.RunningProcesses = 213;
  m.Uptime = 1234567.89;
  m.KernelVersion = "6.1.0-28-amd64";
  m.DockerActive = 12;
  m.Timestamp = "2026-12-15T16:34:33-03:00";
  // CaddyRoutes is an optional list, so it has to be engaged here before the loop below can
  // push_back through it.
  m.CaddyRoutes.emplace();
  for (int i = 0; i < 20; ++i) {
    m.CaddyRoutes->push_back({"tenant" + std::to_string(i) + ".tarvek.example", "odoo_tenant" + std::to_string(i) + ":8069"});
  }
  return m;
}

void BM_EncodeDetailedMetrics(benchmark::State& state) {
  const auto m = fullMetrics();
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = tarvek::encodeDetailedMetrics(m);
    // Every iteration encodes the same value, so the size of the last body stands for all of them.
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  // Throughput is iterations times the length of one encoded body.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeDetailedMetrics);

void BM_DecodeHeartbeatResponseWithCommand(benchmark::State& state) {
  const std::string body =
      R"({"status":"ok","update_available":true,"latest_version":"1.5.0","download_url":"https://downloads.tarvek.example/soft/tarvek-agent",)"
      R"("command_id":"5f0c8a1e-2b7d-4c1e-9a55-0d6f1c2b3a4e","action":"create_container","target":"odoo_acme",)"
      R"("args":{"image":"odoo:17","ram":"2g","cpu":1.5,"ports":["8069:8069"],"env":{"DB_HOST":"db","DB_PORT":5432},"network":"tarvek_net"}})";
  for (auto _ : state) {
    // A fresh reply on each iteration makes every decode start from default fields.
    tarvek::HeartbeatResponse reply;
    auto decoded = tarvek::decodeHeartbeatResponse(body, reply);
    benchmark::DoNotOptimize(decoded);
    benchmark::DoNotOptimize(reply);
  }
  // Counts the input JSON's length, not the size of the decoded struct.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeHeartbeatResponseWithCommand);

}  // namespace
