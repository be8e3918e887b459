#!/usr/bin/env bash
# Fuzzes one target for a while: scripts/fuzz.sh TARGET [SECONDS] (default 60).
# Runs over a scratch copy of fuzz/corpus/TARGET, so new inputs stay out of the committed corpus;
# with FUZZ_KEEP=1 the new inputs are merged back into it (minimised) at the end. Crash inputs go
# to build-fuzz/crashes/TARGET/. Extra libFuzzer flags can follow after "--", e.g.
# "-- -fork=1 -ignore_crashes=1" to keep going past a known fault.
set -euo pipefail
. "$(dirname "$0")/fuzz-common.sh"

target=${1:-}
if [[ -z $target ]] || ! fuzz_known "$target"; then
  echo "usage: $0 TARGET [SECONDS] [-- libFuzzer flags]; targets: ${fuzz_targets[*]}" >&2
  exit 2
fi
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
[[ ${1:-} == -- ]] && shift
extra=("$@")

fuzz_build_targets "$target"

work=$(mktemp -d "${TMPDIR:-/tmp}/lokmar-fuzz-$target-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -r "$fuzz_root/fuzz/corpus/$target/." "$work/"
crashes=$fuzz_build/crashes/$target
mkdir -p "$crashes"

set +e
nice "$fuzz_build/fuzz/fuzz_$target" "$work" -dict="$fuzz_root/fuzz/dict/$target.dict" \
  -max_len="${fuzz_max_len[$target]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$crashes/" -print_final_stats=1 "${extra[@]}" 2>"$fuzz_build/$target.log"
rc=$?
set -e

# The summary: executions, speed, coverage, and each fault with its reproducer.
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$fuzz_build/$target.log" || true
grep -E '^#[0-9]+(.*(DONE|pulse|NEW)|: cov)' "$fuzz_build/$target.log" | tail -1 || true  # fork mode prints "#N: cov"
if ((rc != 0)); then
  echo "FAULT in $target (exit $rc); log: $fuzz_build/$target.log"
  grep -E 'ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error|SUMMARY|Test unit written' "$fuzz_build/$target.log" | head -20
else
  echo "no fault in $target"
fi
if [[ ${FUZZ_KEEP:-0} == 1 ]]; then
  "$fuzz_build/fuzz/fuzz_$target" -merge=1 -max_len="${fuzz_max_len[$target]}" \
    "$fuzz_root/fuzz/corpus/$target" "$work" 2>/dev/null
  echo "merged new inputs into fuzz/corpus/$target"
fi
exit "$rc"
