#pragma once

#include <cstdint>
#include <string>

#include "json/JsonRapidJson.h"

#include "Error.h"
#include "QXConsumer.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// A request to, or an answer from, the authentication server or the control
// channel: one flat JSON object whose first members are "message_type",
// "protocol_version" and "message_timestamp". Derived classes add their own
// members after these, as public data named after their keys.
class JsonMessage {
public:
    // Sets protocol_version 2 and message_timestamp to the current UTC second.
    explicit JsonMessage(const std::string& message_type);
    virtual ~JsonMessage() = default;

    // Compact JSON text: no whitespace, members in the order they are written.
    std::string serialize() const;

    // Reads the members present with the right JSON type from one JSON object
    // and leaves the others as they are. Text that is not a single JSON object
    // gives INVALID, "Could not parse json message: " and the text as
    // zarn::printable_excerpt quotes it, and changes nothing.
    Error deserialize(const std::string& text);

    std::string message_type;
    std::int32_t protocol_version;
    std::string message_timestamp;

protected:
    // Overrides call the base first, so the base keys always lead.
    virtual void write_fields(rapidjson::Document& document) const;
    virtual void read_fields(const rapidjson::Value& object);

    // Adds a string member; the value is copied and cut at its first NUL.
    static void add_string(rapidjson::Document& document, const char* key,
                           const std::string& value);
};

// Reads the string member named key (its first occurrence) up to its first NUL.
// False, with out unchanged, when the member is absent or not a JSON string.
bool get_string_member(const rapidjson::Value& object, const std::string& key, std::string& out);
// As get_string_member, but the whole value, a NUL in it and what follows included: for values
// that are checked before use, so that a NUL is refused rather than cutting the value short.
bool get_whole_string_member(const rapidjson::Value& object, const std::string& key,
                             std::string& out);

// "%Y%m%dT%H%M%S" of a UTC time given in whole seconds since 1970.
std::string format_utc_timestamp(std::int64_t seconds_since_epoch);

// "RT", "DL", "CANNED" for the three data modes, empty for any other value.
std::string data_mode_text(QXConsumer::DataMode data_mode);

// "Y" or "N".
std::string flag_text(bool flag);

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
