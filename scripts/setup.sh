#!/usr/bin/env bash
# Installs everything the firmware needs to build and test on a Debian 12
# machine of any architecture: Debian's packages, and luabind built against
# LuaJIT into the dependency folder.
# Idempotent and quiet: when everything is in place it prints one line.
#
# The dependency folder is $QUELLON_DEPS, or the folder named in
# scripts/deps-dir; CMake reads the same two.
set -euo pipefail

# One package, or one small group that belongs together, per line.
PACKAGES=(
  build-essential cmake pkg-config git ca-certificates dpkg-dev
  shellcheck
  libboost-system1.74-dev libboost-thread1.74-dev libboost-filesystem1.74-dev
  libboost-date-time1.74-dev libboost-python1.74-dev libboost1.74-dev
  python3 python3-dev python3-pytest python3-pytest-timeout
  libluajit-5.1-dev luajit
  libsdl1.2-dev libsdl-image1.2-dev libsdl-ttf2.0-dev libsdl-gfx1.2-dev
  libcurl4-openssl-dev libudev-dev
  libgupnp-1.6-dev
  kmod
  qemu-system-x86 busybox-static cpio
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libspdlog-dev  # the logger benchmark's yardstick only; nothing ships with it
  gpg gpg-agent tar wget iproute2 libcap2-bin util-linux procps faketime
  umockdev libumockdev-dev
  fonts-dejavu-core
  xvfb x11-apps libxtst6  # libxtst6: the window test types through XTEST
  libpng-dev libjpeg-dev
)

# luabind 0.9.1 from Debian's source package, compiled against LuaJIT (Lua 5.1
# ABI). Debian's binary luabind targets Lua 5.2 and must never be linked.
LUABIND_VERSION=0.9.1+git20150823+dfsg-3

APT_ETC=/etc/apt
DERIVED_SOURCES=quellon-deb-src

say() { echo "setup: $*"; }
fail() { echo "setup: $*" >&2; exit 1; }

deps_dir() {
  local default
  default=$(sed -n '1p' "$(dirname "${BASH_SOURCE[0]}")/deps-dir")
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
    case "$(basename "$f")" in "$DERIVED_SOURCES".*) continue ;; esac
    case "$f" in
      *.sources) mapfile -t -O "${#sources[@]}" sources < <(deb_src_from_sources "$f") ;;
      *) mapfile -t -O "${#list[@]}" list < <(deb_src_from_list "$f") ;;
    esac
  done
  [ ${#list[@]} -gt 0 ] || [ ${#sources[@]} -gt 0 ] \
    || fail "apt lists no Debian archive (a debian.org host) to take luabind's source from: add a deb-src entry for Debian 12's main component"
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

build_luabind() {
  local work=$1 dest recipe stamp flags srcdir
  dest="$(deps_dir)/luabind"
  stamp="$dest/recipe.sha256"
  recipe=$(luabind_recipe)
  if [ -f "$dest/lib/libluabind.a" ] && [ -f "$stamp" ] \
    && [ "$(sha256sum <<<"$recipe")" = "$(cat "$stamp")" ]; then
    return 0
  fi
  if ! apt-get source --print-uris "luabind=$LUABIND_VERSION" >/dev/null 2>&1; then
    need_root "enabling Debian's source packages"
    write_deb_src_files
    run_logged "$work/apt.log" apt-get update -q
  fi
  say "building luabind $LUABIND_VERSION into $dest"
  apt_download_dir "$work/src"
  (cd "$work/src" && run_logged "$work/source.log" apt-get source -q "luabind=$LUABIND_VERSION")
  srcdir=$(find "$work/src" -maxdepth 1 -mindepth 1 -type d -name 'luabind-*' | head -n 1)
  [ -n "$srcdir" ] || fail "luabind source not found after apt-get source"
  mapfile -t flags < <(luabind_flags)
  run_logged "$work/configure.log" cmake -S "$srcdir" -B "$work/build" "${flags[@]}"
  run_logged "$work/build.log" cmake --build "$work/build" -j"$(nproc)"
  # Staged beside the old build and swapped in at once: builds that link
  # luabind meanwhile see one or the other, never half of one.
  rm -rf "$dest.new"
  run_logged "$work/install.log" cmake --install "$work/build" --prefix "$dest.new"
  sha256sum <<<"$recipe" >"$dest.new/recipe.sha256"
  rm -rf "$dest"
  mv "$dest.new" "$dest"
}

# Debian's own kernel, of the installed headers' ABI, for the button driver's
# emulated test (which boots x86-64 only). Unpacked rather than installed, so
# the host's boot loader never sees it.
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

usage() {
  cat <<'EOF'
usage: scripts/setup.sh [--help]

Installs what the firmware needs to build and test on this Debian 12
machine, and only what is missing: Debian's packages (apt-get; the list is
PACKAGES at the top of this script), Debian's source entries in
/etc/apt/sources.list.d/quellon-deb-src.* when luabind's source package is
not reachable otherwise, luabind built against LuaJIT into the dependency
folder ($QUELLON_DEPS or scripts/deps-dir), and on amd64 Debian's kernel
image for the button driver's test. Needs root only when something is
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
  unpack_kernel_image "$work"
  say "everything is in place (dependency folder $(deps_dir))"
}

# Sourcing the script (as its tests do) defines the functions and runs nothing.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
