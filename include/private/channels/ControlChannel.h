#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <yrd/ISocket.h>
#include <yrd/ISocketMonitor.h>
#include <yrd/TimerManager.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <zmq_addon.hpp>

#include "Error.h"
#include "channels/ChannelOptions.h"
#include "channels/SocketSettings.h"
#include "channels/ZmqComponent.h"
#include "protocol/ServerMessage.h"

namespace Norvane::Quessel {

// The consumer's one connection to the broadcast server's control endpoint: a DEALER socket
// through which the engine's requests go out and the server's control responses and heartbeat
// answers come back, each parsed and handed to the message callback.
//
// The channel also watches the server for silence: every server message (and every CONNECT)
// re-arms a timer on the consumer's timer manager; when it runs out the message callback gets
// one locally made Heartbeat whose timed-out flag is set. The timer is not re-armed by its own
// expiry, so a silent server yields one time-out per silence, not a stream of them.
//
// After DISCONNECT nothing more reaches the message callback: the transport drops what the old
// connection still had queued, and a time-out whose expiry was already under way when the wait
// was cancelled is suppressed (one that had passed that check just before is still delivered,
// since the callback runs without the channel's lock). The status callback may be empty.
class ControlChannel : public ZmqComponent {
public:
    using MessageCallback = ChannelOptions::MessageCallback;
    using StatusCallback = ChannelOptions::StatusCallback;

    // Opens no socket: the server socket is made on the component thread by start(). Throws
    // std::invalid_argument when the options carry no timer manager or no message callback.
    explicit ControlChannel(const ChannelOptions& options);
    ~ControlChannel() override;

    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // The silence after which a time-out is reported; 30 seconds unless set. A new value is
    // used from the next arming of the timer on; a wait already running keeps its expiry.
    std::chrono::seconds get_heartbeat_timeout_sec() const;
    void set_heartbeat_timeout_sec(std::chrono::seconds timeout);
    // System time (milliseconds since 1970) at which the last server message arrived; 0 while
    // no message has arrived yet.
    std::chrono::milliseconds get_last_message_time_ms() const;

protected:
    void create_sockets() override;
    void close_sockets() override;
    Error handle_request(zmq::multipart_t& request, zmq::multipart_t& reply) override;

private:
    // What the timer manager's thread touches: the timer handler holds only a weak reference
    // to it, so a handler that runs after the channel is gone does nothing.
    struct HeartbeatState;

    void run_monitor();
    void stop_monitor();
    void on_server_message(zmq::multipart_t& message);

    Error handle_connect(zmq::multipart_t& request);
    Error handle_disconnect(zmq::multipart_t& request);
    Error send_request(int32_t type, zmq::multipart_t& request);
    // ENCRYPTED_REQUESTS: each request sent in turn, its outcome added to the reply.
    Error send_requests(zmq::multipart_t& request, zmq::multipart_t& reply);
    // The frames as one message to the server, without waiting.
    Error send_to_server(int32_t type, zmq::multipart_t& frames);

    void reset_heartbeat_timer();
    void cancel_heartbeat_timer();
    static void on_heartbeat_timer(HeartbeatState& state, uint64_t generation,
                                   const boost::system::error_code& error);
    static void report_heartbeat_timeout(HeartbeatState& state);

    StatusCallback status_callback;
    MessageCallback message_callback;
    std::shared_ptr<yrd::ISocket> server_socket;
    std::shared_ptr<yrd::ISocketMonitor> monitor;
    std::thread monitor_thread;
    SocketSettings socket_settings;
    // Kept so that the manager outlives the timer made from it.
    std::shared_ptr<yrd::TimerManager> timer_manager;
    std::shared_ptr<boost::asio::steady_timer> heartbeat_timer;
    std::shared_ptr<HeartbeatState> heartbeat_state;
    std::atomic<int64_t> heartbeat_timeout_sec;
    std::atomic<int64_t> last_message_time_ms;
};

}  // namespace Norvane::Quessel
