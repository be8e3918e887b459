#!/usr/bin/env bash
# Installs the Debian packages the daemon and its tests need, and any named as arguments; does
# nothing when all are present.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libmosquitto-dev libc-ares-dev mosquitto mosquitto-clients libboost-dev
          nlohmann-json3-dev zlib1g-dev libssl-dev libgtest-dev libgmock-dev
          libbenchmark-dev ca-certificates openssl "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
