# The kernel command-line reader of the Updater, fed arbitrary command lines.
fwkit_add_fuzzer(NAME cmdline_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdline_fuzz.cpp
  LIBS fwkit::updater_firmware)
