#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/ErrorableResponse.h"

namespace Norvane::Quessel {

// The server's answer to a subscribe request: on success it names the data port and carries
// the encrypted one-time topic under which the topic's data is published, with its iv.
class SubscribePermissionResponse final : public ErrorableResponse {
public:
    SubscribePermissionResponse();
    ~SubscribePermissionResponse() override;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    boost::uuids::uuid get_request_id() const { return request_id_; }
    const std::string& get_subscribed_topic() const { return subscribed_topic_; }
    uint16_t get_port() const { return port_; }
    const std::vector<uint8_t>& get_iv() const { return iv_; }
    const std::vector<uint8_t>& get_one_time_topic() const { return one_time_topic_; }
    // Never carried by the server; passed on to the subscriber's subscribe command.
    const std::string& get_subscribe_argument() const { return subscribe_argument_; }

private:
    boost::uuids::uuid request_id_{};
    std::string subscribed_topic_;
    uint16_t port_ = 0;
    std::string subscribe_argument_;
    std::vector<uint8_t> iv_;
    std::vector<uint8_t> one_time_topic_;
};

}  // namespace Norvane::Quessel
