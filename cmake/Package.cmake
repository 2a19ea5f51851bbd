# The Debian package: orvanto_<version>_<arch>.deb with the plug-in and its data in the folders of
# Debian's OBS (/usr/lib/<multiarch>/obs-plugins/orvanto.so, /usr/share/obs/obs-plugins/orvanto/),
# whatever the build's ORVANTO_INSTALL_LAYOUT. From any build folder, after building:
#   cmake --build build/release --target package     # or: cd build/release && cpack
#   sudo apt install ./build/release/orvanto_*.deb
# Depends are computed by dpkg-shlibdeps (package dpkg-dev) from the libraries orvanto.so links.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/package ${CMAKE_BINARY_DIR}/package EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "orvanto")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Orvanto developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OBS Studio source for an iPhone's camera and microphone over USB")
set(CPACK_PACKAGE_DESCRIPTION
    "A source for OBS Studio that shows the camera picture and plays the microphone sound of an
iPhone attached by USB and running the Orvanto companion app. It reaches
the phone through usbmuxd, finds it by itself or uses the one picked in the source's properties,
and reconnects when the phone comes back. orvanto-doctor tells why the picture does not come.")
# Only the plug-in, its data and orvanto-doctor: the rules in cmake/package, component "plugin"
# (no tests, other tools or benchmarks).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR}/package;orvanto;plugin;/")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvanto developers")
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Built against these headers: not for an older libobs than the one found (dpkg-shlibdeps alone
# would accept any libobs0 since 21).
if(libobs_VERSION_MAJOR)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libobs0 (>= ${libobs_VERSION_MAJOR})")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "obs-studio, usbmuxd")
if(CMAKE_PROJECT_HOMEPAGE_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CMAKE_PROJECT_HOMEPAGE_URL}")
endif()
include(CPack)
