#pragma once

#include <memory>

#include "protocol/MessageHandlerMap.h"
#include "protocol/ServerMessage.h"

namespace Norvane::Quessel {

// Routes server messages by their type byte, read as a Key (one of the type enumerations).
template <typename Key>
class BroadcastMessageHandlerMap : public MessageHandlerMap<Key, std::shared_ptr<ServerMessage>> {
public:
    // An empty message has no type: it gets -1, the "not of this kind" value of every type
    // enumeration, and so reaches the default handler unless a handler is stored under -1.
    Key get_key(const std::shared_ptr<ServerMessage>& message) const override {
        if (!message)
            return static_cast<Key>(-1);
        return static_cast<Key>(message->get_type());
    }
};

}  // namespace Norvane::Quessel
