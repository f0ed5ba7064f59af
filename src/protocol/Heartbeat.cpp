/*
 * Control message with a request id in frame 1 and a local timed-out mark.
 */
#include "protocol/Heartbeat.h"

#include <boost/uuid/uuid_io.hpp>

namespace Norvane::Quessel {

Heartbeat::Heartbeat(bool timed_out)
    : ServerMessage(ServerMessages::CONTROL, ServerMessages::HEARTBEAT), timed_out_(timed_out) {}

Heartbeat::~Heartbeat() = default;

bool Heartbeat::parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) {
    // timed_out_ is not in the frames: parse leaves it as the constructor set it.
    return ServerMessage::parse(header, multipart) &&
           ServerMessages::read_uuid_frame(multipart, 1, request_id_);
}

std::string Heartbeat::to_string() const {
    return ServerMessage::to_string() + " request id [" + boost::uuids::to_string(request_id_) +
           "]" + " timed out [" + (timed_out_ ? "1" : "0") + "]";
}

}  // namespace Norvane::Quessel
