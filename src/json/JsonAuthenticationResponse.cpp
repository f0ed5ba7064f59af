/*
 * Adds an error, a connection id and an expiry time, all held as strings, to the common message
 * fields. JsonMessage::serialize and deserialize call the two overrides.
 */
#include "json/JsonAuthenticationResponse.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

AuthenticationResponse::AuthenticationResponse() : JsonMessage("authentication_response") {}

void AuthenticationResponse::write_fields(rapidjson::Document& document) const {
    JsonMessage::write_fields(document);
    add_string(document, "error", error);
    add_string(document, "connection_id", connection_id);
    add_string(document, "expire_time", expire_time);
}

void AuthenticationResponse::read_fields(const rapidjson::Value& object) {
    JsonMessage::read_fields(object);
    // An absent or non-string member leaves its field unchanged.
    get_string_member(object, "error", error);
    get_string_member(object, "connection_id", connection_id);
    get_string_member(object, "expire_time", expire_time);
}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
