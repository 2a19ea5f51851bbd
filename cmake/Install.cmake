# Install layouts:
#   ORVANTO_INSTALL_LAYOUT=user    (default) ~/.config/obs-studio/plugins/orvanto/{bin/64bit,data}
#   ORVANTO_INSTALL_LAYOUT=system  <prefix>/lib/<multiarch>/obs-plugins and <prefix>/share/obs/obs-plugins/orvanto
include(GNUInstallDirs)
set(ORVANTO_INSTALL_LAYOUT "user" CACHE STRING "Where `cmake --install` puts the plug-in: user or system")

if(ORVANTO_INSTALL_LAYOUT STREQUAL "user")
  set(_orvanto_user_dir "$ENV{HOME}/.config/obs-studio/plugins/orvanto")
  install(TARGETS orvanto LIBRARY DESTINATION "${_orvanto_user_dir}/bin/64bit" COMPONENT plugin)
  install(DIRECTORY data/ DESTINATION "${_orvanto_user_dir}/data" COMPONENT plugin)
elseif(ORVANTO_INSTALL_LAYOUT STREQUAL "system")
  install(TARGETS orvanto LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}/obs-plugins" COMPONENT plugin)
  install(DIRECTORY data/ DESTINATION "${CMAKE_INSTALL_DATADIR}/obs/obs-plugins/orvanto" COMPONENT plugin)
else()
  message(FATAL_ERROR "ORVANTO_INSTALL_LAYOUT must be user or system")
endif()
