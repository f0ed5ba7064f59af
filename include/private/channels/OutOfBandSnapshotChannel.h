#pragma once

#include <memory>

#include <zmq_addon.hpp>

#include "channels/ChannelOptions.h"
#include "channels/DataChannel.h"
#include "protocol/FinalSnapshotMessage.h"
#include "protocol/MessageDemux.h"
#include "protocol/ServerMessage.h"
#include "protocol/ServerMessages.h"
#include "protocol/SnapshotUpdate.h"

namespace Norvane::Quessel {

// Receives out-of-band snapshots (a snapshot of one topic asked for outside the subscriptions)
// from the broadcast server's snapshot endpoint. The engine subscribes the channel to the
// one-time topic the server granted; the snapshot's records are decoded, given the fields read
// from their topic and queued for the application's out-of-band snapshot callbacks; the final
// message (completion or error) reaches the message callback with the number of records that
// were queued for its one-time topic.
//
// Every received message goes through the streaming-message parser and a handler map keyed by
// the streaming message type. The channel is also a data queue that the collector drains.
class OutOfBandSnapshotChannel : public DataChannel {
public:
    using Demux = MessageDemux<zmq::multipart_t&, ServerMessages::StreamingType,
                               std::shared_ptr<ServerMessage>>;

    // Builds the dispatch; opens no socket and leaves the notification queue closed: both are
    // made on the component thread by start().
    explicit OutOfBandSnapshotChannel(const ChannelOptions& options);
    ~OutOfBandSnapshotChannel() override;

    OutOfBandSnapshotChannel(const OutOfBandSnapshotChannel&) = delete;
    OutOfBandSnapshotChannel& operator=(const OutOfBandSnapshotChannel&) = delete;

protected:
    void create_sockets() override;

private:
    void on_snapshot_update(const std::shared_ptr<SnapshotUpdate>& update);
    void on_final_snapshot_message(const std::shared_ptr<FinalSnapshotMessage>& message);
    void on_unhandled_message(const std::shared_ptr<ServerMessage>& message);

    std::shared_ptr<Demux> demux;
};

}  // namespace Norvane::Quessel
