#!/usr/bin/env bash
# Builds and runs every test, then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# then under ThreadSanitizer; then the amd64 package is built and checked; last, every fuzz target once
# over its corpus.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
status=0

echo "== build"
scripts/build.sh build || exit 1
echo "== tests"
(cd build && ctest --output-on-failure -j2) || status=1

echo "== build with sanitizers"
scripts/build.sh build-asan -DLOKMAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug || exit 1
echo "== tests with sanitizers"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j2) || status=1

scripts/test-tsan.sh || status=1

echo "== package"
scripts/package-check.sh || status=1

echo "== fuzz targets over their corpora"
scripts/fuzz-regress.sh || status=1

exit $status
