#!/usr/bin/env bash
# Runs the firmware on this host as it runs on the unit, against simulated
# hardware under a fresh unit root. See usage below; scripts/run-host.sh
# builds what this runs first.
#
# Everything runs in private mount, pid and network namespaces: /tmp is a
# private tmpfs (the unit's /tmp/amp-logs is a bind mount of the unit
# root's), nothing reaches the host's network, every process ends with the
# simulation, and nothing is written outside the unit root.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/host-sim.sh [--seconds N] [--headless] [--help]

Runs the unit on this host: the simulated PRU, power register and Ethernet
switch start, portwick programs the switch, and the launcher starts the
stand-in application (sim/host/python_main.py), which creates the
subsystems and runs the front-panel script (sim/host/lua/preamp.lua). The
panel shows in a window when a display is present; otherwise it is saved
each second as a PNG picture under the unit root (its path is printed).
A peer unit in the same room runs beside it (root: peer/ in the unit root).
Needs root (private namespaces) and a build in build/, or in the folder
that QUELLON_BINARY_DIR names (scripts/run-host.sh builds it). The unit
root is a fresh folder quellon-unit-* in $TMPDIR (else /tmp).

  --seconds N   stop after N seconds (default 0: run until q or Ctrl-C)
  --headless    never open a window, even when a display is present
  --help        this text

Keys, read from standard input (one character each, no Enter needed):
  + -   turn the volume knob (encoder 0)     ] [   turn the input knob (encoder 1)
  u d   remote: volume up / down              n     remote: next input
  m     remote: mute                          s     remote: standby
  w     a wake-on-LAN packet at switch port 1
  h ?   the key line again                    q     stop
The slow-SPI words are printed ("pru-sim: write ...") as they reach the
simulated PRU. The unit root is printed at start; the closing summary (logs,
saved crash logs, configuration) follows q, Ctrl-C or the end of --seconds.
EOF
}

# The remote's address (the configuration's remote_address) and the command
# codes that the stand-in user-interface script acts on.
REMOTE_ADDRESS=2
REMOTE_VOLUME_UP=0x10 REMOTE_VOLUME_DOWN=0x11 REMOTE_MUTE=0x0d REMOTE_STANDBY=0x0c
REMOTE_NEXT_INPUT=0x20

KEY_LINE="keys: +/- volume knob  ]/[ input knob  u/d remote volume  n remote input  m mute  s standby  w wake-on-LAN  h help  q stop"

remote_word() { printf '0x%x' $(((REMOTE_ADDRESS << 8) | $1)); }

# Carries out one key: its command goes to the simulator that acts on it.
press() {
  local to=$pru_in command what
  case "$1" in
    + | =) command="turn 0 1" what="volume knob +1" ;;
    - | _) command="turn 0 -1" what="volume knob -1" ;;
    ]) command="turn 1 1" what="input knob +1" ;;
    [) command="turn 1 -1" what="input knob -1" ;;
    u) command="remote $(remote_word $REMOTE_VOLUME_UP)" what="remote: volume up" ;;
    d) command="remote $(remote_word $REMOTE_VOLUME_DOWN)" what="remote: volume down" ;;
    n) command="remote $(remote_word $REMOTE_NEXT_INPUT)" what="remote: next input" ;;
    m) command="remote $(remote_word $REMOTE_MUTE)" what="remote: mute" ;;
    s) command="remote $(remote_word $REMOTE_STANDBY)" what="remote: standby" ;;
    w) command="magic 1" what="wake-on-LAN packet at switch port 1" to=$switch_in ;;
    h | '?') echo "$KEY_LINE"; return 0 ;;
    q) return 1 ;;
    *) return 0 ;;
  esac
  echo "key $1: $what"
  echo "$command" >&"$to"
}

# Ctrl-C is the console's alone: the simulators and their labels ignore it
# and end when the console stops them.
ignoring_ctrl_c() {
  trap '' INT
  exec "$@"
}

# Prefixes a simulator's lines with its name.
label() { ignoring_ctrl_c sed -u "s/^/$1: /"; }

