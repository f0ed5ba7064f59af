#pragma once

#include <boost/uuid/uuid.hpp>
#include <string>

#include "protocol/ServerMessage.h"

namespace Norvane::Quessel {

// The server's answer to a client heartbeat; the control channel builds a timed-out one
// itself when the server has been silent for too long.
class Heartbeat final : public ServerMessage {
public:
    explicit Heartbeat(bool timed_out = false);
    ~Heartbeat() override;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    boost::uuids::uuid get_request_id() const { return request_id_; }
    bool is_timed_out() const { return timed_out_; }

private:
    boost::uuids::uuid request_id_{};
    bool timed_out_;
};

}  // namespace Norvane::Quessel
