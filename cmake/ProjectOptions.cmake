# Interface targets that carry the project's compile settings. Every target links
# fwkit::options PRIVATE instead of relying on directory-wide flags: fwkit::warnings (warnings,
# -Werror in CI, 64-bit file offsets) plus the sanitizers. A target that must not carry a
# sanitizer (a library preloaded into other programs) links fwkit::warnings alone.

option(FWKIT_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(FWKIT_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")

add_library(fwkit_warnings INTERFACE)
add_library(fwkit::warnings ALIAS fwkit_warnings)
target_compile_options(fwkit_warnings INTERFACE -Wall -Wextra
  $<$<BOOL:${FWKIT_WARNINGS_AS_ERRORS}>:-Werror>)
# 64-bit file offsets on the 32-bit device too: readdir and stat fail there on file systems
# with 64-bit inode numbers or directory offsets otherwise.
target_compile_definitions(fwkit_warnings INTERFACE _FILE_OFFSET_BITS=64)

add_library(fwkit_options INTERFACE)
add_library(fwkit::options ALIAS fwkit_options)
target_link_libraries(fwkit_options INTERFACE fwkit::warnings)

if(FWKIT_SANITIZE)
  set(_san -fsanitize=${FWKIT_SANITIZE} -fno-omit-frame-pointer)
  if(FWKIT_SANITIZE MATCHES "undefined")
    list(APPEND _san -fno-sanitize-recover=undefined)
  endif()
  target_compile_options(fwkit_options INTERFACE ${_san})
  target_link_options(fwkit_options INTERFACE ${_san})
endif()

# Symbols of our own libraries are hidden unless a header marks them for export.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
