#!/usr/bin/env bash
# Builds the daemon and the simulator, starts a broker of its own, and runs the daemon against
# the simulator (which plays the hub and the cloud): the demo first, then the simulator's console
# until Ctrl-C. Everything it started is stopped on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target qorva-lokmar lokmar-sim -- -j"$(nproc)"

work=${LOKMAR_WORK_DIR:-$PWD/work}
mkdir -p "$work"
[ -d "$work/defaults" ] || cp -r defaults "$work/defaults"
# A fresh store each time, so that the first minute looks the same on every run.
rm -rf "$work/data/db"

# A port of our own, so that a broker already running here is left alone.
port=18830
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done

broker_pid=""
conf=$(mktemp)
cleanup() {
  [ -z "$broker_pid" ] || kill "$broker_pid" 2>/dev/null || true
  rm -f "$conf"
}
trap cleanup EXIT
# Ctrl-C reaches the simulator, which stops the daemon; this script then cleans up.
trap ':' INT

printf 'listener %s 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n' "$port" >"$conf"
# Its own session, so that Ctrl-C does not take the broker away while the daemon shuts down.
setsid mosquitto -c "$conf" >"$work/mosquitto.log" 2>&1 &
broker_pid=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

echo "Broker on 127.0.0.1:$port; the daemon's log is $work/lokmar.log"
build/lokmar-sim --broker "127.0.0.1:$port" --daemon build/qorva-lokmar --workdir "$work" \
  --scenario demo --console "$@"
