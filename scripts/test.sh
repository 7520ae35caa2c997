#!/usr/bin/env bash
# Builds and runs the whole test suite twice: as users build it, and with
# AddressSanitizer and UndefinedBehaviorSanitizer (any report fails).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

"$here/scripts/setup.sh" "$here/build"
(cd "$here/build" && ctest --output-on-failure -j"$jobs")

"$here/scripts/setup.sh" "$here/build-sanitize" -DZAVORIN_SANITIZE=ON
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$here/build-sanitize" && ctest --output-on-failure -j"$jobs")
