#!/usr/bin/env bash
# packaging/install.sh run for real against a temporary root, with a
# systemctl on PATH that records its calls and keeps the service's state in
# two files: the files, owners and modes it leaves, what a second run
# changes (nothing), refusals that change nothing, and the uninstall.
#
#   install_test.sh AGENT_BINARY PACKAGING_DIR
set -uo pipefail
agent="$1"
packaging="$2"
script="$packaging/install.sh"

work="$(mktemp -d /tmp/tarvek-install-test.XXXXXX)"
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
root="$work/root"
state="$work/systemctl"
mkdir -p "$root/run/systemd/system" "$state" "$work/bin"
: >"$state/calls"

cat >"$work/bin/systemctl" <<FAKE
#!/usr/bin/env bash
# Queries answer from the state files; everything else is recorded.
state="$state"
case "\$1" in
  is-enabled) [ -e "\$state/enabled" ]; exit ;;
  is-active) [ -e "\$state/active" ]; exit ;;
esac
echo "\$*" >>"\$state/calls"
case "\$*" in
  "enable --now tarvek-agent") touch "\$state/enabled" "\$state/active" ;;
  "disable --now tarvek-agent") rm -f "\$state/enabled" "\$state/active" ;;
  "restart tarvek-agent") touch "\$state/active" ;;
esac
FAKE
chmod 755 "$work/bin/systemctl"
export PATH="$work/bin:$PATH"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # what, got, want
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}
# Every path under the root with its type, mode, owner, inode, size and time:
# equal snapshots mean nothing was written, replaced or removed.
snapshot() { (cd "$root" && find . -printf '%p %y %m %u:%g %i %s %T@\n' | sort); }
calls() { cat "$state/calls"; }
run() {  # runs install.sh; its output in $out, its status in $status
  out="$("$script" --root "$root" "$@" 2>&1)"
  status=$?
}

bin="$root/usr/local/bin/tarvek-agent"
unit="$root/etc/systemd/system/tarvek-agent.service"
envfile="$root/etc/tarvek-agent/agent.env"

# ---- first install ----
run "$agent"
expect_eq "first install status" "$status" 0
echo "$out"
cmp -s "$agent" "$bin" || fail "the executable was not installed as /usr/local/bin/tarvek-agent"
cmp -s "$packaging/tarvek-agent.service" "$unit" || fail "the unit was not installed"
cmp -s "$packaging/agent.env.example" "$envfile" || fail "agent.env was not created from the example"
expect_eq "executable mode" "$(stat -c '%a %U:%G' "$bin")" "755 root:root"
expect_eq "unit mode" "$(stat -c '%a %U:%G' "$unit")" "644 root:root"
expect_eq "env dir mode" "$(stat -c '%a %U:%G' "$root/etc/tarvek-agent")" "700 root:root"
expect_eq "agent.env mode" "$(stat -c '%a %U:%G' "$envfile")" "600 root:root"
expect_eq "first install systemctl" "$(calls)" $'daemon-reload\nenable --now tarvek-agent'
leftovers="$(cd "$root" && find . -name '.*.new.*')"
expect_eq "temporary files left" "$leftovers" ""

# ---- the second run changes nothing ----
before="$(snapshot)"
: >"$state/calls"
run "$agent"
expect_eq "second install status" "$status" 0
expect_eq "second install tree" "$(snapshot)" "$before"
expect_eq "second install systemctl" "$(calls)" ""
[[ "$out" == *"unchanged /usr/local/bin/tarvek-agent"* ]] || fail "second run output: $out"

# ---- an upgrade keeps agent.env and its key, and restarts the service ----
printf 'AGENT_API_KEY=k3y-of-this-node\n' >"$envfile"
chmod 640 "$envfile"
newer="$work/tarvek-agent-newer"
cp "$agent" "$newer"
printf 'trailing bytes: another build' >>"$newer"
: >"$state/calls"
run "$newer"
expect_eq "upgrade status" "$status" 0
cmp -s "$newer" "$bin" || fail "the upgrade did not replace the executable"
expect_eq "upgrade keeps the key" "$(cat "$envfile")" "AGENT_API_KEY=k3y-of-this-node"
expect_eq "upgrade leaves agent.env's mode alone" "$(stat -c '%a' "$envfile")" 640
[[ "$out" == *"warning: /etc/tarvek-agent/agent.env has mode 640"* ]] || fail "no warning about the mode: $out"
expect_eq "upgrade systemctl" "$(calls)" "restart tarvek-agent"
chmod 600 "$envfile"

