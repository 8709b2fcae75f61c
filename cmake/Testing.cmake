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
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main fwkit::options)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
