#!/usr/bin/env bash
# Installs everything the firmware needs to build and test on a Debian 12
# machine of any architecture: Debian's packages, luabind built against
# LuaJIT, and libsoup with the server's leaks mended, into the dependency
# folder.
# Idempotent and quiet: when everything is in place it prints one line.
#
# The dependency folder is $QUELLON_DEPS, or the folder named in
# scripts/deps-dir; CMake reads the same two.
set -euo pipefail

# One package, or one small group that belongs together, per line.
PACKAGES=(
  build-essential cmake pkg-config git ca-certificates dpkg-dev
  meson ninja-build  # libsoup's build
  shellcheck
  libboost-system1.74-dev libboost-thread1.74-dev libboost-filesystem1.74-dev
  libboost-date-time1.74-dev libboost-python1.74-dev libboost1.74-dev
  python3 python3-dev python3-pytest python3-pytest-timeout
  libluajit-5.1-dev luajit
  # libsdl-image1.2-dev brings the -dev packages of libjpeg, libpng, libtiff and libwebp,
  # whose own calls the display uses too.
  libsdl1.2-dev libsdl-image1.2-dev libsdl-ttf2.0-dev libsdl-gfx1.2-dev
  libcurl4-openssl-dev libudev-dev
  libgupnp-1.6-dev
  kmod
  qemu-system-x86 qemu-system-arm busybox-static cpio  # the button driver's emulated kernels
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libspdlog-dev  # the logger benchmark's yardstick only; nothing ships with it
  gpg gpg-agent tar wget iproute2 libcap2-bin util-linux procps faketime
  umockdev libumockdev-dev
  fonts-dejavu-core
  xvfb x11-apps libxtst6  # libxtst6: the window test types through XTEST
  libpng-dev libjpeg-dev
  libgif-dev  # GIF is decoded through giflib itself
  libwebp-dev  # and WEBP through libwebp
)

# luabind 0.9.1 from Debian's source package, compiled against LuaJIT (Lua 5.1
# ABI). Debian's binary luabind targets Lua 5.2 and must never be linked.
LUABIND_VERSION=0.9.1+git20150823+dfsg-3

# libsoup from Debian 12's own source package, with the patch files of
# deps/libsoup3 (applied in the order of its series file): its 3.2.3 server
# loses memory, and with keep-alive descriptors, on every connection. The
# system's libsoup stays installed; the firmware's build finds this one first.
LIBSOUP_VERSION=3.2.3-0+deb12u2
# This script's folder, as dirname gives it, without starting dirname: under
# emulation every process start costs, and the tests source this file often.
SETUP_DIR=${BASH_SOURCE[0]%/*}
if [ "$SETUP_DIR" = "${BASH_SOURCE[0]}" ]; then SETUP_DIR=.; fi
SETUP_DIR=${SETUP_DIR:-/}
LIBSOUP_PATCHES=$(cd -P "$SETUP_DIR/../deps/libsoup3" && pwd -P)

APT_ETC=/etc/apt
DERIVED_SOURCES=quellon-deb-src

say() { echo "setup: $*"; }
fail() { echo "setup: $*" >&2; exit 1; }

# Absolute: steps that work in another folder still find the setting.
DEPS_SETTING=$(cd -P "$SETUP_DIR" && pwd -P)/deps-dir

deps_dir() {
  local default
  default=$(sed -n '1p' "$DEPS_SETTING")
  echo "${QUELLON_DEPS:-$default}"
}

# The flavour of Debian 12's own kernel (the 6.1 series that its metapackages
# follow) for this machine's architecture. Kernel packages are chosen by it,
# never by the running kernel, which may be a cloud provider's or a container
# host's.
kernel_flavour() {
  local arch
  arch=$(dpkg --print-architecture)
  case "$arch" in
    amd64 | arm64 | s390x) echo "$arch" ;;
    armhf) echo armmp ;;
    i386) echo 686 ;;
    ppc64el) echo powerpc64le ;;
    *) fail "no Debian kernel flavour known for architecture $arch" ;;
  esac
}

# Runs a quiet command with its output kept in a log; shows the log's end
# when it fails.
run_logged() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "failed: $*"
  fi
}

# Makes a folder for apt to download into: run by root, apt downloads as its
# own unprivileged user, which must be able to write there.
apt_download_dir() {
  mkdir "$1"
  if [ "$(id -u)" -eq 0 ]; then chown _apt "$1"; fi
}

need_root() {
  [ "$(id -u)" -eq 0 ] || fail "$1 needs root: run it again as root"
}

install_packages() {
  local flavour
  flavour=$(kernel_flavour)
  install_missing "$1" "${PACKAGES[@]}" "linux-headers-$flavour"
}

# Installs those of the packages after the work folder that are missing.
install_missing() {
  local work=$1 missing=() p installed
  shift
  # One query for all: the check must stay quick when nothing is missing.
  installed=" $(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "$@" 2>/dev/null \
    | sed -n 's/^installed //p' | tr '\n' ' ' || true)"
  for p in "$@"; do
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  need_root "installing packages"
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  run_logged "$work/apt.log" apt-get update -q
  run_logged "$work/apt.log" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# True when a URI names Debian's own archive (deb.debian.org,
# security.debian.org, ftp.<country>.debian.org, ...). Third-party archives
# often publish no sources at all, and a deb-src entry for one can stop
# apt-get update.
DEBIAN_URI_AWK='
function debian_uri(uri) {
  sub(/^[a-z+]+:\/\//, "", uri)
  sub(/[\/:].*/, "", uri)
  return tolower(uri) ~ /(^|\.)debian\.org$/
}'

