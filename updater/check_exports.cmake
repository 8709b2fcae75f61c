# Checks that the program's dynamic symbol table exports crc32 and CalcCrc32.
# Usage: cmake -DNM=<nm> -DPROGRAM=<file> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${PROGRAM} OUTPUT_VARIABLE symbols
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D failed on ${PROGRAM}")
endif()
foreach(sym _Z5crc32jPKhj _Z9CalcCrc32jPKjj)
  if(NOT symbols MATCHES " T ${sym}\n")
    message(FATAL_ERROR "${PROGRAM} does not export ${sym}:\n${symbols}")
  endif()
endforeach()
