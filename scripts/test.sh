#!/usr/bin/env bash
# The test command: installs what the machine lacks, builds the dev preset
# (AddressSanitizer + UndefinedBehaviorSanitizer), starts the real services
# the integration tests need, runs the whole suite and exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

bash scripts/setup.sh

preset="${TARVEK_PRESET:-dev}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"

# Real services for the integration tests (each script exports what the tests read).
services_dir="$(mktemp -d /tmp/tarvek-services.XXXXXX)"
cleanup() {
  for stop in "$repo"/scripts/services/*-stop.sh; do
    [ -e "$stop" ] && bash "$stop" "$services_dir" || true
  done
  rm -rf "$services_dir" 2>/dev/null || true
}
trap cleanup EXIT
for start in "$repo"/scripts/services/*-start.sh; do
  [ -e "$start" ] || continue
  # shellcheck disable=SC1090
  source "$start" "$services_dir"
done

cd "build/$preset"
ctest --output-on-failure -j"$(nproc)" --timeout 900
