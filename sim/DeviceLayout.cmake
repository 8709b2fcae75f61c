# The device's layout, defined once: the block and fallback partition sizes and the update
# counter's offset come from the wire format (common/include/wire/firmware_image.h), the disk
# of the VM device (sim/vm) is laid out from them here, and the update counters that the
# scripts give the current firmware are set here. Writes device-layout.sh into the build tree,
# which sim/vm, sim/device, scripts/powercut, scripts/fleet, the end-to-end tests, the
# packaging test and the benchmarks source; sim/vm copies it into each image folder it
# prepares, so a campaign reads the layout of the disk it runs on.

set(_wire_header ${PROJECT_SOURCE_DIR}/common/include/wire/firmware_image.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_wire_header})

# Sets OUT to the value of `constexpr uint32_t NAME = VALUE;` in the wire header. The values
# read so are checked against the compiled header by device_layout_check (below), so a header
# worded otherwise fails the build instead of changing the layout.
function(fwkit_wire_constant name out)
  file(STRINGS ${_wire_header} line REGEX "constexpr uint32_t ${name} = [0-9]+;")
  if(NOT line MATCHES "= ([0-9]+)")
    message(FATAL_ERROR "no constant ${name} in ${_wire_header}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

fwkit_wire_constant(kBlockSize FWKIT_BLOCK_SIZE)
fwkit_wire_constant(kFallbackPartitionSize FWKIT_FALLBACK_SIZE)
fwkit_wire_constant(kUpdateCounterOffset FWKIT_UPDATE_COUNTER_OFFSET)
# The header partition holds one block.
set(FWKIT_HEADER_SIZE ${FWKIT_BLOCK_SIZE})

# The update counter of the current firmware's header that the scripts write, and the one the
# Updater stamps into the fallback partition after an update: the next one.
set(FWKIT_CURRENT_COUNTER 7)
math(EXPR FWKIT_STAMPED_COUNTER "${FWKIT_CURRENT_COUNTER} + 1")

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

# The values above, compiled against the wire header: the build fails where they differ.
configure_file(${CMAKE_CURRENT_LIST_DIR}/device_layout_check.cpp.in
  ${PROJECT_BINARY_DIR}/device_layout_check.cpp @ONLY)
add_library(device_layout_check OBJECT ${PROJECT_BINARY_DIR}/device_layout_check.cpp)
target_link_libraries(device_layout_check PRIVATE fwkit::wire fwkit::options)
