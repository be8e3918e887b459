#!/usr/bin/env bash
# Builds the Debian package of the daemon for ARCH (amd64, arm64 or armhf; default: this machine's)
# into build-pkg/: a Release build with Debian's compile and link flags for ARCH (every hardening
# feature on), optimised for size, stripped. Other architectures are built with
# cmake/toolchain-ARCH.cmake (scripts/cross-test.sh installs their toolchain).
# Set LOKMAR_TESTS=ON to configure the same build tree with the tests (scripts/cross-test.sh does).
#
# The version: a release (a commit tagged v<version>, or the commit whose date its changelog entry
# carries) is the changelog's latest version; any other commit is a build between releases,
# <upstream>+git<commit date>.<commit>-1, which sorts after the release before it and before the
# next one, and ships a changelog entry of its own on top. LOKMAR_PACKAGE_VERSION builds another
# version that packaging/debian/changelog lists instead.
#
# The same sources give the same bytes: SOURCE_DATE_EPOCH is the shipped changelog's latest date,
# the build path is mapped to "." in everything compiled, and no time stamp or compiler banner
# (.comment) reaches the package.
set -euo pipefail
cd "$(dirname "$0")/.."
host=$(dpkg --print-architecture)
arch=${1:-$host}
case "$arch" in amd64 | arm64 | armhf) ;; *) echo "usage: $0 [amd64|arm64|armhf]" >&2; exit 2 ;; esac
if [ "$arch" = "$host" ]; then scripts/setup.sh; fi
# CPack's DEB generator finds the binaries with file(1) and their dependencies with dpkg-shlibdeps;
# dpkg-dev also has dpkg-buildflags and dpkg-parsechangelog.
for p in dpkg-dev file binutils; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
  fi
done
dir=build-pkg/$arch
mkdir -p "$dir"

# The version, and the changelog the package ships.
changelog=$PWD/packaging/debian/changelog
latest=$(dpkg-parsechangelog -l "$changelog" -SVersion)
version=${LOKMAR_PACKAGE_VERSION:-}
if [ -z "$version" ]; then
  version=$latest
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1 && [ -e .git ]; then
    upstream=${latest%-*}
    released=$(dpkg-parsechangelog -l "$changelog" -STimestamp)
    if ! git tag --points-at HEAD | grep -qxF -e "v$upstream" &&
       [ "$(git log -1 --format=%ct HEAD)" != "$released" ]; then
      commit=$(git rev-parse --short=7 HEAD)
      version="$upstream+git$(TZ=UTC git log -1 --date=format-local:%Y%m%d --format=%cd HEAD).$commit-1"
      changelog=$PWD/$dir/changelog
      { printf 'qorva-lokmar (%s) UNRELEASED; urgency=medium\n\n' "$version"
        printf '  * Build of commit %s, between releases: the changes since %s.\n\n' "$commit" "$latest"
        printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l packaging/debian/changelog -SMaintainer)" \
          "$(LC_ALL=C git log -1 --date=rfc2822 --format=%cd HEAD)"
        cat packaging/debian/changelog; } >"$changelog.new"
      # Rewritten only when it changes, so that an unchanged tree is not configured again.
      if cmp -s "$changelog.new" "$changelog"; then rm "$changelog.new"; else mv "$changelog.new" "$changelog"; fi
    fi
  fi
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$changelog" --from "$version" --to "$version" -STimestamp)}

# Debian's flags for the target architecture with every hardening feature: stack protector,
# fortified libc calls, full RELRO with immediate binding (PIE is the compiler's default), and the
# build path mapped to ".". dpkg-buildflags of bookworm does not yet know the two that later
# releases add where the architecture has them: stack clash protection, and control-flow
# protection (CET on amd64, pointer authentication and branch targets on arm64).
buildflag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$arch dpkg-buildflags --get "$1"; }
# No -g: the package ships no debug symbols, and debug information would only slow the build.
cxxflags=$(echo "$(buildflag CPPFLAGS) $(buildflag CXXFLAGS)" | sed -e 's/\(^\| \)-g\( \|$\)/ /')
ldflags=$(buildflag LDFLAGS)
case "$arch" in
  amd64) extra=(-fstack-clash-protection -fcf-protection) ;;
  arm64) extra=(-fstack-clash-protection -mbranch-protection=standard) ;;
  armhf) extra=(-fstack-clash-protection) ;;
esac
for f in "${extra[@]}"; do [[ " $cxxflags " == *" $f "* ]] || cxxflags+=" $f"; done

args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DLOKMAR_DEB_ARCH="$arch" -DLOKMAR_TESTS="${LOKMAR_TESTS:-OFF}"
      # Debian's flags first; then small code: the hub has little flash, and the daemon waits on
      # the network, not the CPU (-Os after Debian's -O2 wins). The release flags, so that a
      # toolchain file's own flags (armhf's 64-bit time) stay.
      "-DCMAKE_CXX_FLAGS_RELEASE=$cxxflags -Os -DNDEBUG -ffunction-sections -fdata-sections"
      "-DCMAKE_EXE_LINKER_FLAGS_RELEASE=$ldflags -Wl,--gc-sections -Wl,--as-needed -Wl,-O1"
      -DLOKMAR_PACKAGE_VERSION="$version" -DLOKMAR_CHANGELOG="$changelog"
      # Packaging installs the daemon only: do not build the simulator for it.
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
if [ "$arch" != "$host" ]; then args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$arch.cmake"); fi
if command -v ccache >/dev/null; then args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" --target qorva-lokmar --parallel "${LOKMAR_JOBS:-2}"

# dpkg-shlibdeps must look up the target architecture's libraries.
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
rm -f "$dir"/qorva-lokmar_*_"$arch".deb
(cd "$dir" && DEB_HOST_ARCH=$arch DEB_HOST_MULTIARCH=$triplet cpack -G DEB >/dev/null)
deb=$(ls "$dir"/qorva-lokmar_*_"$arch".deb)
cp "$deb" build-pkg/
echo "package: build-pkg/$(basename "$deb") ($(stat -c %s "$deb") bytes)"
