# Cross build for the unit's processor (32-bit ARMv7, hard float: Debian's
# armhf) with Debian's cross compiler, against the Debian 12 armhf system
# that scripts/armhf.sh keeps in the dependency folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The unit's core; Debian's armhf libraries keep to its baseline.
set(CMAKE_C_FLAGS_INIT "-mtune=cortex-a8")
set(CMAKE_CXX_FLAGS_INIT "-mtune=cortex-a8")
set(QUELLON_DEBIAN_ARCH armhf)

# The dependency folder as CMake and scripts/setup.sh choose it; read again
# here because try_compile projects see nothing of the outer build.
if(DEFINED ENV{QUELLON_DEPS})
  set(deps "$ENV{QUELLON_DEPS}")
else()
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../scripts/deps-dir deps LIMIT_COUNT 1)
endif()
set(CMAKE_SYSROOT ${deps}/armhf/root)
set(QUELLON_LUABIND_DIR ${deps}/armhf/luabind)
# Inside the root, where the tests that run there find it by their run path
# (CMake leaves the root's own path out of run paths).
set(QUELLON_LIBSOUP_DIR ${CMAKE_SYSROOT}/opt/quellon-libsoup3)
# Debian's armmp kernel headers, unpacked there with the kbuild tools.
set(QUELLON_KERNEL_UNPACKED ${deps}/armhf/kernel)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
  "${CMAKE_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})

# The build machine's interpreter runs the build's scripts; the modules are
# built against the root's Python, the same 3.11.
set(Python3_INCLUDE_DIR ${CMAKE_SYSROOT}/usr/include/python3.11)
set(Python3_LIBRARY ${CMAKE_SYSROOT}/usr/lib/arm-linux-gnueabihf/libpython3.11.so)

# Test programs list their cases when ctest runs them, inside the root:
# the build machine cannot run them.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
