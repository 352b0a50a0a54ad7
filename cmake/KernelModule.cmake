# Kernel modules build with kbuild against Debian's 6.1 kernel headers for this
# machine's architecture, chosen by version: the running kernel may be any
# other, so `uname -r` is never asked.
set(QUELLON_KERNEL_HEADERS "" CACHE PATH
  "Kernel headers the modules build against (empty: the newest Debian 6.1 headers installed)")

# The target's Debian architecture: a cross toolchain file names it
# (cmake/toolchain-armhf.cmake), else it is this machine's.
if(NOT QUELLON_DEBIAN_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QUELLON_DEBIAN_ARCH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# Debian's kernel flavour and kbuild's ARCH for it (as scripts/setup.sh).
set(flavours amd64=amd64:x86 arm64=arm64:arm64 armhf=armmp:arm i386=686:x86 ppc64el=powerpc64le:powerpc
  s390x=s390x:s390)
set(kernel_flavour "")
set(kernel_arch "")
foreach(entry IN LISTS flavours)
  if(entry MATCHES "^${QUELLON_DEBIAN_ARCH}=(.*):(.*)$")
    set(kernel_flavour ${CMAKE_MATCH_1})
    set(kernel_arch ${CMAKE_MATCH_2})
  endif()
endforeach()
# A cross build compiles the modules with the cross compiler's tools: its
# name less "gcc" (arm-linux-gnueabihf-).
set(QUELLON_KBUILD_CROSS "")
if(CMAKE_CROSSCOMPILING)
  get_filename_component(compiler ${CMAKE_C_COMPILER} NAME)
  string(REGEX REPLACE "gcc(-[0-9]+)?$" "" compiler_prefix "${compiler}")
  set(QUELLON_KBUILD_CROSS ARCH=${kernel_arch} CROSS_COMPILE=${compiler_prefix})
endif()
set(QUELLON_KDIR "${QUELLON_KERNEL_HEADERS}")
# A cross build never takes the build machine's own headers: its toolchain
# file names the folder where the target's are unpacked.
set(kernel_prefix "")
if(CMAKE_CROSSCOMPILING)
  set(kernel_prefix "${QUELLON_KERNEL_UNPACKED}")
endif()
if(NOT QUELLON_KDIR AND kernel_flavour AND (kernel_prefix OR NOT CMAKE_CROSSCOMPILING))
  file(GLOB candidates LIST_DIRECTORIES true
    ${kernel_prefix}/usr/src/linux-headers-6.1.0-*-${kernel_flavour}
    ${kernel_prefix}/lib/modules/6.1.0-*-${kernel_flavour}/build)
  set(kdirs "")
  foreach(dir IN LISTS candidates)
    if(EXISTS ${dir}/Makefile AND EXISTS ${dir}/.config)
      file(REAL_PATH ${dir} dir)
      list(APPEND kdirs ${dir})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES kdirs)
  list(SORT kdirs COMPARE NATURAL)
  list(POP_BACK kdirs QUELLON_KDIR)
endif()
if(QUELLON_KDIR)
  # The release the modules are built for: boot tests need its kernel image.
  file(STRINGS ${QUELLON_KDIR}/include/generated/utsrelease.h release REGEX "UTS_RELEASE")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" QUELLON_KERNEL_RELEASE "${release}")
  message(STATUS "Kernel modules: kbuild against ${QUELLON_KDIR} (${QUELLON_KERNEL_RELEASE})")
else()
  message(STATUS "Kernel modules: no Debian 6.1 kernel headers for '${QUELLON_DEBIAN_ARCH}'; modules are skipped")
endif()

# quellon_kernel_module(TARGET KO <name.ko> SOURCES <files...>)
# Builds one module with kbuild in this binary folder, where the sources
# (Kbuild among them) are linked; warnings are errors. A folder whose path
# holds a space works too. The target's property
# QUELLON_KO names the module file. Without headers the target only says so.
function(quellon_kernel_module target)
  cmake_parse_arguments(K "" "KO" "SOURCES" ${ARGN})
  if(NOT QUELLON_KDIR)
    add_custom_target(${target} ALL
      COMMAND ${CMAKE_COMMAND} -E echo "${target}: skipped, no Debian 6.1 kernel headers installed")
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/kbuild)
  file(MAKE_DIRECTORY ${dir})
  set(sources "")
  foreach(src IN LISTS K_SOURCES)
    get_filename_component(src ${src} ABSOLUTE)
    get_filename_component(name ${src} NAME)
    file(CREATE_LINK ${src} ${dir}/${name} SYMBOLIC)
    list(APPEND sources ${src})
  endforeach()
  # kbuild refuses a module folder whose path holds a space: it then builds
  # through a link to it from a space-free folder ($TMPDIR, else /tmp),
  # made anew by each build.
  set(kbuild_dir ${dir})
  set(link_command "")
  if(dir MATCHES " ")
    set(link_base /tmp)
    if(DEFINED ENV{TMPDIR} AND NOT "$ENV{TMPDIR}" MATCHES " " AND IS_DIRECTORY "$ENV{TMPDIR}")
      set(link_base $ENV{TMPDIR})
    endif()
    string(MD5 hash "${dir}")
    set(kbuild_dir ${link_base}/quellon-kbuild-${hash})
    set(link_command COMMAND ln -sfn ${dir} ${kbuild_dir})
  endif()
  add_custom_command(OUTPUT ${dir}/${K_KO}
    ${link_command}
    COMMAND make -C ${QUELLON_KDIR} M=${kbuild_dir} ${QUELLON_KBUILD_CROSS} KCFLAGS=-Werror modules
    DEPENDS ${sources}
    WORKING_DIRECTORY ${dir}
    COMMENT "Building ${K_KO} with kbuild"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${dir}/${K_KO})
  set_property(TARGET ${target} PROPERTY QUELLON_KO ${dir}/${K_KO})
endfunction()
