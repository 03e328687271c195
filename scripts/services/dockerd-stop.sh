#!/usr/bin/env bash
# Stops the Docker Engine that dockerd-start.sh started under the directory $1:
# removes what containers are left, stops dockerd by its pid (killing it and
# its containerd after a grace period) and releases any mount left under it.
set -uo pipefail

[ -n "${1:-}" ] || { echo "usage: dockerd-stop.sh DIRECTORY" >&2; exit 2; }
root="$1/dockerd"
sock="$root/docker.sock"
cli=/usr/bin/docker
[ -x "$cli" ] || cli="$(command -v docker || echo docker)"

alive() { kill -0 "$1" 2>/dev/null; }

cmdline_of() { { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null || true; }

# The pid that dockerd-start.sh recorded; should the directory have been
# emptied already, the dockerd whose data root is this directory's.
pid=""
if [ -f "$root/dockerd.pid" ]; then
  pid="$(cat "$root/dockerd.pid")"
else
  for proc in /proc/[0-9]*; do
    case "$(cmdline_of "${proc#/proc/}")" in
      "dockerd "*"--data-root $root/data "*) pid="${proc#/proc/}" ;;
    esac
  done
fi

wait_gone() {  # pid, seconds
  local deadline=$((SECONDS + $2))
  while alive "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

if [ -n "$pid" ] && alive "$pid"; then
  # Busybox as pid 1 ignores SIGTERM: left running, each container would hold
  # the shutdown for its whole stop timeout.
  ids="$(timeout 30 "$cli" -H "unix://$sock" ps -aq 2>/dev/null || true)"
  if [ -n "$ids" ]; then
    # shellcheck disable=SC2086
    timeout 60 "$cli" -H "unix://$sock" rm -f -v $ids >/dev/null 2>&1 || true
  fi
  kill -TERM "$pid" 2>/dev/null || true
  if ! wait_gone "$pid" 30; then
    echo "dockerd-stop: dockerd $pid still running after 30 s, killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid" 10 || true
  fi
fi

# The containerd that dockerd supervises, and the shims of its containers, if
# dockerd could not take them down: those whose command line names this directory.
for proc in /proc/[0-9]*; do
  case "$(cmdline_of "${proc#/proc/}")" in
    "containerd --config $root/"* | *containerd-shim*"$root/"*)
      kill -TERM "${proc#/proc/}" 2>/dev/null || true
      wait_gone "${proc#/proc/}" 10 || kill -KILL "${proc#/proc/}" 2>/dev/null || true
      ;;
  esac
done

# Mounts left under the directory (the data root dockerd binds onto itself,
# network namespaces, container shm), deepest first.
awk -v prefix="$root/" 'index($2, prefix) == 1 { print $2 }' /proc/mounts | sort -r |
  while read -r mount_point; do
    umount -l "$mount_point" 2>/dev/null || true
  done
exit 0
