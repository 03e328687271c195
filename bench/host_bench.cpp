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

namespace {

// The same work probe by probe, to see where a gather spends its time.
template <class Probe>
void probeBench(benchmark::State& state, Probe probe) {
  for (auto _ : state) benchmark::DoNotOptimize(probe());
}
BENCHMARK_CAPTURE(probeBench, os_name, [] { return tarvek::getOSName(); })->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(probeBench, time_zone, [] { return tarvek::getTimeZone(); })->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(probeBench, cpu_model, [] { return tarvek::getCPUModel(); })->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(probeBench, kernel_version, [] { return tarvek::getKernelVersion(); })->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(probeBench, memory, [] { return tarvek::getMemorySpecs(); })->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(probeBench, disk, [] { return tarvek::getDiskSpecs(); })->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(probeBench, interfaces, [] { return tarvek::listInterfaceAddresses(); })->Unit(benchmark::kMicrosecond);

}  // namespace
