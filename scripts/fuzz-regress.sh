#!/usr/bin/env bash
# Builds every fuzz target and runs it once over each input of its committed corpus (no new
# inputs are made): exits non-zero when any input crashes, leaks or trips a sanitizer.
# Inputs under fuzz/regressions/ are not run here: they reproduce faults whose fixes have not yet
# landed; FUZZ_REGRESSIONS=1 runs them too.
set -euo pipefail
. "$(dirname "$0")/fuzz-common.sh"

fuzz_build_targets
failed=()
for t in "${fuzz_targets[@]}"; do
  dirs=("$fuzz_root/fuzz/corpus/$t")
  if [[ ${FUZZ_REGRESSIONS:-0} == 1 && -d $fuzz_root/fuzz/regressions/$t ]]; then
    dirs+=("$fuzz_root/fuzz/regressions/$t")
  fi
  inputs=()
  for d in "${dirs[@]}"; do
    while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$d" -type f ! -name 'README*' -print0 | sort -z)
  done
  log=$fuzz_build/$t.regress.log
  # Files as arguments: each is run once, whatever its size, and nothing is written anywhere.
  if "$fuzz_build/fuzz/fuzz_$t" -runs=1 -timeout=30 -rss_limit_mb=2048 "${inputs[@]}" >"$log" 2>&1; then
    echo "ok    $t (${#inputs[@]} inputs)"
  else
    echo "FAIL  $t: see $log"
    grep -E 'Running: |ERROR: |runtime error|SUMMARY' "$log" | head -10
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz regressions failed: ${failed[*]}"
  exit 1
fi
