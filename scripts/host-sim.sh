#!/usr/bin/env bash
# Runs the firmware on this host under a private unit root (AMP_ROOT) in a
# fresh temporary folder; the host's own /writeable, /tmp/amp-logs and
# /home/root are never touched. For now: the Python side sets up the logger
# as the application does and logs a few lines.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

AMP_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/quellon-unit-XXXXXX")
export AMP_ROOT
# The unit's layout: the application runs in /home/root/8416, whose "logout"
# links to /tmp/amp-logs.
mkdir -p "$AMP_ROOT/home/root/8416" "$AMP_ROOT/tmp/amp-logs" "$AMP_ROOT/writeable"
ln -s "$AMP_ROOT/tmp/amp-logs" "$AMP_ROOT/home/root/8416/logout"

cd "$AMP_ROOT/home/root/8416"
PYTHONPATH="$repo/build/lib" /usr/bin/python3 - <<'PY'
import libvantor

L = libvantor.LogLevel
log = libvantor.Logger()
log.setup("amp", 400000, L.QX_LOG_DEBUG, L.QX_LOG_DEBUG, "logout", "Amplifier, version 0.81\n")
log.log("host-sim.py", "main", L.QX_LOG_INFO, "Host simulation started", 1)
log.log("host-sim.py", "main", L.QX_LOG_DEBUG, "Unit root prepared", 2)
log.log("host-sim.py", "main", L.QX_LOG_WARN, "No firmware subsystems to start yet", 3)
while not log.messageQueueEmpty():
    m = log.getMessage()
    print("queued:", m.priority, m.message)
PY

echo "Unit root: $AMP_ROOT"
echo "Log: $AMP_ROOT/tmp/amp-logs/amp.log"
