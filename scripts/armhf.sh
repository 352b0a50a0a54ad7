#!/usr/bin/env bash
# The firmware for the unit's processor (32-bit ARMv7, hard float: Debian's
# armhf), cross-built on an amd64 Debian 12 machine and tested under
# qemu-user. Run as root; scripts/test.sh --target armhf calls it.
#
#   scripts/armhf.sh [--setup-only | ctest options]
#
# Everything it prepares is kept in the armhf part of the dependency folder
# (<deps>/armhf), so the host's own packages stay as they are:
#   root/       a minimal Debian 12 armhf system with the firmware's packages:
#               the sysroot the cross compiler builds against, and the system
#               the tests run in (a chroot, its binaries run by qemu-user
#               through binfmt). apt resolves and downloads its packages and
#               dpkg-deb unpacks them natively; only their configuration runs
#               under emulation, less the steps no test needs.
#   luabind/    luabind cross-built against the root's LuaJIT
#   root/opt/quellon-libsoup3/
#               libsoup by setup.sh's recipe, cross-built against the root
#               and kept inside it, where the tests find it by their run path
#   kernel/     Debian's armmp kernel headers and the host's kbuild tools,
#               unpacked (installing linux-headers-armmp:armhf would remove
#               the cross compiler)
# The host gains only the cross compiler and qemu-user-static.
# A second run finds all of it in place and only builds and tests.
# Commands for the root are quoted whole (SC2016); PACKAGES and the functions
# that build_luabind calls back come from setup.sh (SC2153, SC2317).
# shellcheck disable=SC2016,SC2153,SC2317
set -euo pipefail

