# Install rules of libKeepsake (component "keepsake"): the library with its SONAME, the public
# headers, a CMake package (find_package(Keepsake) -> Keepsake::Keepsake) and keepsake.pc.
include(CMakePackageConfigHelpers)

set(KEEPSAKE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Keepsake)

install(TARGETS Keepsake EXPORT KeepsakeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT keepsake
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
  include/keepsake/export.h
  include/keepsake/keepsake.h
  include/keepsake/Storage.h
  include/keepsake/StorageService.h
  include/keepsake/record_paths.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keepsake COMPONENT keepsake)
# The checksum functions that the library exports, for programs that use them directly.
install(FILES
  ${PROJECT_SOURCE_DIR}/common/include/checksums/crc32.h
  ${PROJECT_SOURCE_DIR}/common/include/checksums/export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/checksums COMPONENT keepsake)
install(EXPORT KeepsakeTargets NAMESPACE Keepsake::
  DESTINATION ${KEEPSAKE_CMAKE_DIR} COMPONENT keepsake)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KeepsakeConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KeepsakeConfig.cmake
  INSTALL_DESTINATION ${KEEPSAKE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KeepsakeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/KeepsakeConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/KeepsakeConfigVersion.cmake
  DESTINATION ${KEEPSAKE_CMAKE_DIR} COMPONENT keepsake)

# keepsake.pc finds its prefix relative to itself, so the install prefix can be chosen at
# install time (cmake --install --prefix).
file(RELATIVE_PATH KEEPSAKE_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KEEPSAKE_PC_TO_PREFIX "${KEEPSAKE_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/keepsake.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/keepsake.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/keepsake.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT keepsake)
