# Shared by fuzz.sh and fuzz-regress.sh (sourced): the target list and the build.
fuzz_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_build=${LOKMAR_FUZZ_BUILD:-$fuzz_root/build-fuzz}
fuzz_targets=(hub_message cloud_message store_records configs manifest log_timestamp)

# The longest input each target is given: a hub message or a cloud command far beyond what the
# devices send, files a little larger than ours.
declare -A fuzz_max_len=([hub_message]=16384 [cloud_message]=8192 [store_records]=16384 [configs]=4096
                         [manifest]=16384 [log_timestamp]=8192)

# Builds the fuzz targets named (all when none) with clang into $fuzz_build.
fuzz_build_targets() {
  "$fuzz_root/scripts/fuzz-setup.sh"
  # A tree configured already is built as it stands: the tests' sanitizer tree (build-asan) builds
  # the fuzz targets too, and LOKMAR_FUZZ_BUILD may name it.
  if [[ ! -f $fuzz_build/CMakeCache.txt ]]; then
    local launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    CC=clang CXX=clang++ cmake -S "$fuzz_root" -B "$fuzz_build" -G Ninja -DLOKMAR_FUZZ=ON -DLOKMAR_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  fi
  local names=()
  for t in "$@"; do names+=("fuzz_$t"); done
  ((${#names[@]})) || names=(fuzz_all)
  nice cmake --build "$fuzz_build" --target "${names[@]}" -- -j"$(nproc)"
}

fuzz_known() {
  local t
  for t in "${fuzz_targets[@]}"; do [[ $t == "$1" ]] && return 0; done
  return 1
}

# Sanitizer settings for every run: a fault ends the run with a stack trace; leaks are faults.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
