#pragma once

namespace tarvek {
// The agent's own version: printed by --version, sent in every heartbeat and
// compared with the versions the control plane announces.
inline constexpr char kAgentVersion[] = "1.4.9";
}  // namespace tarvek
