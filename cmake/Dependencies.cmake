# Every outside library the firmware links, all from Debian's packages
# (luabind is built by scripts/setup.sh against LuaJIT).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The unit's interpreter, never another python3 that happens to be on PATH.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python used for the extension modules")
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
find_package(Boost 1.74 EXACT REQUIRED COMPONENTS system thread filesystem date_time python311)

pkg_check_modules(LUAJIT REQUIRED IMPORTED_TARGET luajit)
pkg_check_modules(SDL REQUIRED IMPORTED_TARGET sdl SDL_image SDL_ttf SDL_gfx)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(GUPNP REQUIRED IMPORTED_TARGET gupnp-1.6)

# The dependency folder: $QUELLON_DEPS when set, else the folder named in
# scripts/deps-dir, exactly as scripts/setup.sh chooses it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/deps-dir)
if(DEFINED ENV{QUELLON_DEPS})
  set(QUELLON_DEPS "$ENV{QUELLON_DEPS}" CACHE PATH "Where scripts/setup.sh builds luabind" FORCE)
else()
  file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/deps-dir deps_dir LIMIT_COUNT 1)
  set(QUELLON_DEPS "${deps_dir}" CACHE PATH "Where scripts/setup.sh builds luabind")
endif()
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
