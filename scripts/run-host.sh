#!/usr/bin/env bash
# Installs what is missing, builds what the host simulation runs (the firmware
# and the simulators, no tests), and runs the unit on this host against
# simulated hardware (scripts/host-sim.sh).
set -euo pipefail

# What scripts/host-sim.sh runs: one target for all of them (sim/), and the
# files it leaves in build/.
TARGET=host-sim-programs
OUTPUTS=(bin/launcher bin/portwick bin/pru-sim bin/power-register-sim bin/switch-sim lib/libcorvina.so
  lib/libvantor.so)
# Made when a set-up and build of them succeeded, dated from before they began.
STAMP=build/.run-host-built

if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  cat <<'TEXT'
usage: scripts/run-host.sh [host-sim options]

Installs Debian's packages that are missing (scripts/setup.sh), builds the
firmware and the simulators in build/ (not the tests), then runs
scripts/host-sim.sh with the options given. When nothing in the tree or the
dependency folder has changed since its last build, it starts the unit at
once. An option that host-sim.sh does not take is refused with status 2
before anything is set up or built. Its help follows.

TEXT
  exec bash "$(dirname "$0")/host-sim.sh" --help
fi
# A misspelt option is refused before the set-up and the build.
bash "$(dirname "$0")/host-sim.sh" --check-options "$@"
# The real path: a checkout reached through a link in /tmp is hidden by the
# unit's private /tmp, and the build names the folder it was configured from.
cd -P "$(dirname "$0")/.."

# The first path in the tree or in the dependency folder that changed since
# the last successful set-up and build, or nothing.
changed_since_built() {
  local deps=${QUELLON_DEPS:-$(cat scripts/deps-dir)}
  find . "$deps" \( -path ./.git -o -path './build*' -o -path "$deps/armhf" \) -prune \
    -o -newer "$STAMP" -print -quit 2>/dev/null
}

# True when everything host-sim runs is built from the tree as it stands.
built_and_current() {
  local output
  [ -f "$STAMP" ] || return 1
  for output in "${OUTPUTS[@]}"; do [ -e "build/$output" ] || return 1; done
  [ -z "$(changed_since_built)" ]
}

if built_and_current; then
  echo "run-host: nothing changed since the last build (set-up and build skipped)"
else
  mkdir -p build
  started=$(mktemp build/.run-host-started.XXXXXX)
  trap 'rm -f "$started"' EXIT
  echo "run-host: checking the packages and dependencies (scripts/setup.sh)"
  bash scripts/setup.sh
  # A build folder made before a change to the build's own files is
  # configured again first, so that it knows every target.
  if [ ! -f build/CMakeCache.txt ] || [ ! -f "$STAMP" ] ||
    [ -n "$(find . -path './build*' -prune -o \( -name CMakeLists.txt -o -name '*.cmake' -o -name CMakePresets.json \) -newer "$STAMP" -print -quit)" ]; then
    echo "run-host: configuring build/"
    cmake --preset default >/dev/null
  fi
  echo "run-host: building ${OUTPUTS[*]}"
  cmake --build --preset default -j"$(nproc)" --target "$TARGET"
  mv "$started" "$STAMP"
  trap - EXIT
fi
echo "run-host: starting the unit"
exec bash scripts/host-sim.sh "$@"
