#!/usr/bin/env bash
# Installs what is missing, builds, and runs the firmware on this host
# against simulated hardware under a private unit root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
exec bash scripts/host-sim.sh "$@"
