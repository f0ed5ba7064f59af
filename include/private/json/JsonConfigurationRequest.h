#pragma once

#include <string>

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// Asks the broadcast server for a configuration file by name.
class ConfigurationRequest : public JsonMessage {
public:
    explicit ConfigurationRequest(const std::string& key);

    std::string key;

protected:
    void write_fields(rapidjson::Document& document) const override;
    void read_fields(const rapidjson::Value& object) override;
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
