#pragma once

// The MQTT topics of the update protocol. Inline variables: each text has one address in the
// whole program, so the same static text serves for the topic set, for recognising chunks and
// for publishing.
namespace wire {

// Chunk payloads in (see wire/chunk.h), sent by the image sender.
inline constexpr char kChunkPutTopic[] = "updater/camera/chunk/put";
// The 4-byte CRC-32 reply to every chunk but the last.
inline constexpr char kChunkResponseTopic[] = "updater/camera/chunk/response";
// The outcome: "Success" or "Error: <reason>"; QoS 1, not retained.
inline constexpr char kUpdateStatusTopic[] = "updater/camera/status";

}  // namespace wire
