#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh              the default preset, in build/
#   scripts/test.sh --sanitize   the sanitize preset (ASan+UBSan), in build-asan/
# Further arguments go to ctest (for instance -R Logger).
set -euo pipefail
cd "$(dirname "$0")/.."

preset=default
if [ "${1:-}" = "--sanitize" ]; then
  preset=sanitize
  shift
  # Python cannot load an ASan-instrumented module without preloading the
  # runtime, and then reports the interpreter's own allocations as leaks.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
fi

bash scripts/setup.sh
build=$(cmake --preset "$preset" | sed -n 's/^-- Build files have been written to: //p')
cmake --build --preset "$preset" -j"$(nproc)"
test_tmp=$(sed -n 's/^QUELLON_TEST_TMP:PATH=//p' "$build/CMakeCache.txt")
if [ -n "$test_tmp" ]; then rm -rf "$test_tmp" && mkdir -p "$test_tmp"; fi
ctest --preset "$preset" -j"$(nproc)" "$@"
