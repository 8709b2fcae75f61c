# Arbitrary payloads (and topics) for UpdaterSubscriber::OnMessage, on the real connection
# class over the fake MQTT client, with the partition in memory files.
fwkit_add_fuzzer(NAME chunk_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunk_fuzz.cpp
  LIBS fwkit::updater_update fwkit::updater_firmware fwkit::updater_mqtt fwkit::updater_log
    fwkit::checksums)
set_target_properties(chunk_fuzz PROPERTIES FWKIT_MQTT_CLIENT fake)
# Coverage feedback from the code under test, not only from the harness.
foreach(lib updater_update updater_firmware)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()