# ---- refusals change nothing ----
wrong_arch="$work/wrong-arch"
cp "$agent" "$wrong_arch"
printf '\xb7\x00' | dd of="$wrong_arch" bs=1 seek=18 conv=notrunc status=none  # e_machine: aarch64
[ "$(uname -m)" != aarch64 ] || printf '\x3e\x00' | dd of="$wrong_arch" bs=1 seek=18 conv=notrunc status=none
script_agent="$work/fake-agent.sh"
printf '#!/bin/sh\necho 1.4.9\n' >"$script_agent"
chmod 755 "$script_agent"
not_executable="$work/not-executable"
cp "$agent" "$not_executable"
chmod 644 "$not_executable"
cp "$(type -P false)" "$work/fails"
cp "$(type -P true)" "$work/silent"
truncated="$work/truncated"
head -c 10 "$agent" >"$truncated"
chmod 755 "$truncated"

before="$(snapshot)"
: >"$state/calls"
# One refusal per line: the words of the command line, then the text the
# refusal must show.
while IFS='|' read -r args message; do
  read -ra words <<<"$args"
  run "${words[@]}"
  [ "$status" -ne 0 ] || fail "install.sh $args was not refused: $out"
  [[ "$out" == *"$message"* ]] || fail "install.sh $args: want '$message' in: $out"
  [[ "$status" -eq 2 || "$out" == *"nothing was changed."* ]] || fail "install.sh $args: no 'nothing was changed' in: $out"
  expect_eq "tree after install.sh $args" "$(snapshot)" "$before"
  expect_eq "systemctl after install.sh $args" "$(calls)" ""
done <<LIST
$wrong_arch|an ELF file for another architecture
$script_agent|not an ELF executable
$not_executable|not executable
$work/fails|--version failed
$work/silent|printed no version
$truncated|a truncated ELF file
$work/missing|no such file
$work|not a regular file
|which BINARY to install?
--purge $agent|--purge goes with --uninstall
--uninstall $agent|--uninstall takes no BINARY
$agent $agent|one BINARY only
--bogus $agent|unknown option --bogus
LIST

# No systemd running: the marker directory is missing.
rmdir "$root/run/systemd/system"
before="$(snapshot)"
for args in "$newer" "--uninstall"; do
  run $args
  [ "$status" -eq 1 ] || fail "install.sh $args without systemd: status $status"
  [[ "$out" == *"systemd is not running"* ]] || fail "install.sh $args without systemd: $out"
  expect_eq "tree after install.sh $args without systemd" "$(snapshot)" "$before"
done
mkdir "$root/run/systemd/system"

# Not root: a real unprivileged user.
before="$(snapshot)"
out="$(setpriv --reuid=65534 --regid=65534 --clear-groups "$script" --root "$root" "$agent" 2>&1)"
status=$?
[ "$status" -eq 1 ] || fail "install.sh as nobody: status $status"
[[ "$out" == *"must run as root"* ]] || fail "install.sh as nobody: $out"
expect_eq "tree after install.sh as nobody" "$(snapshot)" "$before"
expect_eq "systemctl after the refusals" "$(calls)" ""

# ---- uninstall keeps agent.env, a second one changes nothing, --purge removes it ----
: >"$state/calls"
run --uninstall
expect_eq "uninstall status" "$status" 0
[ ! -e "$bin" ] || fail "uninstall left the executable"
[ ! -e "$unit" ] || fail "uninstall left the unit"
expect_eq "uninstall keeps the key" "$(cat "$envfile")" "AGENT_API_KEY=k3y-of-this-node"
expect_eq "uninstall systemctl" "$(calls)" $'disable --now tarvek-agent\ndaemon-reload'

before="$(snapshot)"
: >"$state/calls"
run --uninstall
expect_eq "second uninstall status" "$status" 0
[[ "$out" == *"not installed"* ]] || fail "second uninstall output: $out"
expect_eq "second uninstall tree" "$(snapshot)" "$before"
expect_eq "second uninstall systemctl" "$(calls)" ""

run --uninstall --purge
expect_eq "purge status" "$status" 0
[ ! -e "$root/etc/tarvek-agent" ] || fail "--purge left /etc/tarvek-agent"
expect_eq "purge systemctl" "$(calls)" ""

# Installing again after a purge starts from the example again.
run "$agent"
expect_eq "reinstall status" "$status" 0
cmp -s "$packaging/agent.env.example" "$envfile" || fail "reinstall did not create agent.env"
expect_eq "reinstall systemctl" "$(calls)" $'daemon-reload\nenable --now tarvek-agent'

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "install.sh: all checks passed"
