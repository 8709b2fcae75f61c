# Record store: the code path of StoreToFileStorage and ReadFromFileStorage (a StorageService
# over FileStorage) against a hand-written durable write of two copies. Run by run-storage.sh.
if(benchmark_FOUND)
  add_executable(storage_bench ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp)
  target_link_libraries(storage_bench PRIVATE fwkit::keepsake_core benchmark::benchmark fwkit::options)
endif()
