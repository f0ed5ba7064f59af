#include "protocol/RecoveryComplete.h"

#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {

namespace {

// The strict text form of a UUID: 36 characters, hexadecimal digits of either case in groups
// 8-4-4-4-12 separated by hyphens, nothing before or after.
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_uuid_text(const std::string& text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_position ? text[i] != '-' : !is_hex_digit(text[i]))
            return false;
    }
    return true;
}

}  // namespace

RecoveryComplete::RecoveryComplete()
    : MessageWithTopic(ServerMessages::RECOVERY, ServerMessages::RECOVERY_COMPLETE) {}

RecoveryComplete::~RecoveryComplete() = default;

bool RecoveryComplete::parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) {
    if (!MessageWithTopic::parse(header, multipart))
        return false;
    // The topic is the recovery's one-time topic; only its form is checked.
    if (!is_uuid_text(get_topic())) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "RecoveryComplete topic " << get_topic() << " is not a valid uuid");
        return false;
    }
    return ServerMessages::read_uint32_frame(multipart, 2, expected_message_count_);
}

std::string RecoveryComplete::to_string() const {
    return MessageWithTopic::to_string() + " expected message count [" +
           std::to_string(expected_message_count_) + "]" + " actual message count [" +
           std::to_string(actual_message_count_) + "]";
}

}  // namespace Norvane::Quessel
