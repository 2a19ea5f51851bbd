# cmake/check_layers.cmake on small trees of its own: each case writes one file that includes
# one header, and the check must pass or fail as the layer rule says.
# Usage: cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch folder> -P layers_test.cmake
cmake_minimum_required(VERSION 3.22)

# file | include | expected: "pass" or the text the failure names
set(_cases
  "stream/a.cpp|mux/devices.hpp|stream/ may not include mux/devices.hpp"
  "stream/a.cpp|source/source.hpp|stream/ may not include source/source.hpp"
  "stream/a.hpp|<obs.h>|stream/ is host-free, yet includes obs.h"
  "stream/a.cpp|<util/platform.h>|stream/ is host-free, yet includes util/platform.h"
  "stream/a.cpp|platform/plist.hpp|pass"
  "platform/a.cpp|stream/time.hpp|platform/ may not include stream/time.hpp"
  "mux/a.cpp|source/source.hpp|mux/ may not include source/source.hpp"
  "mux/a.cpp|stream/packet.hpp|mux/ may not include stream/packet.hpp"
  "mux/a.cpp|platform/socket.hpp|pass"
  "source/a.cpp|module/module.hpp|source/ may not include module/module.hpp"
  "source/a.cpp|mux/devices.hpp|pass"
  "source/a.cpp|<obs.h>|pass"
  "tools/doctor/a.cpp|source/source.hpp|tools/ may not include source/source.hpp"
  "tools/sim/a.hpp|module/module.hpp|tools/ may not include module/module.hpp"
  "tools/sim/a.cpp|mux/exchange.hpp|pass"
  "tools/sim/a.cpp|tests/support/support.hpp|tools/ may not include tests/support/support.hpp"
  "module/a.cpp|source/callbacks.hpp|pass")

set(_failures "")
set(_n 0)
foreach(case ${_cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 include)
  list(GET fields 2 expected)
  math(EXPR _n "${_n} + 1")
  set(tree "${WORK}/case${_n}")
  file(REMOVE_RECURSE "${tree}")
  if(include MATCHES "^<")
    set(line "#include ${include}")
  else()
    set(line "#include \"${include}\"")
  endif()
  file(WRITE "${tree}/${file}" "// case ${_n}\n  ${line} // indented, with a comment\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "pass")
    if(NOT result EQUAL 0)
      list(APPEND _failures "${file} including ${include} should pass:\n${out}")
    endif()
  else()
    string(FIND "${out}" "${file}: ${expected}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      list(APPEND _failures "${file} including ${include} should fail naming it; got ${result}:\n${out}")
    endif()
  endif()
endforeach()
if(_failures)
  list(JOIN _failures "\n" _text)
  message(FATAL_ERROR "${_text}")
endif()
message(STATUS "${_n} layer cases as expected")
