#!/usr/bin/env bash
# Boots Debian's own kernel in qemu (emulated, no KVM needed) with a busybox
# initramfs holding the button driver, its test bed and guest-init.sh, and
# reports the checks the guest ran. Nothing is ever loaded into this host's
# kernel. Exits 77 (skipped) when something the boot needs is missing.
#
#   run-qemu-test.sh [--expect-failure CHECK] ARCH DRIVER.ko TESTBED.ko KERNEL-TREE WORK-DIR
#
# ARCH is the Debian architecture the modules are built for: amd64 (an
# x86-64 guest) or armhf (an ARM guest on qemu's virt board). KERNEL-TREE is
# an unpacked linux-image package of the modules' kernel
# (boot/vmlinuz-<release>, lib/modules/<release>/kernel/drivers/input/evdev.ko),
# for armhf with busybox-static's bin/busybox beside it.
#
# With --expect-failure the guest stops at its first failed check, and the
# run passes only when that check is CHECK: a driver with a seeded fault
# must be caught, and caught where the fault shows.
set -euo pipefail

expected_failure=""
if [ "${1:-}" = --expect-failure ]; then
  expected_failure=$2
  shift 2
fi
arch=$1 driver=$2 testbed=$3 kernel_tree=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
boot_limit=${QUELLON_QEMU_SECONDS:-600}

skip() { echo "SKIP: $*"; exit 77; }
runner=()

# What differs between the machines. The guest learns its part from the
# command line (unknown NAME=value parameters reach init's environment).
case $arch in
  amd64)
    qemu="qemu-system-x86_64"
    qemu_package="qemu-system-x86"
    busybox=/bin/busybox
    busybox_source="scripts/setup.sh installs busybox-static"
    kernel_source=scripts/setup.sh
    # no_timer_check: on a loaded host the emulated guest can miss the
    # IO-APIC timer check and panic at boot.
    machine=(-machine pc -accel tcg)
    append="console=ttyS0 no_timer_check"
    # struct input_event with 64-bit time; the test bed's fault injection
    # uses kprobes, built for x86-64 only.
    guest="QUELLON_EVENT_BYTES=24 QUELLON_FAULT_INJECTION=1"
    ;;
  armhf)
    qemu="qemu-system-arm"
    qemu_package="qemu-system-arm"
    busybox=$kernel_tree/bin/busybox
    busybox_source="scripts/armhf.sh unpacks busybox-static for armhf"
    kernel_source=scripts/armhf.sh
    # The armmp kernel has the virt board's PL011 console and PSCI built
    # in; without LPAE it cannot reach the board's high memory window.
    machine=(-machine "virt,highmem=off" -cpu cortex-a15 -accel tcg)
    append="console=ttyAMA0"
    guest="QUELLON_EVENT_BYTES=16 QUELLON_FAULT_INJECTION=0"
    # Inside the armhf test system everything runs under qemu-user, but the
    # build machine's /usr is mounted there (scripts/armhf.sh): its qemu
    # runs natively through its own loader. armhf.sh runs on amd64.
    if [ -n "${QUELLON_HOST_USR:-}" ]; then
      libs=$QUELLON_HOST_USR/lib/x86_64-linux-gnu
      qemu=$QUELLON_HOST_USR/bin/qemu-system-arm
      runner=(env -u LD_PRELOAD QEMU_MODULE_DIR="$libs/qemu" "$libs/ld-linux-x86-64.so.2" --library-path "$libs")
      machine+=(-L "$QUELLON_HOST_USR/share/qemu")
    fi
    ;;
  *) skip "no emulated guest for architecture $arch" ;;
esac
if [ -n "$expected_failure" ]; then
  guest="$guest QUELLON_STOP_AT_FAILURE=1"
fi

[ -x "$(command -v "$qemu" || true)" ] || skip "$qemu is missing (scripts/setup.sh installs $qemu_package)"
if [ ! -x "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
  skip "no static $busybox ($busybox_source)"
fi
command -v cpio >/dev/null || skip "cpio is missing (scripts/setup.sh installs it)"
vmlinuz=$(find "$kernel_tree/boot" -maxdepth 1 -name 'vmlinuz-*' 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$vmlinuz" ] || skip "no kernel image in $kernel_tree ($kernel_source unpacks it)"
release=${vmlinuz##*/vmlinuz-}
evdev=$kernel_tree/lib/modules/$release/kernel/drivers/input/evdev.ko
[ -f "$evdev" ] || skip "no evdev.ko for $release in $kernel_tree"
for ko in "$driver" "$testbed"; do
  [ -f "$ko" ] || skip "$ko was not built (no Debian 6.1 kernel headers)"
done
vermagic=$(modinfo -F vermagic "$driver" | cut -d' ' -f1)
[ "$vermagic" = "$release" ] || { echo "FAIL: $driver is built for $vermagic, the image is $release"; exit 1; }

rm -rf "$work"
mkdir -p "$work/root/bin" "$work/root/lib" "$work/root/proc" "$work/root/sys" \
  "$work/root/dev" "$work/root/tmp"
cp "$busybox" "$work/root/bin/busybox"
install -m 0755 "$here/guest-init.sh" "$work/root/init"
cp "$driver" "$testbed" "$evdev" "$work/root/lib/"
(cd "$work/root" && find . | cpio -o -H newc --quiet) | gzip -1 > "$work/initrd.gz"

console=$work/console.log
started=$SECONDS
status=0
# nosoftlockup: an emulated processor that a loaded host starves for seconds
# is reported as a soft lockup, which says nothing of the driver; a driver
# that really spins still ends the run at the boot limit.
timeout -k 10 "$boot_limit" "${runner[@]}" "$qemu" "${machine[@]}" -m 256 -smp 1 \
  -nodefaults -display none -no-reboot -serial "file:$console" \
  -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
  -append "$append quiet panic=-1 nosoftlockup rdinit=/init $guest" </dev/null || status=$?
echo "qemu ($arch) ended with status $status after $((SECONDS - started)) s"

report=$work/console.txt
tr -d '\r' < "$console" > "$report"
grep -a '^quellon-test:' "$report" || true
if [ -n "$expected_failure" ]; then
  first=$(grep -a -m 1 '^quellon-test: FAIL ' "$report" || true)
  case $first in
    "quellon-test: FAIL $expected_failure" | "quellon-test: FAIL $expected_failure: "*)
      echo "the guest failed \"$expected_failure\" first, as expected"
      exit 0 ;;
    "") echo "FAIL: the guest failed no check; \"$expected_failure\" was expected to fail" ;;
    *) echo "FAIL: the guest failed another check first; \"$expected_failure\" was expected" ;;
  esac
  tail -n 60 "$report"
  exit 1
fi
if grep -aqx 'quellon-test: done 0' "$report"; then
  exit 0
fi
echo "FAIL: the guest did not pass every check; console tail:"
tail -n 60 "$report"
exit 1
