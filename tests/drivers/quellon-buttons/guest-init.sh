#!/bin/busybox sh
# /init of the emulated kernel: loads the test bed and the button driver and
# checks what user space sees of them. Reports "quellon-test: ok|FAIL <check>"
# lines on the console, then "quellon-test: done <failures>", and ends the VM.

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t debugfs debugfs /sys/kernel/debug

TB=/sys/kernel/debug/quellon-testbed
EVENTS=/tmp/events
failures=0

ok() { echo "quellon-test: ok $1"; }
fail() { echo "quellon-test: FAIL $1${2:+: $2}"; failures=$((failures + 1)); }
check() { name=$1; shift; if "$@"; then ok "$name"; else fail "$name"; fi; }

# Polls a command for up to ten seconds (the guest runs emulated, without KVM).
wait_for() {
  tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ "$tries" -ge 100 ] && return 1
    usleep 100000
  done
}

KERNEL_LOG=/tmp/kernel-log
dmesg_has() { dmesg | grep -q "$1"; }
dmesg_count() { dmesg | grep -c "$1"; }

# The /proc/bus/input/devices block of the button device.
device_block() {
  awk '/^I:/ { block = "" } { block = block $0 "\n" }
       /^$/ { if (block ~ /Name="quellon-buttons"/) printf "%s", block; block = "" }' \
    /proc/bus/input/devices
}

# Events read so far as "type code value;" (struct input_event is 24 bytes
# here: the value's high half is always 0 for keys).
all_events() { od -An -v -w24 -tu2 "$EVENTS" | awk '{ printf "%s %s %s;", $9, $10, $11 }'; }
mark_events() { mark=$(all_events | wc -c); }
new_events() { all_events | cut -c$((mark + 1))-; }
# New events without the input layer's repeats (value 2, each with a
# synchronisation report of value 1).
new_presses() { new_events | sed 's/1 [0-9]* 2;0 0 1;//g'; }
new_events_are() { [ "$(new_presses)" = "$1" ]; }
new_repeats_of() { new_events | grep -o "1 $1 2;0 0 1;" | wc -l; }
# check_events NAME EXPECTED [wait]: the new events, repeats left out.
check_events() {
  if [ "${3:-}" = wait ]; then wait_for new_events_are "$2"; fi
  if new_events_are "$2"; then ok "$1"; else fail "$1" "events without repeats: $(new_presses)"; fi
}

start_reading() {
  ev=$(device_block | sed -n 's/^H: Handlers=.*\(event[0-9][0-9]*\).*/\1/p')
  : > "$EVENTS"
  cat "/dev/input/$ev" > "$EVENTS" &
  reader=$!
  mark_events
}

stop_reading() { kill "$reader" 2>/dev/null; wait "$reader" 2>/dev/null; }

press() { echo "$1" > "$TB/buttons"; }

load() {
  dmesg -c >> "$KERNEL_LOG"
  insmod /lib/quellon-testbed.ko "$@" || fail "test bed loads" "insmod $*"
  insmod /lib/quellon-buttons.ko || fail "driver loads"
}

# Removal: every step logged in order, no read after the work is cancelled.
check_removal() {
  phase=$1
  rmmod quellon_buttons || fail "$phase: rmmod"
  transfers=$(cat "$TB/transfers")
  usleep 300000
  check "$phase: no read after removal" [ "$(cat "$TB/transfers")" = "$transfers" ]
  steps=$(dmesg | grep -oE '(hello quellon remove|got driver data|irq freed|work flushed|input unregistered|spi data unset|gpio freed)(\.\.\.)?$' \
    | tr '\n' '|')
  check "$phase: removal steps in order" [ "$steps" = "hello quellon remove|got driver data...|irq freed...|work flushed...|input unregistered...|spi data unset...|gpio freed...|" ]
  check "$phase: no worker after the work is cancelled" \
    [ -z "$(dmesg | sed -n '/work flushed\.\.\./,$p' | grep 'Hello from worker')" ]
  check "$phase: input device gone" [ -z "$(device_block)" ]
}

unload_testbed() {
  rmmod quellon_testbed || fail "$1: test bed unloads"
}

insmod /lib/evdev.ko || fail "evdev loads"

# --- Interrupt delivered as a nested threaded one (request_any_context_irq returns 1).
load nested_irq=1
check "probe completes" dmesg_has "Hello from quellon buttons!"
check "no request failed" [ -z "$(dmesg | grep 'Unable to')" ]
block=$(device_block)
block_has() { echo "$block" | grep -qx "$1"; }
check "identity: bus, vendor, product, version" \
  block_has 'I: Bus=0019 Vendor=0001 Product=0001 Version=0100'
check "identity: name" block_has 'N: Name="quellon-buttons"'
check "identity: physical path" block_has 'P: Phys=quellon-buttons/input0'
check "identity: parent is the SPI device" block_has 'S: Sysfs=.*/spi1\.0/input/input[0-9]*'
check "event types: key, repeat, sync" block_has 'B: EV=100003'
check "keys: the 18 of the table" block_has 'B: KEY=ff0ffc'
check "GPIO 27 held by the driver" grep -q 'gpio-27 .*|quellon-buttons' /sys/kernel/debug/gpio

