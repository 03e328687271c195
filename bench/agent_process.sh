#!/usr/bin/env bash
# Measures the running agent: resident memory (VmRSS) after a stretch at the
# production 30-second period, CPU time per turn, and what each mapped shared
# library costs in RSS. Runs the release binary against tarvek-devplane on
# loopback (AGENT_REGION set, so no public service is asked).
#
#   bench/agent_process.sh [seconds]      (default 300: five minutes)
#
# Builds the release preset first if its binaries are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-300}"

if [ ! -x build/release/tarvek-agent ] || [ ! -x build/release/tarvek-devplane ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j"$(nproc)" --target tarvek-agent tarvek-devplane >/dev/null
fi

work="$(mktemp -d /tmp/tarvek-bench.XXXXXX)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
build/release/tarvek-devplane --port "$port" --api-key bench-key >"$work/devplane.log" 2>&1 &
devplane=$!
cleanup() {
  kill "${agent:-}" "$devplane" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/dev/state" && break
  sleep 0.1
done

env -i PATH=/usr/bin:/bin TZ=UTC \
  CONTROL_PLANE_URL="http://127.0.0.1:$port/api/v1/admin/infra" AGENT_API_KEY=bench-key AGENT_REGION=bench \
  build/release/tarvek-agent 2>"$work/agent.log" &
agent=$!

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$agent/status"; }

sleep 1
start_rss=$(rss_kib)
start_cpu=$(cpu_ticks)
sleep "$duration"
end_rss=$(rss_kib)
end_cpu=$(cpu_ticks)
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent/status")
turns=$(grep -cE '^[0-9:]+ (heartbeat|metrics) ' "$work/devplane.log" || true)

echo "duration:            ${duration} s"
echo "turns:               ${turns} (heartbeats and metrics posts)"
echo "VmRSS after 1 s:     ${start_rss} KiB"
echo "VmRSS at the end:    ${end_rss} KiB (peak ${hwm} KiB)"
cpu_ms=$(( (end_cpu - start_cpu) * 1000 / ticks ))
echo "CPU time:            ${cpu_ms} ms"
if [ "$turns" -gt 0 ]; then
  echo "CPU per turn:        $(awk -v c="$cpu_ms" -v t="$turns" 'BEGIN {printf "%.2f", c / t}') ms"
fi
echo
echo "RSS by mapping (KiB, largest first):"
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anonymous]" : $6) }
  /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) if (rss[n] > 0) printf "%8d  %s\n", rss[n], n }
' "/proc/$agent/smaps" | sort -rn
