#pragma once

#include <string>

#include "core/config.h"
#include "docker/container_list.h"

namespace tarvek {

// Incident types; the empty text means healthy.
inline constexpr char kIncidentUnhealthy[] = "unhealthy";
inline constexpr char kIncidentRestartLoop[] = "restart_loop";
inline constexpr char kIncidentDown[] = "down";

// The incident of one listed container: "unhealthy" for a running one whose
// status reports "(unhealthy)", "restart_loop" while restarting, "down" for
// every other state (created, exited, dead, paused, removing, none); the
// empty text for a running container that is not unhealthy.
std::string containerIsHealthy(const ContainerListEntry& entry);

// The name the monitor tracks a container by: its first name without one
// leading "/", or else the first 12 characters of its id.
std::string containerName(const ContainerListEntry& entry);

// Whether the container is left alone: its name is one of the comma-separated
// names of AGENT_MONITOR_IGNORE (each trimmed; read on every call), or it
// carries the label "tarvek.monitor" with the text "false".
bool monitorIgnored(const ContainerListEntry& entry, const std::string& name, const EnvReader& env = systemEnv);

}  // namespace tarvek
