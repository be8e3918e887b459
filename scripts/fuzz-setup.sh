#!/usr/bin/env bash
# Installs what the fuzz targets need beyond scripts/setup.sh: clang with libFuzzer and the
# sanitizer runtimes. Does nothing when all are present.
set -euo pipefail
"$(dirname "$0")/setup.sh"
packages=(clang libclang-rt-14-dev)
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
