# Arbitrary bytes as the two copy files of a record, read by StorageService::Load and GetInfo.
fwkit_add_fuzzer(NAME copy_loader_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/copy_loader_fuzz.cpp
  LIBS fwkit::keepsake_testing)
