# fwsend's reading of what comes back: the Updater's replies and statuses (driving a Transfer
# over a small image), and the heads of HTTP responses.
fwkit_add_fuzzer(NAME fwsend_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fwsend_reply_fuzz.cpp
  LIBS fwkit::fwsend_core)
fwkit_add_fuzzer(NAME fwsend_http_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fwsend_http_fuzz.cpp
  LIBS fwkit::fwsend_core)
# Coverage feedback from the code under test, not only from the harness.
target_compile_options(fwsend_core PRIVATE -fsanitize=fuzzer-no-link)
