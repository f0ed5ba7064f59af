#include "json/JsonEndpointsResponse.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

EndpointsResponse::EndpointsResponse() : JsonMessage("endpoints_response") {}

void EndpointsResponse::write_fields(rapidjson::Document& document) const {
    JsonMessage::write_fields(document);
    add_string(document, "broadcast_host", broadcast_host);
    add_string(document, "broadcast_control", broadcast_control);
    add_string(document, "broadcast_recovery", broadcast_recovery);
    add_string(document, "broadcast_snapshot", broadcast_snapshot);
    add_string(document, "otp_auth_host", otp_auth_host);
    add_string(document, "otp_auth_service", otp_auth_service);
    add_string(document, "orvo_auth_host", orvo_auth_host);
    add_string(document, "orvo_auth_service", orvo_auth_service);
}

void EndpointsResponse::read_fields(const rapidjson::Value& object) {
    JsonMessage::read_fields(object);
    // Whole, a NUL included: each value is checked before it is used, and one that a NUL would
    // cut short (a host, whose resolver stops there) is refused rather than taken in part.
    get_whole_string_member(object, "broadcast_host", broadcast_host);
    get_whole_string_member(object, "broadcast_control", broadcast_control);
    get_whole_string_member(object, "broadcast_recovery", broadcast_recovery);
    get_whole_string_member(object, "broadcast_snapshot", broadcast_snapshot);
    get_whole_string_member(object, "otp_auth_host", otp_auth_host);
    get_whole_string_member(object, "otp_auth_service", otp_auth_service);
    get_whole_string_member(object, "orvo_auth_host", orvo_auth_host);
    get_whole_string_member(object, "orvo_auth_service", orvo_auth_service);
}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
