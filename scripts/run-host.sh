#!/usr/bin/env bash
# Installs what is missing, builds, and runs the firmware on this host
# against simulated hardware under a private unit root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
exec bash scripts/host-sim.sh "$@"
