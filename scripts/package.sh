#!/usr/bin/env bash
# Builds the Debian package of the daemon for ARCH (amd64, arm64 or armhf; default: this machine's)
# into build-pkg/: a Release build optimised for size, stripped. Other architectures are built
# with cmake/toolchain-ARCH.cmake (scripts/cross-test.sh installs their toolchain).
# Set LOKMAR_TESTS=ON to configure the same build tree with the tests (scripts/cross-test.sh does).
# Set LOKMAR_PACKAGE_VERSION to build the package as another version that packaging/debian/changelog
# lists (scripts/install-check.sh builds the previous one to upgrade from); unset, the version is
# cmake/Packaging.cmake's.
set -euo pipefail
cd "$(dirname "$0")/.."
host=$(dpkg --print-architecture)
arch=${1:-$host}
case "$arch" in amd64 | arm64 | armhf) ;; *) echo "usage: $0 [amd64|arm64|armhf]" >&2; exit 2 ;; esac
if [ "$arch" = "$host" ]; then scripts/setup.sh; fi
# CPack's DEB generator finds the binaries with file(1) and their dependencies with dpkg-shlibdeps.
for p in dpkg-dev file binutils; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
  fi
done
dir=build-pkg/$arch

args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DLOKMAR_DEB_ARCH="$arch" -DLOKMAR_TESTS="${LOKMAR_TESTS:-OFF}"
      # Small code: the hub has little flash, and the daemon waits on the network, not the CPU.
      "-DCMAKE_CXX_FLAGS_RELEASE=-Os -DNDEBUG -ffunction-sections -fdata-sections"
      "-DCMAKE_EXE_LINKER_FLAGS_RELEASE=-Wl,--gc-sections -Wl,--as-needed -Wl,-O1"
      # Packaging installs the daemon only: do not build the simulator for it.
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
# The version stays in the build tree's cache: set it, or drop a version set by an earlier run.
if [ -n "${LOKMAR_PACKAGE_VERSION:-}" ]; then args+=(-DLOKMAR_PACKAGE_VERSION="$LOKMAR_PACKAGE_VERSION")
else args+=(-ULOKMAR_PACKAGE_VERSION); fi
if [ "$arch" != "$host" ]; then args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$arch.cmake"); fi
if command -v ccache >/dev/null; then args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" --target qorva-lokmar --parallel "${LOKMAR_JOBS:-2}"

# dpkg-shlibdeps must look up the target architecture's libraries.
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
(cd "$dir" && DEB_HOST_ARCH=$arch DEB_HOST_MULTIARCH=$triplet cpack -G DEB >/dev/null)
deb=$(ls -t "$dir"/qorva-lokmar_*_"$arch".deb | head -n1)
cp "$deb" build-pkg/
echo "package: build-pkg/$(basename "$deb") ($(stat -c %s "$deb") bytes)"
