#!/usr/bin/env bash
# Installs the amd64 package on this machine (dpkg -i), checks files, owners and modes, starts the
# daemon the way the unit's ExecStart does (as the service user, with the unit's umask and work
# directory) against a local broker until it answers a discovery request, stops it, purges the
# package and checks that nothing is left behind. Needs root; no running systemd is needed.
# Usage: scripts/install-check.sh [package.deb]
set -uo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
check() { local what=$1; shift; if "$@" >/dev/null 2>&1; then pass "$what"; else fail "$what"; fi; }
owner_mode() { stat -c '%U:%G %a' "$1" 2>/dev/null; }

if [ $# -ge 1 ]; then
  deb=$1
else
  scripts/package.sh amd64 || exit 1
  deb=$(ls -t build-pkg/qorva-lokmar_*_amd64.deb | head -n1)
fi
if dpkg-query -W -f='${Status}' qorva-lokmar 2>/dev/null | grep -q "ok installed"; then
  echo "qorva-lokmar is already installed here; remove it first" >&2
  exit 2
fi

work=$(mktemp -d)
daemon_pid=
broker_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null
  if dpkg-query -W -f='${Status}' qorva-lokmar 2>/dev/null | grep -q "installed"; then
    dpkg --purge qorva-lokmar >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== install $deb"
if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then cat "$work/dpkg.log"; fail "dpkg -i"; exit 1; fi
pass "dpkg -i"

STATE=/var/lib/qorva-lokmar
LOGS=/var/log/qorva-lokmar
UNIT=/usr/lib/systemd/system/qorva-lokmar.service
check "system user qorva-lokmar" test "$(getent passwd qorva-lokmar | awk -F: '$3 < 1000 {print $7}')" = /usr/sbin/nologin
check "system group qorva-lokmar" getent group qorva-lokmar
check "daemon /usr/sbin/qorva-lokmar root 0755" test "$(owner_mode /usr/sbin/qorva-lokmar)" = "root:root 755"
check "defaults config.json" test "$(owner_mode /usr/share/qorva-lokmar/defaults/config.json)" = "root:root 644"
check "defaults app-manifest.json" test -f /usr/share/qorva-lokmar/defaults/app-manifest.json
check "unit installed" test -f "$UNIT"
check "state directory owned by the service user, 0700" test "$(owner_mode $STATE)" = "qorva-lokmar:qorva-lokmar 700"
check "data directory owned by the service user, 0700" test "$(owner_mode $STATE/data)" = "qorva-lokmar:qorva-lokmar 700"
check "log directory owned by the service user, 0750" test "$(owner_mode $LOGS)" = "qorva-lokmar:qorva-lokmar 750"
check "defaults link" test "$(readlink $STATE/defaults)" = /usr/share/qorva-lokmar/defaults
check "service enabled (multi-user.target.wants)" test -L /etc/systemd/system/multi-user.target.wants/qorva-lokmar.service

echo "== run the daemon as the unit does"
# The broker the shipped configuration names (localhost:1883); when that port is taken here, a
# broker on a free port and a configuration naming it, written as the daemon would (0600).
port=1883
if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
  port=$(( (RANDOM % 20000) + 30000 ))
  sed "s|tcp://localhost:1883|tcp://127.0.0.1:$port|" /usr/share/qorva-lokmar/defaults/config.json >"$STATE/data/config.json"
  chown qorva-lokmar:qorva-lokmar "$STATE/data/config.json"
  chmod 0600 "$STATE/data/config.json"
  echo "   port 1883 in use here: broker on $port"
fi
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker_pid=$!

# ExecStart, User, Group, WorkingDirectory and UMask as the unit gives them.
unit_value() { sed -n "s/^$1=//p" "$UNIT" | tail -n1; }
exec_start=$(unit_value ExecStart)
user=$(unit_value User)
group=$(unit_value Group)
cwd=$(unit_value WorkingDirectory)
umask_value=$(unit_value UMask)
echo "   $user:$group in $cwd, umask $umask_value: $exec_start"
(
  cd "$cwd" && umask "$umask_value" &&
    exec setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs --inh-caps=-all \
      --bounding-set=-all $exec_start
) >"$work/daemon.out" 2>"$work/daemon.err" &
daemon_pid=$!

# Ask for discovery until the daemon answers.
answered=
mosquitto_sub -h 127.0.0.1 -p "$port" -t pt:j1/mt:evt/rt:discovery -C 1 -W 30 >"$work/discovery" 2>/dev/null &
sub_pid=$!
for _ in $(seq 1 60); do
  sleep 0.5
  mosquitto_pub -h 127.0.0.1 -p "$port" -t pt:j1/mt:cmd/rt:discovery -m '{}' 2>/dev/null
  if ! kill -0 "$sub_pid" 2>/dev/null; then answered=1; break; fi
done
wait "$sub_pid" 2>/dev/null
check "daemon answers discovery" grep -q '"resource_name":"qorva-lokmar"' "$work/discovery"
check "daemon runs as the service user" test "$(ps -o uid= --ppid "$daemon_pid" -p "$daemon_pid" | tr -d ' ' | sort -u)" = "$(id -u qorva-lokmar)"
check "data/config.json created by the daemon, 0600, service user" \
  test "$(owner_mode $STATE/data/config.json)" = "qorva-lokmar:qorva-lokmar 600"
check "log file written, 0600, service user" test "$(owner_mode $LOGS/qorva-lokmar.log)" = "qorva-lokmar:qorva-lokmar 600"
check "log shows the broker connection" grep -q "Connected to broker" $LOGS/qorva-lokmar.log

kill -TERM "$daemon_pid"
wait "$daemon_pid"
status=$?
daemon_pid=
check "daemon stops on SIGTERM with status 0 (got $status)" test "$status" = 0
[ -z "$answered" ] && { echo "--- daemon stderr"; cat "$work/daemon.err"; echo "--- log"; tail -n 20 $LOGS/qorva-lokmar.log; }

echo "== purge"
check "dpkg --purge" dpkg --purge qorva-lokmar
for path in /usr/sbin/qorva-lokmar /usr/share/qorva-lokmar /usr/share/doc/qorva-lokmar "$UNIT" "$STATE" "$LOGS" \
            /etc/systemd/system/multi-user.target.wants/qorva-lokmar.service; do
  check "gone: $path" test ! -e "$path" -a ! -L "$path"
done
check "user removed" test -z "$(getent passwd qorva-lokmar)"
check "group removed" test -z "$(getent group qorva-lokmar)"
check "no package state left" test -z "$(dpkg-query -W -f='${Status}' qorva-lokmar 2>/dev/null | grep -v not-installed)"
check "no enablement state left" test -z "$(find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked -name 'qorva-lokmar*' 2>/dev/null)"
left=$(find / -xdev \( -path /proc -o -path /work -o -path /tmp \) -prune -o -name '*qorva-lokmar*' -print 2>/dev/null)
check "no file named after the package anywhere${left:+: $left}" test -z "$left"

if ((failures)); then echo "install check: $failures failure(s)"; exit 1; fi
echo "install check: all passed"
