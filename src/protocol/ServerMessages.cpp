/*
 * Turns a multipart ZeroMQ message into a typed message object, or null when there is none to hand
 * out. parse finds the header frame from the source, decodes it and passes it to the parser for
 * that source, which picks a class by type. build then lets the new object read its own frames
 * through the read functions, which check index and size before they touch any bytes. The name
 * tables serve only for printing and are kept per source.
 */
#include "protocol/ServerMessages.h"

#include <algorithm>
#include <map>
#include <memory>

#include "protocol/ConfigurationResponse.h"
#include "protocol/ForceDisconnect.h"
#include "protocol/Heartbeat.h"
#include "protocol/LoginResponse.h"
#include "protocol/LogoutResponse.h"
#include "protocol/OneTimeTopic.h"
#include "protocol/RecoveryComplete.h"
#include "protocol/RecoveryPermissionResponse.h"
#include "protocol/RecoveryResponse.h"
#include "protocol/RequestResponse.h"
#include "protocol/ServerMessage.h"
#include "protocol/SnapshotComplete.h"
#include "protocol/SnapshotError.h"
#include "protocol/SnapshotPermissionResponse.h"
#include "protocol/SnapshotResponse.h"
#include "protocol/SnapshotUpdate.h"
#include "protocol/SubscribePermissionResponse.h"
#include "protocol/SubscribeResponse.h"
#include "protocol/TypeName.h"
#include "protocol/UnsubscribeResponse.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel::ServerMessages {

// Allocated and never deleted, so the reference stays valid for code that still runs while static
// objects are being destroyed.
const std::string& RESPONSE_CODE_OK = *new std::string("OK");

