#include "channels/RecoveryChannel.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <utility>

#include <md/MsgData.h>
#include <md/Optimizer.h>
#include <md/ReusableContainer.h>
#include <boost/uuid/uuid_io.hpp>

#include "channels/TcpEndpoint.h"
#include "protocol/RecoveryComplete.h"
#include "protocol/ServerMessages.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {

namespace {

// A record's topic frame: the 36-character one-time topic, one separator, the subscribed topic.
constexpr size_t kOneTimeTopicLength = 36;
constexpr size_t kMinimumFrames = 3;
constexpr size_t kTopicFrame = 0;
constexpr size_t kHeaderFrame = 1;
constexpr size_t kRecordFrame = 2;

const RecoveryChannel::RequestTexts& recovery_texts() {
    static const RecoveryChannel::RequestTexts texts{"RecoveryChannel", "recovery channel",
                                                     "Recovery channel"};
    return texts;
}

// The printable form of a received message, its topic frame cut to the one-time topic's first
// characters: the one-time topic is an access token.
std::string printable(const zmq::multipart_t& message) {
    zmq::multipart_t shown;
    for (size_t i = 0; i < message.size(); ++i) {
        if (i == kTopicFrame) {
            shown.addstr(ZmqComponent::token_prefix(ZmqComponent::frame_to_string(message[i])));
        } else {
            shown.addmem(message[i].data(), message[i].size());
        }
    }
    return shown.str();
}

// Byte 0: version (high four bits) and type (low four bits); bytes 1 to 8, when present, the
// big-endian timestamp. A header shorter than the full nine bytes is accepted with timestamp 0.
void read_header(const zmq::message_t& frame, ServerMessages::Header& header) {
    const auto* bytes = static_cast<const uint8_t*>(frame.data());
    header.version = static_cast<uint8_t>(bytes[0] >> 4);
    header.type = static_cast<uint8_t>(bytes[0] & 0x0F);
    header.timestamp = 0;
    if (frame.size() >= ServerMessages::HEADER_SIZE) {
        uint64_t timestamp = 0;
        for (size_t i = 1; i < ServerMessages::HEADER_SIZE; ++i) {
            timestamp = (timestamp << 8) | bytes[i];
        }
        header.timestamp = timestamp;
    }
}

}  // namespace

RecoveryChannel::RecoveryChannel(const ChannelOptions& options)
    : ZmqComponent("RecoveryChannel", options.id, options.factories),
      message_callback(options.message_callback),
      status_callback(options.status_callback),
      timer_manager(options.timer_manager),
      socket_settings(options.socket_settings),
      allocator{std::make_shared<MD::ReusableContainer<MD::MsgData>>(1),
                std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1)} {}

RecoveryChannel::~RecoveryChannel() {
    ZARN_DEBUG(zarn::DEB_TRACE, "~RecoveryChannel()");
    stop();
    // close_sockets has normally done this on the component thread; this covers a channel whose
    // thread never got that far. That thread has ended, so the socket is ours now.
    close_data_socket(data_socket, monitor, monitor_thread, status_callback);
}

uint64_t RecoveryChannel::get_notify_socket() {
    return notify_queue.get_notify_socket();
}

bool RecoveryChannel::drain(std::deque<std::unique_ptr<QueuedMessage>>& out) {
    return notify_queue.drain(out);
}

void RecoveryChannel::create_sockets() {
    if (!notify_queue.open(timer_manager)) {
        ZARN_PANIC("Unable to create recovery notify queue");
    }
    data_socket = get_factories().socket_factory->createShared(ZMQ_XSUB);
    socket_settings.apply(data_socket);
    add_socket(get_name() + "RecoverySocket", data_socket,
               [this](zmq::multipart_t& message) { on_recovery_message(message); });
    start_monitor(get_factories(), data_socket, status_callback, monitor, monitor_thread);
}

void RecoveryChannel::close_sockets() {
    close_data_socket(data_socket, monitor, monitor_thread, status_callback);
}

