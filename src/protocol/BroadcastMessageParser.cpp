/*
 * Turns a multipart message into a ServerMessage, tagged with the source fixed at construction.
 */
#include "protocol/BroadcastMessageParser.h"

namespace Norvane::Quessel {

BroadcastMessageParser::BroadcastMessageParser(int32_t source) : source_(source) {
    // Empty handlers make both callbacks callable before real ones are set.
    on_message = [](std::shared_ptr<ServerMessage>&) {};
    on_unparsed = [](zmq::multipart_t&) {};
}

BroadcastMessageParser::~BroadcastMessageParser() = default;

std::pair<bool, std::shared_ptr<ServerMessage>> BroadcastMessageParser::parse(
    zmq::multipart_t& multipart) {
    auto message =
        ServerMessages::parse(multipart, static_cast<ServerMessages::MessageSource>(source_));
    // Must precede the move, which leaves message null.
    const bool parsed = message != nullptr;
    return {parsed, std::move(message)};
}

}  // namespace Norvane::Quessel
