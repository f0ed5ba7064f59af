/*
 * Asks to subscribe to a topic, with its options held as the text that goes on the wire. The
 * constructor does the conversions, so writing and reading only move strings.
 */
#include "json/JsonSubscribeRequest.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

SubscribeRequest::SubscribeRequest(const std::string& topic, QXConsumer::SnapshotMode snapshot_mode,
                                   QXConsumer::DataMode data_mode, bool compress)
    : JsonMessage("subscribe_request"),
      topic(topic),
      snapshot_required(flag_text(snapshot_mode == QXConsumer::SNAPSHOT)),
      data_mode(data_mode_text(data_mode)),
      compress(flag_text(compress)) {}

void SubscribeRequest::write_fields(rapidjson::Document& document) const {
    JsonMessage::write_fields(document);
    add_string(document, "topic", topic);
    add_string(document, "snapshot_required", snapshot_required);
    add_string(document, "data_mode", data_mode);
    add_string(document, "compress", compress);
}

void SubscribeRequest::read_fields(const rapidjson::Value& object) {
    JsonMessage::read_fields(object);
    get_string_member(object, "topic", topic);
    // Flags are read as strings; a JSON true is ignored.
    get_string_member(object, "snapshot_required", snapshot_required);
    get_string_member(object, "data_mode", data_mode);
    get_string_member(object, "compress", compress);
}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
