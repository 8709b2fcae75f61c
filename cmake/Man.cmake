# fwkit_install_man(PAGE [PROGRAM <target> [COMMANDS <command>...]])
#
# Installs the roff man page PAGE (beside the program's sources, e.g. fwsend.1 or Updater.8)
# into the man section that its name ends in, with `cmake --install`. With BUILD_TESTING it
# also adds the test man_<page>: groff must format the page without a warning, and with
# PROGRAM every long option that `PROGRAM --help` lists must appear in the page, so that the
# page and the program cannot drift apart unnoticed; with COMMANDS, those that
# `PROGRAM COMMAND --help` lists as well.
function(fwkit_install_man page)
  cmake_parse_arguments(M "" "PROGRAM" "COMMANDS" ${ARGN})
  get_filename_component(path ${page} ABSOLUTE)
  get_filename_component(name ${path} NAME)
  if(NOT name MATCHES "\\.([1-9])$")
    message(FATAL_ERROR "fwkit_install_man: ${page} does not end in a man section (.1 to .9)")
  endif()
  install(FILES ${path} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1})
  if(NOT BUILD_TESTING)
    return()
  endif()
  find_program(FWKIT_GROFF groff REQUIRED)
  set(args -DGROFF=${FWKIT_GROFF} -DPAGE=${path})
  if(M_PROGRAM)
    # The emulator runs armhf programs; it is empty in a native build.
    # The commands as one argument: a ';' would split it in the test's command line.
    string(REPLACE ";" "," commands "${M_COMMANDS}")
    list(APPEND args -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
      -DPROGRAM=$<TARGET_FILE:${M_PROGRAM}> -DCOMMANDS=${commands})
  endif()
  fwkit_add_test(NAME man_${name}
    COMMAND ${CMAKE_COMMAND} ${args} -P ${PROJECT_SOURCE_DIR}/cmake/CheckManPage.cmake)
endfunction()
