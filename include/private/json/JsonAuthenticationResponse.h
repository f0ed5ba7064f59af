#pragma once

#include <string>

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// The authentication server's answer to the encrypted token: an empty error,
// the connection id and the expiry on success.
class AuthenticationResponse : public JsonMessage {
public:
    AuthenticationResponse();

    std::string error;
    std::string connection_id;
    std::string expire_time;

protected:
    void write_fields(rapidjson::Document& document) const override;
    void read_fields(const rapidjson::Value& object) override;
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
