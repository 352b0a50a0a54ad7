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
usage: scripts/host-sim.sh [--seconds N] [--headless] [--keep] [--verbose]
                          [--writeable-size MiB] [--help]

Runs the unit on this host: the simulated PRU, power register and Ethernet
switch start, portwick programs the switch, and the launcher starts the
stand-in application (sim/host/python_main.py), which creates the
subsystems and runs the front-panel script (sim/host/lua/preamp.lua). The
panel shows in a window when a display answers; otherwise it is saved as a
PNG picture under the unit root whenever it changes (its path is printed).
A peer unit in the same room runs beside it (root: peer/ in the unit root).
Each unit has the unit's file systems (/tmp a RAM file system, /writeable
a small ext4 disk of its own) and an eth0 on a simulated LAN shared with
the peer (unit 192.168.16.42, peer 192.168.16.43).
Needs root (private namespaces) and a build in build/, or in the folder
that QUELLON_BINARY_DIR names (scripts/run-host.sh builds it). The unit
root is a fresh folder quellon-unit-* in $TMPDIR (else /tmp), removed at
the end unless --keep is given or the run failed.

  --seconds N   stop after N seconds from the start, whatever the unit is
                doing (default 0: run until q, Ctrl-C or SIGTERM)
  --headless    never open a window, even when a display is present
  --keep        keep the unit root (logs, configuration, pictures) at the end
  --verbose     show the application's own output here too (it always goes
                to console.log in the unit root)
  --writeable-size MiB
                the size of each unit's /writeable (default 64)
  --help        this text

Keys, read from standard input (one character each, no Enter needed) or
typed in the panel's window:
  + -   turn the volume knob (encoder 0)     ] [   turn the input knob (encoder 1)
  u d   remote: volume up / down              n     remote: next input
  m     remote: mute                          s     remote: standby
  p     remote: standby, at the peer          w     a wake-on-LAN packet for this unit
  h ?   the key line again                    q     stop
The slow-SPI words are printed ("pru-sim: write ...") as they reach the
simulated PRU; "peer: ..." lines say what the peer's switch, standby and
room table do. The host run has no USB stick and no update server: the
software update and its panel states cannot be seen here (the update
layer's own tests, under tests/preamp/update/, cover them).
SIGTERM, SIGINT and SIGHUP stop both units in order, as q does, and the
closing summary (logs, saved crash logs, configuration) follows; should
this command end otherwise (SIGKILL), the unit stops in order by itself,
and its root is kept or removed as at any end, with a line that says so.
A part that does not come up is named, with the last lines of its log. An
application that ends again and again as it starts (the launcher starts it
anew each time) stops the run at once, with the line that says why its
first run ended: a Lua error, a Python traceback or a fatal signal.
EOF
}

# The remote's address (the configuration's remote_address) and the command
# codes that the stand-in user-interface script acts on.
REMOTE_ADDRESS=2
REMOTE_VOLUME_UP=0x10 REMOTE_VOLUME_DOWN=0x11 REMOTE_MUTE=0x0d REMOTE_STANDBY=0x0c
REMOTE_NEXT_INPUT=0x20
# The switch port on which the firmware looks for wake-on-LAN packets.
WAKE_PORT=3
# The simulated LAN: each unit's eth0, the two ends of one veth pair.
LAN_PREFIX=24 UNIT_ADDRESS=192.168.16.42 PEER_ADDRESS=192.168.16.43
# How long a part of the simulation may take to come up or to stop
# (HOST_SIM_START_LIMIT: tests that must not reach it set it higher).
START_LIMIT=${HOST_SIM_START_LIMIT:-60} STOP_LIMIT=10 APP_STOP_LIMIT=20
# An application that ends this many times in a row, each time soon after
# the last (within START_LIMIT), fails as it starts: the launcher would
# start it again for ever.
CRASH_LOOP_ENDS=3

KEY_LINE="keys: +/- volume knob  ]/[ input knob  u/d remote volume  n remote input  m mute  s standby  p peer standby  w wake-on-LAN  h help  q stop"

remote_word() { printf '0x%x' $(((REMOTE_ADDRESS << 8) | $1)); }

say() { echo "host-sim: $*"; }

# Says what failed, with the last lines of the log that tells why, each cut
# short (a line of it may be thousands of characters long).
failed_see() {
  if [ -f "$2" ] && [ -s "$2" ]; then
    say "$1; the last lines of $2:"
    tail -n 12 "$2" | cut -c 1-240 | sed 's/^/  | /'
  else
    say "$1 (see $2)"
  fi
}

# Writes one command line to a simulator's FIFO. Opened read-write, so that
# it never waits for a reader that has gone.
command_to() { echo "$2" 1<>"$1"; }

# Carries out one key: its command goes to the simulator that acts on it.
press() {
  local to=/tmp/host-sim/unit/pru command what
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
    p) command="remote $(remote_word $REMOTE_STANDBY)" what="remote: standby, at the peer"
       to=/tmp/host-sim/peer/pru ;;
    w) command="magic $WAKE_PORT" what="wake-on-LAN packet at switch port $WAKE_PORT"
       to=/tmp/host-sim/unit/switch ;;
    h | '?') echo "$KEY_LINE"; return 0 ;;
    q) return 1 ;;
    *) return 0 ;;
  esac
  echo "key $1: $what"
  if [ -p "$to" ]; then command_to "$to" "$command"; else say "${to%/*}: not running"; fi
}

