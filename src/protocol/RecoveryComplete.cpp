#include "protocol/RecoveryComplete.h"

#include "protocol/OneTimeTopic.h"

#include "zarn/zarn_Log.h"
#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

RecoveryComplete::RecoveryComplete()
    : MessageWithTopic(ServerMessages::RECOVERY, ServerMessages::RECOVERY_COMPLETE) {}

RecoveryComplete::~RecoveryComplete() = default;

bool RecoveryComplete::parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) {
    if (!MessageWithTopic::parse(header, multipart))
        return false;
    // The topic is the recovery's one-time topic; only its form is checked.
    // The strict text form of a UUID, nothing before or after.
    if (get_topic().size() != ONE_TIME_TOPIC_LENGTH || !is_uuid_text_at(get_topic(), 0)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "RecoveryComplete topic " << zarn::printable(get_topic())
                                                                 << " is not a valid uuid");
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
