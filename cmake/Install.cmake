# Install layouts for `cmake --install` (component "plugin": the plug-in, its data and
# orvanto-doctor, nothing else):
#
#   ORVANTO_INSTALL_LAYOUT=user    (default) for the user who runs the install:
#       <dir>/bin/64bit/orvanto.so, <dir>/bin/orvanto-doctor, <dir>/data/ and the relay's units for
#       OBS's Flatpak in <dir>/systemd/ (enabled by the user, see the README), where <dir> is
#       ORVANTO_USER_PLUGIN_DIR or, when that is empty, $HOME/.config/obs-studio/plugins/orvanto
#       with HOME read when the install runs (not when CMake configured the build). The install
#       prefix plays no part; DESTDIR does. OBS loads only bin/64bit/orvanto.so from there.
#         cmake --install build/release
#         HOME=<another home> cmake --install build/release
#
#   ORVANTO_INSTALL_LAYOUT=system  the folders of Debian's OBS with the prefix /usr:
#       <prefix>/lib/<multiarch>/obs-plugins/orvanto.so, <prefix>/share/obs/obs-plugins/orvanto/,
#       <prefix>/bin/orvanto-doctor and the relay's user units in <prefix>/lib/systemd/user/
#         cmake -S . -B build/system -DORVANTO_INSTALL_LAYOUT=system -DCMAKE_INSTALL_PREFIX=/usr
#         cmake --build build/system && sudo cmake --install build/system
#
# The Debian package (cmake/Package.cmake) always uses the system layout, whatever the build's.
include(GNUInstallDirs)
set(ORVANTO_INSTALL_LAYOUT "user" CACHE STRING "Where `cmake --install` puts the plug-in: user or system")
set_property(CACHE ORVANTO_INSTALL_LAYOUT PROPERTY STRINGS user system)
# The usbmuxd relay for OBS's Flatpak: a systemd user socket and the proxy it starts.
set(ORVANTO_RELAY_UNITS "${PROJECT_SOURCE_DIR}/tools/relay/orvanto-usbmuxd.socket"
                        "${PROJECT_SOURCE_DIR}/tools/relay/orvanto-usbmuxd.service")
set(ORVANTO_USER_PLUGIN_DIR "" CACHE PATH
    "User layout: the plug-in folder; empty = $HOME/.config/obs-studio/plugins/orvanto at install time")

# The system layout's rules, for `cmake --install` and for the package. `libdir` is relative to the
# install prefix (lib/x86_64-linux-gnu on Debian with the prefix /usr).
function(orvanto_install_system component libdir)
  install(TARGETS orvanto LIBRARY DESTINATION "${libdir}/obs-plugins" COMPONENT ${component})
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/data/" DESTINATION "share/obs/obs-plugins/orvanto"
          COMPONENT ${component})
  install(TARGETS orvanto-doctor RUNTIME DESTINATION "bin" COMPONENT ${component})
  install(FILES ${ORVANTO_RELAY_UNITS} DESTINATION "lib/systemd/user" COMPONENT ${component})
endfunction()

if(ORVANTO_INSTALL_LAYOUT STREQUAL "user")
  # Written out by hand because an install() DESTINATION is fixed when CMake configures.
  install(CODE "set(_orvanto_dir [==[${ORVANTO_USER_PLUGIN_DIR}]==])
                set(_orvanto_data [==[${PROJECT_SOURCE_DIR}/data/]==])
                set(_orvanto_relay [==[${ORVANTO_RELAY_UNITS}]==])" COMPONENT plugin)
  install(CODE [[
    if(_orvanto_dir STREQUAL "")
      if("$ENV{HOME}" STREQUAL "")
        message(FATAL_ERROR "HOME is not set: set it, or configure with -DORVANTO_USER_PLUGIN_DIR=<dir>")
      endif()
      set(_orvanto_dir "$ENV{HOME}/.config/obs-studio/plugins/orvanto")
    endif()
    file(INSTALL DESTINATION "${_orvanto_dir}/bin/64bit" TYPE MODULE FILES "$<TARGET_FILE:orvanto>")
    file(INSTALL DESTINATION "${_orvanto_dir}/bin" TYPE PROGRAM FILES "$<TARGET_FILE:orvanto-doctor>")
    file(INSTALL DESTINATION "${_orvanto_dir}/data" TYPE DIRECTORY FILES "${_orvanto_data}")
    file(INSTALL DESTINATION "${_orvanto_dir}/systemd" TYPE FILE FILES ${_orvanto_relay})
  ]] COMPONENT plugin)
elseif(ORVANTO_INSTALL_LAYOUT STREQUAL "system")
  orvanto_install_system(plugin "${CMAKE_INSTALL_LIBDIR}")
else()
  message(FATAL_ERROR "ORVANTO_INSTALL_LAYOUT must be user or system")
endif()
