#!/usr/bin/env bash
# Measures the running agent at the production 30-second period against
# tarvek-devplane on loopback (AGENT_REGION set, so no geolocation service is
# asked): resident memory (VmRSS and its peak), private dirty memory (from
# /proc/PID/smaps_rollup) and CPU time per turn (summed over the process's
# threads from /proc/PID/task/*/schedstat, in nanoseconds: clock ticks of
# 10 ms cannot resolve a turn of a few milliseconds). A turn is one heartbeat
# or metrics post as the devplane logs it; the window starts after the first
# heartbeat and metrics and ends after the last pair that fits in the given
# seconds, so start-up is left out.
#
# The same figures for bench/libcurl_floor.c, a C program that only loads
# libcurl and does one request to the devplane, give the floor of that
# dependency; the agent's RSS is reported as a ratio to it.
#
#   bench/agent_process.sh [seconds] [agent executable]
#       seconds            length of the window (default 300: five minutes)
#       agent executable   default build/release/tarvek-agent
#
# Builds what is missing of the release preset first.
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-300}"
agent_bin="${2:-build/release/tarvek-agent}"
build=build/release
period=30

if [ ! -x "$agent_bin" ] || [ ! -x "$build/tarvek-devplane" ] || [ ! -x "$build/libcurl_floor" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake --preset release >/dev/null
  cmake --build --preset release -j"$(nproc)" --target tarvek-agent tarvek-devplane libcurl_floor >/dev/null
fi

work="$(mktemp -d /tmp/tarvek-bench.XXXXXX)"
devplane=""
agent=""
floor=""
cleanup() {
  for pid in $agent $floor $devplane; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "agent_process: $*" >&2
  for log in "$work"/*.log; do
    [ -s "$log" ] || continue
    echo "---- $(basename "$log") ----" >&2
    tail -n 20 "$log" >&2
  done
  exit 1
}

# Port 0: the devplane takes a free port and names it in its first line.
"$build/tarvek-devplane" --port 0 --api-key bench-key >"$work/devplane.log" 2>&1 &
devplane=$!
port=""
deadline=$((SECONDS + 15))
while [ -z "$port" ]; do
  kill -0 "$devplane" 2>/dev/null || fail "tarvek-devplane ended"
  [ "$SECONDS" -lt "$deadline" ] || fail "tarvek-devplane named no port within 15 s"
  sleep 0.1
  port="$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9][0-9]*\);.*|\1|p' "$work/devplane.log")"
done
url="http://127.0.0.1:$port"

env -i PATH=/usr/bin:/bin TZ=UTC \
  CONTROL_PLANE_URL="$url/api/v1/admin/infra" AGENT_API_KEY=bench-key AGENT_REGION=bench \
  "$agent_bin" 2>"$work/agent.log" &
agent=$!

env -i PATH=/usr/bin:/bin TZ=UTC "$build/libcurl_floor" "$url/dev/state" >"$work/floor.out" 2>"$work/floor.log" &
floor=$!

turns() { grep -cE '^[0-9:]+ (heartbeat|metrics) ' "$work/devplane.log" || true; }
# Waits until the devplane has logged at least $1 turns (each check 0.1 s apart).
wait_for_turns() {
  local want=$1 limit=$((SECONDS + $2))
  while [ "$(turns)" -lt "$want" ]; do
    kill -0 "$agent" 2>/dev/null || fail "the agent ended"
    [ "$SECONDS" -lt "$limit" ] || fail "only $(turns) of $want turns within $2 s"
    sleep 0.1
  done
}
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {print ns + 0}'; }
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
rollup_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/smaps_rollup"; }

deadline=$((SECONDS + 15))
until grep -q '^done ' "$work/floor.out"; do
  kill -0 "$floor" 2>/dev/null || fail "libcurl_floor ended"
  [ "$SECONDS" -lt "$deadline" ] || fail "libcurl_floor did no request within 15 s"
  sleep 0.1
done
floor_rss=$(status_kib "$floor" VmRSS)
floor_hwm=$(status_kib "$floor" VmHWM)
floor_dirty=$(rollup_kib "$floor" Private_Dirty)
floor_cpu=$(cpu_ns "$floor")
kill "$floor" 2>/dev/null || true
wait "$floor" 2>/dev/null || true
floor=""

# The window: from the end of the first heartbeat and metrics to the end of
# the last pair that fits in the given seconds.
pairs=$((duration / period))
[ "$pairs" -ge 1 ] || pairs=1
wait_for_turns 2 $((period * 2 + 30))
start_turns=$(turns)
start_cpu=$(cpu_ns "$agent")
start_time=$SECONDS
wait_for_turns $((start_turns + 2 * pairs)) $((pairs * period + 60))
end_turns=$(turns)
end_cpu=$(cpu_ns "$agent")
window=$((SECONDS - start_time))

rss=$(status_kib "$agent" VmRSS)
hwm=$(status_kib "$agent" VmHWM)
dirty=$(rollup_kib "$agent" Private_Dirty)
threads=$(status_kib "$agent" Threads)
window_turns=$((end_turns - start_turns))
cpu=$((end_cpu - start_cpu))

echo "agent: $agent_bin ($threads threads)"
echo "  window:              ${window} s, ${window_turns} turns (heartbeat and metrics posts)"
echo "  VmRSS at the end:    ${rss} KiB (peak ${hwm} KiB)"
echo "  private dirty:       ${dirty} KiB"
echo "  CPU in the window:   ${cpu} ns"
awk -v c="$cpu" -v t="$window_turns" 'BEGIN {printf "  CPU per turn:        %.3f ms (%d ns)\n", c / t / 1e6, c / t}'
echo
echo "floor: $build/libcurl_floor (libcurl loaded, one request to the devplane)"
echo "  VmRSS:               ${floor_rss} KiB (peak ${floor_hwm} KiB)"
echo "  private dirty:       ${floor_dirty} KiB"
echo "  CPU in all:          ${floor_cpu} ns"
echo
awk -v a="$rss" -v f="$floor_rss" -v ad="$dirty" -v fd="$floor_dirty" 'BEGIN {
  printf "agent / floor:         RSS %.2f, private dirty %.2f\n", a / f, ad / fd
}'
echo
echo "agent RSS by mapping (KiB, largest first):"
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anonymous]" : $6) }
  /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) if (rss[n] > 0) printf "%8d  %s\n", rss[n], n }
' "/proc/$agent/smaps" | sort -rn
