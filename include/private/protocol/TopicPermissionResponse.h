#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/ErrorableResponse.h"

namespace Norvane::Quessel {

// The shared layout of the recovery and snapshot permission responses: request id (frame 1),
// topic (frame 4) and, on success only, the iv (frame 5) and the encrypted one-time topic
// (frame 6). Each response is a class of its own.
class TopicPermissionResponse : public ErrorableResponse {
public:
    ~TopicPermissionResponse() override = 0;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    boost::uuids::uuid get_request_id() const { return request_id_; }
    const std::string& get_topic() const { return topic_; }
    const std::vector<uint8_t>& get_iv() const { return iv_; }
    const std::vector<uint8_t>& get_one_time_topic() const { return one_time_topic_; }

protected:
    explicit TopicPermissionResponse(uint8_t type);

private:
    boost::uuids::uuid request_id_{};
    std::string topic_;
    std::vector<uint8_t> iv_;
    std::vector<uint8_t> one_time_topic_;
};

}  // namespace Norvane::Quessel