start_reading
check "open logged" wait_for dmesg_has "Quellon buttons opened"

# Press button 21 (KEY_1), hold it for a second, release it.
press 0x200000
check "press reported" wait_for eval 'new_events | grep -q "^1 2 1;0 0 0;"'
check "press logged" dmesg_has "Button 21 pressed!"
reads=$(dmesg_count "Hello from worker")
sleep 1
held_reads=$(($(dmesg_count "Hello from worker") - reads))
check "board re-read while the line is high ($held_reads reads)" [ "$held_reads" -ge 3 ]
# Before the release: a re-poll can take the release's frame before the
# release's own interrupt is served, which then rightly counts as missed.
check "re-polls of a held button count no missed button" [ "$(dmesg_count 'Missed a button!')" = 0 ]
press 0
check "release reported" wait_for eval 'new_events | grep -q "1 2 0;0 0 0;$"'
check "release logged" dmesg_has "Button 21 released!"
check_events "press and release, each with its sync" "1 2 1;0 0 0;1 2 0;0 0 0;"
repeats=$(new_repeats_of 2)
check "held key repeated by the input layer ($repeats repeats)" [ "$repeats" -ge 3 ]
reads=$(dmesg_count "Hello from worker")
usleep 300000
check "re-reading stops when the line falls" [ "$(dmesg_count "Hello from worker")" = "$reads" ]

# Two buttons changing in one frame: one report each, lowest bit first.
mark_events
press 0x3000
wait_for eval 'new_presses | grep -q "1 11 1;0 0 0;$"'
press 0
wait_for eval 'new_presses | grep -q "1 11 0;0 0 0;$"'
check_events "two buttons in one frame" "1 16 1;0 0 0;1 11 1;0 0 0;1 16 0;0 0 0;1 11 0;0 0 0;"

# A bit with no button behind it is logged; the input layer drops its code 0.
mark_events
press 0x4
wait_for dmesg_has "Button 2 pressed!"
press 0
check "button without a key logged" wait_for dmesg_has "Button 2 released!"
check_events "button without a key sends no event" ""

# An interrupt with an unchanged frame counts a missed button.
echo 1 > "$TB/line"
check "missed button logged" wait_for dmesg_has "Missed a button! 0x0 0x0"
echo 0 > "$TB/line"

# A failed transfer is skipped: the held key is not released by it.
mark_events
press 0x200000
wait_for eval 'new_events | grep -q "^1 2 1;0 0 0;"'
echo 1 > "$TB/fail_transfers"
check "failed read logged" wait_for dmesg_has "Unable to read the buttons: -5"
usleep 300000
echo 0 > "$TB/fail_transfers"
check_events "failed reads release nothing" "1 2 1;0 0 0;"
press 0
check_events "release after failed reads" "1 2 1;0 0 0;1 2 0;0 0 0;" wait

# Removal while a re-poll is pending, with the device still open.
press 0x1
wait_for eval 'new_presses | grep -q "1 22 1;0 0 0;$"'
check_removal "nested"
check "GPIO 27 given back" [ -z "$(grep 'gpio-27 .*|quellon-buttons' /sys/kernel/debug/gpio)" ]
stop_reading
press 0
unload_testbed "nested"

# --- Interrupt and GPIO 27 already taken: the driver stays, without keys.
load nested_irq=0 busy=1
check "busy: GPIO request failure logged" dmesg_has "Unable to request interrupt gpio"
check "busy: interrupt request failure logged" dmesg_has "Unable to get irq [0-9]*, -16"
check "busy: input device registered" [ -n "$(device_block)" ]
reads=$(dmesg_count "Hello from worker")
press 0x200000
usleep 300000
press 0
check "busy: no read without the interrupt" [ "$(dmesg_count "Hello from worker")" = "$reads" ]
check_removal "busy"
check "busy: GPIO 27 left to its owner" grep -q 'gpio-27 .*|quellon-testbed' /sys/kernel/debug/gpio
unload_testbed "busy"

# --- Interrupt delivered in hard-interrupt context.
load nested_irq=0
start_reading
press 0x100000
wait_for eval 'new_events | grep -q "^1 3 1;0 0 0;"'
press 0
check_events "hard interrupt: press and release of KEY_2" "1 3 1;0 0 0;1 3 0;0 0 0;" wait
stop_reading
check_removal "hard"
unload_testbed "hard"

dmesg >> "$KERNEL_LOG"
bad=$(grep -E 'WARNING|BUG|Oops|Call Trace|general protection' "$KERNEL_LOG")
if [ -n "$bad" ]; then
  fail "kernel log clean" "$(echo "$bad" | head -n 5 | tr '\n' ' ')"
else
  ok "kernel log clean"
fi

echo "quellon-test: done $failures"
sync
reboot -f
