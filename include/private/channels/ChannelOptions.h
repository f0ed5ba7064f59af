#pragma once

#include <functional>
#include <memory>

#include <boost/uuid/uuid.hpp>

#include "channels/ComponentFactories.h"
#include "channels/SocketSettings.h"
#include "protocol/ServerMessage.h"
#include "yrd/TimerManager.h"

namespace Norvane {
namespace Quessel {

// What the constructors of the control, recovery and out-of-band snapshot channels receive.
// A channel copies what it needs; the value is discarded once the constructor returns.
struct ChannelOptions {
    // true: the channel's server socket is connected; false: disconnected or closed.
    using StatusCallback = std::function<void(bool)>;
    // Every server message the channel received or made. Must not block.
    using MessageCallback = std::function<void(const std::shared_ptr<ServerMessage>&)>;

    boost::uuids::uuid id{};
    StatusCallback status_callback;
    MessageCallback message_callback;
    ComponentFactories factories;
    SocketSettings socket_settings;
    std::shared_ptr<yrd::TimerManager> timer_manager;
};

}  // namespace Quessel
}  // namespace Norvane
