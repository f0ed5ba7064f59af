/*
 * Asks for a snapshot of a topic in a given data mode, which is kept as protocol text rather than
 * as the enum.
 */
#include "json/JsonSnapshotRequest.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// The mode is converted once, here: REAL_TIME is stored and sent as "RT", DELAYED as "DL".
SnapshotRequest::SnapshotRequest(const std::string& topic, QXConsumer::DataMode data_mode)
    : JsonMessage("snapshot_request"), topic(topic), data_mode(data_mode_text(data_mode)) {}

void SnapshotRequest::write_fields(rapidjson::Document& document) const {
    JsonMessage::write_fields(document);
    add_string(document, "topic", topic);
    add_string(document, "data_mode", data_mode);
}

void SnapshotRequest::read_fields(const rapidjson::Value& object) {
    JsonMessage::read_fields(object);
    get_string_member(object, "topic", topic);
    get_string_member(object, "data_mode", data_mode);
}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
