#pragma once

#include <cstdint>
#include <string>

#include "protocol/MessageWithTopic.h"

namespace Norvane::Quessel {

// The end of a time-range recovery: the number of records the server sent, against the number
// the recovery channel received. The topic is the recovery's one-time topic, a UUID in text.
class RecoveryComplete final : public MessageWithTopic {
public:
    RecoveryComplete();
    ~RecoveryComplete() override;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    uint32_t get_expected_message_count() const { return expected_message_count_; }
    uint32_t get_actual_message_count() const { return actual_message_count_; }
    void set_actual_message_count(uint32_t count) { actual_message_count_ = count; }
    bool is_complete() const { return expected_message_count_ == actual_message_count_; }

private:
    uint32_t expected_message_count_ = 0;
    uint32_t actual_message_count_ = 0;
};

}  // namespace Norvane::Quessel
