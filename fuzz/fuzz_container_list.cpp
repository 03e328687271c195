// Any bytes as the Engine's reply to a container listing give a list of
// objects or nothing, and a count or nothing, without a crash; every entry of
// a list is classified, named and tested for exclusion, and whole monitor
// passes run over it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fcntl.h>

#include "core/log.h"
#include "docker/container_list.h"
#include "monitor/classify.h"
#include "monitor/monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto list = tarvek::decodeContainerList(body);
  auto count = tarvek::countJsonArrayElements(body);
  if (!list) return 0;
  // A listing is also an array, and of the same length.
  if (!count || static_cast<size_t>(*count) != list->size()) std::abort();

  // The exclusion list is the name of the first entry, blanks around it.
  std::string ignore;
  for (const auto& entry : *list) {
    if (!entry.is_object()) std::abort();
    const std::string incident = tarvek::containerIsHealthy(entry);
    if (incident != "" && incident != "unhealthy" && incident != "restart_loop" && incident != "down") std::abort();
    const std::string name = tarvek::containerName(entry);
    if (ignore.empty()) ignore = " " + name + " ,";
    tarvek::EnvReader env = [&](const char* var) { return std::string(var) == "AGENT_MONITOR_IGNORE" ? ignore : ""; };
    const bool ignored = tarvek::monitorIgnored(entry, name, env);
    const bool plainName = name.find(',') == std::string::npos && tarvek::trimSpace(name) == name;
    if (plainName && ignore == " " + name + " ," && !ignored) std::abort();
  }

  // Passes over the same listing. A name can only fail after being stable when
  // it is listed twice; its restart and alerts then go nowhere and are refused.
  static const int devNull = [] { return tarvek::setLogDescriptor(::open("/dev/null", O_WRONLY)), 0; }();
  (void)devNull;
  tarvek::MonitorTables tables;
  tarvek::MonitorOptions options;
  options.env = [](const char*) { return std::string(); };
  options.dockerSocket = "/nonexistent/docker.sock";
  options.listContainers = [&] { return list; };
  tarvek::ControlPlaneSettings nowhere;
  nowhere.primaryURL = "http://127.0.0.1:9";
  for (int pass = 0; pass < 4; ++pass) tarvek::monitorPass(tables, tarvek::MonitorSettings{}, nowhere, options);
  for (const auto& entry : *list) {
    const std::string name = tarvek::containerName(entry);
    if (tables.entry(name).alerted) std::abort();
  }
  return 0;
}
