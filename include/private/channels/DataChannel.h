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
#include "datapath/DropRun.h"
#include "datapath/IDataQueue.h"
#include "datapath/NotifyQueue.h"
#include "datapath/QueuedMessage.h"
#include "protocol/ServerMessage.h"

namespace Norvane::Quessel {

// What the recovery and the out-of-band snapshot channels share: one XSUB socket on a broadcast
// server's endpoint with a connection monitor, the requests that drive it (CONNECT,
// DISCONNECT, SUBSCRIBE and UNSUBSCRIBE of one-time topics), a notification queue of decoded
// records that the collector drains, and the count of records queued per one-time topic that
// the final message of a recovery or snapshot reports.
class DataChannel : public ZmqComponent, public IDataQueue {
public:
    using MessageCallback = ChannelOptions::MessageCallback;
    using StatusCallback = ChannelOptions::StatusCallback;

    // How a data channel names itself in its log lines and request answers.
    struct Texts {
        std::string component;  // "RecoveryChannel": the unknown-request log line
        std::string lower;      // "recovery channel": "Disconnected <lower> <id> from ..."
        std::string capital;    // "Recovery channel": "<capital> connected to ...", subscriptions
    };

    // Closes the socket if the component thread never did.
    ~DataChannel() override;

    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    uint64_t get_notify_socket() override;
    bool drain(QueuedBatch& out) override;

protected:
    // Opens no socket and leaves the notification queue closed: both are made on the component
    // thread by open_data_socket.
    DataChannel(const std::string& base_name, Texts texts, const ChannelOptions& options);

    // Component thread, from create_sockets: opens the notification queue (the process ends
    // with `queue_failure` when it cannot), makes the XSUB socket, registers it as get_name() +
    // `socket_role` with `handler`, and runs its monitor on a thread of its own. A monitor that
    // cannot be made is logged ("Failed to start monitor: ") and the channel works on without
    // connection events.
    void open_data_socket(const std::string& socket_role, MessageHandler handler,
                          const char* queue_failure);
    // Component thread: stops the monitor, joins its thread, detaches it and closes the socket.
    // The detached monitor cannot see the closing, so the status callback hears false here.
    void close_sockets() override;
    // Answers CONNECT, DISCONNECT, SUBSCRIBE and UNSUBSCRIBE (request frame 0 is the type); any
    // other type is UNKNOWN_REQUEST.
    Error handle_request(zmq::multipart_t& request, zmq::multipart_t& reply) override;

    // A record's topic: the one-time topic, one separator (not examined) and the subscribed
    // topic, which becomes the record's topic. False, after an ERROR line that begins with
    // `kind` ("Recovery message", "Snapshot update"), when nothing follows the one-time topic;
    // false also, the record being dropped and counted (a WARN line when a run of such drops
    // starts and one with its count when it ends), when the channel is not subscribed to that
    // one-time topic.
    bool take_record_topic(const char* kind, const char* topic, size_t size, QueuedMessage& record);
    // Queues a decoded record and counts it for the one-time topic of the last topic taken.
    // Only queued records are counted (a full queue drops the record), so a final message
    // reports what the application got.
    void queue_record(std::unique_ptr<QueuedMessage>& record);
    // The records queued for a one-time topic since its last report, which starts a new count;
    // false when the channel is not subscribed to it.
    bool take_count(const std::string& one_time_topic, int32_t& count);
    // Hands a server message to the message callback, when there is one.
    void deliver(const std::shared_ptr<ServerMessage>& message);

    // The pools of this channel's records, apart from the Workers' and the process-wide ones.
    const MD::MD_Message::Allocator& record_allocator() const { return allocator_; }

private:
    void start_monitor();
    void close_data_socket();
    Error connect_socket(const std::string& address);
    Error disconnect_socket(const std::string& address);
    Error subscription(int32_t type, const zmq::message_t& topic);

    const Texts texts_;
    MessageCallback message_callback_;
    StatusCallback status_callback_;
    std::shared_ptr<yrd::TimerManager> timer_manager_;
    SocketSettings socket_settings_;
    MD::MD_Message::Allocator allocator_;
    NotifyQueue notify_queue_;
    std::shared_ptr<yrd::ISocket> data_socket_;
    std::shared_ptr<yrd::ISocketMonitor> monitor_;
    std::thread monitor_thread_;
    // Records queued per subscribed one-time topic and not yet reported: an entry from the
    // SUBSCRIBE of its one-time topic to its UNSUBSCRIBE. Component thread only.
    std::map<std::string, int32_t> message_counts_;
    std::string current_one_time_topic_;
    DropRun ungranted_;  // records of one-time topics not subscribed to; component thread only
};

}  // namespace Norvane::Quessel
