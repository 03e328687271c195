#!/usr/bin/env bash
# Installs tarvek-agent on this node as the systemd service tarvek-agent, in
# one command, as root:
#
#   sudo ./install.sh BINARY                 install or upgrade
#   sudo ./install.sh --uninstall [--purge]  stop, disable and remove
#
# Installs BINARY as /usr/local/bin/tarvek-agent (the path a self-update
# replaces), the unit tarvek-agent.service that lies next to this script as
# /etc/systemd/system/tarvek-agent.service, and creates
# /etc/tarvek-agent/agent.env (mode 600) from agent.env.example only when it
# does not exist yet: an existing file, and the key in it, is never touched.
# Then reloads systemd and enables and starts the service. Running it again
# with the same files changes nothing; a changed executable or unit restarts
# the running service.
#
# --uninstall stops and disables the service and removes the executable and
# the unit; agent.env stays unless --purge is given too.
#
# --root DIR works on DIR as if it were / (for staging and tests; systemctl
# is still called as found on PATH).
#
# Everything is checked before anything changes: not root, no systemd, or a
# BINARY that is not an executable of this machine leave the node as it was.
set -euo pipefail

prog="install.sh"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
service="tarvek-agent"
bin_path="/usr/local/bin/tarvek-agent"
unit_path="/etc/systemd/system/tarvek-agent.service"
env_dir="/etc/tarvek-agent"
env_path="$env_dir/agent.env"
unit_source="$here/tarvek-agent.service"
env_source="$here/agent.env.example"

usage() {
  cat <<USAGE
usage: $prog [--root DIR] BINARY
       $prog [--root DIR] --uninstall [--purge]
  BINARY       the tarvek-agent executable to install as $bin_path
  --uninstall  stop, disable and remove the service, its executable and unit
  --purge      with --uninstall: remove $env_path (the API key) as well
  --root DIR   work on DIR as if it were / (staging, tests)
USAGE
}

fail() {
  echo "$prog: $*" >&2
  echo "$prog: nothing was changed." >&2
  exit 1
}

usage_error() {
  echo "$prog: $*" >&2
  usage >&2
  exit 2
}

root=""
binary=""
uninstall=0
purge=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --uninstall) uninstall=1 ;;
    --purge) purge=1 ;;
    --root)
      [ $# -ge 2 ] || usage_error "--root needs a directory"
      root="$2"
      shift
      ;;
    --) shift; break ;;
    -*) usage_error "unknown option $1" ;;
    *)
      [ -z "$binary" ] || usage_error "one BINARY only"
      binary="$1"
      ;;
  esac
  shift
done
if [ $# -gt 0 ]; then
  if [ -n "$binary" ] || [ $# -ne 1 ]; then usage_error "one BINARY only"; fi
  binary="$1"
fi
if [ "$uninstall" = 1 ]; then
  [ -z "$binary" ] || usage_error "--uninstall takes no BINARY"
else
  [ "$purge" = 0 ] || usage_error "--purge goes with --uninstall"
  [ -n "$binary" ] || usage_error "which BINARY to install?"
fi
if [ -n "$root" ]; then
  [ -d "$root" ] || usage_error "--root $root is not a directory"
  root="$(cd "$root" && pwd)"
  [ "$root" != / ] || root=""
fi

# Where a path of the node lies, seen from here.
at() { printf '%s%s' "$root" "$1"; }

# ---- checks; nothing changes before all of them pass ----

[ "$(id -u)" = 0 ] || fail "must run as root (try: sudo $0 ...)."

# A machine runs systemd when /run/systemd/system exists (what sd_booted
# tests); systemctl alone may be present in a container that does not.
command -v systemctl >/dev/null 2>&1 || fail "systemctl not found: tarvek-agent runs as a systemd service and this machine has no systemd."
[ -d "$(at /run/systemd/system)" ] || fail "systemd is not running on this machine ($(at /run/systemd/system) is missing): tarvek-agent runs as a systemd service."

# This machine's ELF class (01: 32-bit, 02: 64-bit) and e_machine bytes, as
# od prints them.
machine_code() {
  case "$(uname -m)" in
    x86_64) echo "02 3e 00" ;;
    aarch64 | arm64) echo "02 b7 00" ;;
    i?86) echo "01 03 00" ;;
    armv7* | armv6* | arm) echo "01 28 00" ;;
    riscv64) echo "02 f3 00" ;;
    ppc64le) echo "02 15 00" ;;
    s390x) echo "02 00 16" ;;
    *) echo "" ;;
  esac
}

