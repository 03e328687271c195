#!/usr/bin/env bash
# Installs, idempotently, the Debian packages one of two jobs needs:
#
#   scripts/setup.sh run     building and running the agent and tarvek-devplane (release preset)
#   scripts/setup.sh test    the above, plus the test suite, the benchmarks and the fuzz targets
#                            (Docker Engine, Caddy, clang, the test libraries, a browser)
#
# Nothing is installed when everything is already there; apt-get update runs once when something is missing.
set -euo pipefail

usage() {
  echo "usage: scripts/setup.sh run|test" >&2
  exit 2
}
[ $# -eq 1 ] || usage

# Building the agent (libcurl, OpenSSL's crypto, JSON parsing, time zones) and the development
# control plane (cpp-httplib is its HTTP server), and what the demo runs with.
run_packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libhowardhinnant-date-dev
  libcpp-httplib-dev
  ca-certificates tzdata curl
)

# The test command on top: the real Docker Engine and its test image, Caddy, the test and
# benchmark libraries, clang with libFuzzer, the tools the tests call and a headless browser.
test_packages=(
  git
  docker.io busybox-static caddy
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  iproute2 procps
  chromium
)

case "$1" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) usage ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