# Prefixes a simulator's lines with its name.
label() { exec sed -u "s/^/$1: /"; }

# Copies lines to the terminal (descriptor $1) and drops what it refuses:
# a write that fails on a hung-up terminal must not end whoever wrote it.
relay() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" 2>/dev/null 1>&"$1" || true
  done
}

# A private /tmp that still holds the unit root, the checkout and the build
# when they lie in /tmp, and the X server's sockets: each is opened before
# the tmpfs hides it and bound back from its descriptor.
private_tmp() {
  local kept=("$AMP_ROOT") fds=() path fd i
  for path in "$REPO" "$BUILD"; do
    case "$path" in /tmp/*) kept+=("$path") ;; esac
  done
  if [ "$HOST_SIM_WINDOW" = 1 ]; then kept+=(/tmp/.X11-unix); fi
  for path in "${kept[@]}"; do
    exec {fd}<"$path"
    fds+=("$fd")
  done
  mount -t tmpfs -o mode=1777 host-sim-tmp /tmp
  for i in "${!kept[@]}"; do
    mkdir -p "${kept[$i]}"
    fd=${fds[$i]}
    mount --no-canonicalize --bind "/proc/self/fd/$fd" "${kept[$i]}"
    exec {fd}<&-
  done
  mkdir -p /tmp/amp-logs /tmp/host-sim/wake
}

# The unit's own file systems, as on the board: /tmp in RAM, /writeable a
# small ext4 disk (an image in the unit root), so that a move between them
# is a copy and the flash can fill up. Each is mounted under
# /tmp/host-sim/NAME/fs with the seeded files copied in and bound over the
# unit root's folder; save_file_systems copies them back at the end.
mount_file_systems() {
  local fs=/tmp/host-sim/$1/fs image=$AMP_ROOT/writeable.img part
  mkdir -p "$fs/tmp" "$fs/writeable"
  mount -t tmpfs -o mode=1777 unit-tmp "$fs/tmp"
  truncate -s "${HOST_SIM_WRITEABLE_MIB}M" "$image"
  if ! { mkfs.ext4 -q -F "$image" && mount -o loop "$image" "$fs/writeable"; } >/dev/null 2>&1; then
    rm -f "$image"
    say "$1: no loop device for an ext4 /writeable; it is a tmpfs of $HOST_SIM_WRITEABLE_MIB MiB"
    mount -t tmpfs -o "size=${HOST_SIM_WRITEABLE_MIB}m" unit-writeable "$fs/writeable"
  fi
  for part in tmp writeable; do
    cp -a "$AMP_ROOT/$part/." "$fs/$part/"
    mount --bind "$fs/$part" "$AMP_ROOT/$part"
  done
}

save_file_systems() {
  local fs=/tmp/host-sim/$1/fs part
  for part in tmp writeable; do
    if ! { umount -l "$AMP_ROOT/$part" && cp -a "$fs/$part/." "$AMP_ROOT/$part/"; }; then
      say "$1: its /$part could not be copied back into $AMP_ROOT/$part"
    fi
  done
}

# Loopback and eth0 up, eth0 with its address on the simulated LAN.
lan_up() {
  ip link set lo up
  ip address add "$1/$LAN_PREFIX" dev eth0
  ip link set eth0 up
}

# Waits until none of the processes is left, at most `limit` seconds, then
# ends those that are left. Only while stopping: nothing else polls.
await_end() {
  local limit=$1 end pid
  shift
  end=$((SECONDS + limit))
  for pid in "$@"; do
    while kill -0 "$pid" 2>/dev/null; do
      if [ $SECONDS -ge $end ]; then
        kill -KILL "$@" 2>/dev/null || true
        return 1
      fi
      sleep 0.05
    done
  done
  wait "$@" 2>/dev/null || true
}

# The first line that says why the application ended: a Lua script that
# did not run, a fatal signal (not the USB signals), or a Python traceback,
# which goes on to the exception's own line. Sets `cause` (lines) and
# `tracing` (1 while a traceback goes on) from the line $1: the cause of
# the application's run under way.
note_cause() {
  if [ "$tracing" = 1 ]; then
    # A traceback's own lines are indented; the exception's line ends it.
    # The firmware's lines (in colour) from other threads may come between.
    case "$1" in
      ' '*) cause+=("$1") ;;
      $'\e'*) ;;
      *) cause+=("$1"); tracing=0 ;;
    esac
    return 0
  fi
  [ ${#cause[@]} = 0 ] || return 0
  case "$1" in
    'Traceback (most recent call last):'*) cause=("$1"); tracing=1 ;;
    *'Error running lua script: '*) cause=("$1") ;;
    *'Got Signal #'*'(SIGUSR1)'* | *'Got Signal #'*'(SIGUSR2)'*) ;;
    *'Got Signal #'*) cause=("$1") ;;
  esac
}

# Copies the application's output (the launcher's and everything it starts)
# into the unit's log (UNIT_LOG); the simulation's own lines ("host-sim...")
# also reach the console, and everything does with SHOW_ALL=1 (--verbose).
# Says "up" on the ready FIFO once the panel is first shown. With a process
# id $2 it watches for a crash loop: CRASH_LOOP_ENDS ends of the application
# in a row, each within START_LIMIT of the one before (the launcher starts
# it again at once), show what ended the first of them and send that
# process SIGUSR1.
application_output() {
  local ready=$1 watch=${2:-} line up=0 log ends=0 last_end=0 cause=() first_cause=() tracing=0
  exec {log}>>"$UNIT_LOG"
  while IFS= read -r line; do
    if [ "$SHOW_ALL" = 1 ]; then
      printf '%s\n' "$line"
    else
      printf '%s\n' "$line" >&"$log"
      case "$line" in host-sim*) printf '%s\n' "$line" ;; esac
    fi
    if [ -n "$watch" ]; then
      note_cause "$line"
      case "$line" in
        *"child exiting with code "*)
          if [ "$ends" = 0 ] || [ $((SECONDS - last_end)) -ge "$START_LIMIT" ]; then
            ends=0 first_cause=("${cause[@]}")
          elif [ ${#first_cause[@]} = 0 ]; then
            first_cause=("${cause[@]}")
          fi
          ends=$((ends + 1)) last_end=$SECONDS cause=() tracing=0
          if [ "$ends" -ge "$CRASH_LOOP_ENDS" ]; then
            crash_loop "$ends" "${first_cause[@]}"
            kill -USR1 "$watch" 2>/dev/null || true
            watch=''
          fi
          ;;
      esac
    fi
    if [ $up = 0 ]; then
      case "$line" in
        *"Front panel shown"*) up=1; echo up 1<>"$ready" ;;
        *"Front panel: no video mode"*)
          up=1
          say "the panel's window could not be opened; the unit runs without a panel (see $UNIT_LOG)"
          echo up 1<>"$ready"
          ;;
      esac
    fi
  done
}

# Says that the application failed its last $1 starts, with the lines that
# say why the first of them ended (the rest of the arguments), or else with
# the last lines of its log.
crash_loop() {
  local starts=$1
  shift
  if [ $# = 0 ]; then
    failed_see "the application ended $starts times in a row as it started, without a Lua error, Python traceback or fatal signal" "$UNIT_LOG"
    return 0
  fi
  say "the application ended $starts times in a row as it started; what ended it first (all in $UNIT_LOG):"
  printf '%s\n' "$@" | sed 's/\x1b\[[0-9;]*m//g' | cut -c 1-240 | sed 's/^/  | /'
}

# Starts the unit whose root is $AMP_ROOT, in the current mount namespace:
# its /tmp/amp-logs, its simulators (commands through FIFOs in
# /tmp/host-sim/NAME, the switch's also named by the unit's MAC address in
# /tmp/host-sim/wake), portwick, and the launcher. Says what failed and
# returns 1 when a part does not come up. With a process id $2, a crash loop
# of the application is said and that process is sent SIGUSR1.
start_unit() {
  local fifo=/tmp/host-sim/$1 watch=${2:-} bin=$BUILD/bin f mac end
  mkdir "$fifo"
  mount_file_systems "$1"
  mounted=1
  mount --bind "$AMP_ROOT/tmp/amp-logs" /tmp/amp-logs
  mount --bind /proc "$AMP_ROOT/proc"
  export PATH="$AMP_ROOT/bin:$PATH" PYTHONPATH="$BUILD/lib"
  mkfifo "$fifo/pru" "$fifo/switch" "$fifo/app" "$fifo/ready" "$fifo/panel"
  # Each FIFO is held open read-write here first: no open waits for a
  # partner, and a simulator that ends leaves no writer stuck.
  # shellcheck disable=SC2034  # held open only
  exec {pru_in}<>"$fifo/pru" {switch_in}<>"$fifo/switch" {app_in}<>"$fifo/app" {ready_in}<>"$fifo/ready" \
    {panel_in}<>"$fifo/panel"
  # The panel script waits on the panel FIFO, where pru-sim says that a knob
  # turned or a remote key came, instead of looking at the controls all the time.
  "$bin/pru-sim" --changes "$fifo/panel" <"$fifo/pru" > >(label pru-sim) &
  sim_pids=($!)
  sim_names=(pru-sim)
  "$bin/power-register-sim" </dev/null > >(label power-register) &
  sim_pids+=($!)
  sim_names+=(power-register-sim)
  "$bin/switch-sim" "$AMP_ROOT/dev/spidev1.0" <"$fifo/switch" > >(label switch-sim) &
  sim_pids+=($!)
  sim_names+=(switch-sim)
  mac=$(tr 'A-F' 'a-f' <"$AMP_ROOT/sys/class/net/eth0/address")
  ln -s "$fifo/switch" "/tmp/host-sim/wake/$mac"
  end=$((SECONDS + START_LIMIT))
  for f in 0:dev/mem 1:dev/spidev1.1 2:dev/spidev1.0; do
    until [ -e "$AMP_ROOT/${f#*:}" ]; do
      if ! kill -0 "${sim_pids[${f%%:*}]}" 2>/dev/null || [ $SECONDS -ge $end ]; then
        say "${sim_names[${f%%:*}]} did not start: no $AMP_ROOT/${f#*:}"
        return 1
      fi
      sleep 0.02
    done
  done

  echo "== portwick: programming the switch"
  if ! "$bin/portwick" >>"$UNIT_LOG" 2>&1; then
    failed_see "portwick failed" "$UNIT_LOG"
    return 1
  fi
  echo "== launcher: starting the application"
  # The application's standard input is the launcher's: the stop line comes
  # there. The launcher becomes a daemon at once; its copies of the output
  # go on through application_output.
  # HOST_SIM_APP_PRELOAD: what a sanitizer build's application must preload.
  (cd "$AMP_ROOT/$APP_DIR" && HOST_SIM_PANEL_WAKE=$fifo/panel \
    LD_PRELOAD=${HOST_SIM_APP_PRELOAD:-${LD_PRELOAD:-}} exec "$bin/launcher" <&"$app_in") \
    > >(application_output "$fifo/ready" "$watch") 2>&1
}

# Waits, at most START_LIMIT seconds, for the unit's panel to be shown.
await_panel() {
  local line
  [ "$stop" = 0 ] || return 1
  if IFS= read -r -t "$START_LIMIT" -u "$ready_in" line; then
    [ "$stop" = 0 ]
  else
    [ "$stop" = 1 ] && return 1
    failed_see "the application did not show its panel within $START_LIMIT s" "$UNIT_LOG"
    return 1
  fi
}

# Stops what start_unit started, however far it came; every wait is bounded.
stop_unit() {
  stop_application
  if [ ${#sim_pids[@]} -gt 0 ]; then
    command_to "/tmp/host-sim/$1/pru" quit
    kill -TERM "${sim_pids[@]:1}" 2>/dev/null || true
    await_end "$STOP_LIMIT" "${sim_pids[@]}" || say "a simulator did not stop within $STOP_LIMIT s; ended it"
  fi
  if [ "$mounted" = 1 ]; then save_file_systems "$1"; fi
}

# The peer, in mount and network namespaces of its own (its own
# /tmp/amp-logs and file systems, its end of the LAN), with all its output
# in its root's console.log. It starts once its standard input says "start"
# (its eth0 is there) and stops when it says "stop" or ends (the main unit
# has gone).
run_peer() {
  local line='' sim_pids=() mounted=0
  UNIT_LOG=/dev/stdout SHOW_ALL=1
  IFS= read -r line || true
  if [ "$line" = start ] && lan_up "$PEER_ADDRESS" && start_unit peer; then
    while IFS= read -r line; do [ "$line" = stop ] && break; done
  fi
  stop_unit peer
}

# The LAN between the unit and the peer, once the peer's network namespace
# is made: a veth pair whose ends are the two units' eth0, with the MAC
# addresses of their roots.
connect_peer() {
  local peer_pid=$1 peer_root=$2 end=$((SECONDS + START_LIMIT)) own
  own=$(readlink /proc/self/ns/net)
  while [ "$(readlink "/proc/$peer_pid/ns/net")" = "$own" ]; do
    if ! kill -0 "$peer_pid" 2>/dev/null || [ $SECONDS -ge $end ]; then
      failed_see "the peer's network namespace was not made" "$peer_root/console.log"
      return 1
    fi
    sleep 0.01
  done
  ip link add eth0 address "$(cat "$AMP_ROOT/sys/class/net/eth0/address")" type veth \
    peer name eth0 address "$(cat "$peer_root/sys/class/net/eth0/address")" netns "$peer_pid"
  lan_up "$UNIT_ADDRESS"
}

# Copies the peer's console lines that show its switch, its standby and its
# room table onto this console.
peer_lines() {
  exec tail -n +1 -F "$1" 2>/dev/null > >(exec sed -u -n \
    -e 's/^switch-sim: \(magic packet.*\)/peer: switch-sim: \1/p' \
    -e 's/^host-sim app: \(standby.*\|room table.*\)/peer: \1/p')
}

# A stop signal: noted, and the console's wait (for keys or for the panel)
# ends at once.
stop_requested() {
  stop=1
  if [ -n "${keys_in:-}" ]; then printf '\0' >&"$keys_in"; fi
  if [ -n "${ready_in:-}" ]; then echo stop >&"$ready_in"; fi
}

# Inside the namespaces, in a session of its own (signals from the terminal
# or from a process group outside reach only the outer script, which passes
# a stop on): the private /tmp, the peer, the unit, the console, and the
# orderly stop with its summary. This shell is the namespace's first
# process: a signal reaches it only through a handler, set here first.
run_unit() {
  local stop=0 keys_in='' ready_in='' terminal_out timer='' sim_pids=() mounted=0 start_failed=0
  trap stop_requested INT TERM HUP
  # The application's crash loop, seen in its output: the unit stops.
  trap 'start_failed=1; stop_requested' USR1
  # Every line for the terminal passes through one relay that drops what a
  # hung-up terminal refuses: a failed write must not cut the stop short.
  exec {terminal_out}>&1
  exec > >(relay "$terminal_out") 2>&1
  local relay_pid=$!
  # --seconds counts from here, whatever the unit is doing by then.
  if [ "$HOST_SIM_SECONDS" != 0 ]; then
    (sleep "$HOST_SIM_SECONDS" && kill -TERM $$) >/dev/null 2>&1 &
    timer=$!
  fi
  UNIT_LOG=$AMP_ROOT/console.log SHOW_ALL=$HOST_SIM_VERBOSE
  private_tmp
  local peer_root=$AMP_ROOT/peer peer_pid peer_in status=0
  : >"$peer_root/console.log"
  exec {peer_in}> >(exec env AMP_ROOT="$peer_root" SDL_VIDEODRIVER=dummy HOST_SIM_KEYS= \
    HOST_SIM_PANEL_BMP="$peer_root/tmp/panel.bmp" HOST_SIM_PANEL_PICTURE="$peer_root/panel.png" \
    unshare --mount --net --propagation private bash "$SCRIPT" --peer >"$peer_root/console.log" 2>&1)
  peer_pid=$!
  peer_lines "$peer_root/console.log" &
  local tail_pid=$!
  echo "Peer unit root: $peer_root (its console: $peer_root/console.log)"
  mkfifo /tmp/host-sim/keys
  exec {keys_in}<>/tmp/host-sim/keys
  echo "File systems of each unit: /tmp a tmpfs, /writeable a disk of $HOST_SIM_WRITEABLE_MIB MiB"
  if ! connect_peer "$peer_pid" "$peer_root"; then
    status=1
  else
    echo "LAN: eth0 $UNIT_ADDRESS/$LAN_PREFIX, the peer's eth0 $PEER_ADDRESS/$LAN_PREFIX"
    echo start >&"$peer_in"
    if ! start_unit unit $$ || ! await_panel; then
      # A stop asked for while the unit starts is no failure.
      [ "$stop" = 1 ] || status=1
    elif ! kill -0 "$peer_pid" 2>/dev/null; then
      failed_see "the peer unit has ended" "$peer_root/console.log"
      status=1
    else
      console
    fi
    [ "$start_failed" = 0 ] || status=1
  fi

  echo "== stopping the unit and its peer"
  echo stop 2>/dev/null 1>&"$peer_in" || true
  exec {peer_in}>&-
  stop_unit unit
  local peer_limit=$((START_LIMIT + APP_STOP_LIMIT + STOP_LIMIT))
  await_end "$peer_limit" "$peer_pid" || say "the peer did not stop within $peer_limit s; ended it"
  kill "$tail_pid" ${timer:+"$timer"} 2>/dev/null || true
  summary "$peer_root"
  # The relay ends once every writer has gone; the namespace ends with this
  # shell, so its last lines are waited for.
  exec >&"$terminal_out" 2>&1
  await_end "$STOP_LIMIT" "$relay_pid" || true
  return "$status"
}

# Keys from standard input and from the panel's window (both reach the keys
# FIFO) until q or a stop signal (--seconds is one). Standard input that
# ends leaves the unit running. On its way out the console hands the
# terminal back: no reader left on it, its settings as they were.
console() {
  local key reader
  (while IFS= read -rsn1 -d '' key; do printf '%s' "$key"; done >&"$keys_in") <&0 >/dev/null 2>&1 &
  reader=$!
  echo "$KEY_LINE"
  while [ "$stop" = 0 ]; do
    # A stop signal ends the read at once (stop_requested).
    if IFS= read -rn1 -d '' -u "$keys_in" key; then
      press "$key" || break
    fi
  done
  kill "$reader" 2>/dev/null || true
  wait "$reader" 2>/dev/null || true
  if [ -n "$HOST_SIM_TERMINAL" ]; then stty "$HOST_SIM_TERMINAL" 2>/dev/null || true; fi
}

# The closing summary: how many crash logs each unit saved and where, where
# the logs are, or that they went with the root.
summary() {
  local peer_root=$1 folder count saved=''
  for folder in "$AMP_ROOT/writeable/crashes" "$peer_root/writeable/crashes"; do
    [ -d "$folder" ] || continue
    count=$(find "$folder" -mindepth 1 -maxdepth 1 -printf . | wc -c)
    [ "$count" = 0 ] || saved="${saved:+$saved, }$count in $folder"
  done
  echo "Saved crash logs: ${saved:-none}"
  if [ "$HOST_SIM_KEEP" = 1 ]; then
    echo "Application logs: $AMP_ROOT/tmp/amp-logs"
    echo "Launcher log: $AMP_ROOT/writeable/logout"
    echo "Application console: $AMP_ROOT/console.log"
    echo "Main configuration: $AMP_ROOT/writeable/config"
  fi
}

# The processes of this unit (the AMP_ROOT of their environment): "pid
# parent name" a line.
unit_processes() {
  local environ pid stat name parent
  while read -r environ; do
    pid=${environ#/proc/} && pid=${pid%/environ}
    { read -r name <"/proc/$pid/comm" && stat=$(<"/proc/$pid/stat"); } 2>/dev/null || continue
    read -r _ parent _ <<<"${stat##*) }"
    echo "$pid $parent $name"
  done < <(grep -lzxF "AMP_ROOT=$AMP_ROOT" /proc/[0-9]*/environ 2>/dev/null)
}