Error RecoveryChannel::handle_request(zmq::multipart_t& request, zmq::multipart_t& /*reply*/) {
    if (!data_socket) {
        return Error(Error::OPERATION_FAILED, "RecoveryChannel has no data socket");
    }
    return handle_data_request(recovery_texts(), boost::uuids::to_string(get_id()), *data_socket,
                               status_callback, request);
}

void RecoveryChannel::on_recovery_message(zmq::multipart_t& message) {
    if (message.size() < kMinimumFrames) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Received message with too few frames: " << printable(message));
        return;
    }
    if (message[kHeaderFrame].empty()) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Received message with bad metadata");
        return;
    }
    read_header(message[kHeaderFrame], header);
    switch (header.type) {
        case ServerMessages::RECOVERY_UPDATE:
            on_recovery_update(message);
            break;
        case ServerMessages::RECOVERY_COMPLETE:
            on_recovery_complete(message);
            break;
        default:
            // Types this channel does not know are dropped without a word.
            break;
    }
}

void RecoveryChannel::on_recovery_update(zmq::multipart_t& message) {
    const zmq::message_t& topic_frame = message[kTopicFrame];
    const char* topic = static_cast<const char*>(topic_frame.data());
    const size_t topic_size = topic_frame.size();
    if (topic_size <= kOneTimeTopicLength) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Recovery message with topic "
                     << token_prefix(std::string(topic, topic_size))
                     << " contained subscribed topic with too few characters: expected at least "
                     << kOneTimeTopicLength << ", actual: " << topic_size);
        return;
    }
    current_topic.assign(topic, kOneTimeTopicLength);

    // The character after the one-time topic separates it from the subscribed topic; its value
    // is not checked.
    auto record = std::make_unique<QueuedMessage>();
    record->set_topic(topic + kOneTimeTopicLength + 1, topic_size - kOneTimeTopicLength - 1);
    record->timestamp = 0;
    record->receive_time = 0;
    if (!record->set_message(message[kRecordFrame], allocator)) {
        // Not counted: the end-of-recovery report must not claim a record that never reached
        // the application.
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to parse data as MD_Message");
        return;
    }
    int32_t& count = message_counts[current_topic];
    if (count < std::numeric_limits<int32_t>::max()) {
        ++count;
    }
    notify_queue.push(record);
}

void RecoveryChannel::on_recovery_complete(zmq::multipart_t& message) {
    auto complete = std::make_shared<RecoveryComplete>();
    if (!complete->parse(header, message)) {
        ZARN_DEBUG(zarn::DEB_TRACE, "Bad message from server: " << printable(message));
        return;
    }
    const auto it = message_counts.find(complete->get_topic());
    if (it != message_counts.end()) {
        complete->set_actual_message_count(static_cast<uint32_t>(it->second));
        message_counts.erase(it);
    }
    if (message_callback) {
        message_callback(complete);
    }
}

