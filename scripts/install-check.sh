#!/usr/bin/env bash
# Installs the amd64 package on this machine (dpkg -i), checks files, owners and modes, starts the
# daemon the way the unit does (as the service user, with the unit's umask and work directory)
# against a local broker until it answers a discovery request, stops it, purges the package and
# checks that nothing is left behind but the system user. Then installs the previous release's
# package (the changelog's entry before the latest one, built from that release's own commit in a
# clone of it: its own sources, packaging and maintainer scripts), gives it a configuration
# changed as the hub would, a hub identity and a pending request, upgrades it to this package and
# downgrades it back, each step with the daemon running as the service would be (restarted after
# the step, as postinst does under systemd), and checks that the three survive and the daemon
# answers. Needs root; no running systemd is needed.
# The previous release's commit is the one tagged v<version>, or else the one made at the moment
# its changelog entry carries. Its clone and build tree stay in build-pkg/previous-<version>, so
# that a second run only rebuilds what changed.
# Usage: scripts/install-check.sh [package.deb [previous.deb]]
set -uo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
check() { local what=$1; shift; if "$@" >/dev/null 2>&1; then pass "$what"; else fail "$what"; fi; }
owner_mode() { stat -c '%U:%G %a' "$1" 2>/dev/null; }

# The previous release, built from its own commit. It is built first: the last build leaves the
# build tree at this version.
changelog=packaging/debian/changelog
previous_version=$(dpkg-parsechangelog -l $changelog --offset 1 --count 1 -SVersion)
package_of() { sed -n 's|^package: \(build-pkg/[^ ]*\.deb\) .*|\1|p' "$1"; }
if [ $# -ge 2 ]; then
  previous_deb=$2
else
  previous_date=$(dpkg-parsechangelog -l $changelog --offset 1 --count 1 -STimestamp)
  previous_commit=$(git rev-parse -q --verify "refs/tags/v${previous_version%-*}^{commit}")
  if [ -z "$previous_commit" ]; then
    # Of the commits made at that moment, the one that has the packaging.
    for c in $(git log --format='%H %ct' HEAD | awk -v t="$previous_date" '$2 == t { print $1 }'); do
      if git cat-file -e "$c:cmake/Packaging.cmake" 2>/dev/null; then previous_commit=$c; break; fi
    done
  fi
  if [ -z "$previous_commit" ]; then
    echo "FAIL: no commit for $previous_version (no tag v${previous_version%-*}, none made at $(date -u -d @"$previous_date"))" >&2
    exit 1
  fi
  previous_tree=$PWD/build-pkg/previous-$previous_version
  echo "== previous release $previous_version: commit $(git rev-parse --short "$previous_commit"), built in $previous_tree"
  if [ "$(git -C "$previous_tree" rev-parse HEAD 2>/dev/null)" != "$previous_commit" ]; then
    rm -rf "$previous_tree"
    mkdir -p build-pkg
    git clone -q --no-checkout "$PWD" "$previous_tree" && git -C "$previous_tree" checkout -q --detach "$previous_commit" || exit 1
  fi
  (cd "$previous_tree" && scripts/package.sh amd64) | tee /tmp/install-check-previous.$$ || exit 1
  previous_deb=$previous_tree/$(package_of /tmp/install-check-previous.$$)
  rm -f /tmp/install-check-previous.$$
fi
if [ $# -ge 1 ]; then
  deb=$1
else
  scripts/package.sh amd64 | tee /tmp/install-check-package.$$ || exit 1
  deb=$(package_of /tmp/install-check-package.$$)
  rm -f /tmp/install-check-package.$$
fi
version=$(dpkg-deb -f "$deb" Version)
check "previous package ($previous_deb) is version $previous_version" test "$(dpkg-deb -f "$previous_deb" Version)" = "$previous_version"
check "this package ($version) is newer than the previous one" dpkg --compare-versions "$version" gt "$previous_version"
check "the previous package is another build (its daemon differs)" \
  test "$(dpkg-deb --fsys-tarfile "$previous_deb" | tar -xO ./usr/sbin/qorva-lokmar | sha256sum)" != \
       "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/sbin/qorva-lokmar | sha256sum)"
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

STATE=/var/lib/qorva-lokmar
LOGS=/var/log/qorva-lokmar
UNIT=/usr/lib/systemd/system/qorva-lokmar.service
WANTS=/etc/systemd/system/multi-user.target.wants/qorva-lokmar.service
DB=$STATE/data/db/Requests

# The broker the shipped configuration names (localhost:1883); when that port is taken here, a
# broker on a free port, and the first start gets a configuration naming it, written as the daemon
# would (0600).
port=1883
if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
  port=$(( (RANDOM % 20000) + 30000 ))
  echo "   port 1883 in use here: broker on $port"
fi
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker_pid=$!
point_at_broker() {
  [ "$port" = 1883 ] && return
  sed "s|tcp://localhost:1883|tcp://127.0.0.1:$port|" /usr/share/qorva-lokmar/defaults/config.json >"$STATE/data/config.json"
  chown qorva-lokmar:qorva-lokmar "$STATE/data/config.json"
  chmod 0600 "$STATE/data/config.json"
}

install_package() {  # DEB WHAT
  if dpkg -i "$1" >"$work/dpkg.log" 2>&1; then
    pass "$2: dpkg -i $(basename "$1")"
  else
    cat "$work/dpkg.log"
    fail "$2: dpkg -i $(basename "$1")"
    exit 1
  fi
  check "$2: installed version is $(dpkg-deb -f "$1" Version)" \
    test "$(dpkg-query -W -f='${Status} ${Version}' qorva-lokmar)" = "install ok installed $(dpkg-deb -f "$1" Version)"
}

# Starts the daemon as the unit does: ExecStartPre (when this daemon has the configuration check;
# an older one refuses -t), then ExecStart, with the unit's User, Group, WorkingDirectory and UMask.
unit_value() { sed -n "s/^$1=//p" "$UNIT" | tail -n1; }
# Replaces the shell it runs in: call it in a subshell or in the background.
as_service_user() {
  cd "$(unit_value WorkingDirectory)" && umask "$(unit_value UMask)" &&
    exec setpriv --reuid="$(unit_value User)" --regid="$(unit_value Group)" --init-groups --no-new-privs \
      --inh-caps=-all --bounding-set=-all "$@"
}
start_daemon() {  # WHAT
  local pre
  # A leading "-" (a failure left to the daemon's own start) is systemd's, not the command's.
  pre=$(unit_value ExecStartPre)
  pre=${pre#-}
  if [ -n "$pre" ] && /usr/sbin/qorva-lokmar --version >/dev/null 2>&1; then
    # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it here
    (as_service_user $pre) >"$work/pre.out" 2>&1
    local status=$?
    check "$1: ExecStartPre ($pre) passes (got $status)" test "$status" = 0
    [ "$status" = 0 ] || cat "$work/pre.out"
  fi
  local exec_start
  exec_start=$(unit_value ExecStart)
  log_mark=$(cat $LOGS/qorva-lokmar.log 2>/dev/null | wc -l)
  echo "   $1: $(unit_value User):$(unit_value Group) in $(unit_value WorkingDirectory), umask $(unit_value UMask): $exec_start"
  # shellcheck disable=SC2086
  as_service_user $exec_start >"$work/daemon.out" 2>"$work/daemon.err" &
  daemon_pid=$!
}
stop_daemon() {  # WHAT
  kill -TERM "$daemon_pid"
  wait "$daemon_pid"
  local status=$?
  daemon_pid=
  check "$1: daemon stops on SIGTERM with status 0 (got $status)" test "$status" = 0
}
# Asks for discovery until the daemon answers.
expect_discovery() {  # WHAT
  local answered= sub_pid
  rm -f "$work/discovery"
  mosquitto_sub -h 127.0.0.1 -p "$port" -t pt:j1/mt:evt/rt:discovery -C 1 -W 30 >"$work/discovery" 2>/dev/null &
  sub_pid=$!
  for _ in $(seq 1 60); do
    sleep 0.5
    mosquitto_pub -h 127.0.0.1 -p "$port" -t pt:j1/mt:cmd/rt:discovery -m '{}' 2>/dev/null
    if ! kill -0 "$sub_pid" 2>/dev/null; then answered=1; break; fi
  done
  wait "$sub_pid" 2>/dev/null
  check "$1: daemon answers discovery" grep -q '"resource_name":"qorva-lokmar"' "$work/discovery"
  check "$1: daemon runs as the service user" \
    test "$(ps -o uid= --ppid "$daemon_pid" -p "$daemon_pid" | tr -d ' ' | sort -u)" = "$(id -u qorva-lokmar)"
  if [ -z "$answered" ]; then
    echo "--- daemon stderr"; cat "$work/daemon.err"; echo "--- log"; tail -n 20 $LOGS/qorva-lokmar.log
  fi
}
check_layout() {  # WHAT
  check "$1: state directory owned by the service user, 0700" test "$(owner_mode $STATE)" = "qorva-lokmar:qorva-lokmar 700"
  check "$1: data directory owned by the service user, 0700" test "$(owner_mode $STATE/data)" = "qorva-lokmar:qorva-lokmar 700"
  check "$1: log directory owned by the service user, 0750" test "$(owner_mode $LOGS)" = "qorva-lokmar:qorva-lokmar 750"
  check "$1: defaults link" test "$(readlink $STATE/defaults)" = /usr/share/qorva-lokmar/defaults
  check "$1: service enabled (multi-user.target.wants)" test -L "$WANTS"
}
# The system user stays (Debian practice) unless the package purged is one whose postrm removed it.
check_purged() {  # WHAT USER(kept|removed)
  check "$1: dpkg --purge" dpkg --purge qorva-lokmar
  local path
  for path in /usr/sbin/qorva-lokmar /usr/share/qorva-lokmar /usr/share/doc/qorva-lokmar \
              /usr/share/man/man8/qorva-lokmar.8.gz "$UNIT" "$STATE" "$LOGS" "$WANTS"; do
    check "$1: gone: $path" test ! -e "$path" -a ! -L "$path"
  done
  if [ "$2" = kept ]; then
    check "$1: system user kept" test -n "$(getent passwd qorva-lokmar)"
    check "$1: system group kept" test -n "$(getent group qorva-lokmar)"
  else
    check "$1: user removed" test -z "$(getent passwd qorva-lokmar)"
    check "$1: group removed" test -z "$(getent group qorva-lokmar)"
  fi
  check "$1: no package state left" test -z "$(dpkg-query -W -f='${Status}' qorva-lokmar 2>/dev/null | grep -v not-installed)"
  check "$1: no enablement state left" \
    test -z "$(find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked -name 'qorva-lokmar*' 2>/dev/null)"
  local left
  left=$(find / -xdev \( -path /proc -o -path /work -o -path /tmp \) -prune -o -name '*qorva-lokmar*' -print 2>/dev/null)
  check "$1: no file named after the package anywhere${left:+: $left}" test -z "$left"
}

# The bridge's start ends with the daily poll's line, after the hub core's site load (which no hub
# answers here: up to about 30 s); a stored identity spares it asking the hub for one.
used_stored_identity() {  # WHAT
  local _
  for _ in $(seq 1 240); do
    tail -n +$((log_mark + 1)) $LOGS/qorva-lokmar.log | grep -q "Scheduled lock polling" && break
    sleep 0.25
  done
  check "$1: the bridge started" grep -q "Scheduled lock polling" <(tail -n +$((log_mark + 1)) $LOGS/qorva-lokmar.log)
  check "$1: it used the stored hub identity (asked the hub for none)" \
    test -z "$(tail -n +$((log_mark + 1)) $LOGS/qorva-lokmar.log | grep "Loading HubInfo")"
}

echo "== install $deb"
install_package "$deb" install
check "system user qorva-lokmar" test "$(getent passwd qorva-lokmar | awk -F: '$3 < 1000 {print $7}')" = /usr/sbin/nologin
check "system group qorva-lokmar" getent group qorva-lokmar
check "daemon /usr/sbin/qorva-lokmar root 0755" test "$(owner_mode /usr/sbin/qorva-lokmar)" = "root:root 755"
check "defaults config.json" test "$(owner_mode /usr/share/qorva-lokmar/defaults/config.json)" = "root:root 644"
check "defaults app-manifest.json" test -f /usr/share/qorva-lokmar/defaults/app-manifest.json
check "unit installed" test -f "$UNIT"
for f in copyright changelog.Debian.gz README.Debian; do
  check "/usr/share/doc/qorva-lokmar/$f root 0644" test "$(owner_mode /usr/share/doc/qorva-lokmar/$f)" = "root:root 644"
done
check "manual page installed and found by man" test "$(man -w qorva-lokmar 2>/dev/null)" = /usr/share/man/man8/qorva-lokmar.8.gz
check_layout install

echo "== run the daemon as the unit does"
point_at_broker
start_daemon run
expect_discovery run
check "data/config.json created by the daemon, 0600, service user" \
  test "$(owner_mode $STATE/data/config.json)" = "qorva-lokmar:qorva-lokmar 600"
check "log file written, 0600, service user" test "$(owner_mode $LOGS/qorva-lokmar.log)" = "qorva-lokmar:qorva-lokmar 600"
check "log shows the broker connection" grep -q "Connected to broker" $LOGS/qorva-lokmar.log
stop_daemon run

echo "== purge"
check_purged purge kept

echo "== install the previous version, $previous_version"
install_package "$previous_deb" previous
check_layout previous
point_at_broker
start_daemon previous
expect_discovery previous
stop_daemon previous

# What an upgrade must keep: config.json as the hub changed it, the hub identity record and a
# pending request, each in the form and with the owner and mode the daemon gives them.
sed -i 's/"configured_by":"[^"]*"/"configured_by":"install-check"/' "$STATE/data/config.json"
mkdir -p "$DB"
printf '{\n\t"address": "",\n\t"id": "",\n\t"security_key": "install-check-key",\n\t"mac": "",\n\t"hubid": "install-check-hub",\n\t"siteid": "install-check-site"\n}' >"$DB/system.json"
# Young, with a ten-minute time-out: no sweep drops it while this check runs.
printf '{"CmdLockSet":[{"corid":"install-check-corid","timeout":600000,"timestamp":%s,"address":"7_0","lockState":true}]}' \
  "$(date +%s)" >"$DB/list.json"
chown -R qorva-lokmar:qorva-lokmar "$STATE/data/db"
chmod 0700 "$STATE/data/db" "$DB"
chmod 0600 "$DB/system.json" "$DB/list.json"
check "config.json holds the hub's change" grep -q '"configured_by":"install-check"' "$STATE/data/config.json"
cp -p "$STATE/data/config.json" "$work/config.json.kept"
cp -p "$DB/system.json" "$work/system.json.kept"
start_daemon "previous with state"
expect_discovery "previous with state"
used_stored_identity "previous with state"

state_kept() {  # WHAT
  check "$1: config.json kept" cmp "$STATE/data/config.json" "$work/config.json.kept"
  check "$1: config.json owned by the service user, 0600" \
    test "$(owner_mode $STATE/data/config.json)" = "qorva-lokmar:qorva-lokmar 600"
  check "$1: hub identity record kept" cmp "$DB/system.json" "$work/system.json.kept"
  check "$1: pending request kept" grep -q '"install-check-corid"' "$DB/list.json"
  check "$1: store files owned by the service user, 0600" \
    test "$(owner_mode $DB/system.json) $(owner_mode $DB/list.json)" = "qorva-lokmar:qorva-lokmar 600 qorva-lokmar:qorva-lokmar 600"
}
# dpkg -i with the daemon running, then the restart postinst asks systemd for.
step() {  # DEB WHAT
  echo "== $2: $(basename "$1")"
  install_package "$1" "$2"
  check_layout "$2"
  state_kept "$2, before the restart"
  check "$2: the running daemon outlived the package change" kill -0 "$daemon_pid"
  stop_daemon "$2"
  start_daemon "$2"
  expect_discovery "$2"
  state_kept "$2"
  used_stored_identity "$2"
}
step "$deb" "upgrade to $version"
step "$previous_deb" "downgrade to $previous_version"
stop_daemon "downgraded"

echo "== purge after the upgrade and downgrade"
# The previous release's own postrm does the purge here.
if dpkg-deb -I "$previous_deb" postrm | grep -q deluser; then previous_user=removed; else previous_user=kept; fi
check_purged "purge after downgrade" $previous_user

if ((failures)); then echo "install check: $failures failure(s)"; exit 1; fi
echo "install check: all passed"
