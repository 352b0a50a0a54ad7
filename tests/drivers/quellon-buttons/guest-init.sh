#!/bin/busybox sh
# /init of the emulated kernel: loads the test bed and the button driver and
# checks what user space sees of them. Reports "quellon-test: ok|FAIL <check>"
# lines on the console, then "quellon-test: done <failures>", and ends the VM.
# The kernel command line sets (run-qemu-test.sh):
#   QUELLON_EVENT_BYTES      the size of struct input_event on this machine
#   QUELLON_FAULT_INJECTION  1 where the test bed can reach into the driver
#                            (its kprobes part, x86-64 only)
#   QUELLON_STOP_AT_FAILURE  1 ends the run at the first failed check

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
fail() {
  echo "quellon-test: FAIL $1${2:+: $2}"
  failures=$((failures + 1))
  if [ "${QUELLON_STOP_AT_FAILURE:-0}" = 1 ]; then finish; fi
}
finish() {
  echo "quellon-test: done $failures"
  sync
  reboot -f
}
# Checks that need the test bed's fault injection, named where it is missing.
x86_64_only() { echo "quellon-test: x86-64 only: $1 (the test bed's fault injection uses kprobes)"; }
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

# Events read so far as "type code value;": the last four 16-bit words of
# each struct input_event (the time before them is 16 or 8 bytes); the
# value's high half is always 0 for keys.
all_events() {
  od -An -v -w"$QUELLON_EVENT_BYTES" -tu2 "$EVENTS" | awk '{ printf "%s %s %s;", $(NF - 3), $(NF - 2), $(NF - 1) }'
}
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

# The reader holds the device open: an event before its open never reaches it.
reader_has_opened() { ls -l "/proc/$reader/fd" 2>/dev/null | grep -q "/dev/input/$ev\$"; }
start_reading() {
  ev=$(device_block | sed -n 's/^H: Handlers=.*\(event[0-9][0-9]*\).*/\1/p')
  : > "$EVENTS"
  cat "/dev/input/$ev" > "$EVENTS" &
  reader=$!
  wait_for reader_has_opened || fail "the event reader opens /dev/input/$ev"
  mark_events
}

stop_reading() { kill "$reader" 2>/dev/null; wait "$reader" 2>/dev/null; }

press() { echo "$1" > "$TB/buttons"; }

load() {
  dmesg -c >> "$KERNEL_LOG"
  insmod /lib/quellon-testbed.ko "$@" || fail "test bed loads" "insmod $*"
  insmod /lib/quellon-buttons.ko || fail "driver loads"
}

# Every reader's line of this load, in order: reads numbered from 0, the
# missed buttons counted so far, the frame's bytes in wire order, the frame
# and the one before it.
check_reader_lines() {
  phase=$1 count=0 errors=0 last=0 bad=""
  dmesg | sed -n 's/^\[[^]]*\] //; /^Hello from worker /p; /^Missed a button!/p' > /tmp/reads
  while read -r line; do
    case $line in
      Missed*) errors=$((errors + 1)); continue ;;
    esac
    set -- $line
    case "$9 ${10} ${11}" in
      0x[0-9a-f]*" "0x[0-9a-f]*" "0x[0-9a-f]*) ;;
      *) bad=$line; break ;;
    esac
    frame=$(($9 + ${10} * 256 + ${11} * 65536))
    expected=$(printf 'Hello from worker 1 %d err %d rx %s %s %s buttons 0x%x last_buttons 0x%x' \
      "$count" "$errors" "$9" "${10}" "${11}" "$frame" "$last")
    [ "$line" = "$expected" ] || { bad="$line (expected: $expected)"; break; }
    count=$((count + 1))
    last=$frame
  done < /tmp/reads
  if [ -z "$bad" ]; then ok "$phase: reader lines ($count)"; else fail "$phase: reader lines" "$bad"; fi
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
  # The console's keyboard handler keeps the device open from its
  # registration, so its last close comes with the unregistration.
  check "$phase: closed by the removal" \
    eval 'dmesg | sed -n "/work flushed\.\.\./,/input unregistered\.\.\./p" | grep -q "Quellon buttons closed$"'
  check "$phase: every open closed" \
    [ "$(dmesg_count 'Quellon buttons opened$')" = "$(dmesg_count 'Quellon buttons closed$')" ]
  check_reader_lines "$phase"
}

