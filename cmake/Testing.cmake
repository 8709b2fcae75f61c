# fwkit_add_gtest(NAME <name> SOURCES <src...> [LIBS <lib...>] [LABELS <label...>])
#
# A GoogleTest executable whose cases are discovered when ctest runs (PRE_TEST), so a
# cross build never runs target binaries at build time; under the armhf toolchain ctest runs
# them through CMAKE_CROSSCOMPILING_EMULATOR. Every test gets the label "unit" unless LABELS
# says otherwise, plus "armhf" in a cross build.
include(GoogleTest)

function(fwkit_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(CMAKE_CROSSCOMPILING)
    list(APPEND T_LABELS armhf)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  find_package(GTest REQUIRED)
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} fwkit::testing GTest::gtest GTest::gtest_main
    fwkit::options)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    TEST_LIST ${T_NAME}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Labels are set by a script that ctest runs after discovery: gtest_discover_tests would
  # flatten a list of labels into separate property arguments.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${labels_script} "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()

# fwkit_label_test(NAME [LABELS <label...>])
#
# Labels the test NAME of add_test as fwkit_add_gtest labels its cases: "unit" unless LABELS
# says otherwise, plus "armhf" in a cross build.
function(fwkit_label_test name)
  cmake_parse_arguments(L "" "" "LABELS" ${ARGN})
  if(NOT L_LABELS)
    set(L_LABELS unit)
  endif()
  if(CMAKE_CROSSCOMPILING)
    list(APPEND L_LABELS armhf)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${L_LABELS}")
endfunction()
