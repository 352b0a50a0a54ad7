#!/usr/bin/env bash
# Installs everything the firmware needs to build and test on a Debian 12 host.
# Idempotent: a second run only checks and returns.
set -euo pipefail

DEPS_PREFIX=${QUELLON_DEPS:-/opt/quellon-deps}
LUABIND_STAMP="$DEPS_PREFIX/luabind/lib/libluabind.a"

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates dpkg-dev
  libboost-system1.74-dev libboost-thread1.74-dev libboost-filesystem1.74-dev
  libboost-date-time1.74-dev libboost-python1.74-dev libboost1.74-dev
  python3 python3-dev python3-pytest python3-pytest-timeout
  libluajit-5.1-dev luajit
  libsdl1.2-dev libsdl-image1.2-dev libsdl-ttf2.0-dev libsdl-gfx1.2-dev
  libcurl4-openssl-dev libudev-dev libunwind-dev libgupnp-1.6-dev
  linux-headers-amd64 kmod
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  gpg tar wget iproute2 libcap2-bin util-linux procps faketime
  umockdev libumockdev-dev
  fonts-dejavu-core
  libpng-dev libjpeg-dev
)

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: installing packages needs root" >&2
    exit 1
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  need_root
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# luabind 0.9.1 from Debian's source package, compiled against LuaJIT (Lua 5.1 ABI).
# Debian's binary luabind targets Lua 5.2 and must never be linked.
if [ ! -f "$LUABIND_STAMP" ]; then
  need_root
  src_list=/etc/apt/sources.list.d/quellon-deb-src.sources
  if ! apt-get source --print-uris luabind >/dev/null 2>&1; then
    # Enable source entries by mirroring the machine's own Debian list.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src_list"
    elif [ -f /etc/apt/sources.list ]; then
      grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' > /etc/apt/sources.list.d/quellon-deb-src.list
    fi
    apt-get update -q
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get source -q luabind >/dev/null)
  srcdir=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'luabind-*' | head -n 1)
  [ -n "$srcdir" ] || { echo "setup: luabind source not found" >&2; exit 1; }
  dest="$DEPS_PREFIX/luabind"
  rm -rf "$dest"
  luajit_inc=$(pkg-config --variable=includedir luajit)
  luajit_lib=$(pkg-config --variable=libdir luajit)/libluajit-5.1.so
  cmake -S "$srcdir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
    -DLUA_FOUND=ON -DLUA_INCLUDE_DIR="$luajit_inc" -DLUA_INCLUDE_DIRS="$luajit_inc" \
    -DLUA_LIBRARY="$luajit_lib" -DLUA_LIBRARIES="$luajit_lib" \
    -DBUILD_SHARED_LIBS=OFF -DLUABIND_DYNAMIC_LINK=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_TESTING=OFF -DLUABIND_APPEND_VERSION_SUFFIX=OFF \
    -DCMAKE_INSTALL_PREFIX="$dest" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" -j"$(nproc)" >"$work/build.log" 2>&1 \
    || { tail -n 60 "$work/build.log" >&2; exit 1; }
  cmake --install "$work/build" >/dev/null
  echo "setup: luabind built into $dest"
fi
echo "setup: done"