# The host's set-up functions and package list.
# shellcheck disable=SC1091  # setup.sh is checked on its own
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ARMHF_HOST_PACKAGES=(qemu-user-static crossbuild-essential-armhf)
# The host's packages that have no use inside the root: the compiler is the
# host's cross compiler, and the driver's emulated tests run the host's qemu.
ARMHF_ROOT_EXCLUDED=(build-essential qemu-system-x86 qemu-system-arm busybox-static meson ninja-build)
ARMHF_TRIPLET=arm-linux-gnueabihf
ARMHF_BUILD=build-armhf  # the armhf preset's folder
# The real path: the build names the folder it was configured from, and the
# root mounts the tree at this path.
ARMHF_TREE=$(cd -P "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
# libsoup's folder inside the root (cmake/toolchain-armhf.cmake names it too).
ARMHF_LIBSOUP=/opt/quellon-libsoup3
# This machine's /usr inside the root, for its native programs.
ARMHF_HOST_USR=/run/quellon-host-usr

armhf_dir() {
  local deps
  deps=$(QUELLON_DEPS='' deps_dir)
  echo "${QUELLON_DEPS:-$deps}/armhf"
}

# The packages the root needs: the host's list (scripts/setup.sh), less what
# only the host uses.
armhf_root_packages() {
  local p x keep
  for p in "${PACKAGES[@]}"; do
    keep=1
    for x in "${ARMHF_ROOT_EXCLUDED[@]}"; do [ "$p" != "$x" ] || keep=0; done
    if [ "$keep" -eq 1 ]; then echo "$p"; fi
  done
}


# Lets the kernel run ARM programs through qemu-user. The interpreter is
# opened once at registration (flag F), so it works inside the root too.
armhf_binfmt() {
  local misc=/proc/sys/fs/binfmt_misc
  [ -f "$misc/register" ] || mount -t binfmt_misc binfmt_misc "$misc"
  [ -e "$misc/qemu-arm" ] || cat /usr/lib/binfmt.d/qemu-arm.conf >"$misc/register"
  grep -q '^flags: .*F' "$misc/qemu-arm" \
    || fail "$misc/qemu-arm is registered without flag F: its interpreter cannot be found inside the root"
}

# The first Debian archive that the host's apt lists (deb.debian.org when
# none is found).
armhf_mirror() {
  local f uri
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(grep -Eo 'https?://[^ ]*debian\.org/debian/?' "$f" | head -n 1 || true)
    if [ -n "$uri" ]; then
      echo "${uri%/}"
      return 0
    fi
  done
  echo http://deb.debian.org/debian
}

# Runs a command inside the root, in the work tree, in a private mount
# namespace that holds the root's /proc, /dev and /sys, the work tree at its
# own path, a tmpfs on /tmp (32-bit programs under qemu cannot read ext4 folders: the host's
# kernel hands them 64-bit directory offsets) and this machine's /usr,
# read-only, at $ARMHF_HOST_USR. Everything it mounts goes with the
# namespace.
in_root() {
  local dir
  dir=$(armhf_dir)
  unshare --mount --propagation private -- /bin/bash -euo pipefail -c '
    dir=$1 tree=$2 host_usr=$3 root=$1/root
    shift 3
    # The root as a mount of its own: inside it, "/" is then a mount point
    # whose propagation a test may change (unshare --propagation).
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mkdir -p "$root$tree"
    mount --bind "$tree" "$root$tree"
    # The cross build names the files of the armhf folder by their path
    # outside the root (the root as its sysroot, the kernel beside it): that
    # path leads back to them inside it too.
    mkdir -p "$root$dir"
    mount --bind "$dir" "$root$dir"
    # The button driver'\''s ARM guest runs this machine'\''s qemu-system-arm natively.
    mkdir -p "$root$host_usr"
    mount --bind -o ro /usr "$root$host_usr"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      TERM="${TERM:-dumb}" /bin/sh -c '\''cd "$1" && shift && exec "$@"'\'' sh "$tree" "$@"
  ' in_root "$dir" "$ARMHF_TREE" "$ARMHF_HOST_USR" "$@"
}

# apt of this machine on the root's package state: lists, downloads and
# dependency resolution for armhf run natively, never under emulation.
armhf_apt() {
  local command=$1 root
  shift
  root="$(armhf_dir)/root"
  "$command" -q -o Dir="$root" -o Dir::State::status="$root/var/lib/dpkg/status" \
    -o APT::Architecture=armhf -o APT::Architectures=armhf \
    -o Dir::Etc::TrustedParts=/etc/apt/trusted.gpg.d -o Dir::Etc::Trusted=/etc/apt/trusted.gpg "$@"
}

# An empty merged-/usr root with the apt and dpkg state that armhf_apt needs.
armhf_skeleton() {
  local root=$1 mirror=$2 d
  mkdir -p "$root"/{etc/apt/apt.conf.d,etc/apt/preferences.d,etc/apt/sources.list.d} \
    "$root"/var/lib/dpkg/{info,updates,triggers} "$root"/var/lib/apt/lists/partial \
    "$root"/var/cache/apt/archives/partial "$root"/usr/{bin,sbin,lib} "$root"/{proc,dev,sys,tmp}
  for d in bin sbin lib; do ln -s "usr/$d" "$root/$d"; done
  : >"$root/var/lib/dpkg/status"
  : >"$root/var/lib/dpkg/available"
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
EOF
  # Services never start inside the root.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
}

# Unpacks the packages named after the root and the stage folder, one after
# another: each one's control files into stage/control/NAME (NAME as dpkg
# names it: Package, with ":armhf" when Multi-Arch is same) and its files
# into the root, their names as tar gives them in stage/files/NAME. The one
# call to dpkg-deb's control extraction gives every field it needs.
armhf_unpack_batch() {
  local root=$1 stage=$2 deb dir name multi_arch field value
  shift 2
  for deb in "$@"; do
    dir=$stage/new/${deb##*/}
    dpkg-deb -e "$deb" "$dir"
    name='' multi_arch=''
    while IFS=': ' read -r field value; do
      case "$field" in
        Package) name=$value ;;
        Multi-Arch) multi_arch=$value ;;
      esac
    done <"$dir/control"
    if [ "$multi_arch" = same ]; then name="$name:armhf"; fi
    mv "$dir" "$stage/control/$name"
    dpkg-deb --fsys-tarfile "$deb" | tar -xv --keep-directory-symlink -C "$root" >"$stage/files/$name"
  done
}

