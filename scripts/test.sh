#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh              the default preset, in build/
#   scripts/test.sh --sanitize   the sanitize preset (ASan+UBSan), in build-asan/
#   scripts/test.sh --target armhf   cross-built for the unit's processor, in
#                                build-armhf/, tested under qemu-user (as root)
# Further arguments go to ctest: its options for choosing and running tests
# (for instance -R Logger); any other option is refused before the set-up.
set -euo pipefail
# The real path: the build names the folder it was configured from, and a
# checkout reached through a link in /tmp is hidden by the unit's private /tmp.
cd -P "$(dirname "$0")/.."

# check_ctest_arguments (sourced, setup.sh defines and runs nothing).
# shellcheck disable=SC1091  # setup.sh is checked on its own
source scripts/setup.sh

usage() {
  cat <<'EOF'
usage: scripts/test.sh [--sanitize | --target armhf] [ctest options...]

Installs what is missing (scripts/setup.sh), builds, and runs every test:
the default preset in build/, or with --sanitize the sanitize preset
(ASan+UBSan) in build-asan/. With --target armhf (as root, scripts/armhf.sh)
the firmware is cross-built for the unit's processor in build-armhf/ and
every test runs under qemu-user in a Debian armhf system kept in the
dependency folder.
The options after these go to ctest: its options for choosing and running
tests (-R/-E/-L/-LE regex, -j N, -V, -VV, -Q, -N, --output-on-failure,
--stop-on-failure, --rerun-failed, --repeat, --timeout, ...: the lists
CTEST_VALUE_OPTIONS and CTEST_FLAG_OPTIONS in scripts/setup.sh). Any other
option is refused with status 2 before anything is set up or built.
EOF
}

if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  usage
  exit 0
fi

# The unit's processor: cross build and tests under qemu-user.
if [ "${1:-}" = --target ]; then
  if [ "${2:-}" = armhf ]; then
    shift 2
    exec bash scripts/armhf.sh "$@"
  fi
  echo "test.sh: --target takes armhf" >&2
  usage >&2
  exit 2
fi

# Most tests wait (on a child, a peer, a time limit) far longer than they
# compute: twice as many side by side as there are processors keeps the
# processors busy without crowding them. Instrumented tests compute more.
preset=default
test_jobs=$((2 * $(nproc)))
if [ "${1:-}" = "--sanitize" ]; then
  preset=sanitize
  test_jobs=$(nproc)
  shift
  # Python cannot load an ASan-instrumented module without preloading the
  # runtime, and then reports the interpreter's own allocations as leaks.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
fi
check_ctest_arguments test.sh usage "$@" || exit 2

bash scripts/setup.sh
build=$(cmake --preset "$preset" | sed -n 's/^-- Build files have been written to: //p')
cmake --build --preset "$preset" -j"$(nproc)"

# Empties the folder of the tests' temporary trees, but only when it carries
# the mark that the build puts into a folder of its own (tests/CMakeLists.txt).
test_tmp=$(sed -n 's/^QUELLON_TEST_TMP:PATH=//p' "$build/CMakeCache.txt")
empty_test_tmp() {
  if [ -n "$test_tmp" ] && [ -d "$test_tmp" ] && [ ! -L "$test_tmp" ] && [ -f "$test_tmp/.quellon-test-tmp" ]; then
    find "$test_tmp" -mindepth 1 -maxdepth 1 ! -name .quellon-test-tmp -exec rm -rf {} +
  else
    echo "test.sh: ${test_tmp:-QUELLON_TEST_TMP} is not the tests' own folder; it is not emptied" >&2
  fi
}

empty_test_tmp
status=0
ctest --preset "$preset" -j"$test_jobs" "$@" || status=$?
bash scripts/test-summary.sh "$preset" "$build/Testing/Temporary/LastTest.log" || true
# A failed run keeps its trees for a look; the next run removes them.
if [ "$status" -eq 0 ]; then
  empty_test_tmp
else
  echo "test.sh: the temporary trees of this run are in $test_tmp" >&2
fi
exit "$status"
