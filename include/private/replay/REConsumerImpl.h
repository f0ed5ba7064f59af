#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/QXConsumerImpl.h"
#include "engine/RESubscriptionMap.h"

namespace Norvane {
namespace Quessel {

class SubscribePermissionResponse;
class SubscribeResponse;

// The engine of a consumer in replay mode: the live engine's threads, queue, completion, events
// and data path, run against a replay host instead of the broadcast servers. The host is the
// options' replay host ("tcp://host:port"); nothing is authenticated or encrypted: requests go
// out as plain JSON and the one-time topics of its answers are plain text. Data subscribers
// connect to the same host at the ports its permissions name.
//
// Only connect and subscribe reach this engine with work to do: a successful CONNECT makes the
// session connected, authenticated and logged in at once, and nothing in replay mode ends it.
// Subscriptions live in a replay map of its own; the live map stays empty.
struct REConsumerImpl : QXConsumerImpl {
    // Builds and starts the whole live engine, then the replay map. Throws as the live engine
    // does.
    REConsumerImpl(const QXConsumerOptions& options, const ComponentFactories& factories);
    // Stops and joins every thread of the engine and its components before the replay map goes.
    ~REConsumerImpl() override;

    // Code 8 "Replay host is not set." when the options carry none; nothing is queued then.
    using QXConsumerImpl::connect;
    Error connect(bool async, const EventHandler& handler) override;
    void handle_connect(const std::shared_ptr<Command>& command) override;
    // Always without snapshot; the request goes out unencrypted.
    void handle_subscribe(const std::shared_ptr<Command>& command) override;
    // Subscribe permissions and responses and heartbeats; a notice line for the rest.
    void handle_control_message(const std::shared_ptr<Command>& command) override;
    // A notice only: nothing is closed and no recovery starts.
    void handle_heartbeat_timeout() override;
    std::shared_ptr<Subscriber> create_subscriber(uint16_t port) override;
    SubscriptionMap& subscription_map() override { return replay_subscriptions; }

    RESubscriptionMap replay_subscriptions;

private:
    void handle_control_type(Command& command, const std::shared_ptr<ServerMessage>& message);
    void on_subscribe_permission(Command& command,
                                 const std::shared_ptr<SubscribePermissionResponse>& response);
    void on_subscribe_response(Command& command,
                               const std::shared_ptr<SubscribeResponse>& response);
    // Forgets the topic's subscriptions that wait for their subscribe response: their
    // subscribers stop receiving the one-time topics and the workers forget them. Active
    // subscriptions of the topic are kept with their data.
    void drop_pending_subscriptions(const std::string& topic);
};

}  // namespace Quessel
}  // namespace Norvane
