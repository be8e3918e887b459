#!/usr/bin/env bash
# Cross-builds the daemon and the unit tests for ARCH (arm64 or armhf) with Debian's multiarch
# toolchain, runs the unit tests under qemu user-mode emulation, runs the built daemon under qemu
# against a native mosquitto broker until it answers a discovery request, and builds the package.
# Installs what it needs (as root). Usage: scripts/cross-test.sh arm64|armhf
set -uo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
case "$arch" in
  arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
  *) echo "usage: $0 arm64|armhf" >&2; exit 2 ;;
esac
# qemu's root for the target's dynamic loader. The :ARCH multiarch packages put the loader and
# the C library the daemon's libraries were built against under /, as on a Debian hub. The cross
# toolchain's own copy under /usr/$triplet is another glibc build: its loader with the multiarch
# C library corrupts glibc's private thread-stack list, and the first new thread then spins.
qemu_root=/
dir=build-pkg/$arch

echo "== tools and $arch libraries"
scripts/setup.sh || exit 1
need=(qemu-user "crossbuild-essential-$arch" dpkg-dev file)
for lib in libc6 libstdc++6 libmosquitto-dev libc-ares-dev libssl-dev zlib1g-dev libgtest-dev libgmock-dev; do need+=("$lib:$arch"); done
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || exit 1
fi

echo "== build for $arch"
LOKMAR_TESTS=ON scripts/package.sh "$arch" || exit 1
cmake --build "$dir" --target unit_tests --parallel "${LOKMAR_JOBS:-2}" || exit 1
bin=$dir/qorva-lokmar
readelf -h "$bin" | sed -n 's/ *Machine: *//p' | sed 's/^/   machine: /'
export QEMU_LD_PREFIX=$qemu_root
status=0

echo "== unit tests under $qemu"
# Each test in its own process, as ctest runs them natively; a hung test fails after 5 minutes.
if ! (cd "$dir" && ctest -L unit -j2 --timeout 300 --output-on-failure >"ctest-unit.log" 2>&1); then
  status=1
  tail -n 60 "$dir/ctest-unit.log"
fi
grep -E "tests passed|tests failed" "$dir/ctest-unit.log" | sed 's/^/   /'

echo "== daemon under $qemu against a native broker"
work=$(mktemp -d)
broker_pid=
daemon_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
port=$(( (RANDOM % 20000) + 30000 ))
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker_pid=$!
mkdir -p "$work/state/data" "$work/state/defaults"
sed -e "s|tcp://localhost:1883|tcp://127.0.0.1:$port|" -e "s|/var/log/qorva-lokmar/|$work/|" \
  "$dir/packaging/defaults/config.json" >"$work/state/defaults/config.json"
cp defaults/app-manifest.json "$work/state/defaults/"
"$qemu" -L "$qemu_root" "$bin" -c "$work/state" >"$work/daemon.out" 2>"$work/daemon.err" &
daemon_pid=$!
mosquitto_sub -h 127.0.0.1 -p "$port" -t pt:j1/mt:evt/rt:discovery -C 1 -W 60 >"$work/discovery" 2>/dev/null &
sub_pid=$!
for _ in $(seq 1 120); do
  sleep 0.5
  mosquitto_pub -h 127.0.0.1 -p "$port" -t pt:j1/mt:cmd/rt:discovery -m '{}' 2>/dev/null
  kill -0 "$sub_pid" 2>/dev/null || break
done
wait "$sub_pid" 2>/dev/null
if grep -q '"resource_name":"qorva-lokmar"' "$work/discovery"; then
  echo "   the $arch daemon answered discovery"
  # Idle memory and CPU once start-up is over (qemu's own pages and work included).
  cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$daemon_pid/stat"; }
  before=$(cpu_ms)
  sleep 5
  echo "   idle RSS under $qemu: $(ps -o rss= -p "$daemon_pid" | tr -d ' ') KiB"
  echo "   idle CPU under $qemu: $(($(cpu_ms) - before)) ms in 5 s"
else
  status=1
  echo "FAIL: no discovery answer from the $arch daemon"
  cat "$work/daemon.err"; tail -n 20 "$work/qorva-lokmar.log" 2>/dev/null
fi
kill -TERM "$daemon_pid"
wait "$daemon_pid"
rc=$?
daemon_pid=
if [ "$rc" = 0 ]; then echo "   stopped cleanly on SIGTERM"; else echo "FAIL: exit status $rc after SIGTERM"; status=1; fi

echo "== figures for $arch"
strip_tool=$triplet-strip
cp "$bin" "$work/stripped" && "$strip_tool" "$work/stripped"
echo "   stripped daemon: $(stat -c %s "$work/stripped") bytes"
# Each commit between releases builds a version of its own: the newest package is this build's.
deb=$(ls -t build-pkg/qorva-lokmar_*_"$arch".deb | head -n1)
echo "   package: $deb ($(stat -c %s "$deb") bytes)"
echo "   shared libraries: $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
echo "   package Depends: $(dpkg-deb -f "$deb" Depends)"
command -v hardening-check >/dev/null && hardening-check --nocfprotection "$work/stripped" | tail -n +2 | sed 's/^ */   /'
if ((status)); then echo "cross test $arch: FAILED"; else echo "cross test $arch: all passed"; fi
exit $status