# A private /tmp that still holds the unit root, the build when it lies in
# /tmp, and the X server's sockets: each is opened before the tmpfs hides it
# and bound back from its descriptor.
private_tmp() {
  local keep=("$AMP_ROOT") fds=() path fd i
  case "$BUILD" in /tmp/*) keep+=("$BUILD") ;; esac
  if [ "$HOST_SIM_WINDOW" = 1 ]; then keep+=(/tmp/.X11-unix); fi
  for path in "${keep[@]}"; do
    exec {fd}<"$path"
    fds+=("$fd")
  done
  mount -t tmpfs -o mode=1777 host-sim-tmp /tmp
  for i in "${!keep[@]}"; do
    mkdir -p "${keep[$i]}"
    fd=${fds[$i]}
    mount --no-canonicalize --bind "/proc/self/fd/$fd" "${keep[$i]}"
    exec {fd}<&-
  done
  mkdir -p /tmp/amp-logs /tmp/host-sim/wake
}

# Starts the unit whose root is $AMP_ROOT, in the current mount namespace:
# its /tmp/amp-logs, its simulators (commands through FIFOs in
# /tmp/host-sim/NAME, the switch's also named by the unit's MAC address in
# /tmp/host-sim/wake), portwick, and the launcher.
start_unit() {
  local fifo=/tmp/host-sim/$1 bin=$BUILD/bin f mac
  mount --bind "$AMP_ROOT/tmp/amp-logs" /tmp/amp-logs
  mount --bind /proc "$AMP_ROOT/proc"
  export PATH="$AMP_ROOT/bin:$PATH" PYTHONPATH="$BUILD/lib"
  mkdir "$fifo"
  mkfifo "$fifo/pru" "$fifo/switch" "$fifo/app"
  ignoring_ctrl_c "$bin/pru-sim" <"$fifo/pru" > >(label pru-sim) &
  sim_pids=($!)
  exec {pru_in}>"$fifo/pru"
  ignoring_ctrl_c "$bin/power-register-sim" > >(label power-register) &
  sim_pids+=($!)
  ignoring_ctrl_c "$bin/switch-sim" "$AMP_ROOT/dev/spidev1.0" <"$fifo/switch" > >(label switch-sim) &
  sim_pids+=($!)
  exec {switch_in}>"$fifo/switch"
  mac=$(tr 'A-F' 'a-f' <"$AMP_ROOT/sys/class/net/eth0/address")
  ln -s "$fifo/switch" "/tmp/host-sim/wake/$mac"
  for f in dev/mem dev/spidev1.0 dev/spidev1.1; do
    for _ in $(seq 100); do [ -e "$AMP_ROOT/$f" ] && break; sleep 0.05; done
  done

  echo "== portwick: programming the switch"
  "$bin/portwick"
  echo "== launcher: starting the application"
  # The application's standard input is the launcher's: the stop line comes there.
  exec {app_in}<>"$fifo/app"
  (cd "$AMP_ROOT/$APP_DIR" && exec "$bin/launcher" <&"$app_in")
}

# Stops the unit that start_unit started.
stop_unit() {
  stop_application
  echo quit >&"$pru_in"
  kill -TERM "${sim_pids[@]:1}" 2>/dev/null || true
  wait "${sim_pids[@]}" 2>/dev/null || true
}

# The peer, in a mount namespace of its own (its own /tmp/amp-logs), with
# all its output in its root's console.log; it stops when its control FIFO
# says so or closes.
run_peer() {
  start_unit peer
  local line
  while read -r line <"$1"; do [ "$line" = stop ] && break; done
  stop_unit
}

# Inside the namespaces: the private /tmp, the peer, the unit, the console,
# and the orderly stop with its summary.
run_unit() {
  ip link set lo up
  private_tmp
  local peer_root=$AMP_ROOT/peer control=/tmp/host-sim/peer-control
  mkfifo "$control"
  ignoring_ctrl_c env AMP_ROOT="$peer_root" SDL_VIDEODRIVER=dummy \
    HOST_SIM_PANEL_BMP="$peer_root/tmp/panel.bmp" HOST_SIM_PANEL_PICTURE="$peer_root/panel.png" \
    unshare --mount --propagation private bash "$0" --peer "$control" >"$peer_root/console.log" 2>&1 &
  local peer_pid=$!
  exec {peer_in}>"$control"
  echo "Peer unit root: $peer_root (its console: $peer_root/console.log)"
  start_unit unit
  echo "$KEY_LINE"

  # Keys are read a second at a time, so that Ctrl-C and the end of
  # --seconds are seen while nobody types.
  local stop=0 key deadline=$((SECONDS + HOST_SIM_SECONDS)) status
  trap 'stop=1' INT TERM
  while [ "$stop" = 0 ]; do
    if [ "$HOST_SIM_SECONDS" != 0 ] && [ $SECONDS -ge $deadline ]; then break; fi
    status=0
    IFS= read -rsn1 -t 1 key || status=$?
    if [ $status = 0 ]; then
      press "$key" || break
    elif [ $status -le 128 ]; then
      # Standard input has ended: no more keys, the unit runs on.
      if [ "$HOST_SIM_SECONDS" = 0 ]; then sleep infinity & else sleep $((deadline - SECONDS)) & fi
      wait $! || kill $! 2>/dev/null || true
      break
    fi
  done
  trap - INT TERM

  echo "== stopping the unit and its peer"
  echo stop >&"$peer_in"
  stop_unit
  wait "$peer_pid" || true
  local crashes
  echo "Application logs: $AMP_ROOT/tmp/amp-logs"
  crashes=$(find "$AMP_ROOT/writeable/crashes" "$peer_root/writeable/crashes" -mindepth 1 -maxdepth 1 -printf '%p ')
  echo "Saved crash logs: ${crashes:-none}"
  echo "Main configuration: $AMP_ROOT/writeable/config"
}

# Ends the launcher's relaunch loop first, so that the application's end is
# not taken for a crash, then asks the application to stop and waits for it.
stop_application() {
  local app="" pid parent
  [ -s "$AMP_ROOT/tmp/vexo-cp.pid" ] && app=$(cat "$AMP_ROOT/tmp/vexo-cp.pid")
  if [ -z "$app" ] || [ ! -d "/proc/$app" ]; then
    echo "host-sim: the application is not running"
    return 0
  fi
  # The loop is the topmost launcher above the application (its forked
  # child copies the application's output and ends with it).
  local loop=""
  pid=$app
  while parent=$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null) && [ "$parent" -gt 1 ]; do
    [ "$(cat "/proc/$parent/comm")" = launcher ] && loop=$parent
    pid=$parent
  done
  [ -z "$loop" ] || kill -KILL "$loop"
  echo stop >&"$app_in"
  for _ in $(seq 200); do [ -d "/proc/$app" ] || return 0; sleep 0.05; done
  echo "host-sim: the application did not stop within 10 s; ending it"
  kill -KILL "$app" 2>/dev/null || true
}

main() {
  local seconds=0 headless=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --seconds)
        if [ $# -lt 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
          echo "host-sim: --seconds needs a whole number" >&2
          usage >&2
          exit 2
        fi
        seconds=$2
        shift 2
        ;;
      --headless) headless=1; shift ;;
      -h | --help) usage; exit 0 ;;
      *) echo "host-sim: unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
  done
  cd "$(dirname "$0")/.."
  local repo prog build
  repo=$(pwd)
  build=${QUELLON_BINARY_DIR:-$repo/build}
  if [ "$(id -u)" -ne 0 ]; then
    echo "host-sim: needs root for its private namespaces" >&2
    exit 1
  fi
  for prog in bin/launcher bin/portwick bin/pru-sim bin/power-register-sim bin/switch-sim lib/libcorvina.so lib/libvantor.so; do
    [ -e "$build/$prog" ] || { echo "host-sim: $build/$prog is missing: run scripts/run-host.sh, which builds it" >&2; exit 1; }
  done

  AMP_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/quellon-unit-XXXXXX")
  # The simulated chips listen on Unix sockets under the root (and the
  # peer's root, peer/ in it), whose paths have at most 107 bytes.
  if [ ${#AMP_ROOT} -gt 85 ]; then
    rmdir "$AMP_ROOT"
    echo "host-sim: the unit root $AMP_ROOT is too long for the simulators' sockets: set TMPDIR to a shorter folder" >&2
    exit 1
  fi
  /usr/bin/python3 sim/host/seed_unit.py "$AMP_ROOT"
  # The peer: another unit in the same room, with a root of its own inside this one.
  /usr/bin/python3 sim/host/seed_unit.py "$AMP_ROOT/peer" --name quellon-8416-0043 \
    --mac 02:1a:2b:3c:4d:5f --uuid 5e8a7c10-8416-4000-8000-021a2b3c4d5f
  echo "Unit root: $AMP_ROOT"
  # Only a local X server's socket reaches into the private network.
  local window=0
  if [ "$headless" = 0 ] && [ -n "${DISPLAY:-}" ]; then
    if [[ "$DISPLAY" =~ ^:([0-9]+)(\.[0-9]+)?$ ]] && [ -S "/tmp/.X11-unix/X${BASH_REMATCH[1]}" ]; then
      window=1
    else
      echo "host-sim: the display $DISPLAY is not a local X server's socket; the panel is saved as a picture"
    fi
  fi
  if [ "$window" = 1 ]; then
    export SDL_VIDEODRIVER=x11
    echo "Front panel: a window on display $DISPLAY"
  else
    # The user-interface script saves a BMP; the application makes the PNG.
    export SDL_VIDEODRIVER=dummy HOST_SIM_PANEL_BMP=$AMP_ROOT/tmp/panel.bmp \
      HOST_SIM_PANEL_PICTURE=$AMP_ROOT/panel.png
    echo "Front panel picture (saved each second): $HOST_SIM_PANEL_PICTURE"
  fi
  export AMP_ROOT BUILD=$build HOST_SIM_SECONDS=$seconds HOST_SIM_WINDOW=$window APP_DIR=home/root/8416
  # unshare ignores Ctrl-C while it waits; the unit's console takes it.
  exec unshare --fork --pid --mount-proc --mount --net --propagation private \
    env --default-signal=INT bash "$repo/scripts/host-sim.sh" --inside-namespaces
}

if [ "${1:-}" = --inside-namespaces ]; then
  run_unit
elif [ "${1:-}" = --peer ]; then
  run_peer "$2"
else
  main "$@"
fi
