/*
 * Holds the header fields that server messages share. A new object starts with version 1 and the
 * current time, and parse replaces these with the decoded header's values.
 */
#include "protocol/ServerMessage.h"

#include <chrono>
#include <sstream>

#include "protocol/WallClock.h"

namespace Norvane::Quessel {

ServerMessage::ServerMessage(ServerMessages::MessageSource source, uint8_t type)
    : source_(source), version_(1), type_(type), timestamp_(now_ns()) {}

ServerMessage::~ServerMessage() = default;

bool ServerMessage::parse(const ServerMessages::Header& header, zmq::multipart_t&) {
    // source_ is left alone: the header does not carry it, so it stays as the constructor set it.
    version_ = header.version;
    type_ = header.type;
    timestamp_ = header.timestamp;
    return true;
}

std::string ServerMessage::to_string() const {
    std::ostringstream os;
    os << " version [" << static_cast<unsigned>(version_) << "]";
    switch (source_) {
        case ServerMessages::STREAMING:
            os << " streaming";
            break;
        case ServerMessages::CONTROL:
            os << " control";
            break;
        case ServerMessages::RECOVERY:
            os << " recovery";
            break;
    }
    // The source is passed along because a type number only has a name within its own source.
    os << " type [" << ServerMessages::type_to_string(type_, source_) << "]";
    os << " timestamp [" << timestamp_ << "]";
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const ServerMessage& message) {
    return os << "{" << message.to_string() << " }";
}

}  // namespace Norvane::Quessel
