#!/usr/bin/env bash
# Starts a private Docker Engine for the integration tests under the directory
# given as $1 (its own socket, data root, exec root and pid file, nothing under
# /var/run), imports the busybox test image into it and exports
# TARVEK_TEST_DOCKER_SOCKET. scripts/test.sh sources this before ctest and runs
# dockerd-stop.sh with the same directory at exit. If the Engine cannot be
# brought up, its log is printed and the whole test run stops with status 1.
#
# Run by hand: source scripts/services/dockerd-start.sh "$(mktemp -d)"

_tvk_dockerd_fail() {
  echo "dockerd-start: $*" >&2
  if [ -n "${_tvk_dockerd_pid:-}" ] && [ -f "$_tvk_dockerd_root/dockerd.log" ]; then
    echo "---- dockerd log (last 80 lines) ----" >&2
    tail -n 80 "$_tvk_dockerd_root/dockerd.log" >&2
    echo "-------------------------------------" >&2
  fi
  if [ -n "${_tvk_dockerd_pid:-}" ] && kill -0 "$_tvk_dockerd_pid" 2>/dev/null; then
    kill "$_tvk_dockerd_pid" 2>/dev/null || true
  fi
  exit 1
}

if [ -z "${1:-}" ]; then
  echo "usage: dockerd-start.sh DIRECTORY" >&2
  exit 2
fi

_tvk_dockerd_root="$1/dockerd"
_tvk_dockerd_sock="$_tvk_dockerd_root/docker.sock"
_tvk_dockerd_image="tarvek-test/busybox:latest"
# Debian's client, whatever else may sit earlier on PATH.
_tvk_dockerd_cli=/usr/bin/docker
[ -x "$_tvk_dockerd_cli" ] || _tvk_dockerd_cli="$(command -v docker || true)"

for _tvk_dockerd_tool in dockerd containerd runc curl tar; do
  command -v "$_tvk_dockerd_tool" >/dev/null || _tvk_dockerd_fail "$_tvk_dockerd_tool is not installed (scripts/setup.sh installs it)"
done
[ -n "$_tvk_dockerd_cli" ] || _tvk_dockerd_fail "the docker client is not installed (package docker.io)"
[ -x /bin/busybox ] || _tvk_dockerd_fail "/bin/busybox is missing (package busybox-static)"
[ "$(id -u)" -eq 0 ] || _tvk_dockerd_fail "dockerd needs root"
# sun_path holds 108 bytes with its terminating zero.
[ "${#_tvk_dockerd_sock}" -lt 108 ] || _tvk_dockerd_fail "socket path too long: $_tvk_dockerd_sock"

# A socket already there would answer for an Engine that is not the one started here.
[ ! -e "$_tvk_dockerd_sock" ] || _tvk_dockerd_fail "$_tvk_dockerd_sock already exists: an Engine already runs under $1"

mkdir -p "$_tvk_dockerd_root/data" "$_tvk_dockerd_root/exec"
# An empty configuration, so a host /etc/docker/daemon.json cannot clash with the flags.
echo '{}' >"$_tvk_dockerd_root/daemon.json"

dockerd \
  --config-file "$_tvk_dockerd_root/daemon.json" \
  --host "unix://$_tvk_dockerd_sock" \
  --data-root "$_tvk_dockerd_root/data" \
  --exec-root "$_tvk_dockerd_root/exec" \
  --pidfile "$_tvk_dockerd_root/docker.pid" \
  --storage-driver=vfs --iptables=false --ip6tables=false --bridge=none \
  --containerd-namespace=tarvek-test --containerd-plugins-namespace=tarvek-test-plugins \
  >"$_tvk_dockerd_root/dockerd.log" 2>&1 </dev/null &
_tvk_dockerd_pid=$!
echo "$_tvk_dockerd_pid" >"$_tvk_dockerd_root/dockerd.pid"

_tvk_dockerd_deadline=$((SECONDS + 60))
until [ "$(curl -s --max-time 2 --unix-socket "$_tvk_dockerd_sock" http://localhost/_ping 2>/dev/null || true)" = "OK" ]; do
  kill -0 "$_tvk_dockerd_pid" 2>/dev/null || _tvk_dockerd_fail "dockerd exited before its socket answered"
  [ "$SECONDS" -lt "$_tvk_dockerd_deadline" ] || _tvk_dockerd_fail "dockerd did not answer on $_tvk_dockerd_sock within 60 s"
  sleep 0.2
done

# The test image: a root file system of busybox-static and its applet links,
# imported (no registry is reachable).
_tvk_dockerd_rootfs="$_tvk_dockerd_root/rootfs"
mkdir -p "$_tvk_dockerd_rootfs/bin" "$_tvk_dockerd_rootfs/tmp"
cp /bin/busybox "$_tvk_dockerd_rootfs/bin/busybox"
for _tvk_dockerd_applet in $(/bin/busybox --list); do
  [ "$_tvk_dockerd_applet" = busybox ] || ln -sf busybox "$_tvk_dockerd_rootfs/bin/$_tvk_dockerd_applet"
done
tar -C "$_tvk_dockerd_rootfs" -cf - . |
  "$_tvk_dockerd_cli" -H "unix://$_tvk_dockerd_sock" import -c 'CMD ["/bin/sh"]' - "$_tvk_dockerd_image" \
    >"$_tvk_dockerd_root/import.log" 2>&1 ||
  _tvk_dockerd_fail "docker import of the busybox image failed: $(cat "$_tvk_dockerd_root/import.log")"

# A container must really run here, not only be created.
_tvk_dockerd_probe="$("$_tvk_dockerd_cli" -H "unix://$_tvk_dockerd_sock" run --rm "$_tvk_dockerd_image" echo engine-runs 2>&1)" ||
  _tvk_dockerd_fail "a busybox container does not run: $_tvk_dockerd_probe"
[ "$_tvk_dockerd_probe" = "engine-runs" ] || _tvk_dockerd_fail "unexpected container output: $_tvk_dockerd_probe"

kill -0 "$_tvk_dockerd_pid" 2>/dev/null || _tvk_dockerd_fail "dockerd exited during start-up"

export TARVEK_TEST_DOCKER_SOCKET="$_tvk_dockerd_sock"
echo "dockerd-start: Docker Engine (pid $_tvk_dockerd_pid) on $TARVEK_TEST_DOCKER_SOCKET with $_tvk_dockerd_image" >&2
unset -f _tvk_dockerd_fail
