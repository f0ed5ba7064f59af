/*
 * Sends one string, key, in a message of type configuration_request. JsonMessage::serialize and
 * deserialize call the two overrides.
 */
#include "json/JsonConfigurationRequest.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

ConfigurationRequest::ConfigurationRequest(const std::string& key)
    : JsonMessage("configuration_request"), key(key) {}

void ConfigurationRequest::write_fields(rapidjson::Document& document) const {
    JsonMessage::write_fields(document);
    add_string(document, "key", key);
}

void ConfigurationRequest::read_fields(const rapidjson::Value& object) {
    JsonMessage::read_fields(object);
    // Without a string member here, the value given to the constructor stays.
    get_string_member(object, "key", key);
}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