# True when one of the processes ("pid parent name" lines) is the application.
application_among() {
  local pid files=()
  while read -r pid _; do files+=("/proc/$pid/cmdline"); done <<<"$1"
  grep -qzF python_main.py "${files[@]}" 2>/dev/null
}

# Ends the launcher's relaunch loop first, so that the application's end is
# not taken for a crash, then asks the application to stop and waits for it.
stop_application() {
  local app="" pid parent name processes end=$((SECONDS + START_LIMIT)) seen=0
  local pidfile=$AMP_ROOT/tmp/vexo-cp.pid
  # An application that is starting writes its pid file first thing, and is
  # waited for; one that ends without it cannot start, and the launcher
  # alone is left to end.
  while [ ! -s "$pidfile" ] && [ $SECONDS -lt $end ]; do
    processes=$(unit_processes)
    grep -q " launcher$" <<<"$processes" || break
    if application_among "$processes"; then
      seen=1
    elif [ "$seen" = 1 ]; then
      break
    fi
    sleep 0.05
  done
  # The loop is the topmost launcher (its forked child copies the
  # application's output and ends with it).
  processes=$(unit_processes)
  while read -r pid parent name; do
    if [ "$name" = launcher ] && ! grep -q "^$parent [0-9]* launcher$" <<<"$processes"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done <<<"$processes"
  [ -s "$pidfile" ] && app=$(cat "$pidfile")
  if [ -z "$app" ] || [ ! -d "/proc/$app" ]; then
    say "the application is not running"
    return 0
  fi
  echo stop >&"$app_in"
  end=$((SECONDS + APP_STOP_LIMIT))
  while [ -d "/proc/$app" ]; do
    if [ $SECONDS -ge $end ]; then
      say "the application did not stop within $APP_STOP_LIMIT s; ending it"
      kill -KILL "$app" 2>/dev/null || true
      return 0
    fi
    sleep 0.05
  done
}

