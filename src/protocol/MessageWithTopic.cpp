/*
 * Base for messages whose topic is in frame 0; subclasses call its parse and to_string, then add
 * their own fields.
 */
#include "protocol/MessageWithTopic.h"

#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

MessageWithTopic::MessageWithTopic(ServerMessages::MessageSource source, uint8_t type)
    : ServerMessage(source, type) {}

MessageWithTopic::~MessageWithTopic() = default;

bool MessageWithTopic::parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) {
    // The base must accept the header before the topic is read.
    return ServerMessage::parse(header, multipart) &&
           ServerMessages::read_string_frame(multipart, 0, topic_);
}

std::string MessageWithTopic::to_string() const {
    return ServerMessage::to_string() + " topic [" + zarn::printable(topic_) + "]";
}

}  // namespace Norvane::Quessel
