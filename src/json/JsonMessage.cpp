#include "json/JsonMessage.h"

#include <chrono>
#include <cstdio>

#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

namespace {

const std::int32_t kProtocolVersion = 2;

// Civil date of a day count since 1970-01-01 in the proleptic Gregorian
// calendar; needs no time-zone database and no thread-unsafe C library call.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string format_utc_timestamp(std::int64_t seconds_since_epoch) {
    std::int64_t days = seconds_since_epoch / 86400;
    std::int64_t rest = seconds_since_epoch % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    char text[32];
    std::snprintf(text, sizeof(text), "%04lld%02u%02uT%02u%02u%02u", static_cast<long long>(year),
                  month, day, static_cast<unsigned>(rest / 3600),
                  static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60));
    return text;
}

std::string data_mode_text(QXConsumer::DataMode data_mode) {
    switch (data_mode) {
        case QXConsumer::REAL_TIME:
            return "RT";
        case QXConsumer::DELAYED:
            return "DL";
        case QXConsumer::CANNED:
            return "CANNED";
    }
    return std::string();
}

std::string flag_text(bool flag) {
    return flag ? "Y" : "N";
}

namespace {

// The string member named key, or null when it is absent or not a JSON string.
const rapidjson::Value* string_member(const rapidjson::Value& object, const std::string& key) {
    if (!object.IsObject())
        return nullptr;
    const rapidjson::Value name(rapidjson::StringRef(key.data(), key.size()));
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsString())
        return nullptr;
    return &member->value;
}

}  // namespace

bool get_string_member(const rapidjson::Value& object, const std::string& key, std::string& out) {
    const rapidjson::Value* value = string_member(object, key);
    if (value == nullptr)
        return false;
    // The text ends at an escaped NUL, as every C string of the protocol does.
    out = value->GetString();
    return true;
}

bool get_whole_string_member(const rapidjson::Value& object, const std::string& key,
                             std::string& out) {
    const rapidjson::Value* value = string_member(object, key);
    if (value == nullptr)
        return false;
    out.assign(value->GetString(), value->GetStringLength());
    return true;
}

JsonMessage::JsonMessage(const std::string& message_type)
    : message_type(message_type),
      protocol_version(kProtocolVersion),
      message_timestamp(format_utc_timestamp(now_seconds())) {}

std::string JsonMessage::serialize() const {
    rapidjson::Document document;
    document.SetObject();
    write_fields(document);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

Error JsonMessage::deserialize(const std::string& text) {
    // The parser takes a NUL byte for the end of the text; no JSON text holds
    // one, so a NUL means bytes that would otherwise go unchecked.
    const bool has_nul = text.find('\0') != std::string::npos;
    rapidjson::Document document;
    if (!has_nul) {
        // The iterative parser accepts exactly what the recursive one does, but
        // deeply nested input from a peer cannot exhaust the stack.
        document.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
    }
    if (has_nul || document.HasParseError() || !document.IsObject()) {
        // The text is a peer's: quoted as every text a peer sends is.
        return Error(Error::INVALID,
                     "Could not parse json message: " + zarn::printable_excerpt(text));
    }
    read_fields(document);
    return Error::NoError;
}

void JsonMessage::write_fields(rapidjson::Document& document) const {
    add_string(document, "message_type", message_type);
    document.AddMember("protocol_version", protocol_version, document.GetAllocator());
    add_string(document, "message_timestamp", message_timestamp);
}

void JsonMessage::read_fields(const rapidjson::Value& object) {
    if (!object.IsObject())
        return;
    get_string_member(object, "message_type", message_type);
    const auto version = object.FindMember("protocol_version");
    if (version != object.MemberEnd() && version->value.IsInt()) {
        protocol_version = version->value.GetInt();
    }
    get_string_member(object, "message_timestamp", message_timestamp);
}

void JsonMessage::add_string(rapidjson::Document& document, const char* key,
                             const std::string& value) {
    auto& allocator = document.GetAllocator();
    document.AddMember(rapidjson::StringRef(key), rapidjson::Value(value.c_str(), allocator),
                       allocator);
}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
