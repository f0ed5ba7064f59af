#pragma once

#include <cstdint>
#include <string>

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// Asks the broadcast server to replay a topic's data of a time range.
class TimeRecoveryRequest : public JsonMessage {
public:
    TimeRecoveryRequest(const std::string& topic, std::int64_t start, std::int64_t end,
                        QXConsumer::DataMode data_mode);

    std::string topic;
    std::string start_epoch;
    std::string end_epoch;
    std::string data_mode;

protected:
    void write_fields(rapidjson::Document& document) const override;
    void read_fields(const rapidjson::Value& object) override;
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
