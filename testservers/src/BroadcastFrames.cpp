/*
 * Builds the messages of the broadcast protocol as lists of byte strings, one string per ZeroMQ
 * frame. Control answers begin with a header frame, while messages for the data sockets begin with
 * the subject, because a publishing socket matches subscriptions against the first frame. The
 * builders keep no state and take their time from now_ns(), except where the caller passes the
 * timestamp of an update. compress() works on a finished data message and packs it into three
 * frames.
 */
#include "testservers/BroadcastFrames.h"

#include <chrono>
#include <memory>

#include "protocol/ServerMessages.h"
#include "yrd/ICompressionMetadata.h"
#include "yrd/Lz4Compressor.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

namespace SM = ServerMessages;

// Byte 0 carries 1 in its high half and the type in its low half, so type 5 gives 0x15 and type
// bits above the low four are lost. The remaining bytes hold the timestamp, most significant byte
// first.
std::string BroadcastFrames::header(uint8_t type, uint64_t timestamp) {
    std::string frame(SM::HEADER_SIZE, '\0');
    frame[0] = static_cast<char>(0x10 | (type & 0x0F));
    // Filled from the last byte backwards, lowest timestamp byte first. Stopping at 1 spares the
    // type byte and keeps the unsigned index from wrapping below zero.
    for (size_t i = SM::HEADER_SIZE - 1; i >= 1; --i) {
        frame[i] = static_cast<char>(timestamp & 0xFF);
        timestamp >>= 8;
    }
    return frame;
}

