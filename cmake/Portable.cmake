# The portable build (ORVANTO_PORTABLE=ON; scripts/portable.sh configures it and makes the archive):
# libavcodec, libavutil, libswscale, libswresample and libplist come from ORVANTO_PORTABLE_PREFIX,
# a prefix that holds static libraries only, and are linked into the plug-in and orvanto-doctor,
# with the C++ runtime. The targets keep the names the normal build's pkg-config gives them
# (PkgConfig::AVCODEC, ...), so the libraries by concern do not change.
#
# Nothing of those archives is exported: --exclude-libs makes their symbols local, and the
# module's version script (cmake/exports.map) exports its six entry points only. So the FFmpeg
# that OBS itself loads into the same process, of whatever version, never meets ours.
#
# Only the products and the stream benchmark are built: the tests and the simulator need
# libavcodec's encoders (libx264), which the minimal libavcodec leaves out.
set(ORVANTO_PORTABLE_PREFIX "" CACHE PATH "ORVANTO_PORTABLE: the prefix of the static libraries")
if(NOT IS_DIRECTORY "${ORVANTO_PORTABLE_PREFIX}/lib/pkgconfig")
  message(FATAL_ERROR "ORVANTO_PORTABLE needs ORVANTO_PORTABLE_PREFIX, a prefix of static libraries "
                      "(scripts/portable.sh --prefix-only builds one and prints it)")
endif()
file(GLOB _orvanto_shared "${ORVANTO_PORTABLE_PREFIX}/lib/*.so*")
if(_orvanto_shared)
  message(FATAL_ERROR "ORVANTO_PORTABLE_PREFIX holds shared libraries (${_orvanto_shared}); "
                      "the portable build links static ones only")
endif()

# pkg-config sees the prefix alone while the libraries are looked up.
set(_orvanto_saved_libdir "$ENV{PKG_CONFIG_LIBDIR}")
set(_orvanto_saved_path "$ENV{PKG_CONFIG_PATH}")
set(ENV{PKG_CONFIG_LIBDIR} "${ORVANTO_PORTABLE_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# PkgConfig::<name>: the modules' static link line, each -l that the prefix has as an archive
# given by its path, the others (-lm, -pthread) left to the linker. FFmpeg names libatomic
# whether or not its code needs it; it is linked only where something refers to it, so that an
# x86-64 build, whose atomics are all in the instruction set, does not need libatomic.so.
function(orvanto_static_package name)
  pkg_check_modules(${name} REQUIRED QUIET ${ARGN})
  set(libs "")
  foreach(flag IN LISTS ${name}_STATIC_LDFLAGS)
    set(archive "")
    if(flag MATCHES "^-l(.+)$")
      set(archive "${ORVANTO_PORTABLE_PREFIX}/lib/lib${CMAKE_MATCH_1}.a")
    endif()
    if(archive AND EXISTS "${archive}")
      list(APPEND libs "${archive}")
    elseif(flag STREQUAL "-latomic")
      list(APPEND libs "-Wl,--push-state,--as-needed,-latomic,--pop-state")
    elseif(NOT flag MATCHES "^-L")
      list(APPEND libs "${flag}")
    endif()
  endforeach()
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ORVANTO_PORTABLE_PREFIX}/include"
    INTERFACE_COMPILE_OPTIONS "${${name}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${libs}")
  message(STATUS "ORVANTO_PORTABLE: ${name} = ${libs}")
endfunction()

orvanto_static_package(PLIST libplist-2.0)
orvanto_static_package(AVCODEC libavcodec libavutil)
orvanto_static_package(SWRESAMPLE libswresample)
orvanto_static_package(SWSCALE libswscale)

foreach(_orvanto_var LIBDIR PATH)
  string(TOLOWER "${_orvanto_var}" _orvanto_lower)
  if("${_orvanto_saved_${_orvanto_lower}}" STREQUAL "")
    unset(ENV{PKG_CONFIG_${_orvanto_var}})
  else()
    set(ENV{PKG_CONFIG_${_orvanto_var}} "${_orvanto_saved_${_orvanto_lower}}")
  endif()
endforeach()

# The C++ runtime inside each binary (OBS's own libstdc++ may be older than the one we build
# with), and every symbol of every archive local. --gc-sections drops what nothing calls, among
# it std::random_device, which the static runtime links in behind std::runtime_error (through its
# copy-on-write strings) and which refers to arc4random: glibc 2.36's, one release newer than
# everything else the binaries need (scripts/check-portable.sh holds them to 2.35).
add_link_options(-static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL -Wl,--gc-sections)
