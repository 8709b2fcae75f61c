# Test helpers. Every test gets the label "unit" unless LABELS says otherwise, plus "armhf" in
# a cross build, where ctest runs target programs through CMAKE_CROSSCOMPILING_EMULATOR.
#
# fwkit_add_gtest(NAME <name> SOURCES <src...> [LIBS <lib...>] [LABELS <label...>]
#                 [TIMEOUT <s>])
#   A GoogleTest executable whose cases are discovered when ctest runs (PRE_TEST), so a cross
#   build never runs target binaries at build time.
# fwkit_add_gtest_program(NAME <name> SOURCES <src...> [LIBS <lib...>])
#   A GoogleTest executable that ctest does not run itself: an end-to-end script runs it inside
#   the simulated device (tests that touch the device's fixed paths).
# fwkit_add_test(NAME <name> COMMAND <command...> [LABELS <label...>] [TIMEOUT <s>]
#                [ENVIRONMENT <var=value...>])
#   A test that runs COMMAND (a script, or a program through the emulator). No argument may
#   hold a ';' (CMake would split it): use add_test with fwkit_test_labels for such a command.
# fwkit_test_labels(<out> [label...])
#   Sets <out> to the labels (default "unit") plus "armhf" in a cross build.
# fwkit_add_export_test(NAME <name> FILE <file> SYMBOLS <list-file> [EXACT])
#   Checks the defined dynamic symbols of FILE (a program or shared library, usually
#   $<TARGET_FILE:...>) against the mangled names in SYMBOLS (one a line, '#' comments): with
#   EXACT the table holds exactly those, otherwise at least those.
include(GoogleTest)

# Sets <out> to LABELS (default "unit") plus "armhf" in a cross build.
function(fwkit_test_labels out)
  set(labels ${ARGN})
  if(NOT labels)
    set(labels unit)
  endif()
  if(CMAKE_CROSSCOMPILING)
    list(APPEND labels armhf)
  endif()
  set(${out} "${labels}" PARENT_SCOPE)
endfunction()

function(fwkit_add_gtest_program)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} fwkit::testing GTest::gtest GTest::gtest_main
    fwkit::options)
endfunction()

function(fwkit_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  fwkit_test_labels(labels ${T_LABELS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  fwkit_add_gtest_program(NAME ${T_NAME} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    TEST_LIST ${T_NAME}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Labels are set by a script that ctest runs after discovery: gtest_discover_tests would
  # flatten a list of labels into separate property arguments.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${labels_script} "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()

function(fwkit_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  fwkit_test_labels(labels ${T_LABELS})
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}")
  if(T_TIMEOUT)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

function(fwkit_add_export_test)
  cmake_parse_arguments(T "EXACT" "NAME;FILE;SYMBOLS" "" ${ARGN})
  get_filename_component(symbols ${T_SYMBOLS} ABSOLUTE)
  find_program(FWKIT_CXXFILT NAMES c++filt)
  set(exact OFF)
  if(T_EXACT)
    set(exact ON)
  endif()
  fwkit_add_test(NAME ${T_NAME}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DFILE=${T_FILE} -DSYMBOLS=${symbols}
            -DEXACT=${exact} -DCXXFILT=${FWKIT_CXXFILT}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
endfunction()
