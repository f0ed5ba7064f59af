/*
 * Base for messages that carry an iv and a payload; the subclass supplies the message type. Both
 * strings pass through as given, with no encryption here.
 */
#include "json/JsonEncryptedMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

EncryptedMessage::EncryptedMessage(const std::string& message_type, const std::string& iv,
                                   const std::string& payload)
    : JsonMessage(message_type), iv(iv), payload(payload) {}

void EncryptedMessage::write_fields(rapidjson::Document& document) const {
    JsonMessage::write_fields(document);
    // add_string stops at the first NUL, so raw binary would be cut short.
    add_string(document, "iv", iv);
    add_string(document, "payload", payload);
}

void EncryptedMessage::read_fields(const rapidjson::Value& object) {
    JsonMessage::read_fields(object);
    get_string_member(object, "iv", iv);
    get_string_member(object, "payload", payload);
}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
