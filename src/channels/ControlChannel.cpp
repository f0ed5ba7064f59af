#include "channels/ControlChannel.h"

#include <cctype>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>

#include "api/LoggingBridge.h"
#include "channels/TcpEndpoint.h"
#include "protocol/Heartbeat.h"
#include "protocol/OneTimeTopic.h"
#include "protocol/ServerMessages.h"
#include "protocol/WallClock.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {

namespace {

constexpr int64_t kDefaultHeartbeatTimeoutSec = 30;
// The server socket queues at most this many requests for the server, whatever the options say.
constexpr int32_t kServerHighWatermark = 10000;
// Frame 1 of a control response may be a one-time topic (subscribe and unsubscribe
// responses), an access token: only its first characters go into a log.
constexpr size_t kTokenFrame = 1;

const char* request_name(int32_t type) {
    return type == ZmqComponent::ENCRYPTED_REQUEST ? "encrypted request" : "unencrypted request";
}

// Checked before the base is built, so that nothing is made from options that cannot work.
const ChannelOptions& checked(const ChannelOptions& options) {
    if (!options.timer_manager) {
        throw std::invalid_argument("ControlChannel needs a timer manager");
    }
    if (!options.message_callback) {
        throw std::invalid_argument("ControlChannel needs a message callback");
    }
    return options;
}

}  // namespace

// The part of the channel that the heartbeat handler reaches on the timer manager's thread.
// `generation` tells the handler whether its wait is still the current one: every arming and
// every cancellation moves it on, under `mutex`, and the handler delivers its time-out only
// when, checked under the same mutex, its generation is still current. A wait whose expiry was
// already queued when DISCONNECT (or the destructor) cancelled it therefore delivers nothing.
// The delivery itself runs outside the mutex.
struct ControlChannel::HeartbeatState {
    explicit HeartbeatState(MessageCallback callback) : message_callback(std::move(callback)) {}

    const MessageCallback message_callback;
    std::mutex mutex;
    uint64_t generation = 0;
};

ControlChannel::ControlChannel(const ChannelOptions& options)
    : ZmqComponent("ControlChannel", checked(options).id, options.factories),
      status_callback(options.status_callback),
      message_callback(options.message_callback),
      socket_settings(options.socket_settings),
      timer_manager(options.timer_manager),
      heartbeat_timeout_sec(kDefaultHeartbeatTimeoutSec),
      last_message_time_ms(0) {
    heartbeat_timer = std::make_shared<boost::asio::steady_timer>(timer_manager->ioContext());
    heartbeat_state = std::make_shared<HeartbeatState>(message_callback);
}

ControlChannel::~ControlChannel() {
    ZARN_DEBUG(zarn::DEB_TRACE, "~ControlChannel");
    stop();
    if (server_socket) {
        remove_socket(server_socket);
    }
    // close_sockets has normally ended the monitoring already; this covers a channel whose
    // thread never got that far. The component thread has ended, so the socket is ours now.
    stop_monitor();
    if (server_socket && server_socket->valid()) {
        server_socket->close();
    }
    cancel_heartbeat_timer();
}

std::chrono::seconds ControlChannel::get_heartbeat_timeout_sec() const {
    return std::chrono::seconds(heartbeat_timeout_sec.load());
}

void ControlChannel::set_heartbeat_timeout_sec(std::chrono::seconds timeout) {
    heartbeat_timeout_sec.store(timeout.count());
}

std::chrono::milliseconds ControlChannel::get_last_message_time_ms() const {
    return std::chrono::milliseconds(last_message_time_ms.load());
}