# Sleep transitions stop at the devices stage (pm_test) or, for hibernation
# without swap, after the image, when writing it fails; the driver logs
# its two lines in order either way.
pm_cycle() {
  name=$1 state=$2 stage=$3
  echo "$stage" > /sys/power/pm_test
  before=$(dmesg | wc -l)
  echo "$state" > /sys/power/state 2>/dev/null
  lines=$(dmesg | tail -n +$((before + 1)) | grep -oE 'hello quellon (suspend|resume)$' | tr '\n' '|')
  check "$name: suspend then resume logged" [ "$lines" = "hello quellon suspend|hello quellon resume|" ]
  echo none > /sys/power/pm_test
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

# The console's keyboard handler opens every keyboard as it registers.
check "open logged" dmesg_has "Quellon buttons opened$"

start_reading

# Press button 21 (KEY_1), hold it for a second, release it.
press 0x200000
# Waits for the first key to go down, whichever: a wrong one fails at once.
first_down() { new_events | grep -o "^1 [0-9]* 1;0 0 0;"; }
wait_for first_down >/dev/null
if [ "$(first_down)" = "1 2 1;0 0 0;" ]; then
  ok "press reported"
else
  fail "press reported" "first events: $(new_events | cut -c1-40)"
fi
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

# Power management keeps the interrupt: keys still arrive after each sleep.
echo 0 > /sys/module/suspend/parameters/pm_test_delay
echo shutdown > /sys/power/disk
pm_cycle "suspend to idle" freeze devices
pm_cycle "hibernation, devices stage" disk devices
pm_cycle "hibernation, image made" disk none
check "interrupt kept through sleep" grep -q 'quellon-buttons' /proc/interrupts
mark_events
press 0x200
wait_for eval 'new_events | grep -q "^1 20 1;0 0 0;"'
press 0
check_events "keys after sleep" "1 20 1;0 0 0;1 20 0;0 0 0;" wait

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

# --- No chip-select GPIO: the driver goes on without its latch pulse; the
# controller's own chip select latches the board, so a held key arrives with
# the re-poll after the interrupt's read.
load cs_gpio=0
check "no chip select: failure logged" dmesg_has "Unable to request chip select gpio"
check "no chip select: probe completes" dmesg_has "Hello from quellon buttons!"
start_reading
press 0x200000
check "no chip select: held key reported" wait_for eval 'new_events | grep -q "^1 2 1;0 0 0;"'
check_removal "no chip select"
stop_reading
press 0
unload_testbed "no chip select"

# --- Probe failures: each returns its error and leaves nothing allocated or
# requested; a later probe works.
dmesg -c >> "$KERNEL_LOG"
insmod /lib/quellon-testbed.ko || fail "probe failures: test bed loads"
if [ "$QUELLON_FAULT_INJECTION" = 1 ]; then
  for case in setup:-22 alloc_record:-12 alloc_input:-12 register_input:-28; do
    fault=${case%%:*} err=${case#*:}
    echo "$fault" > "$TB/probe_fault"
    insmod /lib/quellon-buttons.ko || fail "$fault: driver loads"
    check "$fault: probe fails with $err" dmesg_has "quellon-buttons: probe of spi1.0 failed with error $err$"
    if [ "$fault" = register_input ]; then
      check "$fault: failure logged" dmesg_has "Unable to register input device: $err$"
    fi
    check "$fault: everything allocated freed" [ "$(cat "$TB/outstanding")" = 0 ]
    check "$fault: no input device" [ -z "$(device_block)" ]
    check "$fault: no GPIO or interrupt taken" \
      [ -z "$(grep quellon-buttons /sys/kernel/debug/gpio /proc/interrupts)" ]
    rmmod quellon_buttons || fail "$fault: rmmod"
    check "$fault: nothing to remove" [ -z "$(dmesg | grep 'hello quellon remove')" ]
    dmesg -c >> "$KERNEL_LOG"
  done
  echo none > "$TB/probe_fault"
else
  x86_64_only "probe failures at each step, and what they leave allocated"
fi
insmod /lib/quellon-buttons.ko || fail "after the failures: driver loads"
check "after the failures: probe completes" dmesg_has "Hello from quellon buttons!"
check_removal "after the failures"
unload_testbed "probe failures"

# --- Interrupt delivered in hard-interrupt context.
load nested_irq=0
start_reading
press 0x100000
wait_for eval 'new_events | grep -q "^1 3 1;0 0 0;"'
press 0
check_events "hard interrupt: press and release of KEY_2" "1 3 1;0 0 0;1 3 0;0 0 0;" wait

# Interrupts while a re-poll waits queue no read of their own: the waiting
# read serves for them, when due, and counts the unchanged frame as missed.
if [ "$QUELLON_FAULT_INJECTION" = 1 ]; then
  mark_events
  press 0x200000
  wait_for eval 'new_events | grep -q "^1 2 1;0 0 0;"'
  echo 1 > "$TB/bounce"
  bounce_over() { case $(cat "$TB/bounce") in "on time" | early) ;; *) return 1 ;; esac; }
  wait_for bounce_over
  check "interrupt during a re-poll: no read of its own" [ "$(cat "$TB/bounce")" = "on time" ]
  missed_held() { [ "$(dmesg_count 'Missed a button! 0x200000 0x200000$')" = "$1" ]; }
  check "interrupt during a re-poll: counted as a missed button" wait_for missed_held 1
  press 0
  check_events "interrupt during a re-poll: press and release" "1 2 1;0 0 0;1 2 0;0 0 0;" wait
  check "interrupt during a re-poll: one missed button" missed_held 1
else
  x86_64_only "interrupts during a re-poll"
fi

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

finish
