# Piece hashing for adaptive updates: piece_hash_bench (Google Benchmark: the 4 KiB piece
# hashes of a whole partition against a CRC-64 and a memcpy pass over the same bytes, in
# memory and read from a file in 64 KiB units). Run by run-piece-hash.sh.
if(benchmark_FOUND)
  add_executable(piece_hash_bench ${CMAKE_CURRENT_LIST_DIR}/piece_hash_bench.cpp)
  target_link_libraries(piece_hash_bench PRIVATE fwsend_core fwkit::image fwkit::checksums
    benchmark::benchmark fwkit::options)
endif()
