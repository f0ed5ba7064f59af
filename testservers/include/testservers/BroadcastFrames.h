#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// The broadcast server's binary messages, frame by frame, as the client reads
// them: a header frame of 9 bytes (version 1 in the high nibble of byte 0, the
// type in the low nibble, then the timestamp in nanoseconds, big-endian),
// numbers in their own frames little-endian, request ids as their 16 bytes.
// Control answers are [header][fields...] (the router puts the routing id in
// front); streaming and recovery messages are [topic][header][fields...].
class BroadcastFrames {
public:
    using Frames = std::vector<std::string>;

    static std::string header(uint8_t type, uint64_t timestamp);
    static std::string uint16_frame(uint16_t value);
    static std::string uint32_frame(uint32_t value);

    // --- control answers ---------------------------------------------------------------
    // LOGIN_RESPONSE, LOGOUT_RESPONSE or REQUEST_RESPONSE: [header][request id][code][key].
    static Frames request_answer(uint8_t type, const std::string& request_id,
                                 const std::string& code, const std::string& key);
    // A permission for a subscription (SUBSCRIBE_PERMISSION_RESPONSE) or for a recovery or
    // snapshot (RECOVERY_ / SNAPSHOT_PERMISSION_RESPONSE, which carry no port): the
    // port, IV and encrypted one-time topic follow only when the code is "OK".
    static Frames subscribe_permission(const std::string& request_id, const std::string& code,
                                       const std::string& key, const std::string& topic,
                                       uint16_t port, const std::string& iv,
                                       const std::string& encrypted_one_time_topic);
    static Frames topic_permission(uint8_t type, const std::string& request_id,
                                   const std::string& code, const std::string& key,
                                   const std::string& topic, const std::string& iv,
                                   const std::string& encrypted_one_time_topic);
    // RECOVERY_RESPONSE or SNAPSHOT_RESPONSE: [header][request id][code][key][topic].
    static Frames topic_answer(uint8_t type, const std::string& request_id, const std::string& code,
                               const std::string& key, const std::string& topic);
    // SUBSCRIBE_RESPONSE or UNSUBSCRIBE_RESPONSE: [header][one-time topic][code][key][topic].
    static Frames subscription_answer(uint8_t type, const std::string& one_time_topic,
                                      const std::string& code, const std::string& key,
                                      const std::string& topic);
    // CONFIGURATION_RESPONSE: the text follows only when the code is "OK".
    static Frames configuration(const std::string& request_id, const std::string& code,
                                const std::string& key, const std::string& name,
                                const std::string& text);
    static Frames force_disconnect(const std::string& reason);
    static Frames heartbeat(const std::string& request_id);

    // --- streaming and recovery ------------------------------------------------------------
    static Frames live_update(const std::string& topic, uint64_t timestamp,
                              const std::string& record);
    // A snapshot record: topic frame and subject are both one-time topic, "|", the
    // instrument's topic.
    static Frames snapshot_update(const std::string& one_time_topic, const std::string& topic,
                                  const std::string& request_id, const std::string& record);
    static Frames snapshot_complete(const std::string& one_time_topic,
                                    const std::string& request_id, uint32_t count);
    static Frames snapshot_error(const std::string& one_time_topic, const std::string& request_id,
                                 const std::string& text);
    static Frames recovery_update(const std::string& one_time_topic, const std::string& topic,
                                  uint64_t timestamp, const std::string& record);
    static Frames recovery_complete(const std::string& one_time_topic, uint32_t count);

    // A message as a compressing data port sends it: [its topic frame][LZ4 metadata][one
    // LZ4 block holding the message as {u8 frame count; per frame u16 little-endian length,
    // bytes}]. false when a frame is longer than 65,535 bytes, there are more than 255
    // frames, or LZ4 refuses.
    static bool compress(const Frames& message, Frames& out);

    // Nanoseconds since 1970 by the system clock.
    static uint64_t now_ns();
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
