#!/usr/bin/env bash
# Builds the tests and the fuzz targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/: one tree serves both. At -O0 with line tables rather
# than full debug information: every report still names file and line, and clang builds this tree
# in about half the time gcc needs with -g (the sanitizers' instrumentation makes optimising slow).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/fuzz-setup.sh
CC=clang CXX=clang++ scripts/build.sh build-asan -DLOKMAR_SANITIZE=ON -DLOKMAR_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only"
