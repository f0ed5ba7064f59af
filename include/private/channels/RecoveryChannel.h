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
class RecoveryChannel : public ZmqComponent, public IDataQueue {
public:
    using MessageCallback = ChannelOptions::MessageCallback;
    using StatusCallback = ChannelOptions::StatusCallback;

    // How a data channel names itself in the texts of its requests.
    struct RequestTexts {
        std::string component;  // "RecoveryChannel": the unknown-request log line
        std::string lower;      // "recovery channel": "Disconnected <lower> <id> from ..."
        std::string capital;    // "Recovery channel": "<capital> connected to ...", subscriptions
    };

    // Opens no socket and leaves the notification queue closed: both are made on the component
    // thread by start().
    explicit RecoveryChannel(const ChannelOptions& options);
    ~RecoveryChannel() override;

    RecoveryChannel(const RecoveryChannel&) = delete;
    RecoveryChannel& operator=(const RecoveryChannel&) = delete;

    uint64_t get_notify_socket() override;
    bool drain(std::deque<std::unique_ptr<QueuedMessage>>& out) override;

    // --- Shared with the out-of-band snapshot channel, which has the same socket and requests.

    // Answers CONNECT, DISCONNECT, SUBSCRIBE and UNSUBSCRIBE on a data channel's XSUB socket
    // (request frame 0 is the type); any other type is UNKNOWN_REQUEST.
    static Error handle_data_request(const RequestTexts& texts, const std::string& channel_id,
                                     yrd::ISocket& socket, const StatusCallback& status,
                                     zmq::multipart_t& request);

    // Component thread, right after the socket is made: makes the socket's monitor, attaches it
    // and runs it on `monitor_thread`. A monitor that cannot be made is logged ("Failed to start
    // monitor: ") and the channel works on without connection events.
    static void start_monitor(const ComponentFactories& factories,
                              const std::shared_ptr<yrd::ISocket>& socket,
                              const StatusCallback& status,
                              std::shared_ptr<yrd::ISocketMonitor>& monitor,
                              std::thread& monitor_thread);

    // Component thread (or the destructor, once that thread has ended): stops the monitor,
    // joins its thread, detaches it and closes the socket. The detached monitor cannot see the
    // closing, so the status callback hears false here instead.
    static void close_data_socket(const std::shared_ptr<yrd::ISocket>& socket,
                                  std::shared_ptr<yrd::ISocketMonitor>& monitor,
                                  std::thread& monitor_thread, const StatusCallback& status);

protected:
    void create_sockets() override;
    void close_sockets() override;
    Error handle_request(zmq::multipart_t& request, zmq::multipart_t& reply) override;

private:
    void on_recovery_message(zmq::multipart_t& message);
    void on_recovery_update(zmq::multipart_t& message);
    void on_recovery_complete(zmq::multipart_t& message);

    MessageCallback message_callback;
    StatusCallback status_callback;
    std::shared_ptr<yrd::ISocket> data_socket;
    std::thread monitor_thread;
    std::shared_ptr<yrd::ISocketMonitor> monitor;
    // Records queued per one-time topic and not yet reported; component thread only.
    std::map<std::string, int32_t> message_counts;
    std::shared_ptr<yrd::TimerManager> timer_manager;
    NotifyQueue notify_queue;
    SocketSettings socket_settings;
    // The pools of this channel's records, apart from the workers' and the process-wide ones.
    MD::MD_Message::Allocator allocator;
    // Of the message being handled; component thread only.
    ServerMessages::Header header;
    std::string current_topic;
};

}  // namespace Norvane::Quessel
