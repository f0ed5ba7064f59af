#pragma once

#include <string>

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// Asks the broadcast server for a topic's data, with or without a snapshot first.
class SubscribeRequest : public JsonMessage {
public:
    SubscribeRequest(const std::string& topic, QXConsumer::SnapshotMode snapshot_mode,
                     QXConsumer::DataMode data_mode, bool compress);

    std::string topic;
    std::string snapshot_required;
    std::string data_mode;
    std::string compress;

protected:
    void write_fields(rapidjson::Document& document) const override;
    void read_fields(const rapidjson::Value& object) override;
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