# Outside the namespaces: a stop is passed on to the namespace's first
# process as SIGTERM. Fails while unshare has not started it yet.
forward_stop() {
  local child
  child=$(pgrep -P "$1") || return 1
  for child in $child; do kill -TERM "$child" 2>/dev/null || true; done
}

# A line for the terminal, which may have hung up.
tell() { echo "$@" 2>/dev/null || true; }

# Outside the namespaces, in a session of its own: starts them, passes a
# stop on (the command's signals, or the command's end however it ends,
# SIGKILL too, which --pdeathsig turns into SIGTERM here) and, once both
# units have stopped, keeps or removes the unit root. It outlives the
# command, so a root is never left behind unnamed.
watch_unit() {
  local ns stop=0 told=0 status=0
  trap 'stop=1' TERM
  # The command ended before it could be watched.
  [ "$PPID" = "$HOST_SIM_COMMAND" ] || stop=1
  setpriv --pdeathsig KILL unshare --fork --pid --mount-proc --mount --net --propagation private \
    --kill-child=TERM bash "$SCRIPT" --inside-namespaces <&0 &
  ns=$!
  while kill -0 "$ns" 2>/dev/null; do
    if [ "$stop" = 1 ] && [ "$told" = 0 ] && forward_stop "$ns"; then told=1; fi
    if [ "$stop" = 1 ] && [ "$told" = 0 ]; then
      sleep 0.05
    else
      wait "$ns" && status=0 || status=$?
    fi
  done
  if [ "$HOST_SIM_KEEP" = 1 ]; then
    tell "Unit root kept: $AMP_ROOT"
  elif [ "$status" != 0 ]; then
    tell "Unit root kept, the run having failed: $AMP_ROOT"
  else
    rm -rf "$AMP_ROOT"
    tell "Unit root removed (--keep keeps it)"
  fi
  exit "$status"
}

