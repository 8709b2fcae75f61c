# The device's layout, defined once: the block and fallback partition sizes come from the wire
# format (common/include/wire/firmware_image.h), the disk of the VM device (sim/vm) is laid out
# from them here. Writes device-layout.sh into the build tree, which sim/vm, sim/device,
# scripts/powercut, the end-to-end tests and the benchmarks source; sim/vm copies it into each
# image folder it prepares, so a campaign reads the layout of the disk it runs on.

set(_wire_header ${PROJECT_SOURCE_DIR}/common/include/wire/firmware_image.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_wire_header})

# Sets OUT to the value of `constexpr uint32_t NAME = VALUE;` in the wire header.
function(fwkit_wire_constant name out)
  file(STRINGS ${_wire_header} line REGEX "constexpr uint32_t ${name} = [0-9]+;")
  if(NOT line MATCHES "= ([0-9]+)")
    message(FATAL_ERROR "no constant ${name} in ${_wire_header}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

fwkit_wire_constant(kBlockSize FWKIT_BLOCK_SIZE)
fwkit_wire_constant(kFallbackPartitionSize FWKIT_FALLBACK_SIZE)
# The header partition holds one block.
set(FWKIT_HEADER_SIZE ${FWKIT_BLOCK_SIZE})

# The VM's disk, in 512-byte sectors: each partition starts on the next 1 MiB boundary after
# the one before; the ext4 data partition (/storage0, /storage1) has 48 MiB.
set(FWKIT_SECTOR 512)
set(_align 2048)
function(fwkit_next_aligned sector out)
  math(EXPR value "(${sector} + ${_align} - 1) / ${_align} * ${_align}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()
set(FWKIT_HEADER_START ${_align})
math(EXPR FWKIT_HEADER_SECTORS "${FWKIT_HEADER_SIZE} / ${FWKIT_SECTOR}")
fwkit_next_aligned("${FWKIT_HEADER_START} + ${FWKIT_HEADER_SECTORS}" FWKIT_FALLBACK_START)
math(EXPR FWKIT_FALLBACK_SECTORS "${FWKIT_FALLBACK_SIZE} / ${FWKIT_SECTOR}")
fwkit_next_aligned("${FWKIT_FALLBACK_START} + ${FWKIT_FALLBACK_SECTORS}" FWKIT_DATA_START)
set(FWKIT_DATA_SECTORS 98304)

configure_file(${CMAKE_CURRENT_LIST_DIR}/device-layout.sh.in ${PROJECT_BINARY_DIR}/device-layout.sh
  @ONLY)
