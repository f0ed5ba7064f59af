#pragma once

#include <cstdint>

namespace Norvane::Quessel::ServerMessages {

// The decoded header frame of a binary server message: byte 0 holds the protocol version
// (high nibble) and the message type (low nibble), bytes 1 to 8 the server's timestamp in
// nanoseconds since 1970, big-endian.
struct Header {
    uint8_t version = 0;
    uint8_t type = 0;
    uint64_t timestamp = 0;
};

}  // namespace Norvane::Quessel::ServerMessages
