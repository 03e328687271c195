#!/usr/bin/env bash
# The test command: installs what the machine lacks, builds the test presets,
# starts the real services the integration tests need, runs the whole suite
# under each preset, checks the libraries the release executable needs, and
# exits non-zero on any failure.
#
#   scripts/test.sh                 the dev preset (AddressSanitizer + UndefinedBehaviorSanitizer)
#   scripts/test.sh dev tsan        both presets, one after the other, against the same services (CI)
#
# TARVEK_PRESET=tsan scripts/test.sh is the same as scripts/test.sh tsan.
# Must run as root: it starts a private dockerd.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/test.sh must run as root: it starts a private Docker Engine (dockerd with its own" >&2
  echo "socket, data root and exec root) for the integration tests. Run it again as root, e.g. sudo scripts/test.sh" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  presets=("$@")
else
  presets=("${TARVEK_PRESET:-dev}")
fi
for preset in "${presets[@]}"; do
  case "$preset" in
    dev | tsan) ;;
    *) echo "scripts/test.sh: unknown test preset '$preset' (dev or tsan)" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh test

stage_start=$SECONDS
stage_done() { echo "test.sh: $1 took $((SECONDS - stage_start)) s" >&2; stage_start=$SECONDS; }

for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)"
  stage_done "building $preset"
done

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
stage_done "starting the services"

failed=()
for preset in "${presets[@]}"; do
  echo "test.sh: running the suite under the $preset preset" >&2
  # Under ThreadSanitizer, reports inside the uninstrumented cpp-httplib library
  # of the test servers are suppressed (tests/tsan.supp says why).
  sanitizer_env=()
  [ "$preset" = tsan ] && sanitizer_env=("TSAN_OPTIONS=suppressions=$repo/tests/tsan.supp")
  if ! (cd "build/$preset" && env "${sanitizer_env[@]}" ctest --output-on-failure -j"$(nproc)" --timeout 900); then
    failed+=("$preset")
  fi
  stage_done "the $preset suite"
done

# The release executable is what the fleet runs: it must need nothing on a
# node beyond glibc, libcurl and libcrypto (libstdc++ and libgcc are linked
# in; a library that brings the shared libstdc++ back would load a second C++
# runtime).
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target tarvek-agent >/dev/null
needed="$(readelf -d build/release/tarvek-agent | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | LC_ALL=C sort | tr '\n' ' ')"
allowed="ld-linux-x86-64.so.2 libc.so.6 libcrypto.so.3 libcurl.so.4 libm.so.6 "
if [ "$needed" != "$allowed" ]; then
  echo "test.sh: the release executable needs [$needed], expected [$allowed]" >&2
  failed+=("release")
else
  echo "test.sh: the release executable needs only $needed" >&2
fi
stage_done "the release executable's libraries"

if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: FAILED under ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: all passed under ${presets[*]}" >&2
