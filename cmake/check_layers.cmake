# The one-way include rule, checked on every build (and by tests/rules on a tree of its own):
#   module -> source -> mux, stream -> platform; tools/ never includes source/ or module/;
#   platform/, stream/ and mux/ never include libobs.
# Usage: cmake -DROOT=<source root> [-DSTAMP=<file touched when clean>] -P check_layers.cmake
cmake_minimum_required(VERSION 3.22)
if(NOT ROOT)
  message(FATAL_ERROR "check_layers: set ROOT")
endif()

# The project folders each layer may include from, besides its own.
set(_allowed_platform "")
set(_allowed_stream platform)
set(_allowed_mux platform)
set(_allowed_source mux stream platform)
set(_allowed_module source mux stream platform)
set(_allowed_tools mux stream platform)
set(_layers platform stream mux source module tools)
set(_project_folders ${_layers} tests bench fuzz)
set(_host_free platform stream mux)
# libobs's headers: obs.h, obs-module.h and the like, and its folders.
set(_libobs_include "^(obs[-.a-z_]*\\.h|util/|media-io/|graphics/|callback/)")

set(_crossings "")
foreach(layer ${_layers})
  file(GLOB_RECURSE _files LIST_DIRECTORIES false "${ROOT}/${layer}/*.cpp" "${ROOT}/${layer}/*.hpp"
       "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.c")
  foreach(file ${_files})
    file(STRINGS "${file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    file(RELATIVE_PATH _shown "${ROOT}" "${file}")
    foreach(line ${_includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" _target "${line}")
      string(REGEX MATCH "^[^/]+/" _folder "${_target}")
      string(REPLACE "/" "" _folder "${_folder}")
      if(_folder AND _folder IN_LIST _project_folders AND NOT _folder STREQUAL layer)
        if(NOT _folder IN_LIST _allowed_${layer})
          list(APPEND _crossings "${_shown}: ${layer}/ may not include ${_target}")
        endif()
      endif()
      if(layer IN_LIST _host_free AND _target MATCHES "${_libobs_include}")
        list(APPEND _crossings "${_shown}: ${layer}/ is host-free, yet includes ${_target}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_crossings)
  list(JOIN _crossings "\n  " _text)
  message(FATAL_ERROR "Includes that cross the layers:\n  ${_text}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
