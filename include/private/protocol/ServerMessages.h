#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "protocol/Header.h"

namespace Norvane::Quessel {

class ServerMessage;

namespace ServerMessages {

// The kind of channel a message came from; it decides where the header frame sits.
enum MessageSource : int32_t {
    STREAMING = 0,  // [topic][header][fields...]
    CONTROL = 1,    // [header][fields...]
    RECOVERY = 2,   // [topic][header][fields...]
};

enum ControlType : int32_t {
    NOT_CONTROL = -1,
    LOGIN_RESPONSE = 0,
    LOGOUT_RESPONSE = 1,
    SUBSCRIBE_PERMISSION_RESPONSE = 2,
    REQUEST_RESPONSE = 3,
    FORCE_DISCONNECT = 4,
    SUBSCRIBE_RESPONSE = 5,
    UNSUBSCRIBE_RESPONSE = 6,
    RECOVERY_PERMISSION_RESPONSE = 7,
    RECOVERY_RESPONSE = 8,
    CONFIGURATION_RESPONSE = 9,
    SNAPSHOT_PERMISSION_RESPONSE = 11,
    SNAPSHOT_RESPONSE = 12,
    HEARTBEAT = 15,
};

enum StreamingType : int32_t {
    NOT_STREAMING = -1,
    STREAMING_UPDATE = 0,
    SNAPSHOT_UPDATE = 1,
    SNAPSHOT_COMPLETE = 2,
    SNAPSHOT_ERROR = 3,
};

enum RecoveryType : int32_t {
    NOT_RECOVERY = -1,
    RECOVERY_UPDATE = 0,
    RECOVERY_COMPLETE = 1,
};

// The one response code that means success (never destroyed, like the names of the types: the
// threads of a consumer still alive at the exit parse what the server sends).
extern const std::string& RESPONSE_CODE_OK;

// Size of a header frame; longer frames are accepted, the bytes after offset 8 are ignored.
constexpr size_t HEADER_SIZE = 9;

// Decodes the header frame and builds the message of its type for the kind. Returns an empty
// pointer (after one ERROR line, except for an unknown source or streaming type) when the
// message cannot be decoded. Never throws.
std::shared_ptr<ServerMessage> parse(zmq::multipart_t& multipart, MessageSource source);

// Decodes a header frame without a word: version and type from byte 0, the timestamp from
// bytes 1 to 8 when the frame has them, else 0. False when the frame is shorter than
// HEADER_SIZE; an empty frame leaves `out` unchanged. The data path, which takes short headers
// with a timestamp of 0, calls it directly.
bool decode_header(const zmq::message_t& frame, Header& out);

// Decodes a header frame; false (after an ERROR line) when it is shorter than 9 bytes.
bool parse_header(const zmq::message_t& frame, Header& out);

// Build and fill the message of the header's type within one kind, or return an empty pointer.
std::shared_ptr<ServerMessage> parse_control(const Header& header, zmq::multipart_t& multipart);
std::shared_ptr<ServerMessage> parse_streaming(const Header& header, zmq::multipart_t& multipart);
std::shared_ptr<ServerMessage> parse_recovery(const Header& header, zmq::multipart_t& multipart);

// The printed name of a type within a kind: its name, or the number when it has none.
std::string type_to_string(uint8_t type, MessageSource source);

// Field readers: each returns true and stores the value, or logs one ERROR line and returns
// false leaving the output unchanged. Numbers are little-endian in the frame's first bytes.
bool check_frame_index(const zmq::multipart_t& multipart, size_t index);
bool read_uint16_frame(zmq::multipart_t& multipart, size_t index, uint16_t& out);
bool read_uint32_frame(zmq::multipart_t& multipart, size_t index, uint32_t& out);
bool read_uuid_frame(zmq::multipart_t& multipart, size_t index, boost::uuids::uuid& out);
bool read_string_frame(zmq::multipart_t& multipart, size_t index, std::string& out);
bool read_bytes_frame(zmq::multipart_t& multipart, size_t index, std::vector<uint8_t>& out);

}  // namespace ServerMessages
}  // namespace Norvane::Quessel
