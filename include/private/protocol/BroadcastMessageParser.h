#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <zmq_addon.hpp>

#include "protocol/MessageParser.h"
#include "protocol/ServerMessage.h"
#include "protocol/ServerMessages.h"

namespace Norvane::Quessel {

// Parses the binary server messages of one kind of channel. Both callbacks start as no-ops,
// so a parser that nobody wired swallows every outcome.
class BroadcastMessageParser
    : public MessageParser<zmq::multipart_t&, std::shared_ptr<ServerMessage>> {
public:
    explicit BroadcastMessageParser(int32_t source);
    ~BroadcastMessageParser() override;

    std::pair<bool, std::shared_ptr<ServerMessage>> parse(zmq::multipart_t& multipart) override;

private:
    int32_t source_;
};

}  // namespace Norvane::Quessel
