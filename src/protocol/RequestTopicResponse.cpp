/*
 * Reads and prints an answer that carries a request id and a topic, on top of what
 * ErrorableResponse handles.
 */
#include "protocol/RequestTopicResponse.h"

#include <boost/uuid/uuid_io.hpp>

#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

RequestTopicResponse::RequestTopicResponse(uint8_t type) : ErrorableResponse(type) {}

RequestTopicResponse::~RequestTopicResponse() = default;

bool RequestTopicResponse::parse(const ServerMessages::Header& header,
                                 zmq::multipart_t& multipart) {
    // The id must fill its fixed width in frame 1, while the topic in frame 4 may have any length,
    // even zero.
    return ErrorableResponse::parse(header, multipart) &&
           ServerMessages::read_uuid_frame(multipart, 1, request_id_) &&
           ServerMessages::read_string_frame(multipart, 4, topic_);
}

std::string RequestTopicResponse::to_string() const {
    return ErrorableResponse::to_string() + " request id [" + boost::uuids::to_string(request_id_) +
           "]" + " topic [" + zarn::printable(topic_) + "]";
}

}  // namespace Norvane::Quessel
