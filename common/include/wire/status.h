#pragma once

// The status texts that the Updater publishes on the status topic (wire/topics.h), one per
// outcome: "Success", or "Error: " and one of the reasons below. Inline variables, so that the
// Updater and the tools that read its statuses share one spelling.
namespace wire {

inline constexpr char kStatusSuccess[] = "Success";
// Put before every reason.
inline constexpr char kStatusErrorPrefix[] = "Error: ";

// A chunk refused before anything is written (no reply follows).
inline constexpr char kReasonBadChunkSize[] = "Bad chunk size!";
inline constexpr char kReasonOutOfRange[] = "Out of range!";
inline constexpr char kReasonBlockInvalid[] = "Block is invalid!";
// A block 0 older than the running firmware, on a device with a firmware key.
inline constexpr char kReasonOlderVersion[] = "Firmware version is older than the current one!";
// A block that could not be written (its reply has already gone out).
inline constexpr char kReasonReflashFailed[] =
    "Couldn't reflash block! Possible reason: firmware file is invalid.";
// The end of an update: the partition could not be stamped, or did not verify.
inline constexpr char kReasonFinalizeFailed[] = "Couldn't finalize update!";
inline constexpr char kReasonBadCrc[] = "Bad firmware crc!";
inline constexpr char kReasonBadSignature[] = "Bad firmware signature!";

}  // namespace wire