check_binary() {
  local b="$1" header class machine want version
  [ -e "$b" ] || fail "$b: no such file."
  [ -f "$b" ] || fail "$b: not a regular file."
  [ -x "$b" ] || fail "$b: not executable (chmod +x?)."
  header="$(od -An -tx1 -N20 -v "$b" | tr -s ' \n' '  ')"
  header="${header# }"
  header="${header% }"
  [ "${header:0:11}" = "7f 45 4c 46" ] || fail "$b: not an ELF executable."
  [ "${#header}" -ge 59 ] || fail "$b: a truncated ELF file."
  class="${header:12:2}"
  machine="${header:54:5}"
  want="$(machine_code)"
  [ -n "$want" ] || fail "unknown machine architecture $(uname -m)."
  if [ "$class $machine" != "$want" ]; then
    fail "$b: an ELF file for another architecture (this machine is $(uname -m))."
  fi
  # A path without a slash would be looked up on PATH when run.
  case "$b" in */*) ;; *) b="./$b" ;; esac
  if ! version="$(timeout 10 "$b" --version 2>/dev/null)"; then
    fail "$b --version failed: not a tarvek-agent this machine can run."
  fi
  version="${version%%$'\n'*}"
  [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$b --version printed no version: not a tarvek-agent."
  binary_version="$version"
}

if [ "$uninstall" = 0 ]; then
  check_binary "$binary"
  [ -f "$unit_source" ] || fail "the unit file is missing: $unit_source (it belongs next to this script)."
  [ -f "$env_source" ] || fail "the environment example is missing: $env_source (it belongs next to this script)."
fi

# ---- systemctl state ----

is_enabled() { systemctl is-enabled --quiet "$service" 2>/dev/null; }
is_active() { systemctl is-active --quiet "$service" 2>/dev/null; }

say() { echo "$prog: $*"; }

# Puts $1 at node path $2 with mode $3 unless it is there already, the same
# bytes, mode and owner; prints what happened and sets `placed` to 1 when it
# changed something. The file is written beside the target and renamed over
# it, so a running executable is never written into and a failure halfway
# leaves the old file whole.
place() {
  local src="$1" dest="$2" mode="$3" target
  placed=0
  target="$(at "$dest")"
  if [ -f "$target" ] && [ ! -L "$target" ] && cmp -s "$src" "$target" &&
    [ "$(stat -c '%a %u %g' "$target")" = "$mode 0 0" ]; then
    say "unchanged $dest"
    return 0
  fi
  install -d -m 755 -o root -g root "$(dirname "$target")"
  local tmp
  tmp="$(dirname "$target")/.$(basename "$target").new.$$"
  install -m "$mode" -o root -g root "$src" "$tmp"
  mv -f "$tmp" "$target"
  say "installed $dest"
  placed=1
}

do_install() {
  local changed unit_changed
  place "$binary" "$bin_path" 755
  changed=$placed
  place "$unit_source" "$unit_path" 644
  unit_changed=$placed
  [ "$unit_changed" = 0 ] || changed=1

  local dir envfile
  dir="$(at "$env_dir")"
  envfile="$(at "$env_path")"
  if [ ! -d "$dir" ]; then
    install -d -m 700 -o root -g root "$dir"
    say "created $env_dir"
  fi
  if [ -e "$envfile" ] || [ -L "$envfile" ]; then
    say "kept $env_path"
    if [ -f "$envfile" ] && [ "$(stat -c '%a' "$envfile")" != 600 ]; then
      say "warning: $env_path has mode $(stat -c '%a' "$envfile"); it holds the API key: chmod 600 $env_path"
    fi
  else
    local tmp="$dir/.agent.env.new.$$"
    (umask 077 && install -m 600 -o root -g root "$env_source" "$tmp")
    mv -f "$tmp" "$envfile"
    say "created $env_path from the example: set AGENT_API_KEY and CONTROL_PLANE_URL there, then: systemctl restart $service"
  fi

  if [ "$unit_changed" = 1 ]; then
    systemctl daemon-reload
    say "systemctl daemon-reload"
  fi
  if ! is_enabled || ! is_active; then
    systemctl enable --now "$service"
    say "systemctl enable --now $service"
  elif [ "$changed" = 1 ]; then
    systemctl restart "$service"
    say "systemctl restart $service"
  fi
  say "tarvek-agent $binary_version installed; its log: journalctl -u $service -f"
}

do_uninstall() {
  local removed=0
  if is_enabled || is_active; then
    systemctl disable --now "$service"
    say "systemctl disable --now $service"
  fi
  local unit
  unit="$(at "$unit_path")"
  if [ -e "$unit" ] || [ -L "$unit" ]; then
    rm -f "$unit"
    say "removed $unit_path"
    systemctl daemon-reload
    say "systemctl daemon-reload"
    removed=1
  fi
  local b
  b="$(at "$bin_path")"
  if [ -e "$b" ] || [ -L "$b" ]; then
    rm -f "$b"
    say "removed $bin_path"
    removed=1
  fi
  local envfile dir
  envfile="$(at "$env_path")"
  dir="$(at "$env_dir")"
  if [ "$purge" = 1 ]; then
    if [ -e "$envfile" ] || [ -L "$envfile" ]; then
      rm -f "$envfile"
      say "removed $env_path"
      removed=1
    fi
    if [ -d "$dir" ] && rmdir "$dir" 2>/dev/null; then
      say "removed $env_dir"
      removed=1
    elif [ -d "$dir" ]; then
      say "kept $env_dir: it holds other files"
    fi
  elif [ -e "$envfile" ]; then
    say "kept $env_path (--purge removes it)"
  fi
  if [ "$removed" = 0 ]; then
    say "tarvek-agent is not installed; nothing to remove"
  else
    say "tarvek-agent uninstalled"
  fi
}

if [ "$uninstall" = 1 ]; then
  do_uninstall
else
  do_install
fi
