# The floor for a full update: the same 227 blocks written into a partition file the way the
# partition writer does it (open, seek, one write, fdatasync, close and sync() per block),
# without the broker; with --checks also the reply's CRC-32 per block and one CRC-64 pass.
# bench/run-update.sh (host) and bench/run-vm-update.sh (the VM device) run it beside a real
# update.
add_executable(update_baseline ${CMAKE_CURRENT_LIST_DIR}/update_baseline.cpp)
target_link_libraries(update_baseline PRIVATE fwkit::checksums fwkit::options)

# The receiving half of an update alone (bench/receive_floor.cpp): the other part of the floor.
add_executable(receive_floor ${CMAKE_CURRENT_LIST_DIR}/receive_floor.cpp)
target_link_libraries(receive_floor PRIVATE fwkit::platform_mqtt fwkit::wire fwkit::checksums
  fwkit::options)