// Low byte first, the opposite of the header's timestamp: 0x1234 becomes 0x34, 0x12.
std::string BroadcastFrames::uint16_frame(uint16_t value) {
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

// Low byte first as well: a count of 258 becomes 2, 1, 0, 0.
std::string BroadcastFrames::uint32_frame(uint32_t value) {
    std::string frame(4, '\0');
    for (size_t i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return frame;
}

BroadcastFrames::Frames BroadcastFrames::request_answer(uint8_t type, const std::string& request_id,
                                                        const std::string& code,
                                                        const std::string& key) {
    return {header(type, now_ns()), request_id, code, key};
}

// A refusal has five frames and a grant eight. The port, IV and encrypted topic are ignored unless
// the code is OK, so refusing callers may pass 0 and empty strings.
BroadcastFrames::Frames BroadcastFrames::subscribe_permission(
    const std::string& request_id, const std::string& code, const std::string& key,
    const std::string& topic, uint16_t port, const std::string& iv,
    const std::string& encrypted_one_time_topic) {
    Frames frames{header(SM::SUBSCRIBE_PERMISSION_RESPONSE, now_ns()), request_id, code, key,
                  topic};
    if (code == SM::RESPONSE_CODE_OK) {
        frames.push_back(uint16_frame(port));
        frames.push_back(iv);
        frames.push_back(encrypted_one_time_topic);
    }
    return frames;
}

// Like subscribe_permission() but without a port: seven frames when granted, five when refused.
BroadcastFrames::Frames BroadcastFrames::topic_permission(
    uint8_t type, const std::string& request_id, const std::string& code, const std::string& key,
    const std::string& topic, const std::string& iv, const std::string& encrypted_one_time_topic) {
    Frames frames{header(type, now_ns()), request_id, code, key, topic};
    if (code == SM::RESPONSE_CODE_OK) {
        frames.push_back(iv);
        frames.push_back(encrypted_one_time_topic);
    }
    return frames;
}

BroadcastFrames::Frames BroadcastFrames::topic_answer(uint8_t type, const std::string& request_id,
                                                      const std::string& code,
                                                      const std::string& key,
                                                      const std::string& topic) {
    return {header(type, now_ns()), request_id, code, key, topic};
}

// The second frame is the one-time topic, where the other control answers carry a request id.
BroadcastFrames::Frames BroadcastFrames::subscription_answer(uint8_t type,
                                                             const std::string& one_time_topic,
                                                             const std::string& code,
                                                             const std::string& key,
                                                             const std::string& topic) {
    return {header(type, now_ns()), one_time_topic, code, key, topic};
}

// The text is appended for an OK code only, so an empty file (six frames, the last one empty)
// differs from a refusal (five).
BroadcastFrames::Frames BroadcastFrames::configuration(const std::string& request_id,
                                                       const std::string& code,
                                                       const std::string& key,
                                                       const std::string& name,
                                                       const std::string& text) {
    Frames frames{header(SM::CONFIGURATION_RESPONSE, now_ns()), request_id, code, key, name};
    if (code == SM::RESPONSE_CODE_OK) {
        frames.push_back(text);
    }
    return frames;
}

BroadcastFrames::Frames BroadcastFrames::force_disconnect(const std::string& reason) {
    return {header(SM::FORCE_DISCONNECT, now_ns()), reason};
}

BroadcastFrames::Frames BroadcastFrames::heartbeat(const std::string& request_id) {
    return {header(SM::HEARTBEAT, now_ns()), request_id};
}

// Takes the caller's timestamp instead of the clock, so that the header agrees with the time under
// which the update is stored.
BroadcastFrames::Frames BroadcastFrames::live_update(const std::string& topic, uint64_t timestamp,
                                                     const std::string& record) {
    return {topic, header(SM::STREAMING_UPDATE, timestamp), record};
}

BroadcastFrames::Frames BroadcastFrames::snapshot_update(const std::string& one_time_topic,
                                                         const std::string& topic,
                                                         const std::string& request_id,
                                                         const std::string& record) {
    // A subscription to the bare one-time topic matches this subject by prefix. One-time topic
    // "ab" and topic "8|FX|" give "ab|8|FX|".
    const std::string subject = one_time_topic + "|" + topic;
    return {subject, header(SM::SNAPSHOT_UPDATE, now_ns()), request_id, subject, record};
}

BroadcastFrames::Frames BroadcastFrames::snapshot_complete(const std::string& one_time_topic,
                                                           const std::string& request_id,
                                                           uint32_t count) {
    return {one_time_topic, header(SM::SNAPSHOT_COMPLETE, now_ns()), request_id, one_time_topic,
            uint32_frame(count)};
}

BroadcastFrames::Frames BroadcastFrames::snapshot_error(const std::string& one_time_topic,
                                                        const std::string& request_id,
                                                        const std::string& text) {
    return {one_time_topic, header(SM::SNAPSHOT_ERROR, now_ns()), request_id, one_time_topic, text};
}

// A replayed update keeps its original timestamp in the header, so the receiver can place it among
// the live ones.
BroadcastFrames::Frames BroadcastFrames::recovery_update(const std::string& one_time_topic,
                                                         const std::string& topic,
                                                         uint64_t timestamp,
                                                         const std::string& record) {
    return {one_time_topic + "|" + topic, header(SM::RECOVERY_UPDATE, timestamp), record};
}

BroadcastFrames::Frames BroadcastFrames::recovery_complete(const std::string& one_time_topic,
                                                           uint32_t count) {
    return {one_time_topic, header(SM::RECOVERY_COMPLETE, now_ns()), uint32_frame(count)};
}

// Packs a message as a frame count in one byte, then each frame behind its two-byte length, low
// byte first. The frames "AB" and "C" become 2, 2, 0, A, B, 1, 0, C before compression. On failure
// out is left untouched.
bool BroadcastFrames::compress(const Frames& message, Frames& out) {
    // The count has to fit in one byte, and out needs a first frame to reuse.
    if (message.empty() || message.size() > 255) {
        return false;
    }
    std::string payload;
    payload.push_back(static_cast<char>(message.size()));
    for (const std::string& frame : message) {
        // Checked before the cast below, which would otherwise cut the length and garble every
        // frame after it.
        if (frame.size() > 0xFFFF) {
            return false;
        }
        payload += uint16_frame(static_cast<uint16_t>(frame.size()));
        payload += frame;
    }
    yrd::Lz4Compressor compressor;
    const std::shared_ptr<yrd::ICompressionMetadata> metadata = compressor.createMetadata();
    std::vector<char> block;
    if (compressor.compress(metadata, payload.data(), payload.size(), block) !=
        yrd::ICompressor::SUCCESS) {
        return false;
    }
    // Sized and serialized only after compress() has succeeded, since the metadata describes that
    // block.
    std::string metadata_frame(metadata->size(), '\0');
    metadata->serialize(&metadata_frame[0], metadata_frame.size());
    // The first frame stays uncompressed in front, so subscriptions still match; it is also inside
    // the block, which therefore holds the whole message.
    out = {message[0], metadata_frame, std::string(block.begin(), block.end())};
    return true;
}

// Nanoseconds since the epoch by the system clock, which can be set back; a caller that needs
// rising timestamps must see to that itself.
uint64_t BroadcastFrames::now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
