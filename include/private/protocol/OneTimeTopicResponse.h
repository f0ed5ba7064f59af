#pragma once

#include <cstdint>
#include <string>

#include "protocol/ErrorableResponse.h"

namespace Norvane::Quessel {

// The shared layout of the subscribe and unsubscribe responses: the one-time topic of the
// subscription (frame 1) and its topic (frame 4). Each response is a class of its own.
class OneTimeTopicResponse : public ErrorableResponse {
public:
    ~OneTimeTopicResponse() override = 0;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    const std::string& get_topic() const { return topic_; }
    const std::string& get_one_time_topic() const { return one_time_topic_; }

protected:
    explicit OneTimeTopicResponse(uint8_t type);

private:
    std::string topic_;
    std::string one_time_topic_;
};

}  // namespace Norvane::Quessel
