#!/usr/bin/env bash
# Runs the firmware on this host: the launcher starts the application
# (sim/host/python_main.py, driving libcorvina) against the simulated PRU,
# power register and Ethernet switch, under a private unit root (AMP_ROOT).
#
#   scripts/host-sim.sh [--seconds N]     (default 25; 0 runs until Ctrl-C)
#
# Everything runs in private mount, pid and network namespaces: the unit's
# /tmp/amp-logs is a bind mount of the unit root's, nothing reaches the
# host's network, and every process ends with the simulation.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
seconds=25
if [ "${1:-}" = "--seconds" ]; then seconds=$2; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "host-sim: needs root for its private namespaces" >&2
  exit 1
fi

AMP_ROOT=$(mktemp -d /tmp/quellon-unit-XXXXXX)
export AMP_ROOT
unit=$AMP_ROOT/home/root/8416
mkdir -p "$unit" "$AMP_ROOT"/{tmp/amp-logs,writeable/crashes,etc,dev,proc,bin} \
         "$AMP_ROOT/sys/class/net/eth0" "$AMP_ROOT/sys/class/gpio/gpio49" "$AMP_ROOT/sys/class/pwm/pwmchip1/pwm0"
ln -s /tmp/amp-logs "$unit/logout"
cp sim/host/python_main.py "$unit/python_main.py"
# The skin's fonts: Debian's DejaVu Sans under the skin's names.
mkdir -p "$unit/skins/8416"
ln -s /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$unit/skins/8416/AvenirNext-Regular.ttf"
ln -s /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf "$unit/skins/8416/AvenirNext-Bold.ttf"
echo "quellon-8416-0042" > "$AMP_ROOT/etc/hostname"
echo "0.81" > "$AMP_ROOT/version"
echo "02:1a:2b:3c:4d:5e" > "$AMP_ROOT/sys/class/net/eth0/address"
printf 'master_volume -300\ndefault_volume -300\nupdate_server http://127.0.0.1:9\n' > "$AMP_ROOT/writeable/config"

# Outside tools of the unit: python is Debian's interpreter; the network
# answers; the upload script and sync only say what they were asked.
cat > "$AMP_ROOT/bin/python" <<SH
#!/bin/sh
exec /usr/bin/python3 "\$@"
SH
cat > "$AMP_ROOT/bin/ping" <<'SH'
#!/bin/sh
echo "64 bytes from $5: icmp_seq=1 ttl=64 time=0.1 ms"
SH
cat > "$AMP_ROOT/bin/sync" <<'SH'
#!/bin/sh
echo "host-sim: sync"
SH
cat > "$unit/upload_dir_to_s3.py" <<'PY'
import sys
print("host-sim: would upload", sys.argv[1:], flush=True)
PY
chmod +x "$AMP_ROOT"/bin/*

echo "Unit root: $AMP_ROOT"
export HOST_SIM_SECONDS=$seconds REPO=$repo
# shellcheck disable=SC2016  # the inner script expands its variables itself
exec unshare --fork --pid --mount-proc --mount --net --propagation private bash -c '
set -euo pipefail
ip link set lo up
mkdir -p /tmp/amp-logs
mount --bind "$AMP_ROOT/tmp/amp-logs" /tmp/amp-logs
mount --bind /proc "$AMP_ROOT/proc"
export PATH="$AMP_ROOT/bin:$PATH" PYTHONPATH="$REPO/build/lib"
bin=$REPO/build/bin

tail -f /dev/null | "$bin/pru-sim" | sed -u "s/^/pru-sim: /" &
"$bin/power-register-sim" | sed -u "s/^/power-register: /" &
"$bin/switch-sim" "$AMP_ROOT/dev/spidev1.0" </dev/null | sed -u "s/^/switch-sim: /" &
for f in dev/mem dev/spidev1.0 dev/spidev1.1; do
  for _ in $(seq 100); do [ -e "$AMP_ROOT/$f" ] && break; sleep 0.05; done
done

echo "== portwick"
"$bin/portwick"
echo "== launcher"
cd "$AMP_ROOT/home/root/8416"
"$bin/launcher"
if [ "$HOST_SIM_SECONDS" = 0 ]; then
  while true; do sleep 3600; done
fi
sleep "$HOST_SIM_SECONDS"
echo "== stopping after $HOST_SIM_SECONDS s"
echo "Application logs: $AMP_ROOT/tmp/amp-logs"
echo "Saved crash logs: $(ls "$AMP_ROOT/writeable/crashes" | tr "\n" " ")"
echo "Main configuration: $AMP_ROOT/writeable/config"
'
