#!/usr/bin/env bash
# Installs what the fuzz targets need beyond the usual set: clang with libFuzzer and the sanitizer
# runtimes. Does nothing when all are present.
set -euo pipefail
exec "$(dirname "$0")/setup.sh" clang libclang-rt-14-dev
