/*
 * Asks for a topic's data between two times. The constructor turns the numbers and the mode into
 * strings, and the overrides move only strings.
 */
#include "json/JsonTimeRecoveryRequest.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// A start of 1700000000 is stored as the decimal text "1700000000"; a negative value keeps its
// minus sign.
TimeRecoveryRequest::TimeRecoveryRequest(const std::string& topic, std::int64_t start,
                                         std::int64_t end, QXConsumer::DataMode data_mode)
    : JsonMessage("time_recovery_request"),
      topic(topic),
      start_epoch(std::to_string(start)),
      end_epoch(std::to_string(end)),
      data_mode(data_mode_text(data_mode)) {}

void TimeRecoveryRequest::write_fields(rapidjson::Document& document) const {
    JsonMessage::write_fields(document);
    add_string(document, "topic", topic);
    add_string(document, "start_epoch", start_epoch);
    add_string(document, "end_epoch", end_epoch);
    add_string(document, "data_mode", data_mode);
}

void TimeRecoveryRequest::read_fields(const rapidjson::Value& object) {
    JsonMessage::read_fields(object);
    get_string_member(object, "topic", topic);
    // Times must arrive as JSON strings: a bare number is skipped and the field keeps its former
    // value.
    get_string_member(object, "start_epoch", start_epoch);
    get_string_member(object, "end_epoch", end_epoch);
    get_string_member(object, "data_mode", data_mode);
}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
