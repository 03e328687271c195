#!/usr/bin/env bash
# The soak run of the agent loop: at least 10,000 heartbeat and metrics turns
# at a 5 ms period against a loopback control plane answering 200, 500,
# garbage, a hang past the request limit and a closed port in turn, and a
# Docker socket that comes and goes; prints the loop process's resident
# memory, descriptors and threads at the start, after the warm-up and at the
# end, and fails when RSS grew by 64 KiB or more after the warm-up or the
# descriptors or threads changed. About two minutes.
#
#   bench/agent_soak.sh [--turns N] [--warmup N] [--period-ms N] [--limit-ms N]
#
# Builds the release preset's agent_soak first (quick when up to date).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release >/dev/null
fi
cmake --build --preset release -j"$(nproc)" --target agent_soak >/dev/null
exec build/release/agent_soak "$@"
