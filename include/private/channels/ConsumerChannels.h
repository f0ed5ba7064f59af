#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <yrd/LockingUuidGenerator.h>
#include <yrd/TimerManager.h>
#include <boost/uuid/uuid.hpp>

#include "channels/ChannelMapping.h"
#include "channels/ChannelOptions.h"
#include "channels/ComponentFactories.h"
#include "channels/ConsumerChannelTypes.h"
#include "channels/SocketSettings.h"
#include "channels/ZmqComponent.h"

namespace Norvane::Quessel {

class ControlChannel;
class RecoveryChannel;
class OutOfBandSnapshotChannel;

// The three server channels of one consumer: control, recovery and out-of-band snapshot. The
// set gives each a fresh id and the callbacks the engine wants for it, registers it in the
// consumer's channel registry (without an address: the engine fills that in when it connects
// the channel), starts it, and hands the channels out by type. Market-data subscribers are not
// part of it.
//
// All three channels run once the constructor has returned; destroying the set stops them.
// The channels are never replaced, so the getters may be called from any thread.
class ConsumerChannels {
public:
    using MessageCallback = ChannelOptions::MessageCallback;
    using StatusCallback = ChannelOptions::StatusCallback;
    using ChannelFactory = std::function<std::shared_ptr<ZmqComponent>(const ChannelOptions&)>;

    struct Options {
        std::shared_ptr<yrd::LockingUuidGenerator> uuid_generator;
        // The message callback for a channel of the given type.
        std::function<MessageCallback(ConsumerChannelTypes::Channel)> message_callback_factory;
        ComponentFactories factories;
        // The status callback for the channel with the given id.
        std::function<StatusCallback(const boost::uuids::uuid&)> status_callback_factory;
        SocketSettings socket_settings;
        std::shared_ptr<yrd::TimerManager> timer_manager;
    };

    // Builds, registers and starts the three channels, in the order control, recovery,
    // out-of-band snapshot; each channel's status callback is called once with false just
    // before that channel starts. Throws std::invalid_argument without a registry or a UUID
    // generator; an empty callback factory, or one returning an empty callback, throws
    // std::bad_function_call. On any exception the channels already started are stopped.
    ConsumerChannels(const Options& options, std::shared_ptr<ChannelMapping> mapping);

    ConsumerChannels(const ConsumerChannels&) = delete;
    ConsumerChannels& operator=(const ConsumerChannels&) = delete;

    // Empty pointers only if the element is not of the expected class.
    std::shared_ptr<ControlChannel> get_control_channel() const;
    std::shared_ptr<RecoveryChannel> get_recovery_channel() const;
    std::shared_ptr<OutOfBandSnapshotChannel> get_out_of_band_snapshot_channel() const;

private:
    std::vector<std::shared_ptr<ZmqComponent>> create(const Options& options);

    std::shared_ptr<ChannelMapping> mapping;
    // Index 0 control, 1 recovery, 2 out-of-band snapshot.
    std::vector<std::shared_ptr<ZmqComponent>> channels;
};

}  // namespace Norvane::Quessel
