#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>

#include "protocol/ErrorableResponse.h"

namespace Norvane::Quessel {

// The shared layout of the final recovery and snapshot responses: request id (frame 1) and
// topic (frame 4). Each response is a class of its own.
class RequestTopicResponse : public ErrorableResponse {
public:
    ~RequestTopicResponse() override = 0;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    boost::uuids::uuid get_request_id() const { return request_id_; }
    const std::string& get_topic() const { return topic_; }

protected:
    explicit RequestTopicResponse(uint8_t type);

private:
    boost::uuids::uuid request_id_{};
    std::string topic_;
};

}  // namespace Norvane::Quessel
