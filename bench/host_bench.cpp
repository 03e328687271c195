#include <benchmark/benchmark.h>

#include "host/capabilities.h"
#include "host/probes.h"

namespace {

// Everything a heartbeat learns about the host without the network: the
// probes, the time zone and the capabilities, minus the public address and
// the Caddy admin request. Against the real machine.
void BM_GatherOfflineInventory(benchmark::State& state) {
  tarvek::CapabilityOptions caps;
  caps.caddyAnswers = [](const std::string&) { return false; };
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvek::getOSName());
    benchmark::DoNotOptimize(tarvek::getTimeZone());
    benchmark::DoNotOptimize(tarvek::getCPUModel());
    benchmark::DoNotOptimize(tarvek::getKernelVersion());
    benchmark::DoNotOptimize(tarvek::getMemorySpecs());
    benchmark::DoNotOptimize(tarvek::getDiskSpecs());
    benchmark::DoNotOptimize(tarvek::getCapabilities(caps));
  }
}
BENCHMARK(BM_GatherOfflineInventory)->Unit(benchmark::kMicrosecond);

}  // namespace