# Reads the options into the caller's seconds, headless, keep, verbose and
# writeable; exits with status 2 and the usage on one it does not take.
read_options() {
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
      --keep) keep=1; shift ;;
      --verbose) verbose=1; shift ;;
      --writeable-size)
        if [ $# -lt 2 ] || ! [[ "$2" =~ ^[1-9][0-9]{0,5}$ ]]; then
          echo "host-sim: --writeable-size needs a size in MiB" >&2
          usage >&2
          exit 2
        fi
        writeable=$2
        shift 2
        ;;
      -h | --help) usage; exit 0 ;;
      *) echo "host-sim: unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
  done
}

main() {
  local seconds=0 headless=0 keep=0 verbose=0 writeable=64
  read_options "$@"
  # Real paths: the private /tmp binds these folders back by name, and the
  # build's run paths name the real ones (a checkout reached by a link).
  local repo prog build tmpdir
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
  build=$(realpath -m "${QUELLON_BINARY_DIR:-$repo/build}")
  tmpdir=$(realpath -m "${TMPDIR:-/tmp}")
  if [ "$(id -u)" -ne 0 ]; then
    echo "host-sim: needs root for its private namespaces" >&2
    exit 1
  fi
  for prog in bin/launcher bin/portwick bin/pru-sim bin/power-register-sim bin/switch-sim lib/libcorvina.so lib/libvantor.so; do
    [ -e "$build/$prog" ] || { echo "host-sim: $build/$prog is missing: run scripts/run-host.sh, which builds it" >&2; exit 1; }
  done

  AMP_ROOT=$(mktemp -d "$tmpdir/quellon-unit-XXXXXX")
  # The simulated chips listen on Unix sockets under the root (and the
  # peer's root, peer/ in it), whose paths have at most 107 bytes.
  if [ ${#AMP_ROOT} -gt 85 ]; then
    rmdir "$AMP_ROOT"
    echo "host-sim: the unit root $AMP_ROOT is too long for the simulators' sockets: set TMPDIR to a shorter folder" >&2
    exit 1
  fi
  /usr/bin/python3 "$repo/sim/host/seed_unit.py" "$AMP_ROOT"
  # The peer: another unit in the same room, with a root of its own inside this one.
  /usr/bin/python3 "$repo/sim/host/seed_unit.py" "$AMP_ROOT/peer" --name quellon-8416-0043 \
    --mac 02:1a:2b:3c:4d:5f --uuid 5e8a7c10-8416-4000-8000-021a2b3c4d5f
  echo "Unit root: $AMP_ROOT"
  # Only a local X server's socket reaches into the private network; the
  # application checks that it answers before it opens the window.
  local window=0
  if [ "$headless" = 0 ] && [ -n "${DISPLAY:-}" ]; then
    if [[ "$DISPLAY" =~ ^:([0-9]+)(\.[0-9]+)?$ ]] && [ -S "/tmp/.X11-unix/X${BASH_REMATCH[1]}" ]; then
      window=1
    else
      say "the display $DISPLAY is not a local X server's socket; the panel is saved as a picture"
    fi
  fi
  # The user-interface script saves a BMP; the application makes the PNG.
  export HOST_SIM_PANEL_BMP=$AMP_ROOT/tmp/panel.bmp HOST_SIM_PANEL_PICTURE=$AMP_ROOT/panel.png
  if [ "$window" = 1 ]; then
    export SDL_VIDEODRIVER=x11
    echo "Front panel: a window on display $DISPLAY (else a picture: $HOST_SIM_PANEL_PICTURE)"
  else
    export SDL_VIDEODRIVER=dummy
    echo "Front panel picture (saved when it changes): $HOST_SIM_PANEL_PICTURE"
  fi
  export AMP_ROOT BUILD=$build REPO=$repo SCRIPT=$repo/scripts/host-sim.sh HOST_SIM_SECONDS=$seconds \
    HOST_SIM_WINDOW=$window HOST_SIM_KEEP=$keep HOST_SIM_VERBOSE=$verbose APP_DIR=home/root/8416 \
    HOST_SIM_KEYS=/tmp/host-sim/keys HOST_SIM_WRITEABLE_MIB=$writeable PATH=$PATH:/usr/sbin:/sbin

  # The console's keys reach the namespaces through standard input, named
  # here: a background job would read /dev/null otherwise. In a session of
  # its own, the unit sees no signal of the terminal's or of this process
  # group's; this script passes a stop on. However this script ends
  # (SIGKILL too), the watcher learns of it (--pdeathsig) and stops the
  # unit in order: the unit never outlives its command, and its root never
  # outlives the unit unless it is to be kept.
  local watcher status=0
  # The console reads keys one at a time without echo; however it ends, the
  # terminal gets its settings back (from the console, or here).
  HOST_SIM_TERMINAL=""
  if [ -t 0 ]; then HOST_SIM_TERMINAL=$(stty -g); fi
  export HOST_SIM_TERMINAL HOST_SIM_COMMAND=$$
  setsid setpriv --pdeathsig TERM bash "$SCRIPT" --watch <&0 &
  watcher=$!
  trap 'kill -TERM "$watcher" 2>/dev/null || true' INT TERM HUP QUIT
  while :; do
    wait "$watcher" && status=0 || status=$?
    kill -0 "$watcher" 2>/dev/null || break
  done
  trap - INT TERM HUP QUIT
  if [ -n "$HOST_SIM_TERMINAL" ]; then stty "$HOST_SIM_TERMINAL" 2>/dev/null || true; fi
  exit "$status"
}

if [ "${1:-}" = --check-options ]; then
  # scripts/run-host.sh checks the options before its set-up and build.
  shift
  seconds=0 headless=0 keep=0 verbose=0 writeable=64
  read_options "$@"
elif [ "${1:-}" = --inside-namespaces ]; then
  run_unit
elif [ "${1:-}" = --watch ]; then
  watch_unit
elif [ "${1:-}" = --peer ]; then
  run_peer
else
  main "$@"
fi
