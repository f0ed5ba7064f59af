#pragma once

#include <string>

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// A message whose content is encrypted with the exchanged key: the IV and the
// cipher text, each as lower-case hexadecimal.
class EncryptedMessage : public JsonMessage {
public:
    EncryptedMessage(const std::string& message_type, const std::string& iv,
                     const std::string& payload);

    std::string iv;
    std::string payload;

protected:
    void write_fields(rapidjson::Document& document) const override;
    void read_fields(const rapidjson::Value& object) override;
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
