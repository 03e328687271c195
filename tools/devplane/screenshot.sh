#!/usr/bin/env bash
# A PNG of the tarvek-devplane page as headless Chromium draws it, after the
# page has polled the state once:
#
#   tools/devplane/screenshot.sh URL [FILE] [WIDTHxHEIGHT]
#
# URL is the page's address (tarvek-devplane and scripts/demo.sh print it),
# FILE defaults to devplane.png, the size to 1280x900. Needs Debian's chromium.
set -euo pipefail
url="${1:?usage: screenshot.sh URL [FILE] [WIDTHxHEIGHT]}"
file="${2:-devplane.png}"
size="${3:-1280x900}"
command -v chromium >/dev/null || { echo "screenshot.sh: chromium is missing (apt-get install chromium)" >&2; exit 1; }
case "$file" in /*) ;; *) file="$PWD/$file" ;; esac

profile="$(mktemp -d /tmp/tarvek-screenshot.XXXXXX)"
trap 'rm -rf "$profile"' EXIT
flags=(--headless --disable-gpu --hide-scrollbars --no-first-run --disable-extensions
       --disable-background-networking --disable-component-update --user-data-dir="$profile"
       --window-size="${size/x/,}" --virtual-time-budget=5000 --screenshot="$file")
# Chromium's sandbox refuses to run as root.
[ "$(id -u)" != 0 ] || flags+=(--no-sandbox)
if ! chromium "${flags[@]}" "$url" >"$profile/log" 2>&1 || [ ! -s "$file" ]; then
  echo "screenshot.sh: chromium made no screenshot:" >&2
  cat "$profile/log" >&2
  exit 1
fi
echo "$file"
