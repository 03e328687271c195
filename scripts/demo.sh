#!/usr/bin/env bash
# The run command: builds the release preset when needed, starts the
# development control plane (tarvek-devplane) and the agent pointed at it, and
# shows both outputs until Ctrl-C, which stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh run

build=build/release
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset release >/dev/null
fi
# Make rebuilds only what changed, so this is quick when both are up to date.
cmake --build --preset release -j"$(nproc)" --target tarvek-agent tarvek-devplane

run="$(mktemp -d /tmp/tarvek-demo.XXXXXX)"
devplane_pid=""
agent_pid=""
# shellcheck disable=SC2317  # called through the traps
stop() {
  trap - EXIT INT TERM
  # Background jobs of a script ignore the terminal's Ctrl-C, so they are
  # stopped here by their pids; the tails follow their process and end with it.
  for pid in $agent_pid $devplane_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap stop EXIT
trap 'echo; exit 130' INT
trap 'exit 143' TERM

# Port 0: the devplane takes a free port and names it in its first line.
"$build/tarvek-devplane" --port 0 --api-key demo-key >"$run/devplane.log" 2>&1 &
devplane_pid=$!
port=""
deadline=$((SECONDS + 15))
while [ -z "$port" ] && [ "$SECONDS" -lt "$deadline" ] && kill -0 "$devplane_pid" 2>/dev/null; do
  sleep 0.1
  port="$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9][0-9]*\);.*|\1|p' "$run/devplane.log")"
done
if [ -z "$port" ]; then
  echo "demo: tarvek-devplane did not start:" >&2
  cat "$run/devplane.log" >&2
  exit 1
fi
url="http://127.0.0.1:$port"

cat <<INFO
tarvek demo: control plane $url, agent region dev-local.
The agent sends its first heartbeat and metrics 30 seconds after it starts, then one of each every 30 seconds.

Queue a command for the next heartbeat (from another terminal):
  curl -s -X POST $url/dev/commands -H 'Content-Type: application/json' \\
       -d '{"action":"logs","target":"CONTAINER"}'
See the latest heartbeat, metrics, command result and alert per agent:
  curl -s $url/dev/state

Ctrl-C stops both.

INFO

tail -n +1 -F --pid="$devplane_pid" "$run/devplane.log" 2>/dev/null | sed -u 's/^/devplane | /' &

CONTROL_PLANE_URL="$url/api/v1/admin/infra" AGENT_API_KEY=demo-key AGENT_REGION=dev-local \
  "$build/tarvek-agent" 2>"$run/agent.log" &
agent_pid=$!
tail -n +1 -F --pid="$agent_pid" "$run/agent.log" 2>/dev/null | sed -u 's/^/agent    | /' &

# Runs until Ctrl-C, or until one of the two ends on its own.
status=0
wait -n "$devplane_pid" "$agent_pid" || status=$?
if ! kill -0 "$agent_pid" 2>/dev/null; then
  echo "demo: the agent ended (status $status)" >&2
else
  echo "demo: tarvek-devplane ended (status $status)" >&2
fi
exit 1
