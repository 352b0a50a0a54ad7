#!/usr/bin/env bash
# Installs what is missing, builds what the host simulation runs (the firmware
# and the simulators, no tests), and runs the unit on this host against
# simulated hardware (scripts/host-sim.sh).
set -euo pipefail

# What scripts/host-sim.sh runs.
TARGETS=(launcher portwick corvina vantor pru-sim power-register-sim switch-sim)

if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  cat <<'TEXT'
usage: scripts/run-host.sh [host-sim options]

Installs Debian's packages that are missing (scripts/setup.sh), builds the
firmware and the simulators in build/ (not the tests), then runs
scripts/host-sim.sh with the options given. Its help follows.

TEXT
  exec bash "$(dirname "$0")/host-sim.sh" --help
fi
cd "$(dirname "$0")/.."
echo "run-host: checking the packages and dependencies (scripts/setup.sh)"
bash scripts/setup.sh
# A configured build/ configures itself again when the tree asks for it.
if [ ! -f build/CMakeCache.txt ]; then
  echo "run-host: configuring build/"
  cmake --preset default >/dev/null
fi
echo "run-host: building ${TARGETS[*]}"
cmake --build --preset default -j"$(nproc)" --target "${TARGETS[@]}"
echo "run-host: starting the unit"
exec bash scripts/host-sim.sh "$@"
