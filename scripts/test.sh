#!/usr/bin/env bash
# Builds and runs every test three times: in the packaged build (whose .deb is then checked), under
# AddressSanitizer and UndefinedBehaviorSanitizer with clang (a tree that also builds the fuzz
# targets, which then run once over their corpora), and under ThreadSanitizer. The unit tests also
# run on the hub's 32-bit ARM (armhf) under qemu.
set -uo pipefail
cd "$(dirname "$0")/.."
# Everything the passes below need, in one installation.
scripts/setup.sh clang libclang-rt-14-dev dpkg-dev file binutils diffutils systemd lintian man-db gzip python3-debian || exit 1
status=0
phase() { echo "== $* ($(date +%T))"; }

phase "build (the package's configuration, with the tests)"
LOKMAR_TESTS=ON scripts/package.sh amd64 || exit 1
cmake --build build-pkg/amd64 --parallel "$(nproc)" || exit 1
phase "tests"
(cd build-pkg/amd64 && ctest --output-on-failure -j2) || status=1
phase "package"
scripts/package-check.sh "$(ls -t build-pkg/qorva-lokmar_*_amd64.deb | head -n1)" || status=1
phase "unit tests on armhf under qemu (unsigned char, 32-bit long and pointers)"
scripts/cross-test.sh armhf || status=1

phase "build with sanitizers, and the fuzz targets"
scripts/build-asan.sh || exit 1
phase "tests with sanitizers"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j2) || status=1
phase "fuzz targets over their corpora"
LOKMAR_FUZZ_BUILD="$PWD/build-asan" scripts/fuzz-regress.sh || status=1

scripts/test-tsan.sh || status=1

phase "done"
exit $status
