/*
 * Adds an error string to the common fields of a key_exchange_complete message.
 */
#include "json/JsonKeyExchangeComplete.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

KeyExchangeComplete::KeyExchangeComplete() : JsonMessage("key_exchange_complete") {}

void KeyExchangeComplete::write_fields(rapidjson::Document& document) const {
    JsonMessage::write_fields(document);
    // Written even when empty, so the member is then present as "" rather than missing.
    add_string(document, "error", error);
}

void KeyExchangeComplete::read_fields(const rapidjson::Value& object) {
    JsonMessage::read_fields(object);
    get_string_member(object, "error", error);
}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
