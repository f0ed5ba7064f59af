#pragma once

#include <string>

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// The authentication server's verdict on the client's key: an empty error when
// it was accepted.
class KeyExchangeComplete : public JsonMessage {
public:
    KeyExchangeComplete();

    std::string error;

protected:
    void write_fields(rapidjson::Document& document) const override;
    void read_fields(const rapidjson::Value& object) override;
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