void ControlChannel::create_sockets() {
    server_socket = get_factories().socket_factory->createShared(ZMQ_DEALER);
    SocketSettings settings = socket_settings;
    settings.high_watermark.set = false;
    settings.apply_to_server_socket(server_socket);
    server_socket->setsockopt(ZMQ_SNDHWM, &kServerHighWatermark, sizeof(kServerHighWatermark));
    // What the server sends is taken in whatever this thread is doing: libzmq 4.3.4 aborts the
    // process ("Assertion failed: !_io_error") when a connection whose input it stopped, its
    // receive queue full, loses its peer and then meets a transport heartbeat. Without a bound
    // the input never stops; the answers that wait are those of the session's own requests.
    const int32_t unbounded = 0;
    server_socket->setsockopt(ZMQ_RCVHWM, &unbounded, sizeof(unbounded));
    const int linger = 0;
    server_socket->setsockopt(ZMQ_LINGER, &linger, sizeof(linger));
    add_socket(get_name() + "ServerSocket", server_socket,
               [this](zmq::multipart_t& message) { on_server_message(message); });

    // The monitor is made and attached here, on the thread that owns the socket; its own thread
    // only reads the events.
    try {
        monitor = get_factories().monitor_factory->create();
        set_monitor_callbacks(monitor, status_callback);
        if (!monitor->attach(server_socket)) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Failed to start monitor: cannot attach to the server socket");
            monitor.reset();
            return;
        }
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to start monitor: " << e.what());
        monitor.reset();
        return;
    }
    monitor_thread = std::thread([this] {
        LoggingBridge::deliver_elsewhere_for_this_thread();  // a consumer's thread
        run_monitor();
    });
}

void ControlChannel::run_monitor() {
    try {
        monitor->start(server_socket);
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to start monitor: " << e.what());
    }
}

void ControlChannel::stop_monitor() {
    if (!monitor) {
        return;
    }
    monitor->stop();
    if (monitor_thread.joinable()) {
        ZARN_DEBUG(zarn::DEB_TRACE, "Waiting for monitor thread to end");
        monitor_thread.join();
    }
    monitor->detach();
}

void ControlChannel::close_sockets() {
    stop_monitor();
    cancel_heartbeat_timer();
    if (server_socket && server_socket->valid()) {
        server_socket->close();
        // The detached monitor does not see the closing, so it is reported here.
        if (status_callback) {
            status_callback(false);
        }
    }
}

Error ControlChannel::handle_request(zmq::multipart_t& request, zmq::multipart_t& reply) {
    int32_t type = 0;
    if (request.empty() || !frame_to_int32(request[0], type)) {
        return Error(Error::INVALID, "Invalid request type frame sent to ControlChannel");
    }
    const Error wrong_args(Error::INVALID, "Wrong number of args to " + std::to_string(type) +
                                               ": " + std::to_string(request.size()));
    switch (type) {
        case CONNECT:
            if (request.size() < 3) {
                return wrong_args;
            }
            return handle_connect(request);
        case DISCONNECT:
            if (request.size() < 2) {
                return wrong_args;
            }
            return handle_disconnect(request);
        case ENCRYPTED_REQUEST:
        case UNENCRYPTED_REQUEST:
            if (request.size() < 3) {
                return wrong_args;
            }
            return send_request(type, request);
        case ENCRYPTED_REQUESTS:
            if (request.size() < 4 || (request.size() - 1) % 3 != 0) {
                return wrong_args;
            }
            return send_requests(request, reply);
        default:
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Unknown request type '" << type << "' sent to ControlChannel");
            return Error(Error::UNKNOWN_REQUEST, "Unknown request type: " + std::to_string(type));
    }
}

Error ControlChannel::handle_connect(zmq::multipart_t& request) {
    const std::string address = frame_to_string(request[1]);
    if (!is_tcp_endpoint(address)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Cannot connect to " << address << ": not a tcp://host:port endpoint");
        return Error(Error::CONNECTION_ERROR, "Can not connect to " + address);
    }
    try {
        const zmq::message_t& identity = request[2];
        server_socket->setsockopt(ZMQ_ROUTING_ID, identity.data(), identity.size());
        SocketSettings::set_address_family(server_socket, address);
        server_socket->connect(address);
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Cannot connect to " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Can not connect to " + address);
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Control channel connected to " << address);
    reset_heartbeat_timer();
    return Error::NoError;
}

