#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer and runs the whole suite. A race reported by any process a
# test starts (the daemon, the simulator) fails the run too.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
status=0

echo "== build with ThreadSanitizer ($(date +%T))"
# -O1 with line tables: every race is still reported, with file and line in each stack, and the
# tree builds faster than at -O2 with full debug information.
scripts/build.sh build-tsan -DLOKMAR_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" || exit 1
echo "== tests with ThreadSanitizer ($(date +%T))"
# Reports from the daemon and simulator processes that the tests start go to files too, so a race
# in a child process fails the run even when its test passed.
reports="$PWD/build-tsan/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
(cd build-tsan && TSAN_OPTIONS="suppressions=$PWD/../tests/tsan.supp log_path=$reports/tsan second_deadlock_stack=1" \
    ctest --output-on-failure -j2) || status=1
if compgen -G "$reports/tsan*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  cat "$reports"/tsan*
  status=1
fi

exit $status
