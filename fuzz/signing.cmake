# The readers of hostile input in common/signing: the signature trailer of an image (with the
# partition hasher's copy of it and the signature check), and the firmware key file.
fwkit_add_fuzzer(NAME signature_trailer_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signature_trailer_fuzz.cpp LIBS fwkit::signing)
fwkit_add_fuzzer(NAME key_file_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_file_fuzz.cpp
  LIBS fwkit::signing)
# Coverage feedback from the code under test, not only from the harness.
target_compile_options(signing PRIVATE -fsanitize=fuzzer-no-link)
