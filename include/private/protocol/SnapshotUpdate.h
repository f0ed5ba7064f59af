#pragma once

#include <boost/uuid/uuid.hpp>
#include <string>
#include <zmq.hpp>

#include "protocol/MessageWithTopic.h"

namespace Norvane::Quessel {

// One record of an out-of-band snapshot. The record's payload frame (frame 4) is taken over
// without a copy, leaving that frame of the multipart empty.
class SnapshotUpdate final : public MessageWithTopic {
public:
    SnapshotUpdate();
    ~SnapshotUpdate() override;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    zmq::message_t& get_message_binary() { return message_binary_; }

private:
    boost::uuids::uuid request_id_{};
    std::string subject_;
    zmq::message_t message_binary_;
};

}  // namespace Norvane::Quessel
