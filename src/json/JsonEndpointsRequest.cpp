/*
 * Adds one optional flag to the common message fields.
 */
#include "json/JsonEndpointsRequest.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

EndpointsRequest::EndpointsRequest() : JsonMessage("endpoints_request"), inhouse_request(false) {}

void EndpointsRequest::write_fields(rapidjson::Document& document) const {
    JsonMessage::write_fields(document);
    // False is expressed by leaving the member out.
    if (inhouse_request)
        document.AddMember("inhouse_request", true, document.GetAllocator());
}

void EndpointsRequest::read_fields(const rapidjson::Value& object) {
    JsonMessage::read_fields(object);
    // The base call returns quietly on a non-object, but FindMember requires an object.
    if (!object.IsObject())
        return;
    const auto member = object.FindMember("inhouse_request");
    // An absent member does not reset the flag to false.
    if (member != object.MemberEnd() && member->value.IsBool()) {
        inhouse_request = member->value.GetBool();
    }
}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
