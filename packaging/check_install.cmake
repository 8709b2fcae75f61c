# Installs the build tree BUILD under a fresh prefix in WORK and checks what a person gets: a
# man page for every installed program (bin/ in section 1, sbin/ in section 8), the systemd units
# whose ExecStart is the installed Updater and sysready (the example readiness provider), both
# accepted by systemd-analyze verify, the Updater's with an exposure of at most 4.0
# (systemd-analyze security --offline=yes), and the licence and change log.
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

set(unitdir ${prefix}/lib/systemd/system)
foreach(pair "updater;${prefix}/sbin/Updater" "sysready-example;${prefix}/bin/sysready")
  list(GET pair 0 name)
  list(GET pair 1 program)
  if(EXISTS ${unitdir}/${name}.service)
    file(STRINGS ${unitdir}/${name}.service exec REGEX "^ExecStart=")
    if(NOT exec STREQUAL "ExecStart=${program}")
      list(APPEND problems "${name}.service says '${exec}', not ExecStart=${program}")
    endif()
  else()
    list(APPEND problems "no lib/systemd/system/${name}.service")
  endif()
endforeach()

# systemd itself reads the units: no error, and the Updater's exposure is at most 4.0 ("OK").
find_program(analyze systemd-analyze)
if(NOT analyze)
  list(APPEND problems "no systemd-analyze to check the units with (scripts/setup installs it)")
elseif(EXISTS ${unitdir}/updater.service AND EXISTS ${unitdir}/sysready-example.service)
  execute_process(COMMAND ${analyze} verify --man=no updater.service sysready-example.service
    WORKING_DIRECTORY ${unitdir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    list(APPEND problems "systemd-analyze verify (${rc}):\n${out}")
  endif()
  execute_process(COMMAND ${analyze} security --offline=yes --threshold=40 updater.service
    WORKING_DIRECTORY ${unitdir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX MATCH "Overall exposure level[^\n]*" overall "${out}")
  if(NOT rc EQUAL 0 OR overall STREQUAL "")
    list(APPEND problems "systemd-analyze security: above 4.0: ${overall}\n${out}")
  endif()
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
