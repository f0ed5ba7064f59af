/*
 * Carries a public key and an error string in one message type, whichever constructor made it.
 */
#include "json/JsonPublicKeyMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

PublicKeyMessage::PublicKeyMessage() : JsonMessage("public_key") {}

PublicKeyMessage::PublicKeyMessage(const std::string& public_key)
    : JsonMessage("public_key"), public_key(public_key) {}

void PublicKeyMessage::write_fields(rapidjson::Document& document) const {
    JsonMessage::write_fields(document);
    // Both members go out every time: a message built from a key alone still holds an empty error.
    add_string(document, "public_key", public_key);
    add_string(document, "error", error);
}

void PublicKeyMessage::read_fields(const rapidjson::Value& object) {
    JsonMessage::read_fields(object);
    get_string_member(object, "public_key", public_key);
    get_string_member(object, "error", error);
}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
