#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   ASan+UBSan build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags=(-DQUELLON_SANITIZE=ON -DQUELLON_BUILD_BENCH=OFF)
  shift
fi

bash scripts/setup.sh
cmake -S . -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ "$build" = build-asan ]; then
  # Python cannot load an ASan-instrumented module without preloading the runtime.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
fi
test_tmp=$(sed -n 's/^QUELLON_TEST_TMP:PATH=//p' "$build/CMakeCache.txt")
if [ -n "$test_tmp" ]; then rm -rf "$test_tmp" && mkdir -p "$test_tmp"; fi
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
