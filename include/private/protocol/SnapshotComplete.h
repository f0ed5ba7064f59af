#pragma once

#include <cstdint>
#include <string>

#include "protocol/FinalSnapshotMessage.h"

namespace Norvane::Quessel {

// The end of a snapshot, with the number of records the server sent.
class SnapshotComplete final : public FinalSnapshotMessage {
public:
    SnapshotComplete();
    ~SnapshotComplete() override;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    uint32_t get_message_count() const { return message_count_; }

private:
    uint32_t message_count_ = 0;
};

}  // namespace Norvane::Quessel
