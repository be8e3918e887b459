#!/usr/bin/env bash
# Builds the daemon and runs it in the foreground on a local work directory (./work by default,
# or $LOKMAR_WORK_DIR), starting a local broker when none listens at the configured address.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target qorva-lokmar -- -j"$(nproc)"

work=${LOKMAR_WORK_DIR:-$PWD/work}
if [ ! -d "$work/defaults" ]; then
  echo "Preparing work directory $work"
  mkdir -p "$work"
  cp -r defaults "$work/defaults"
fi
mkdir -p "$work/data"

config="$work/data/config.json"
[ -f "$config" ] || config="$work/defaults/config.json"
uri=$(grep -o '"mqtt_server_uri":"[^"]*"' "$config" | sed 's/.*:"\(.*\)"/\1/')
hostport=${uri#*://}
host=${hostport%:*}
port=${hostport##*:}
[ "$port" != "$hostport" ] || port=1883

broker_pid=""
cleanup() { [ -z "$broker_pid" ] || kill "$broker_pid" 2>/dev/null || true; }
trap cleanup EXIT
if ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
  echo "No broker at $host:$port; starting a local mosquitto"
  conf=$(mktemp)
  printf 'listener %s %s\nallow_anonymous true\nset_tcp_nodelay true\n' "$port" \
    "$( [ "$host" = localhost ] && echo 127.0.0.1 || echo "$host")" >"$conf"
  mosquitto -c "$conf" >"$work/mosquitto.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && break; sleep 0.1; done
fi

build/qorva-lokmar -c "$work"
