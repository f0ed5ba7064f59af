#pragma once

#include <string>

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// One side's public key for the key exchange; error holds the server's reason
// when it fails the exchange.
class PublicKeyMessage : public JsonMessage {
public:
    // Receives the server's key.
    PublicKeyMessage();
    // Sends the client's own key.
    explicit PublicKeyMessage(const std::string& public_key);

    std::string public_key;
    std::string error;

protected:
    void write_fields(rapidjson::Document& document) const override;
    void read_fields(const rapidjson::Value& object) override;
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
