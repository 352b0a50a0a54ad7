# Every outside library the firmware links, all from Debian's packages
# (luabind is built by scripts/setup.sh against LuaJIT, and libsoup from
# Debian's source package with the patches of deps/libsoup3).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The unit's interpreter, never another python3 that happens to be on PATH.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python used for the extension modules")
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
find_package(Boost 1.74 EXACT REQUIRED COMPONENTS system thread filesystem date_time python311)

pkg_check_modules(LUAJIT REQUIRED IMPORTED_TARGET luajit)
pkg_check_modules(SDL REQUIRED IMPORTED_TARGET sdl SDL_image SDL_ttf SDL_gfx)
# The libraries SDL_image decodes with, whose own calls read a picture's size
# first, and giflib, which decodes GIF here.
pkg_check_modules(PICTURE_DECODERS REQUIRED IMPORTED_TARGET libjpeg libpng libtiff-4 libwebp libgif)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)

# The dependency folder: $QUELLON_DEPS when set, else the folder named in
# scripts/deps-dir, exactly as scripts/setup.sh chooses it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/deps-dir)
if(DEFINED ENV{QUELLON_DEPS})
  set(QUELLON_DEPS "$ENV{QUELLON_DEPS}" CACHE PATH "Where scripts/setup.sh builds luabind and libsoup" FORCE)
else()
  file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/deps-dir deps_dir LIMIT_COUNT 1)
  set(QUELLON_DEPS "${deps_dir}" CACHE PATH "Where scripts/setup.sh builds luabind and libsoup")
endif()
# libsoup with the server's leaks mended, found before the system's. A
# program or library that links GUPnP links it directly, so the loader takes
# it through the build's run path, and GUPnP's own dependency on the same
# soname resolves to that copy, already loaded. A cross toolchain file names
# the one built for its target.
if(NOT QUELLON_LIBSOUP_DIR)
  set(QUELLON_LIBSOUP_DIR ${QUELLON_DEPS}/libsoup3)
endif()
if(NOT EXISTS ${QUELLON_LIBSOUP_DIR}/lib/pkgconfig/libsoup-3.0.pc)
  message(FATAL_ERROR "libsoup is not built in ${QUELLON_LIBSOUP_DIR}: run scripts/setup.sh "
    "(as root, with the same QUELLON_DEPS), or scripts/armhf.sh for the armhf build")
endif()
set(ENV{PKG_CONFIG_PATH} "${QUELLON_LIBSOUP_DIR}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
# libsoup first: its folder then comes first among those searched for the
# libraries. Looked up anew each time: a build folder from before keeps the
# system's.
unset(pkgcfg_lib_GUPNP_soup-3.0 CACHE)
pkg_check_modules(GUPNP REQUIRED IMPORTED_TARGET libsoup-3.0 gupnp-1.6)
set(libsoup ${QUELLON_LIBSOUP_DIR}/lib/libsoup-3.0.so)
if(NOT libsoup IN_LIST GUPNP_LINK_LIBRARIES)
  message(FATAL_ERROR "GUPnP links a libsoup other than ${QUELLON_LIBSOUP_DIR}'s: ${GUPNP_LINK_LIBRARIES}")
endif()
# Named by everything that links GUPnP, even what calls nothing of libsoup's
# itself: the compiler links --as-needed, and the loader would then take the
# system's for GUPnP.
set(CMAKE_LINK_LIBRARY_USING_NEEDED "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_NEEDED_SUPPORTED TRUE)
get_target_property(gupnp_libraries PkgConfig::GUPNP INTERFACE_LINK_LIBRARIES)
list(REMOVE_ITEM gupnp_libraries ${libsoup})
list(APPEND gupnp_libraries "$<LINK_LIBRARY:NEEDED,${libsoup}>")
set_target_properties(PkgConfig::GUPNP PROPERTIES INTERFACE_LINK_LIBRARIES "${gupnp_libraries}")

# A cross toolchain file names the luabind built for its target.
if(NOT QUELLON_LUABIND_DIR)
  set(QUELLON_LUABIND_DIR ${QUELLON_DEPS}/luabind)
endif()
if(NOT EXISTS ${QUELLON_LUABIND_DIR}/lib/libluabind.a)
  message(FATAL_ERROR "luabind is not built in ${QUELLON_LUABIND_DIR}: run scripts/setup.sh "
    "(as root, with the same QUELLON_DEPS), or scripts/armhf.sh for the armhf build")
endif()
add_library(luabind STATIC IMPORTED GLOBAL)
set_target_properties(luabind PROPERTIES
  IMPORTED_LOCATION ${QUELLON_LUABIND_DIR}/lib/libluabind.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUELLON_LUABIND_DIR}/include
  INTERFACE_LINK_LIBRARIES "PkgConfig::LUAJIT;Boost::boost")
