# Firmware signatures: signature_bench (Google Benchmark: the signed digest and an Ed25519
# verification beside the CRC-64, and the Updater's two partition checks) and
# armhf-signature-count (single steps for instruction counts under qemu-arm; no benchmark
# library, so it builds in a cross build too). Run by run-signature.sh.
if(benchmark_FOUND)
  add_executable(signature_bench ${CMAKE_CURRENT_LIST_DIR}/signature_bench.cpp)
  target_link_libraries(signature_bench PRIVATE fwkit::updater_firmware fwkit::updater_log
    fwkit::signing benchmark::benchmark fwkit::options)
endif()
add_executable(armhf-signature-count ${CMAKE_CURRENT_LIST_DIR}/armhf-signature-count.cpp)
target_link_libraries(armhf-signature-count PRIVATE fwkit::checksums fwkit::signing
  fwkit::options)
