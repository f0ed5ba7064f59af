#pragma once

#include <boost/uuid/uuid.hpp>
#include <string>

#include "protocol/FinalSnapshotMessage.h"

namespace Norvane::Quessel {

// A snapshot that failed, with the server's reason (also built locally on a time-out).
class SnapshotError final : public FinalSnapshotMessage {
public:
    SnapshotError();
    SnapshotError(const boost::uuids::uuid& request_id, const std::string& one_time_topic,
                  const std::string& error_message);
    ~SnapshotError() override;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    const std::string& get_error_message() const { return error_message_; }

private:
    std::string error_message_;
};

}  // namespace Norvane::Quessel
