#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "protocol/Header.h"
#include "protocol/ServerMessages.h"

namespace Norvane::Quessel {

// Base of every decoded binary server message. Messages are held by std::shared_ptr and
// receivers downcast to the class that the kind and the type name.
class ServerMessage {
public:
    virtual ~ServerMessage() = 0;

    // Fills the object from the header and the field frames. The base copies the header.
    virtual bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart);
    // One-line description for logs; subclasses append their fields.
    virtual std::string to_string() const;

    ServerMessages::MessageSource get_source() const { return source_; }
    uint8_t get_version() const { return version_; }
    uint8_t get_type() const { return type_; }

protected:
    // A locally built message: version 1, the given type, the current time.
    ServerMessage(ServerMessages::MessageSource source, uint8_t type);

private:
    ServerMessages::MessageSource source_;
    uint8_t version_;
    uint8_t type_;
    uint64_t timestamp_;
};

// Writes "{", the message's to_string and " }".
std::ostream& operator<<(std::ostream& os, const ServerMessage& message);

}  // namespace Norvane::Quessel
