# Checksums: crc_bench (Google Benchmark: ours against zlib and a byte-at-a-time loop) and
# armhf-crc-count (one checksum over a fixed input, for instruction counts under qemu-arm; it
# needs no benchmark library, so it builds in a cross build too). Run by run-crc.sh.
find_package(ZLIB REQUIRED)
if(benchmark_FOUND)
  add_executable(crc_bench ${CMAKE_CURRENT_LIST_DIR}/crc_bench.cpp)
  target_link_libraries(crc_bench PRIVATE fwkit::checksums ZLIB::ZLIB benchmark::benchmark
    fwkit::options)
endif()
add_executable(armhf-crc-count ${CMAKE_CURRENT_LIST_DIR}/armhf-crc-count.cpp)
target_link_libraries(armhf-crc-count PRIVATE fwkit::checksums ZLIB::ZLIB fwkit::options)
