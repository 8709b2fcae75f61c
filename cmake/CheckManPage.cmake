# Checks one man page (see fwkit_install_man in Man.cmake).
# Usage: cmake -DGROFF=<groff> -DPAGE=<file> [-DEMULATOR=<runner>] [-DPROGRAM=<program>
#          [-DCOMMANDS=<command,...>]] -P CheckManPage.cmake
# One line per paragraph and no hyphenation, so that no option is split in the text.
execute_process(COMMAND ${GROFF} -man -ww -rLL=4000n -rHY=0 -Tascii -P-cbou ${PAGE}
  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff cannot format ${PAGE} cleanly (status ${rc}):\n${warnings}")
endif()
if(NOT PROGRAM)
  return()
endif()
string(REPLACE "," ";" COMMANDS "${COMMANDS}")
set(options "")
foreach(command "" ${COMMANDS})
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${command} --help
    OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${command} --help exited with status ${rc}")
  endif()
  string(REGEX MATCHALL "--[a-z][a-z0-9-]*" found "${help}")
  list(APPEND options ${found})
endforeach()
list(REMOVE_DUPLICATES options)
set(missing "")
foreach(option ${options})
  string(FIND "${text}" "${option}" at)
  if(at EQUAL -1)
    list(APPEND missing ${option})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "${PAGE} does not describe ${missing}, which --help lists")
endif()
