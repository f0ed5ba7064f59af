#pragma once

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// Asks the authentication server where the servers are; inhouse_request asks
// for the in-house endpoints and is sent only when set.
class EndpointsRequest : public JsonMessage {
public:
    EndpointsRequest();

    bool inhouse_request;

protected:
    void write_fields(rapidjson::Document& document) const override;
    void read_fields(const rapidjson::Value& object) override;
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
