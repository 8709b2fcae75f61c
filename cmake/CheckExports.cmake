# Checks the defined dynamic symbols of a program or shared library (see fwkit_add_export_test
# in Testing.cmake).
# Usage: cmake -DNM=<nm> -DFILE=<file> -DSYMBOLS=<list file> [-DEXACT=ON] [-DCXXFILT=<c++filt>]
#          -P CheckExports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${FILE} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only failed on ${FILE}")
endif()

# The name is the third column: "ADDRESS TYPE NAME".
set(actual "")
string(REPLACE "\n" ";" lines "${table}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[^ ]+ [^ ]+ ([^ ]+)")
    list(APPEND actual ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES actual)

file(STRINGS ${SYMBOLS} wanted REGEX "^[^#]")
list(TRANSFORM wanted STRIP)
list(FILTER wanted EXCLUDE REGEX "^$")
list(REMOVE_DUPLICATES wanted)

set(missing ${wanted})
list(REMOVE_ITEM missing ${actual})
set(extra "")
if(EXACT)
  set(extra ${actual})
  list(REMOVE_ITEM extra ${wanted})
endif()

# One line per symbol, demangled beside the name when c++filt is there.
function(describe out sign)
  set(text "")
  foreach(sym ${ARGN})
    set(plain "")
    if(CXXFILT)
      execute_process(COMMAND ${CXXFILT} ${sym} OUTPUT_VARIABLE plain OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    string(APPEND text "${sign} ${sym}  ${plain}\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(missing OR extra)
  describe(missing_text "< missing:" ${missing})
  describe(extra_text "> not in the list:" ${extra})
  message(FATAL_ERROR "exported symbols of ${FILE} differ from ${SYMBOLS}:\n"
                      "${missing_text}${extra_text}")
endif()
list(LENGTH wanted count)
if(EXACT)
  message(STATUS "${FILE} exports exactly the ${count} listed symbols")
else()
  message(STATUS "${FILE} exports the ${count} listed symbols")
endif()