# Prints deb-src entries for the Debian entries of one one-line-style apt
# source file ("deb [options] uri suite components"), keeping their options.
deb_src_from_list() {
  awk "$DEBIAN_URI_AWK"'
    { sub(/#.*/, "") }
    $1 == "deb-src" { sub(/^[ \t]*deb-src[ \t]+/, ""); present[$0] = 1; next }
    $1 != "deb" { next }
    {
      rest = $0
      sub(/^[ \t]*deb[ \t]+/, "", rest)
      sub(/[ \t]+$/, "", rest)
      uri = rest
      if (uri ~ /^\[/) sub(/^\[[^]]*\][ \t]*/, "", uri)
      split(uri, word, /[ \t]+/)
      if (debian_uri(word[1])) wanted[++n] = rest
    }
    END { for (i = 1; i <= n; i++) if (!(wanted[i] in present)) print "deb-src " wanted[i] }
  ' "$1"
}

# Prints deb-src stanzas for the Debian stanzas of one deb822-style apt
# source file: enabled stanzas of type deb without a deb-src type of their
# own, with only their Debian URIs; every other field is kept as it stands.
deb_src_from_sources() {
  awk "$DEBIAN_URI_AWK"'
    function flush(    i, key, n, u, uris, kept, types) {
      if (count == 0) return
      types = " " tolower(value["types"]) " "
      if (types ~ / deb / && types !~ / deb-src / && tolower(value["enabled"]) !~ /^no/) {
        n = split(value["uris"], u, /[ \t\n]+/)
        for (i = 1; i <= n; i++) if (u[i] != "" && debian_uri(u[i])) kept = kept " " u[i]
        if (kept != "") {
          if (printed++) print ""
          for (i = 1; i <= count; i++) {
            key = tolower(name[i])
            if (key == "types") print name[i] ": deb-src"
            else if (key == "uris") print name[i] ":" kept
            else print name[i] ":" text[i]
          }
        }
      }
      count = 0
      delete value
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { text[count] = text[count] "\n" $0; value[tolower(name[count])] = value[tolower(name[count])] " " $0; next }
    {
      i = index($0, ":")
      name[++count] = substr($0, 1, i - 1)
      text[count] = substr($0, i + 1)
      value[tolower(name[count])] = substr($0, i + 1)
      sub(/^[ \t]+/, "", value[tolower(name[count])])
    }
    END { flush() }
  ' "$1"
}

# Writes deb-src entries derived from the machine's Debian entries into
# sources.list.d, one file per source format.
write_deb_src_files() {
  local parts="$APT_ETC/sources.list.d" list=() sources=() f
  for f in "$APT_ETC/sources.list" "$parts"/*.list "$parts"/*.sources; do
    [ -f "$f" ] || continue
    case "${f##*/}" in "$DERIVED_SOURCES".*) continue ;; esac
    case "$f" in
      *.sources) mapfile -t -O "${#sources[@]}" sources < <(deb_src_from_sources "$f") ;;
      *) mapfile -t -O "${#list[@]}" list < <(deb_src_from_list "$f") ;;
    esac
  done
  [ ${#list[@]} -gt 0 ] || [ ${#sources[@]} -gt 0 ] \
    || fail "apt lists no Debian archive (a debian.org host) to take source packages from: add a deb-src entry for Debian 12's main component"
  rm -f "$parts/$DERIVED_SOURCES.list" "$parts/$DERIVED_SOURCES.sources"
  if [ ${#list[@]} -gt 0 ]; then printf '%s\n' "${list[@]}" >"$parts/$DERIVED_SOURCES.list"; fi
  if [ ${#sources[@]} -gt 0 ]; then printf '%s\n' "${sources[@]}" >"$parts/$DERIVED_SOURCES.sources"; fi
  say "enabled Debian's source packages in $parts/$DERIVED_SOURCES.*"
}

# luabind's build settings against LuaJIT's headers in $1 and its library
# $2, one a line.
luabind_cmake_flags() {
  printf '%s\n' -DCMAKE_BUILD_TYPE=Release \
    -DLUA_FOUND=ON "-DLUA_INCLUDE_DIR=$1" "-DLUA_INCLUDE_DIRS=$1" \
    "-DLUA_LIBRARY=$2" "-DLUA_LIBRARIES=$2" \
    -DBUILD_SHARED_LIBS=OFF -DLUABIND_DYNAMIC_LINK=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_TESTING=OFF -DLUABIND_APPEND_VERSION_SUFFIX=OFF
}

# luabind's build settings, one a line.
luabind_flags() {
  luabind_cmake_flags "$(pkg-config --variable=includedir luajit)" \
    "$(pkg-config --variable=libdir luajit)/libluajit-5.1.so"
}

# Everything that decides what the luabind build produces, for LuaJIT's
# version $1 and the C++ compiler $2: a change to any line rebuilds it.
luabind_recipe_for() {
  echo "luabind $LUABIND_VERSION"
  echo "luajit $1"
  echo "c++ $("$2" -dumpfullversion) $("$2" -dumpmachine)"
  luabind_flags
}

luabind_recipe() {
  luabind_recipe_for "$(pkg-config --modversion luajit)" c++
}

# True when the folder $1 holds the file $3 of a build by the recipe $2.
built_by_recipe() {
  [ -f "$1/$3" ] && [ -f "$1/recipe.sha256" ] && [ "$(sha256sum <<<"$2")" = "$(cat "$1/recipe.sha256")" ]
}

# Unpacks Debian's source package $2 (name=version) into the work folder $1
# and sets SOURCE_DIR to its folder; enables Debian's source entries first
# when apt cannot reach the package otherwise.
unpack_source() {
  local work=$1 package=$2 name=${2%%=*}
  if ! apt-get source --print-uris "$package" >/dev/null 2>&1; then
    need_root "enabling Debian's source packages"
    write_deb_src_files
    run_logged "$work/apt.log" apt-get update -q
  fi
  apt_download_dir "$work/src-$name"
  (cd "$work/src-$name" && run_logged "$work/source.log" apt-get source -q "$package")
  SOURCE_DIR=$(find "$work/src-$name" -maxdepth 1 -mindepth 1 -type d -name "$name-*" | head -n 1)
  [ -n "$SOURCE_DIR" ] || fail "$name source not found after apt-get source"
}

# Swaps the staged build $1.new in for $1, stamped with the recipe $2:
# builds that use it meanwhile see one or the other, never half of one.
swap_in_build() {
  sha256sum <<<"$2" >"$1.new/recipe.sha256"
  rm -rf "$1"
  mv "$1.new" "$1"
}

build_luabind() {
  local work=$1 dest recipe flags
  dest="$(deps_dir)/luabind"
  recipe=$(luabind_recipe)
  ! built_by_recipe "$dest" "$recipe" lib/libluabind.a || return 0
  unpack_source "$work" "luabind=$LUABIND_VERSION"
  say "building luabind $LUABIND_VERSION into $dest"
  mapfile -t flags < <(luabind_flags)
  run_logged "$work/configure.log" cmake -S "$SOURCE_DIR" -B "$work/build" "${flags[@]}"
  run_logged "$work/build.log" cmake --build "$work/build" -j"$(nproc)"
  rm -rf "$dest.new"
  run_logged "$work/install.log" cmake --install "$work/build" --prefix "$dest.new"
  swap_in_build "$dest" "$recipe"
}

# libsoup's build settings for the prefix $1, one a line: Debian's features
# where they touch HTTP (brotli), without the tests, documentation, bindings
# and the authentication schemes the firmware never uses.
libsoup_meson_options_for() {
  printf '%s\n' "--prefix=$1" --libdir=lib --buildtype=debugoptimized --wrap-mode=nodownload \
    -Dtests=false -Dinstalled_tests=false -Ddocs=disabled -Ddoc_tests=false -Dintrospection=disabled \
    -Dvapi=disabled -Dautobahn=disabled -Dfuzzing=disabled -Dpkcs11_tests=disabled -Dsysprof=disabled \
    -Dgssapi=disabled -Dntlm=disabled -Dbrotli=enabled -Dtls_check=false
}

# libsoup's build settings for the prefix $1, one a line.
libsoup_meson_options() {
  libsoup_meson_options_for "$1"
}

# Everything that decides what the libsoup build for the prefix $1 produces, with the C
# compiler $2 and GLib's version $3: a change to any line rebuilds it.
libsoup_recipe_for() {
  local patch
  echo "libsoup3 $LIBSOUP_VERSION"
  echo "glib $3"
  echo "cc $("$2" -dumpfullversion) $("$2" -dumpmachine)"
  libsoup_meson_options "$1"
  while read -r patch; do
    [ -z "$patch" ] || echo "$patch $(sha256sum <"$LIBSOUP_PATCHES/$patch")"
  done <"$LIBSOUP_PATCHES/series"
}

libsoup_recipe() {
  libsoup_recipe_for "$1" cc "$(pkg-config --modversion glib-2.0)"
}

# Builds libsoup for the prefix $3 (by default $2) and puts it into the folder
# $2 (by default libsoup3/ in the dependency folder).
build_libsoup() {
  local work=$1 dest=${2:-$(deps_dir)/libsoup3} prefix=${3:-${2:-$(deps_dir)/libsoup3}} recipe options patch
  recipe=$(libsoup_recipe "$prefix")
  ! built_by_recipe "$dest" "$recipe" lib/pkgconfig/libsoup-3.0.pc || return 0
  unpack_source "$work" "libsoup3=$LIBSOUP_VERSION"
  say "building libsoup $LIBSOUP_VERSION with deps/libsoup3's patches into $dest"
  while read -r patch; do
    [ -z "$patch" ] || run_logged "$work/patch.log" patch -d "$SOURCE_DIR" -p1 --forward --no-backup-if-mismatch \
      -i "$LIBSOUP_PATCHES/$patch"
  done <"$LIBSOUP_PATCHES/series"
  mapfile -t options < <(libsoup_meson_options "$prefix")
  run_logged "$work/configure.log" meson setup "$work/soup-build" "$SOURCE_DIR" "${options[@]}"
  run_logged "$work/build.log" meson compile -C "$work/soup-build"
  # The prefix is written into the library's pkg-config file: staged under
  # a destination folder, then moved beside $dest.
  run_logged "$work/install.log" meson install -C "$work/soup-build" --destdir "$work/soup-stage"
  rm -rf "$dest.new"
  mkdir -p "$(dirname "$dest")"
  mv "$work/soup-stage$prefix" "$dest.new"
  swap_in_build "$dest" "$recipe"
}

# Debian's own kernel, of the installed headers' ABI, for the button driver's
# emulated x86-64 guest (scripts/armhf.sh unpacks the ARM guest's). Unpacked
# rather than installed, so the host's boot loader never sees it.
unpack_kernel_image() {
  local work=$1 flavour headers image version dest
  flavour=$(kernel_flavour)
  [ "$flavour" = amd64 ] || return 0
  headers=$(dpkg-query -W -f='${Package} ${Status}\n' "linux-headers-6.1.0-*-$flavour" 2>/dev/null \
    | awk '/install ok installed/ {print $1}' | sort -V | tail -n 1)
  [ -n "$headers" ] || return 0
  image=${headers/linux-headers-/linux-image-}
  dest="$(deps_dir)/$image"
  [ ! -f "$dest/boot/vmlinuz-${image#linux-image-}" ] || return 0
  version=$(dpkg-query -W -f='${Version}' "$headers")
  apt_download_dir "$work/kernel"
  if ! (cd "$work/kernel" && apt-get download -q "$image=$version" >"$work/kernel.log" 2>&1); then
    echo "setup: $image $version is not in the archive; the emulated button test will skip" >&2
    return 0
  fi
  say "unpacking $image into $dest"
  rm -rf "$dest.new"
  mkdir -p "$dest.new"
  dpkg-deb --fsys-tarfile "$work/kernel/$image"_*.deb \
    | tar -x -C "$dest.new" --wildcards './boot/*' './lib/modules/*/kernel/drivers/input/*'
  rm -rf "$dest"
  mv "$dest.new" "$dest"
}

# ctest's options (3.25) for choosing and running tests: those that take the
# next argument as their value (or --name=value), and those that take none.
# scripts/test.sh and scripts/armhf.sh pass these on to ctest and refuse any
# other option before the set-up starts, so a misspelt one costs nothing.
CTEST_VALUE_OPTIONS=(-R --tests-regex -E --exclude-regex -L --label-regex -LE --label-exclude
  -FA --fixture-exclude-any -FS --fixture-exclude-setup -FC --fixture-exclude-cleanup
  -I --tests-information -j --parallel --repeat --repeat-until-fail --timeout --stop-time --test-load
  -O --output-log --output-junit --max-width --resource-spec-file
  --test-output-size-passed --test-output-size-failed --test-output-truncation)
CTEST_FLAG_OPTIONS=(-V --verbose -VV --extra-verbose -Q --quiet -N --show-only -U --union --progress
  --output-on-failure --stop-on-failure --rerun-failed --schedule-random --print-labels
  --no-label-summary --no-subproject-summary --debug -F)

# Refuses, with status 2 and the usage ($2, a function), the first option of
# the rest that ctest's lists above do not hold; $1 names the script.
check_ctest_arguments() {
  local script=$1 usage=$2 arg
  shift 2
  while [ $# -gt 0 ]; do
    arg=$1
    shift
    case "$arg" in
      -j[0-9]* | --show-only=* | --no-tests=error | --no-tests=ignore) continue ;;
      --*=*) arg=${arg%%=*} ;;
      -*) if [[ " ${CTEST_VALUE_OPTIONS[*]} " == *" $arg "* ]]; then
            [ $# = 0 ] || shift
            continue
          fi ;;
      *) continue ;;
    esac
    if [[ " ${CTEST_VALUE_OPTIONS[*]} ${CTEST_FLAG_OPTIONS[*]} " != *" $arg "* ]]; then
      echo "$script: unknown option: $arg (neither this script's nor one of ctest's for running tests)" >&2
      "$usage" >&2
      return 2
    fi
  done
}

usage() {
  cat <<'EOF'
usage: scripts/setup.sh [--help]

Installs what the firmware needs to build and test on this Debian 12
machine, and only what is missing: Debian's packages (apt-get; the list is
PACKAGES at the top of this script), Debian's source entries in
/etc/apt/sources.list.d/quellon-deb-src.* when Debian's source packages are
not reachable otherwise, luabind built against LuaJIT and libsoup with the
patches of deps/libsoup3 into the dependency folder ($QUELLON_DEPS or
scripts/deps-dir), and on amd64 Debian's kernel image for the button
driver's test. Needs root only when something is
missing. With everything in place it prints one line.
EOF
}

main() {
  local work
  case "${1:-}" in
    "") ;;
    -h | --help) usage; return 0 ;;
    *) echo "setup: unknown argument: $1" >&2; usage >&2; return 2 ;;
  esac
  work=$(mktemp -d)
  # shellcheck disable=SC2064  # the folder is known now and must go at exit
  trap "rm -rf '$work'" EXIT
  install_packages "$work"
  build_luabind "$work"
  build_libsoup "$work"
  unpack_kernel_image "$work"
  say "everything is in place (dependency folder $(deps_dir))"
}

# Sourcing the script (as its tests do) defines the functions and runs nothing.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
