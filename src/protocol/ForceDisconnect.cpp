/*
 * Control message that carries the reason for a disconnect, either given to the constructor or
 * read from frame 1.
 */
#include "protocol/ForceDisconnect.h"

#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

ForceDisconnect::ForceDisconnect(const std::string& reason)
    : ServerMessage(ServerMessages::CONTROL, ServerMessages::FORCE_DISCONNECT), reason_(reason) {}

ForceDisconnect::~ForceDisconnect() = default;

bool ForceDisconnect::parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) {
    return ServerMessage::parse(header, multipart) &&
           ServerMessages::read_string_frame(multipart, 1, reason_);
}

std::string ForceDisconnect::to_string() const {
    // The reason may be received text, so it is escaped before printing.
    return ServerMessage::to_string() + " reason [" + zarn::printable(reason_) + "]";
}

}  // namespace Norvane::Quessel
