# Installs the build tree BUILD under a fresh prefix in WORK and checks what a person gets: a
# man page for every installed program (bin/ in section 1, sbin/ in section 8), the systemd unit
# whose ExecStart is the installed Updater, and the licence and change log.
# Usage: cmake -DBUILD=<build tree> -DWORK=<scratch folder> -P check_install.cmake
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
  OUTPUT_QUIET ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${errors}")
endif()

set(problems "")
foreach(pair "bin;1" "sbin;8")
  list(GET pair 0 dir)
  list(GET pair 1 section)
  file(GLOB programs ${prefix}/${dir}/*)
  foreach(program ${programs})
    get_filename_component(name ${program} NAME)
    if(NOT EXISTS ${prefix}/share/man/man${section}/${name}.${section})
      list(APPEND problems "no man page share/man/man${section}/${name}.${section}")
    endif()
  endforeach()
endforeach()
if(NOT EXISTS ${prefix}/sbin/Updater)
  list(APPEND problems "no sbin/Updater")
endif()

set(unit ${prefix}/lib/systemd/system/updater.service)
if(EXISTS ${unit})
  file(STRINGS ${unit} exec REGEX "^ExecStart=")
  if(NOT exec STREQUAL "ExecStart=${prefix}/sbin/Updater")
    list(APPEND problems "the unit says '${exec}', not ExecStart=${prefix}/sbin/Updater")
  endif()
else()
  list(APPEND problems "no lib/systemd/system/updater.service")
endif()

foreach(doc LICENSE CHANGELOG.md)
  if(NOT EXISTS ${prefix}/share/doc/fwkit/${doc})
    list(APPEND problems "no share/doc/fwkit/${doc}")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "after cmake --install --prefix:\n  ${text}")
endif()
