# Stages the deliverables into the unit's layout, for instance into an image:
#   DESTDIR=/path/to/image cmake --install build --prefix /usr
# Programs and libraries follow the prefix; the application folder and the
# kernel's module tree are the unit's own absolute paths.
include(GNUInstallDirs)

set(QUELLON_APP_DIR /home/root/8416 CACHE PATH
  "Application folder: the launcher's working directory, where python_main.py imports the modules")

install(TARGETS launcher portwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vantor corvina LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The build's libsoup (the dependency folder's, with the server fixes) in a
# folder of the firmware's own, never over the system's.
file(GLOB libsoup_files ${QUELLON_LIBSOUP_DIR}/lib/libsoup-3.0.so.0*)
install(FILES ${libsoup_files} DESTINATION ${CMAKE_INSTALL_LIBDIR}/quellon)

# libcorvina finds libvantor beside itself, wherever the loader looked, and
# that libsoup before the system's, so GUPnP's dependency resolves to it too.
set_target_properties(corvina PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/quellon")

# The application imports both modules from its own folder. They are links to
# the installed libraries, so that `import libvantor` and libcorvina's link
# load one image and the process keeps one logger; libcorvina, loaded there,
# finds libsoup there too. The link targets are worked out at install time,
# when the prefix is final.
install(CODE "
  set(app_dir [[${QUELLON_APP_DIR}]])
  if(NOT IS_ABSOLUTE \"\${app_dir}\")
    set(app_dir \"\${CMAKE_INSTALL_PREFIX}/\${app_dir}\")
  endif()
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${app_dir}\")
  foreach(module libvantor.so libcorvina.so quellon/libsoup-3.0.so.0)
    file(RELATIVE_PATH target \"\${app_dir}\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/\${module}\")
    get_filename_component(name \"\${module}\" NAME)
    set(link \"\$ENV{DESTDIR}\${app_dir}/\${name}\")
    message(STATUS \"Installing: \${link} -> \${target}\")
    file(CREATE_LINK \"\${target}\" \"\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
  endforeach()
")

# The user-interface script and the skin, read relative to the application
# folder ("lua/preamp.lua", "skins/8416/"), when the tree carries them.
foreach(folder lua skins)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${folder})
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/${folder} DESTINATION ${QUELLON_APP_DIR})
  endif()
endforeach()

# The button driver, when this build makes it (it needs Debian's 6.1 kernel
# headers), into the module tree of the kernel it is built for.
get_target_property(buttons_ko quellon_buttons_module QUELLON_KO)
if(buttons_ko)
  install(FILES ${buttons_ko} DESTINATION /lib/modules/${QUELLON_KERNEL_RELEASE}/extra)
endif()
