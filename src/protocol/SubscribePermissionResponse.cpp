#include "protocol/SubscribePermissionResponse.h"

#include <boost/uuid/uuid_io.hpp>

#include "zarn/zarn_hex.h"
#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

namespace {
// Request id, code, key and subscribed topic: what even a refusal carries.
constexpr size_t MIN_FRAMES = 5;
}  // namespace

SubscribePermissionResponse::SubscribePermissionResponse()
    : ErrorableResponse(ServerMessages::SUBSCRIBE_PERMISSION_RESPONSE) {}

SubscribePermissionResponse::~SubscribePermissionResponse() = default;

bool SubscribePermissionResponse::parse(const ServerMessages::Header& header,
                                        zmq::multipart_t& multipart) {
    if (!ErrorableResponse::parse(header, multipart))
        return false;
    // Too few frames is reported like any other missing field.
    if (!ServerMessages::check_frame_index(multipart, MIN_FRAMES - 1))
        return false;
    if (!ServerMessages::read_uuid_frame(multipart, 1, request_id_) ||
        !ServerMessages::read_string_frame(multipart, 4, subscribed_topic_)) {
        return false;
    }
    // A refusal carries no port and no one-time topic.
    if (is_error())
        return true;
    return ServerMessages::read_uint16_frame(multipart, 5, port_) &&
           ServerMessages::read_bytes_frame(multipart, 6, iv_) &&
           ServerMessages::read_bytes_frame(multipart, 7, one_time_topic_);
}

std::string SubscribePermissionResponse::to_string() const {
    std::string text = ErrorableResponse::to_string() + " request id [" +
                       boost::uuids::to_string(request_id_) + "]" + " subscribed topic [" +
                       zarn::printable(subscribed_topic_) + "]";
    if (!is_error()) {
        text += " port [" + std::to_string(port_) + "]" + " iv [" + zarn::to_hex(iv_) + "]" +
                " one time topic [" + zarn::to_hex(one_time_topic_) + "]";
    }
    return text;
}

}  // namespace Norvane::Quessel
