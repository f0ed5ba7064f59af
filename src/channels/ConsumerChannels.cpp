#include "channels/ConsumerChannels.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <utility>

#include "channels/ControlChannel.h"
#include "channels/OutOfBandSnapshotChannel.h"
#include "channels/RecoveryChannel.h"

namespace Norvane::Quessel {

namespace {

std::shared_ptr<ZmqComponent> create_control_channel(const ChannelOptions& options) {
    return std::shared_ptr<ZmqComponent>(new ControlChannel(options));
}

std::shared_ptr<ZmqComponent> create_recovery_channel(const ChannelOptions& options) {
    return std::shared_ptr<ZmqComponent>(new RecoveryChannel(options));
}

std::shared_ptr<ZmqComponent> create_out_of_band_snapshot_channel(const ChannelOptions& options) {
    return std::shared_ptr<ZmqComponent>(new OutOfBandSnapshotChannel(options));
}

}  // namespace

ConsumerChannels::ConsumerChannels(const Options& options, std::shared_ptr<ChannelMapping> mapping)
    : mapping(std::move(mapping)) {
    if (!this->mapping) {
        throw std::invalid_argument("ConsumerChannels needs a channel registry");
    }
    if (!options.uuid_generator) {
        throw std::invalid_argument("ConsumerChannels needs a UUID generator");
    }
    channels = create(options);
}

std::vector<std::shared_ptr<ZmqComponent>> ConsumerChannels::create(const Options& options) {
    // Ordered by type, so the control channel runs before the recovery channel is
    // made, and that one before the out-of-band snapshot channel.
    const std::map<ConsumerChannelTypes::Channel, ChannelFactory> factories = {
        {ConsumerChannelTypes::CONTROL, &create_control_channel},
        {ConsumerChannelTypes::RECOVERY, &create_recovery_channel},
        {ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT, &create_out_of_band_snapshot_channel},
    };

    std::vector<std::shared_ptr<ZmqComponent>> result;
    result.reserve(factories.size());
    for (const auto& [type, factory] : factories) {
        ChannelOptions channel_options;
        channel_options.id = options.uuid_generator->generate();
        channel_options.status_callback = options.status_callback_factory(channel_options.id);
        channel_options.message_callback = options.message_callback_factory(type);
        if (!channel_options.message_callback) {
            // Refused here rather than on the channel's thread or the timer thread,
            // where the first message would meet it.
            throw std::bad_function_call();
        }
        channel_options.factories = options.factories;
        channel_options.socket_settings = options.socket_settings;
        channel_options.timer_manager = options.timer_manager;

        // A refused registration is not fatal here: the engine looks the channel up
        // by id when it connects it and reports what it cannot find.
        mapping->add(ChannelMapping::Details(channel_options.id, type));

        result.push_back(factory(channel_options));
        channel_options.status_callback(false);
        result.back()->start();
    }
    return result;
}

namespace {

template <class Channel>
std::shared_ptr<Channel> channel_at(const std::vector<std::shared_ptr<ZmqComponent>>& channels,
                                    size_t index) {
    return index < channels.size() ? std::dynamic_pointer_cast<Channel>(channels[index])
                                   : std::shared_ptr<Channel>();
}

}  // namespace

std::shared_ptr<ControlChannel> ConsumerChannels::get_control_channel() const {
    return channel_at<ControlChannel>(channels, 0);
}

std::shared_ptr<RecoveryChannel> ConsumerChannels::get_recovery_channel() const {
    return channel_at<RecoveryChannel>(channels, 1);
}

std::shared_ptr<OutOfBandSnapshotChannel> ConsumerChannels::get_out_of_band_snapshot_channel()
    const {
    return channel_at<OutOfBandSnapshotChannel>(channels, 2);
}

}  // namespace Norvane::Quessel
