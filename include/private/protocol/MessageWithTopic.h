#pragma once

#include <cstdint>
#include <string>

#include "protocol/ServerMessage.h"

namespace Norvane::Quessel {

// Base of the streaming and recovery messages: the topic frame (frame 0) in front of the header.
class MessageWithTopic : public ServerMessage {
public:
    ~MessageWithTopic() override = 0;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    const std::string& get_topic() const { return topic_; }

protected:
    MessageWithTopic(ServerMessages::MessageSource source, uint8_t type);

private:
    std::string topic_;
};

}  // namespace Norvane::Quessel