Error ControlChannel::handle_disconnect(zmq::multipart_t& request) {
    const std::string address = frame_to_string(request[1]);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Control channel disconnect from " << address);
    cancel_heartbeat_timer();
    try {
        server_socket->disconnect(address);
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Cannot disconnect from " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Cannot disconnect from " + address);
    }
    if (status_callback) {
        status_callback(false);
    }
    return Error::NoError;
}

Error ControlChannel::send_requests(zmq::multipart_t& request, zmq::multipart_t& reply) {
    request.pop();  // the type frame; each request's three frames go to the server unchanged
    while (!request.empty()) {
        zmq::multipart_t one;
        for (int frame = 0; frame < 3; ++frame) {
            one.add(request.pop());
        }
        add_outcome(reply, send_to_server(ENCRYPTED_REQUEST, one));
    }
    return Error::NoError;
}

Error ControlChannel::send_request(int32_t type, zmq::multipart_t& request) {
    request.pop();  // the type frame; the rest goes to the server unchanged
    return send_to_server(type, request);
}

Error ControlChannel::send_to_server(int32_t type, zmq::multipart_t& request) {
    try {
        if (!server_socket->send(request, ZMQ_DONTWAIT)) {
            const std::string text = std::string("Cannot send ") + request_name(type) +
                                     ": Control socket has no available peers";
            ZARN_LOG(zarn::ZARN_LOG_ERROR, text);
            return Error(Error::CONNECTION_ERROR, text);
        }
    } catch (const zmq::error_t& e) {
        return Error(Error::CONNECTION_ERROR,
                     std::string("Cannot send ") + request_name(type) + ": " + e.what());
    }
    return Error::NoError;
}

void ControlChannel::on_server_message(zmq::multipart_t& message) {
    reset_heartbeat_timer();
    last_message_time_ms.store(static_cast<int64_t>(now_ns() / 1000000));
    std::shared_ptr<ServerMessage> parsed = ServerMessages::parse(message, ServerMessages::CONTROL);
    if (parsed) {
        message_callback(parsed);
    } else {
        ZARN_DEBUG(zarn::DEB_TRACE,
                   "Bad message from server: " << describe_frames(message, kTokenFrame));
    }
}

void ControlChannel::reset_heartbeat_timer() {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    const int64_t seconds = std::max<int64_t>(heartbeat_timeout_sec.load(), 0);
    const int64_t headroom =
        std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now).count();
    const clock::time_point expiry =
        seconds >= headroom ? clock::time_point::max() : now + std::chrono::seconds(seconds);

    std::lock_guard<std::mutex> lock(heartbeat_state->mutex);
    const uint64_t generation = ++heartbeat_state->generation;
    // Setting the expiry cancels the pending wait; its handler sees operation_aborted.
    heartbeat_timer->expires_at(expiry);
    yrd::TimerManager::asyncWait(
        *heartbeat_timer, std::weak_ptr<HeartbeatState>(heartbeat_state),
        [generation](HeartbeatState& state, const boost::system::error_code& error) {
            on_heartbeat_timer(state, generation, error);
        });
}

void ControlChannel::cancel_heartbeat_timer() {
    if (!heartbeat_state) {
        return;
    }
    std::lock_guard<std::mutex> lock(heartbeat_state->mutex);
    ++heartbeat_state->generation;
    heartbeat_timer->cancel();
}

void ControlChannel::on_heartbeat_timer(HeartbeatState& state, uint64_t generation,
                                        const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Error for heartbeat timer: " << error.message());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.generation != generation) {
            return;  // re-armed or cancelled after this expiry was queued
        }
    }
    // Called without the lock: the callback may reach back into the channel, whose component
    // thread takes the lock to re-arm or cancel the wait.
    report_heartbeat_timeout(state);
}

void ControlChannel::report_heartbeat_timeout(HeartbeatState& state) {
    std::shared_ptr<ServerMessage> timeout = std::make_shared<Heartbeat>(true);
    // The timer thread runs every timer of the consumer: an exception must not end it.
    try {
        state.message_callback(timeout);
    } catch (const std::exception& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Error for heartbeat timer: " << e.what());
    }
}

}  // namespace Norvane::Quessel
