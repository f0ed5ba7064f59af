#pragma once

#include <zmq_addon.hpp>

#include "channels/ChannelOptions.h"
#include "channels/DataChannel.h"
#include "protocol/Header.h"

namespace Norvane::Quessel {

// Receives the records of time-range recoveries from the broadcast server's recovery endpoint.
// The engine subscribes the channel to the one-time topic the server granted for a request; the
// records that arrive on it are decoded and queued for the application's recovery callbacks, and
// the end-of-recovery message reaches the message callback with the number of records that were
// queued for its one-time topic. A record that cannot be decoded is not counted, so the engine
// sees the loss when it compares that number with the one the server sent.
//
// The channel is also a data queue: the collector polls get_notify_socket and drains the
// records (on its own thread; the queue has a lock of its own).
class RecoveryChannel : public DataChannel {
public:
    // Opens no socket and leaves the notification queue closed: both are made on the component
    // thread by start().
    explicit RecoveryChannel(const ChannelOptions& options);
    ~RecoveryChannel() override;

    RecoveryChannel(const RecoveryChannel&) = delete;
    RecoveryChannel& operator=(const RecoveryChannel&) = delete;

protected:
    void create_sockets() override;

private:
    void on_recovery_message(zmq::multipart_t& message);
    void on_recovery_update(zmq::multipart_t& message);
    void on_recovery_complete(zmq::multipart_t& message);

    // Of the message being handled; component thread only.
    ServerMessages::Header header;
};

}  // namespace Norvane::Quessel