namespace {

using NameTable = std::map<int, std::string>;

// Never destroyed (see RESPONSE_CODE_OK).
const NameTable& control_names() {
    // The static is a plain pointer, so no destructor runs at exit and the returned reference
    // stays usable until the process ends.
    static const NameTable* const names = new NameTable{
        {NOT_CONTROL, "NOT_CONTROL"},
        {LOGIN_RESPONSE, "LOGIN_RESPONSE"},
        {LOGOUT_RESPONSE, "LOGOUT_RESPONSE"},
        {SUBSCRIBE_PERMISSION_RESPONSE, "SUBSCRIBE_PERMISSION_RESPONSE"},
        {REQUEST_RESPONSE, "REQUEST_RESPONSE"},
        {FORCE_DISCONNECT, "FORCE_DISCONNECT"},
        {SUBSCRIBE_RESPONSE, "SUBSCRIBE_RESPONSE"},
        {UNSUBSCRIBE_RESPONSE, "UNSUBSCRIBE_RESPONSE"},
        {RECOVERY_PERMISSION_RESPONSE, "RECOVERY_PERMISSION_RESPONSE"},
        {RECOVERY_RESPONSE, "RECOVERY_RESPONSE"},
        {CONFIGURATION_RESPONSE, "CONFIGURATION_RESPONSE"},
        // The snapshot permission and snapshot responses have no printed name.
        {HEARTBEAT, "HEARTBEAT"},
    };
    return *names;
}

const NameTable& streaming_names() {
    static const NameTable* const names = new NameTable{
        {NOT_STREAMING, "NOT_STREAMING"},     {STREAMING_UPDATE, "STREAMING_UPDATE"},
        {SNAPSHOT_UPDATE, "SNAPSHOT_UPDATE"}, {SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
        {SNAPSHOT_ERROR, "SNAPSHOT_ERROR"},
    };
    return *names;
}

const NameTable& recovery_names() {
    static const NameTable* const names = new NameTable{
        {NOT_RECOVERY, "NOT_RECOVERY"},
        {RECOVERY_UPDATE, "RECOVERY_UPDATE"},
        {RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
    };
    return *names;
}

// Made at load, so that no fork finds one half made (see ForkHandlers).
[[maybe_unused]] const bool g_names_made =
    (control_names(), streaming_names(), recovery_names(), true);

// Builds the default object of a class, fills it, and hands it out only when it parsed.
template <typename T>
std::shared_ptr<ServerMessage> build(const Header& header, zmq::multipart_t& multipart) {
    // parse is called on the concrete class. When it fails, the half-filled object is dropped
    // here, so no caller sees the fields it had already read.
    auto message = std::make_shared<T>();
    if (!message->parse(header, multipart))
        return nullptr;
    return message;
}

// Checks that frame index holds at least width bytes, logging the reader's line when not.
template <typename T>
const uint8_t* fixed_width_frame(zmq::multipart_t& multipart, size_t index, size_t width) {
    // The index has to be checked before multipart[index] is touched below.
    if (!check_frame_index(multipart, index))
        return nullptr;
    const zmq::message_t& frame = multipart[index];
    // Only a short frame is refused. For a width of 4, a frame of 3 bytes is logged and gives
    // null, while one of 6 passes and its last two bytes are ignored.
    if (frame.size() < width) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Size of type " << type_name(typeid(T)) << " (" << width
                                                       << ") is larger than size of frame " << index
                                                       << " (" << frame.size() << ")");
        return nullptr;
    }
    // Points into the frame itself, so it is valid only while the multipart still holds that
    // frame.
    return static_cast<const uint8_t*>(frame.data());
}

// The name tables are built when the library is loaded; afterwards they are only read.
[[maybe_unused]] const bool tables_built =
    (control_names(), streaming_names(), recovery_names(), true);

}  // namespace

std::shared_ptr<ServerMessage> parse(zmq::multipart_t& multipart, MessageSource source) {
    // Streaming and recovery messages start with a topic frame, which moves the header to frame 1;
    // control messages start with the header.
    const size_t header_index = (source == STREAMING || source == RECOVERY) ? 1 : 0;
    // A streaming message with one frame fails here (1 >= 1), and so does an empty control message
    // (0 >= 0).
    if (header_index >= multipart.size()) {
        // The only frame of such a message is a topic, which can hold a one-time token: show
        // no more of it than its first 8 characters.
        std::string shown;
        if (!multipart.empty()) {
            shown = token_prefix(multipart[0].to_string());
        }
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Received message without header: " << shown);
        return nullptr;
    }
    Header header;
    if (!parse_header(multipart[header_index], header))
        return nullptr;
    switch (source) {
        case STREAMING:
            return parse_streaming(header, multipart);
        case CONTROL:
            return parse_control(header, multipart);
        case RECOVERY:
            return parse_recovery(header, multipart);
    }
    // Reached only when source holds a value outside the three cases.
    return nullptr;
}

// Decodes without logging, so a caller can probe a frame quietly. On false, version and type are
// still set if the frame had at least one byte; an empty frame leaves out untouched.
bool decode_header(const zmq::message_t& frame, Header& out) {
    const size_t size = frame.size();
    if (size == 0) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(frame.data());
    // The first byte holds two fields: 0x13 gives version 1 and type 3. Four bits limit the type
    // to 0 through 15.
    out.version = static_cast<uint8_t>(bytes[0] >> 4);
    out.type = static_cast<uint8_t>(bytes[0] & 0x0F);
    out.timestamp = 0;
    if (size < HEADER_SIZE) {
        return false;
    }
    uint64_t timestamp = 0;
    // The timestamp is big-endian, unlike the integers in the later frames: bytes 01 02 at the end
    // add up to 0x0102, which is 258.
    for (size_t i = 1; i < HEADER_SIZE; ++i)
        timestamp = (timestamp << 8) | bytes[i];
    out.timestamp = timestamp;
    return true;
}

bool parse_header(const zmq::message_t& frame, Header& out) {
    if (decode_header(frame, out))
        return true;
    const size_t size = frame.size();
    // The count read is 0 or 1 because decode_header takes at most the first byte from a frame
    // that is too short.
    ZARN_LOG(zarn::ZARN_LOG_ERROR, "Received message with malformed header: frame length ["
                                       << size << "] read [" << (size == 0 ? 0 : 1)
                                       << "] expected to read [" << HEADER_SIZE << "]");
    return false;
}

std::shared_ptr<ServerMessage> parse_control(const Header& header, zmq::multipart_t& multipart) {
    // Handlers cast the result back to the class chosen here by its type, so a type and its class
    // must stay paired.
    switch (header.type) {
        case LOGIN_RESPONSE:
            return build<LoginResponse>(header, multipart);
        case LOGOUT_RESPONSE:
            return build<LogoutResponse>(header, multipart);
        case SUBSCRIBE_PERMISSION_RESPONSE:
            return build<SubscribePermissionResponse>(header, multipart);
        case REQUEST_RESPONSE:
            return build<RequestResponse>(header, multipart);
        case FORCE_DISCONNECT:
            return build<ForceDisconnect>(header, multipart);
        case SUBSCRIBE_RESPONSE:
            return build<SubscribeResponse>(header, multipart);
        case UNSUBSCRIBE_RESPONSE:
            return build<UnsubscribeResponse>(header, multipart);
        case RECOVERY_PERMISSION_RESPONSE:
            return build<RecoveryPermissionResponse>(header, multipart);
        case RECOVERY_RESPONSE:
            return build<RecoveryResponse>(header, multipart);
        case CONFIGURATION_RESPONSE:
            return build<ConfigurationResponse>(header, multipart);
        case SNAPSHOT_PERMISSION_RESPONSE:
            return build<SnapshotPermissionResponse>(header, multipart);
        case SNAPSHOT_RESPONSE:
            return build<SnapshotResponse>(header, multipart);
        case HEARTBEAT:
            return build<Heartbeat>(header, multipart);
        // NOT_CONTROL has no case of its own and ends here too, like any unassigned number.
        default:
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Received control message with unknown type "
                                               << static_cast<unsigned>(header.type));
            return nullptr;
    }
}

