# Sequences of chunks, retained chunks, reconnections, restarts, header rewrites and power cuts
# through the real subscriber and partition writer, on devices in memory; the update's
# promises are checked after every event.
fwkit_add_fuzzer(NAME update_sequence_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_sequence_fuzz.cpp
  LIBS fwkit::updater_update fwkit::updater_firmware fwkit::updater_device_model
    fwkit::updater_mqtt fwkit::updater_log fwkit::checksums)
set_target_properties(update_sequence_fuzz PROPERTIES FWKIT_MQTT_CLIENT fake)
