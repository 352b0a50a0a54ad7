#!/usr/bin/env bash
# Boots Debian's own kernel in qemu (emulated, no KVM needed) with a busybox
# initramfs holding the button driver, its test bed and guest-init.sh, and
# reports the checks the guest ran. Nothing is ever loaded into this host's
# kernel. Exits 77 (skipped) when something the boot needs is missing.
#
#   run-qemu-test.sh DRIVER.ko TESTBED.ko KERNEL-TREE WORK-DIR
#
# KERNEL-TREE is an unpacked linux-image package of the driver's kernel
# (boot/vmlinuz-<release>, lib/modules/<release>/kernel/drivers/input/evdev.ko).
set -euo pipefail

driver=$1 testbed=$2 kernel_tree=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
boot_limit=${QUELLON_QEMU_SECONDS:-600}

skip() { echo "SKIP: $*"; exit 77; }

qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || skip "qemu-system-x86_64 is missing (scripts/setup.sh installs qemu-system-x86)"
busybox=/bin/busybox
if [ ! -x "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
  skip "no static $busybox (scripts/setup.sh installs busybox-static)"
fi
command -v cpio >/dev/null || skip "cpio is missing (scripts/setup.sh installs it)"
vmlinuz=$(find "$kernel_tree/boot" -maxdepth 1 -name 'vmlinuz-*' 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$vmlinuz" ] || skip "no kernel image in $kernel_tree (scripts/setup.sh unpacks it)"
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
# no_timer_check: on a loaded host the emulated guest can miss the IO-APIC timer check and panic at boot.
timeout -k 10 "$boot_limit" "$qemu" -machine pc -accel tcg -m 256 -smp 1 \
  -nodefaults -display none -no-reboot -serial "file:$console" \
  -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 rdinit=/init no_timer_check" </dev/null || status=$?
echo "qemu ended with status $status after $((SECONDS - started)) s"

report=$work/console.txt
tr -d '\r' < "$console" > "$report"
grep -a '^quellon-test:' "$report" || true
if grep -aqx 'quellon-test: done 0' "$report"; then
  exit 0
fi
echo "FAIL: the guest did not pass every check; console tail:"
tail -n 60 "$report"
exit 1
