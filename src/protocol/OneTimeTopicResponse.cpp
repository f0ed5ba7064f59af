/*
 * Reads and prints an answer that names a topic together with its one-time topic, on top of what
 * ErrorableResponse handles.
 */
#include "protocol/OneTimeTopicResponse.h"

#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

OneTimeTopicResponse::OneTimeTopicResponse(uint8_t type) : ErrorableResponse(type) {}

OneTimeTopicResponse::~OneTimeTopicResponse() = default;

bool OneTimeTopicResponse::parse(const ServerMessages::Header& header,
                                 zmq::multipart_t& multipart) {
    // The chain stops at the first frame that cannot be read, so after a false return
    // one_time_topic_ may be set while topic_ is not.
    return ErrorableResponse::parse(header, multipart) &&
           ServerMessages::read_string_frame(multipart, 1, one_time_topic_) &&
           ServerMessages::read_string_frame(multipart, 4, topic_);
}

std::string OneTimeTopicResponse::to_string() const {
    return ErrorableResponse::to_string() + " topic [" + zarn::printable(topic_) + "]" +
           " one time topic [" + zarn::printable(one_time_topic_) + "]";
}

}  // namespace Norvane::Quessel
