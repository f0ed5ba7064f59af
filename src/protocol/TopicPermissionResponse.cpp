/*
 * Reads and prints the answer to a permission request, whose number of frames depends on whether
 * the request was granted.
 */
#include "protocol/TopicPermissionResponse.h"

#include <boost/uuid/uuid_io.hpp>

#include "zarn/zarn_hex.h"
#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

TopicPermissionResponse::TopicPermissionResponse(uint8_t type) : ErrorableResponse(type) {}

TopicPermissionResponse::~TopicPermissionResponse() = default;

bool TopicPermissionResponse::parse(const ServerMessages::Header& header,
                                    zmq::multipart_t& multipart) {
    // These fields come with a refusal too. The base must be parsed first, since is_error below
    // depends on what it read.
    if (!ErrorableResponse::parse(header, multipart) ||
        !ServerMessages::read_uuid_frame(multipart, 1, request_id_) ||
        !ServerMessages::read_string_frame(multipart, 4, topic_)) {
        return false;
    }
    // A refusal carries no one-time topic.
    if (is_error())
        return true;
    // A grant needs both frames; they are kept as raw bytes, not text.
    return ServerMessages::read_bytes_frame(multipart, 5, iv_) &&
           ServerMessages::read_bytes_frame(multipart, 6, one_time_topic_);
}

std::string TopicPermissionResponse::to_string() const {
    std::string text = ErrorableResponse::to_string() + " request id [" +
                       boost::uuids::to_string(request_id_) + "]" + " topic [" +
                       zarn::printable(topic_) + "]";
    // Follows the same split as parse: a refusal leaves these two fields unread, so they are not
    // printed.
    if (!is_error()) {
        text += " iv [" + zarn::to_hex(iv_) + "]" + " one time topic [" +
                zarn::to_hex(one_time_topic_) + "]";
    }
    return text;
}

}  // namespace Norvane::Quessel