# Unpacks the downloaded packages natively into the root and enters them in
# its dpkg database as unpacked, with their maintainer scripts and file
# lists, as dpkg's own unpacking would leave them. Packages touch disjoint
# files, so they unpack side by side, in batches (a process start is dear on
# a busy machine); the database is written once at the end. Should two ship
# the same file, those packages unpack again one after another, in the
# archive's order, so the last one's copy stays as a serial unpacking leaves
# it.
armhf_unpack() {
  local root=$1 stage=$2/unpack info=$1/var/lib/dpkg/info status=$1/var/lib/dpkg/status debs shared deb name
  debs=("$root"/var/cache/apt/archives/*.deb)
  [ -e "${debs[0]}" ] || return 0
  rm -rf "$stage"
  mkdir -p "$stage"/{new,control,files}
  export -f armhf_unpack_batch
  printf '%s\0' "${debs[@]}" | xargs -0 -n 8 -P "$((2 * $(nproc)))" \
    bash -euo pipefail -c 'armhf_unpack_batch "$@"' armhf_unpack_batch "$root" "$stage"
  # The file lists as dpkg writes them ("/." for the top, no trailing
  # slash), and the files (not folders; /bin, /sbin and /lib lead into /usr)
  # that more than one package ships.
  shared=$(awk -v info="$info" '
    FNR == 1 { if (out) close(out); name = FILENAME; sub(/.*\//, "", name); out = info "/" name ".list" }
    {
      path = $0
      sub(/^\./, "", path)
      if (path !~ /\/$/) {
        file = path
        sub(/^\/(bin|sbin|lib)\//, "/usr/&", file)
        sub(/^\/usr\/\//, "/usr/", file)
        if (file in owner && owner[file] != name) { shared[owner[file]] = 1; shared[name] = 1 }
        owner[file] = name
      }
      sub(/\/$/, "", path)
      print (path == "" ? "/." : path) > out
    }
    END { for (name in shared) print name }' "$stage"/files/*)
  if [ -n "$shared" ]; then
    for deb in "${debs[@]}"; do
      name=$(dpkg-deb -f "$deb" Package)
      if grep -qxF -e "$name" -e "$name:armhf" <<<"$shared"; then
        dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$root"
      fi
    done
  fi
  # The maintainer scripts and the other control files, all at once, each
  # as NAME.FILE.
  (cd "$stage/control" && tar -c --no-recursion --exclude='*/control' -- */*) \
    | tar -x -C "$info" --transform='s|/|.|'
  # The status: a package's entry (Package and Architecture) replaced by
  # the newly unpacked version's, marked unpacked.
  awk -v status="$status" '
    BEGIN { RS = ""; FS = "\n" }
    function field(name,    i) {
      for (i = 1; i <= NF; i++) if (index($i, name ": ") == 1) return substr($i, length(name) + 3)
      return ""
    }
    FILENAME != status {
      unpacked[field("Package") " " field("Architecture")] = 1
      entry = ""
      for (i = 1; i <= NF; i++) {
        entry = entry $i "\n"
        if (index($i, "Package: ") == 1) entry = entry "Status: install ok unpacked\n"
      }
      entries[++count] = entry
      next
    }
    !((field("Package") " " field("Architecture")) in unpacked) { printf "%s\n\n", $0 }
    END { for (i = 1; i <= count; i++) printf "%s\n", entries[i] }' \
    "$stage"/control/*/control "$status" >"$status.new"
  mv "$status.new" "$status"
  rm -rf "$stage"
}

# Configuration steps that none of the tests needs, and the slowest of all
# under emulation (byte compilation above all): while dpkg configures the
# root, each is a program that does nothing.
ARMHF_SKIPPED_CONFIGURATION=(
  /usr/bin/py3compile /usr/sbin/update-ca-certificates
  /usr/bin/deb-systemd-helper /usr/bin/deb-systemd-invoke /usr/bin/systemd-tmpfiles
  /usr/bin/systemd-sysusers /usr/bin/mandb /usr/bin/fc-cache /usr/bin/gtk4-update-icon-cache
)
# The same for the Python module that compiles the interpreter's own library.
ARMHF_SKIPPED_PYTHON=(/usr/lib/python3.11/py_compile.py)

# Configures the unpacked packages under emulation (users and groups,
# alternatives, the linker's cache, ...), leaving out the steps above. The
# first users and groups come from base-passwd's lists, as debootstrap
# writes them, for the scripts that run before base-passwd's own.
armhf_configure() {
  local root=$1 noop=/usr/lib/quellon-configure-noop status=0
  [ -f "$root/etc/passwd" ] || cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
  [ -f "$root/etc/group" ] || cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
  printf '#!/bin/sh\nexit 0\n' >"$root$noop"
  chmod +x "$root$noop"
  : >"$root$noop.py"
  in_root /bin/sh -c '
    noop=$1 python=$2
    shift 2
    for f in "$@"; do
      [ "$f" != -- ] || { noop=$python; continue; }
      [ ! -e "$f" ] || mount --bind "$noop" "$f"
    done
    exec env DEBIAN_FRONTEND=noninteractive dpkg --configure -a' \
    sh "$noop" "$noop.py" "${ARMHF_SKIPPED_CONFIGURATION[@]}" -- "${ARMHF_SKIPPED_PYTHON[@]}" || status=$?
  rm -f "$root$noop" "$root$noop.py"
  return "$status"
}

# True when a configuration of the root was cut short (a killed set-up, a
# cancelled job): dpkg's journal holds updates, or packages wait to be
# configured. apt then refuses every run on the root until dpkg configures
# it again.
armhf_configuration_interrupted() {
  local admin=$1/var/lib/dpkg
  [ -f "$admin/status" ] || return 1
  [ -z "$(find "$admin/updates" -mindepth 1 -maxdepth 1 -print -quit 2>/dev/null)" ] ||
    return 0
  grep -qE '^Status: [a-z]+ [a-z]+ (unpacked|half-installed|half-configured|triggers-awaited|triggers-pending)$' \
    "$admin/status"
}

armhf_root() {
  local work=$1 dir root recipe stamp packages
  dir=$(armhf_dir)
  root=$dir/root
  if [ ! -f "$root/etc/quellon-root" ]; then
    need_root "making the armhf root"
    rm -rf "$root.new"
    armhf_skeleton "$root.new" "$(armhf_mirror)"
    echo "Debian 12 armhf for the firmware's cross build and tests" >"$root.new/etc/quellon-root"
    rm -rf "$root"
    mv "$root.new" "$root"
  fi
  if armhf_configuration_interrupted "$root"; then
    need_root "configuring the armhf root"
    say "resuming the interrupted configuration of the root's packages under emulation"
    run_logged "$work/root-configure.log" armhf_configure "$root"
  fi
  mapfile -t packages < <(armhf_root_packages)
  recipe=$(printf '%s\n' "${packages[@]}")
  stamp=$root/etc/quellon-packages.sha256
  if [ ! -f "$stamp" ] || [ "$(sha256sum <<<"$recipe")" != "$(cat "$stamp")" ]; then
    need_root "installing packages into the armhf root"
    say "installing Debian 12 armhf and the firmware's packages into $root"
    run_logged "$work/root-apt.log" armhf_apt apt-get update
    # The essential and required packages and apt make the minimal system;
    # the archive folder, emptied first, then holds one version of each.
    armhf_apt apt-get clean
    run_logged "$work/root-apt.log" armhf_apt apt-get install -y --download-only --no-install-recommends \
      '?essential' '?priority(required)' apt "${packages[@]}"
    say "unpacking the downloaded packages natively into the root"
    armhf_unpack "$root" "$work"
    say "configuring the root's packages under emulation"
    run_logged "$work/root-configure.log" armhf_configure "$root"
    armhf_apt apt-get clean
    sha256sum <<<"$recipe" >"$stamp"
  fi
}

# Debian's armmp kernel headers of the root's newest 6.1 ABI, with the
# common headers and the kbuild tools for this machine's architecture (the
# tools run on the build machine), unpacked: installing them into the root
# would pull its own kbuild and compiler, and into the host, remove the
# cross compiler.
armhf_kernel() {
  local work=$1 dir dest headers version
  dir=$(armhf_dir)
  dest=$dir/kernel
  headers=$(armhf_apt apt-cache depends linux-headers-armmp | awk '/Depends: linux-headers-/ {print $2; exit}')
  [ -n "$headers" ] || fail "the armhf root's apt knows no linux-headers-armmp"
  version=$(armhf_apt apt-cache show "$headers" | awk '/^Version:/ {print $2; exit}')
  [ "$(cat "$dest/version" 2>/dev/null)" != "$headers $version" ] || return 0
  need_root "unpacking the armmp kernel headers"
  say "unpacking $headers $version and its kbuild tools into $dest"
  apt_download_dir "$work/headers"
  (cd "$work/headers" && run_logged "$work/kernel.log" armhf_apt apt-get download "$headers=$version" "${headers%-armmp}-common=$version")
  apt_download_dir "$work/kbuild"
  if ! (cd "$work/kbuild" && apt-get download -q "linux-kbuild-6.1=$version" >"$work/kbuild.log" 2>&1); then
    run_logged "$work/apt.log" apt-get update -q
    (cd "$work/kbuild" && run_logged "$work/kbuild.log" apt-get download -q "linux-kbuild-6.1=$version")
  fi
  rm -rf "$dest.new"
  mkdir -p "$dest.new"
  for deb in "$work/headers"/*.deb "$work/kbuild"/*.deb; do
    dpkg-deb -x "$deb" "$dest.new"
  done
  # The flavour's Makefile includes the common headers by their installed path.
  sed -i "s|^include /usr/src/|include $dest/usr/src/|" "$dest.new/usr/src/$headers/Makefile"
  echo "$headers $version" >"$dest.new/version"
  rm -rf "$dest"
  mv "$dest.new" "$dest"
}

# The button driver's emulated ARM guest: the armmp kernel image of the
# headers' release (its boot/ and its input modules: evdev is the one module
# the guest needs, -M virt's serial console being built in) and a static
# busybox, unpacked beside the headers. The image comes last, so a partial
# unpacking is done again.
armhf_guest_kernel() {
  local work=$1 dest headers version image
  dest="$(armhf_dir)/kernel"
  read -r headers version <"$dest/version"
  image=${headers/linux-headers-/linux-image-}
  if [ -f "$dest/boot/vmlinuz-${image#linux-image-}" ] && [ -x "$dest/bin/busybox" ]; then
    return 0
  fi
  need_root "unpacking the armmp kernel image"
  say "unpacking $image $version and busybox-static into $dest"
  apt_download_dir "$work/guest-debs"
  if ! (cd "$work/guest-debs" && armhf_apt apt-get download "$image=$version" busybox-static >"$work/guest.log" 2>&1); then
    tail -n 5 "$work/guest.log" >&2
    echo "setup: $image $version is not in the armhf root's archive; the ARM guest tests will skip" >&2
    return 0
  fi
  rm -rf "$work/guest"
  mkdir -p "$work/guest"
  dpkg-deb --fsys-tarfile "$work/guest-debs/busybox-static"_*.deb | tar -x -C "$work/guest" ./bin/busybox
  dpkg-deb --fsys-tarfile "$work/guest-debs/$image"_*.deb | tar -x -C "$work/guest" --wildcards \
    './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/input/evdev.ko'
  mkdir -p "$dest/bin" "$dest/lib/modules" "$dest/boot"
  cp -a "$work/guest/bin/busybox" "$dest/bin/"
  cp -a "$work/guest/lib/modules/." "$dest/lib/modules/"
  cp -a "$work/guest/boot/." "$dest/boot/"
}

# luabind by scripts/setup.sh's recipe, cross-built against the root's
# LuaJIT into the armhf folder.
armhf_luabind() {
  local work=$1 armhf toolchain
  armhf=$(armhf_dir)
  toolchain="$ARMHF_TREE/cmake/toolchain-armhf.cmake"
  (
    deps_dir() { echo "$armhf"; }
    luabind_flags() {
      luabind_cmake_flags "$armhf/root/usr/include/luajit-2.1" "$armhf/root/usr/lib/$ARMHF_TRIPLET/libluajit-5.1.so"
      echo "-DCMAKE_TOOLCHAIN_FILE=$toolchain"
    }
    # The toolchain file counts by its content: the same recipe from any
    # work tree.
    luabind_recipe() {
      luabind_recipe_for "$(dpkg-query --admindir="$armhf/root/var/lib/dpkg" -W -f='${Version}' libluajit-5.1-dev)" \
        "$ARMHF_TRIPLET-g++" | grep -v '^-DCMAKE_TOOLCHAIN_FILE='
      sha256sum <"$toolchain"
    }
    build_luabind "$work"
  )
}

# A meson cross file for Debian's armhf cross compiler against the root $1.
armhf_meson_cross() {
  cat <<EOF
[binaries]
c = '$ARMHF_TRIPLET-gcc'
cpp = '$ARMHF_TRIPLET-g++'
ar = '$ARMHF_TRIPLET-ar'
strip = '$ARMHF_TRIPLET-strip'
pkgconfig = 'pkg-config'

[properties]
sys_root = '$1'
pkg_config_libdir = ['$1/usr/lib/$ARMHF_TRIPLET/pkgconfig', '$1/usr/share/pkgconfig']

[built-in options]
c_args = ['--sysroot=$1', '-mtune=cortex-a8']
c_link_args = ['--sysroot=$1']

[host_machine]
system = 'linux'
cpu_family = 'arm'
cpu = 'armv7l'
endian = 'little'
EOF
}

# libsoup by scripts/setup.sh's recipe, cross-built against the root with
# meson and put into the root at $ARMHF_LIBSOUP.
armhf_libsoup() {
  local work=$1 root cross
  root="$(armhf_dir)/root"
  cross="$work/armhf-cross.ini"
  armhf_meson_cross "$root" >"$cross"
  (
    libsoup_meson_options() {
      libsoup_meson_options_for "$1"
      echo "--cross-file=$cross"
    }
    # The cross file counts by its content: the same recipe from any work
    # folder.
    libsoup_recipe() {
      libsoup_recipe_for "$1" "$ARMHF_TRIPLET-gcc" \
        "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' libglib2.0-dev)" | grep -v '^--cross-file='
      armhf_meson_cross "$root"
    }
    build_libsoup "$work" "$root$ARMHF_LIBSOUP" "$ARMHF_LIBSOUP"
  )
}

armhf_build() {
  cd "$ARMHF_TREE"
  cmake --preset armhf >/dev/null
  cmake --build --preset armhf -j"$(nproc)"
}

# Runs every test inside the root, with the shim for the calls that the
# emulator refuses preloaded; a test that a refusal still stops skips itself
# with the reason, which the summary repeats. Returns ctest's status.
# G_SLICE=always-malloc is for the emulator's own GLib (Debian's qemu-user is
# linked with GLib 2.74): its slab allocator's lock, held by one emulated
# thread while another forks, would stay locked in the child, which then
# hangs translating its first new code, before its exec. malloc's locks are
# made whole across a fork.
armhf_test() {
  local tmp status=0
  tmp=$(sed -n 's/^QUELLON_TEST_TMP:PATH=//p' "$ARMHF_TREE/$ARMHF_BUILD/CMakeCache.txt")
  in_root /bin/sh -c 'mkdir -p "$1" && echo "Temporary trees of the armhf tests" >"$1/.quellon-test-tmp" &&
    LD_PRELOAD="$PWD/$0/lib/libquellon_emulatorshim.so" && QUELLON_HOST_USR=$2 && G_SLICE=always-malloc &&
    export LD_PRELOAD QUELLON_HOST_USR G_SLICE &&
    shift 2 && exec ctest --test-dir "$0" --output-on-failure -j"$(nproc)" "$@"' \
    "$ARMHF_BUILD" "$tmp" "$ARMHF_HOST_USR" "$@" || status=$?
  bash "$ARMHF_TREE/scripts/test-summary.sh" armhf "$ARMHF_TREE/$ARMHF_BUILD/Testing/Temporary/LastTest.log" || true
  return "$status"
}

# Prepares the host and the armhf part of the dependency folder.
armhf_setup() {
  local work
  work=$(mktemp -d)
  # shellcheck disable=SC2064  # the folder is known now and must go at exit
  trap "rm -rf '$work'" EXIT
  bash "$ARMHF_TREE/scripts/setup.sh"
  install_missing "$work" "${ARMHF_HOST_PACKAGES[@]}"
  armhf_binfmt
  armhf_root "$work"
  armhf_kernel "$work"
  armhf_guest_kernel "$work"
  armhf_luabind "$work"
  armhf_libsoup "$work"
  say "the armhf part of the dependency folder is in place ($(armhf_dir))"
  rm -rf "$work"
  trap - EXIT
}

armhf_main() {
  armhf_setup
  armhf_build
  armhf_test "$@"
}

armhf_usage() {
  cat <<'EOF'
usage: scripts/armhf.sh [--setup-only | ctest options...]

Cross-builds the firmware for the unit's processor (Debian's armhf) in
build-armhf/ and runs every test under qemu-user, inside a Debian 12 armhf
system that it keeps in the armhf part of the dependency folder, with
luabind, libsoup (inside the system) and the armmp kernel headers (as
root; the first run prepares them). Tests that need what the emulator refuses skip with the reason.
Its options go to ctest: ctest's options for choosing and running tests, as
scripts/test.sh --help lists them (for instance -R Logger); any other option
is refused with status 2 before anything is set up. With --setup-only it
prepares the host and the dependency folder ($QUELLON_DEPS, else the
folder that scripts/deps-dir names) and stops there.
EOF
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    -h | --help) armhf_usage ;;
    --setup-only)
      if [ $# -gt 1 ]; then
        echo "armhf.sh: --setup-only takes no further arguments" >&2
        armhf_usage >&2
        exit 2
      fi
      armhf_setup
      ;;
    *)
      check_ctest_arguments armhf.sh armhf_usage "$@" || exit 2
      armhf_main "$@"
      ;;
  esac
fi
