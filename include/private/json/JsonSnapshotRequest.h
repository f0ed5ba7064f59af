#pragma once

#include <string>

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// Asks the broadcast server for an out-of-band snapshot of a topic.
class SnapshotRequest : public JsonMessage {
public:
    SnapshotRequest(const std::string& topic, QXConsumer::DataMode data_mode);

    std::string topic;
    std::string data_mode;

protected:
    void write_fields(rapidjson::Document& document) const override;
    void read_fields(const rapidjson::Value& object) override;
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