Error RecoveryChannel::handle_data_request(const RequestTexts& texts, const std::string& channel_id,
                                           yrd::ISocket& socket, const StatusCallback& status,
                                           zmq::multipart_t& request) {
    int32_t type = 0;
    if (request.empty() || !frame_to_int32(request[0], type)) {
        return Error(Error::INVALID, "Invalid request type frame sent to " + texts.component);
    }
    const Error wrong_args(Error::INVALID, "Wrong number of args to " + std::to_string(type) +
                                               ": " + std::to_string(request.size()));
    switch (type) {
        case CONNECT: {
            if (request.size() < 2) {
                return wrong_args;
            }
            const std::string address = frame_to_string(request[1]);
            if (!is_tcp_endpoint(address)) {
                ZARN_LOG(zarn::ZARN_LOG_ERROR,
                         "Can not connect to " << address << ": not a tcp://host:port endpoint");
                return Error(Error::CONNECTION_ERROR, "Can not connect to " + address);
            }
            try {
                socket.connect(address);
            } catch (const zmq::error_t& e) {
                ZARN_LOG(zarn::ZARN_LOG_ERROR,
                         "Can not connect to " << address << ": " << e.what());
                return Error(Error::CONNECTION_ERROR, "Can not connect to " + address);
            }
            ZARN_LOG(zarn::ZARN_LOG_INFO, texts.capital << " connected to " << address);
            return Error::NoError;
        }
        case DISCONNECT: {
            if (request.size() < 2) {
                return wrong_args;
            }
            const std::string address = frame_to_string(request[1]);
            try {
                socket.disconnect(address);
            } catch (const zmq::error_t& e) {
                ZARN_LOG(zarn::ZARN_LOG_ERROR,
                         "Can not disconnect from " << address << ": " << e.what());
                return Error(Error::CONNECTION_ERROR, "Can not disconnect to " + address);
            }
            ZARN_DEBUG(zarn::DEB_TRACE,
                       "Disconnected " << texts.lower << " " << channel_id << " from " << address);
            if (status) {
                status(false);
            }
            return Error::NoError;
        }
        case SUBSCRIBE:
        case UNSUBSCRIBE: {
            if (request.size() < 2) {
                return wrong_args;
            }
            const bool subscribing = type == SUBSCRIBE;
            const zmq::message_t& topic = request[1];
            // The XSUB subscription message: 1 to subscribe, 0 to unsubscribe, then the topic.
            zmq::message_t subscription(topic.size() + 1);
            auto* bytes = static_cast<unsigned char*>(subscription.data());
            bytes[0] = subscribing ? 1 : 0;
            if (!topic.empty()) {
                std::memcpy(bytes + 1, topic.data(), topic.size());
            }
            // The topic is a one-time topic, so texts show only its first characters.
            const std::string described = token_prefix(frame_to_string(topic));
            const char* verb = subscribing ? "subscribe to" : "unsubscribe from";
            const std::string failure = std::string("Unable to ") + verb + " " + described + ": ";
            try {
                if (!socket.send(subscription, ZMQ_DONTWAIT)) {
                    const std::string text =
                        failure + "Failed to send subscription message to server";
                    ZARN_LOG(zarn::ZARN_LOG_ERROR, text);
                    return Error(Error::CONNECTION_ERROR, text);
                }
            } catch (const zmq::error_t& e) {
                const std::string text = failure + e.what();
                ZARN_LOG(zarn::ZARN_LOG_ERROR, text);
                return Error(Error::INVALID, text);
            }
            ZARN_DEBUG(zarn::DEB_TRACE,
                       texts.capital << " " << channel_id << " "
                                     << (subscribing ? "subscribing to" : "unsubscribing from")
                                     << " " << described);
            return Error::NoError;
        }
        default:
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Unknown command '" << type << "' sent to " << texts.component);
            return Error(Error::UNKNOWN_REQUEST, "Unknown command: " + std::to_string(type));
    }
}

void RecoveryChannel::start_monitor(const ComponentFactories& factories,
                                    const std::shared_ptr<yrd::ISocket>& socket,
                                    const StatusCallback& status,
                                    std::shared_ptr<yrd::ISocketMonitor>& monitor,
                                    std::thread& monitor_thread) {
    // Made and attached here, on the thread that owns the socket; the monitor's own thread only
    // reads the events.
    try {
        monitor = factories.monitor_factory->create();
        set_monitor_callbacks(monitor, status);
        if (!monitor->attach(socket)) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to start monitor: cannot attach to the socket");
            monitor.reset();
            return;
        }
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to start monitor: " << e.what());
        monitor.reset();
        return;
    }
    monitor_thread = std::thread([monitor = monitor, socket] {
        try {
            monitor->start(socket);
        } catch (const zmq::error_t& e) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to start monitor: " << e.what());
        }
    });
}

void RecoveryChannel::close_data_socket(const std::shared_ptr<yrd::ISocket>& socket,
                                        std::shared_ptr<yrd::ISocketMonitor>& monitor,
                                        std::thread& monitor_thread, const StatusCallback& status) {
    if (monitor) {
        monitor->stop();
        if (monitor_thread.joinable()) {
            ZARN_DEBUG(zarn::DEB_TRACE, "Waiting for monitor thread to end");
            monitor_thread.join();
        }
        monitor->detach();
    }
    if (socket && socket->valid()) {
        socket->close();
        if (status) {
            status(false);
        }
    }
}

}  // namespace Norvane::Quessel
