/*
 * Builds the text of a JSON object with three leading members (type, protocol version and current
 * time) followed by the caller's members, all written as strings. They appear in the order given,
 * and a repeated name is written twice.
 */
#include "testservers/JsonText.h"

#include <ctime>

#include "json/JsonRapidJson.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

std::string json_object_text(const std::string& message_type,
                             const std::vector<std::pair<std::string, std::string>>& members) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char timestamp[32];
    // UTC without separators or zone, 15 characters for a four-digit year.
    std::strftime(timestamp, sizeof timestamp, "%Y%m%dT%H%M%S", &tm);

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("message_type");
    // The explicit length keeps a zero byte inside the text, which the writer escapes, from
    // cutting it short.
    writer.String(message_type.c_str(), static_cast<rapidjson::SizeType>(message_type.size()));
    writer.Key("protocol_version");
    writer.Int(2);
    writer.Key("message_timestamp");
    writer.String(timestamp);
    for (const auto& member : members) {
        writer.Key(member.first.c_str(), static_cast<rapidjson::SizeType>(member.first.size()));
        writer.String(member.second.c_str(),
                      static_cast<rapidjson::SizeType>(member.second.size()));
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
