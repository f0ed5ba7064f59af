#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>

#include "protocol/MessageWithTopic.h"

namespace Norvane::Quessel {

// The common part of the two messages that end a snapshot: the request id (frame 2) and the
// one-time topic the records were published on (frame 3).
class FinalSnapshotMessage : public MessageWithTopic {
public:
    ~FinalSnapshotMessage() override;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    const boost::uuids::uuid& get_request_id() const { return request_id_; }
    const std::string& get_one_time_topic() const { return one_time_topic_; }
    // The number of snapshot records queued locally for the one-time topic.
    int32_t get_actual_message_count() const { return actual_message_count_; }
    void set_actual_message_count(int32_t count) { actual_message_count_ = count; }

protected:
    explicit FinalSnapshotMessage(uint8_t type);
    FinalSnapshotMessage(uint8_t type, const boost::uuids::uuid& request_id,
                         const std::string& one_time_topic);

private:
    boost::uuids::uuid request_id_{};
    std::string one_time_topic_;
    int32_t actual_message_count_ = 0;
};

}  // namespace Norvane::Quessel
