#pragma once

#include <string>

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// The authentication server's answer to an EndpointsRequest: where the servers are. Its values
// are read whole, a NUL included (get_whole_string_member), for the endpoint checks to judge.
class EndpointsResponse : public JsonMessage {
public:
    EndpointsResponse();

    std::string broadcast_host;
    std::string broadcast_control;
    std::string broadcast_recovery;
    std::string broadcast_snapshot;
    std::string otp_auth_host;
    std::string otp_auth_service;
    std::string orvo_auth_host;
    std::string orvo_auth_service;

protected:
    void write_fields(rapidjson::Document& document) const override;
    void read_fields(const rapidjson::Value& object) override;
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