std::shared_ptr<ServerMessage> parse_streaming(const Header& header, zmq::multipart_t& multipart) {
    // Real-time updates are the bulk of the traffic and are passed on raw: no object, no log.
    switch (header.type) {
        case SNAPSHOT_UPDATE:
            return build<SnapshotUpdate>(header, multipart);
        case SNAPSHOT_COMPLETE:
            return build<SnapshotComplete>(header, multipart);
        case SNAPSHOT_ERROR:
            return build<SnapshotError>(header, multipart);
        // Null stands for a real-time update as well as for an unknown type, so the caller cannot
        // take it as a sign of a bad message.
        default:
            return nullptr;
    }
}

std::shared_ptr<ServerMessage> parse_recovery(const Header& header, zmq::multipart_t& multipart) {
    // Only the completion message becomes an object; any other type is logged and gives null.
    if (header.type == RECOVERY_COMPLETE)
        return build<RecoveryComplete>(header, multipart);
    ZARN_LOG(zarn::ZARN_LOG_ERROR,
             "Received recovery message with unknown type " << static_cast<unsigned>(header.type));
    return nullptr;
}

std::string type_to_string(uint8_t type, MessageSource source) {
    const NameTable* table = nullptr;
    switch (source) {
        case STREAMING:
            table = &streaming_names();
            break;
        case CONTROL:
            table = &control_names();
            break;
        case RECOVERY:
            table = &recovery_names();
            break;
        default:
            return "<Unknown Source>";
    }
    // A type without an entry is printed as its number, so an unnamed type 15 gives "15" and the
    // result is never empty.
    const auto it = table->find(type);
    if (it != table->end())
        return it->second;
    return std::to_string(static_cast<unsigned>(type));
}

bool check_frame_index(const zmq::multipart_t& multipart, size_t index) {
    if (index < multipart.size())
        return true;
    ZARN_LOG(zarn::ZARN_LOG_ERROR,
             "Index " << index << " is out of bounds for message of size " << multipart.size());
    return false;
}

bool read_uint16_frame(zmq::multipart_t& multipart, size_t index, uint16_t& out) {
    const uint8_t* p = fixed_width_frame<uint16_t>(multipart, index, sizeof(uint16_t));
    if (p == nullptr)
        return false;
    // Little-endian: the bytes 39 30 give 0x3039, which is 12345.
    out = static_cast<uint16_t>(p[0] | (p[1] << 8));
    return true;
}

bool read_uint32_frame(zmq::multipart_t& multipart, size_t index, uint32_t& out) {
    const uint8_t* p = fixed_width_frame<uint32_t>(multipart, index, sizeof(uint32_t));
    if (p == nullptr)
        return false;
    // Little-endian again. Each byte is widened before its shift, because a byte of 0x80 or more
    // shifted by 24 as a signed int would run into the sign bit.
    out = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
          (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return true;
}

bool read_uuid_frame(zmq::multipart_t& multipart, size_t index, boost::uuids::uuid& out) {
    const uint8_t* p = fixed_width_frame<boost::uuids::uuid>(multipart, index, out.size());
    if (p == nullptr)
        return false;
    // The 16 bytes are taken in the order they arrive, with no swapping.
    std::copy(p, p + out.size(), out.begin());
    return true;
}

bool read_string_frame(zmq::multipart_t& multipart, size_t index, std::string& out) {
    if (!check_frame_index(multipart, index))
        return false;
    const zmq::message_t& frame = multipart[index];
    // The length comes from the frame, not from a terminator, so zero bytes inside the text are
    // kept. An empty frame is valid and gives an empty string.
    out.assign(static_cast<const char*>(frame.data()), frame.size());
    return true;
}

bool read_bytes_frame(zmq::multipart_t& multipart, size_t index, std::vector<uint8_t>& out) {
    if (!check_frame_index(multipart, index))
        return false;
    const zmq::message_t& frame = multipart[index];
    const auto* p = static_cast<const uint8_t*>(frame.data());
    // Copies the bytes, so out stays valid after the multipart is gone. Whatever it held before is
    // replaced.
    out.assign(p, p + frame.size());
    return true;
}

}  // namespace Norvane::Quessel::ServerMessages
