#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <md/MD_Message.h>
#include <yrd/ISocket.h>
#include <yrd/ISocketMonitor.h>
#include <yrd/TimerManager.h>
#include <zmq_addon.hpp>

#include "Error.h"
#include "channels/ChannelOptions.h"
#include "channels/SocketSettings.h"
#include "channels/ZmqComponent.h"
#include "datapath/IDataQueue.h"
#include "datapath/NotifyQueue.h"
#include "datapath/QueuedMessage.h"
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
class OutOfBandSnapshotChannel : public ZmqComponent, public IDataQueue {
public:
    using MessageCallback = ChannelOptions::MessageCallback;
    using StatusCallback = ChannelOptions::StatusCallback;
    using Demux = MessageDemux<zmq::multipart_t&, ServerMessages::StreamingType,
                               std::shared_ptr<ServerMessage>>;

    // Builds the dispatch; opens no socket and leaves the notification queue closed: both are
    // made on the component thread by start().
    explicit OutOfBandSnapshotChannel(const ChannelOptions& options);
    ~OutOfBandSnapshotChannel() override;

    OutOfBandSnapshotChannel(const OutOfBandSnapshotChannel&) = delete;
    OutOfBandSnapshotChannel& operator=(const OutOfBandSnapshotChannel&) = delete;

    uint64_t get_notify_socket() override;
    bool drain(std::deque<std::unique_ptr<QueuedMessage>>& out) override;

protected:
    void create_sockets() override;
    void close_sockets() override;
    Error handle_request(zmq::multipart_t& request, zmq::multipart_t& reply) override;

private:
    void on_snapshot_update(const std::shared_ptr<SnapshotUpdate>& update);
    void on_final_snapshot_message(const std::shared_ptr<FinalSnapshotMessage>& message);
    void on_unhandled_message(const std::shared_ptr<ServerMessage>& message);

    MessageCallback message_callback;
    StatusCallback status_callback;
    std::shared_ptr<yrd::ISocket> data_socket;
    std::thread monitor_thread;
    std::shared_ptr<yrd::ISocketMonitor> monitor;
    // Records queued per one-time topic and not yet reported; component thread only.
    std::map<std::string, int32_t> message_counts;
    NotifyQueue notify_queue;
    // The pools of this channel's records, apart from the workers' and the process-wide ones.
    MD::MD_Message::Allocator allocator;
    std::shared_ptr<Demux> demux;
    // Of the record being handled; component thread only.
    std::string current_topic;
    SocketSettings socket_settings;
    std::shared_ptr<yrd::TimerManager> timer_manager;
};

}  // namespace Norvane::Quessel
