/*
 * Receives published records over an XSUB socket and hands them to a collector through a notify
 * queue. open_data_socket has to run before handle_request can connect, disconnect or change
 * subscriptions. A subclass's message handler is expected to pass each record through
 * take_record_topic and, if that returns true, queue_record; drain then empties the queue. The
 * subscription, record and count methods share message_counts_ and current_one_time_topic_ without
 * a lock, so they must all run on one thread. Closing ends the monitor thread before the socket
 * goes.
 */
#include "channels/DataChannel.h"

#include <cstring>
#include <limits>
#include <utility>

#include <md/MessageStorage.h>
#include <md/MsgData.h>
#include <md/Optimizer.h>
#include <md/ReusableContainer.h>
#include <boost/uuid/uuid_io.hpp>

#include "api/LoggingBridge.h"
#include "channels/TcpEndpoint.h"
#include "protocol/OneTimeTopic.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {

DataChannel::DataChannel(const std::string& base_name, Texts texts, const ChannelOptions& options)
    : ZmqComponent(base_name, options.id, options.factories),
      texts_(std::move(texts)),
      message_callback_(options.message_callback),
      status_callback_(options.status_callback),
      timer_manager_(options.timer_manager),
      socket_settings_(options.socket_settings),
      allocator_{std::make_shared<MD::ReusableContainer<MD::MsgData>>(1),
                 std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1),
                 std::make_shared<MD::ReusableContainer<MD::MessageStorage>>(1)} {
    const SocketSettings::Setting& mark = socket_settings_.high_watermark;
    // An unset, zero or negative mark sets no limit here; zero is also how ZeroMQ writes "no
    // limit". Testing for a positive value keeps a negative one from becoming a huge size_t.
    if (mark.set && mark.value > 0) {
        // The mark bounds what waits for the collector as it bounds the socket's queues.
        notify_queue_.limit(static_cast<size_t>(mark.value), texts_.capital + " queue");
    }
}

DataChannel::~DataChannel() {
    // The subclass has stopped the component already; this covers a channel whose thread never
    // got as far as closing its socket. That thread has ended, so the socket is ours now.
    stop();
    close_data_socket();
}

uint64_t DataChannel::get_notify_socket() {
    return notify_queue_.get_notify_socket();
}

bool DataChannel::drain(QueuedBatch& out) {
    return notify_queue_.drain(out);
}

// The order matters: the queue is opened before a handler that may push to it is registered, the
// settings are applied before any connect, and the monitor comes last because it attaches to the
// finished socket.
void DataChannel::open_data_socket(const std::string& socket_role, MessageHandler handler,
                                   const char* queue_failure) {
    if (!notify_queue_.open(timer_manager_)) {
        ZARN_PANIC(queue_failure);
    }
    data_socket_ = get_factories().socket_factory->createShared(ZMQ_XSUB);
    socket_settings_.apply_to_data_socket(data_socket_);
    add_socket(get_name() + socket_role, data_socket_, std::move(handler));
    start_monitor();
}

void DataChannel::close_sockets() {
    close_data_socket();
}

// A monitor that cannot be made or attached does not fail the channel. monitor_ is reset so that
// close_data_socket skips it, and the socket works on without connection events.
void DataChannel::start_monitor() {
    // Made and attached here, on the thread that owns the socket; the monitor's own thread only
    // reads the events.
    try {
        monitor_ = get_factories().monitor_factory->create();
        set_monitor_callbacks(monitor_, status_callback_);
        if (!monitor_->attach(data_socket_)) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to start monitor: cannot attach to the socket");
            monitor_.reset();
            return;
        }
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to start monitor: " << e.what());
        monitor_.reset();
        return;
    }
    // The monitor and socket are captured by value, so the thread does not read the channel's
    // members and holds its own references while it runs.
    monitor_thread_ = std::thread([monitor = monitor_, socket = data_socket_] {
        LoggingBridge::deliver_elsewhere_for_this_thread();  // a consumer's thread
        // An exception leaving a thread's function would terminate the process, so a ZeroMQ error
        // ends in the log.
        try {
            monitor->start(socket);
        } catch (const zmq::error_t& e) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to start monitor: " << e.what());
        }
    });
}

// The monitor thread uses the socket, so it is stopped, joined and detached before the socket
// closes. Both close_sockets and the destructor come here: the joinable and valid tests make the
// second pass skip the join, the close and the repeated false status.
void DataChannel::close_data_socket() {
    if (monitor_) {
        monitor_->stop();
        if (monitor_thread_.joinable()) {
            ZARN_DEBUG(zarn::DEB_TRACE, "Waiting for monitor thread to end");
            monitor_thread_.join();
        }
        monitor_->detach();
    }
    if (data_socket_ && data_socket_->valid()) {
        data_socket_->close();
        if (status_callback_) {
            status_callback_(false);
        }
    }
}

Error DataChannel::handle_request(zmq::multipart_t& request, zmq::multipart_t& /*reply*/) {
    if (!data_socket_) {
        return Error(Error::OPERATION_FAILED, texts_.component + " has no data socket");
    }
    int32_t type = 0;
    if (request.empty() || !frame_to_int32(request[0], type)) {
        return Error(Error::INVALID, "Invalid request type frame sent to " + texts_.component);
    }
    // Checked before the argument count, so an unknown type gets UNKNOWN_REQUEST even when it
    // comes alone, while a lone SUBSCRIBE frame gets INVALID with a reported size of 1, the type
    // frame included.
    if (type != CONNECT && type != DISCONNECT && type != SUBSCRIBE && type != UNSUBSCRIBE) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Unknown command '" << type << "' sent to " << texts_.component);
        return Error(Error::UNKNOWN_REQUEST, "Unknown command: " + std::to_string(type));
    }
    // Every request of a data channel carries one argument: an address or a topic.
    if (request.size() < 2) {
        return Error(Error::INVALID, "Wrong number of args to " + std::to_string(type) + ": " +
                                         std::to_string(request.size()));
    }
    switch (type) {
        case CONNECT:
            return connect_socket(frame_to_string(request[1]));
        case DISCONNECT:
            return disconnect_socket(frame_to_string(request[1]));
        // Only SUBSCRIBE and UNSUBSCRIBE can get here, since the test above has turned every other
        // type away.
        default:
            return subscription(type, request[1]);
    }
}

Error DataChannel::connect_socket(const std::string& address) {
    if (!is_tcp_endpoint(address)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Can not connect to " << address << ": not a tcp://host:port endpoint");
        return Error(Error::CONNECTION_ERROR, "Can not connect to " + address);
    }
    try {
        // Set before connect because ZeroMQ applies such an option only to connections made
        // afterwards.
        SocketSettings::set_address_family(data_socket_, address);
        data_socket_->connect(address);
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Can not connect to " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Can not connect to " + address);
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, texts_.capital << " connected to " << address);
    // ZeroMQ connects in the background, so success means that the endpoint was accepted, not that
    // a peer has answered.
    return Error::NoError;
}

Error DataChannel::disconnect_socket(const std::string& address) {
    try {
        data_socket_->disconnect(address);
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Can not disconnect from " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Can not disconnect to " + address);
    }
    ZARN_DEBUG(zarn::DEB_TRACE, "Disconnected " << texts_.lower << " "
                                                << boost::uuids::to_string(get_id()) << " from "
                                                << address);
    if (status_callback_) {
        status_callback_(false);
    }
    return Error::NoError;
}

// Sends the subscription change first and updates message_counts_ only once the send has
// succeeded, so a failed subscribe admits no records and a failed unsubscribe keeps the existing
// count. A topic "abc" becomes four bytes: 1 or 0, then the three letters; an empty topic leaves
// just the first byte.
Error DataChannel::subscription(int32_t type, const zmq::message_t& topic) {
    const bool subscribing = type == SUBSCRIBE;
    // The XSUB subscription message: 1 to subscribe, 0 to unsubscribe, then the topic.
    zmq::message_t message(topic.size() + 1);
    auto* bytes = static_cast<unsigned char*>(message.data());
    bytes[0] = subscribing ? 1 : 0;
    if (!topic.empty()) {
        std::memcpy(bytes + 1, topic.data(), topic.size());
    }
    // The topic is a one-time topic, so texts show only its first characters.
    const std::string described = token_prefix(frame_to_string(topic));
    const char* verb = subscribing ? "subscribe to" : "unsubscribe from";
    const std::string failure = std::string("Unable to ") + verb + " " + described + ": ";
    try {
        // With ZMQ_DONTWAIT a send that would block returns false instead of holding up the
        // thread; that gives CONNECTION_ERROR, whereas a thrown error gives INVALID.
        if (!data_socket_->send(message, ZMQ_DONTWAIT)) {
            const std::string text = failure + "Failed to send subscription message to server";
            ZARN_LOG(zarn::ZARN_LOG_ERROR, text);
            return Error(Error::CONNECTION_ERROR, text);
        }
    } catch (const zmq::error_t& e) {
        const std::string text = failure + e.what();
        ZARN_LOG(zarn::ZARN_LOG_ERROR, text);
        return Error(Error::INVALID, text);
    }
    ZARN_DEBUG(zarn::DEB_TRACE, texts_.capital
                                    << " " << boost::uuids::to_string(get_id()) << " "
                                    << (subscribing ? "subscribing to" : "unsubscribing from")
                                    << " " << described);
    // Only the one-time topics the engine subscribes the channel to have a count, from their
    // subscription to their unsubscription.
    const std::string one_time_topic = frame_to_string(topic);
    if (subscribing) {
        // emplace leaves an existing entry alone, so subscribing again does not reset a running
        // count. take_record_topic looks up exactly ONE_TIME_TOPIC_LENGTH characters, so only a
        // topic of that length can match a record.
        message_counts_.emplace(one_time_topic, 0);
    } else {
        message_counts_.erase(one_time_topic);
    }
    return Error::NoError;
}

// Splits a received topic into the one-time topic, one character that is skipped, and the record's
// own topic. With ONE_TIME_TOPIC_LENGTH + 5 characters the record gets the last 4; with one extra
// character it gets an empty topic. Anything shorter is refused, which also keeps the subtraction
// below from wrapping around.
bool DataChannel::take_record_topic(const char* kind, const char* topic, size_t size,
                                    QueuedMessage& record) {
    if (size <= ONE_TIME_TOPIC_LENGTH) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 kind << " with topic " << token_prefix(std::string_view(topic, size))
                      << " contained subscribed topic with too few characters: expected at least "
                      << ONE_TIME_TOPIC_LENGTH << ", actual: " << size);
        return false;
    }
    // Overwritten even if the record is then dropped, so queue_record may only follow a true
    // return, before the next record is taken.
    current_one_time_topic_.assign(topic, ONE_TIME_TOPIC_LENGTH);
    // A record of a one-time topic the channel was not subscribed to (a short grant lets others
    // through, and a peer need not filter at all) is nobody's: dropped and counted, so that no
    // topic a peer makes up takes memory here.
    if (message_counts_.count(current_one_time_topic_) == 0) {
        if (ungranted_.drop()) {
            ZARN_LOG(zarn::ZARN_LOG_WARN,
                     texts_.capital
                         << " dropping records of one time topics it did not subscribe to, first "
                         << token_prefix(current_one_time_topic_));
        }
        return false;
    }
    const uint64_t dropped = ungranted_.pass();
    if (dropped != 0) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, texts_.capital << " dropped " << dropped
                                                     << " records of one time topics it did not "
                                                        "subscribe to");
    }
    record.set_topic(topic + ONE_TIME_TOPIC_LENGTH + 1, size - ONE_TIME_TOPIC_LENGTH - 1);
    return true;
}

// Relies on push emptying the pointer when it accepts the record; a pointer still set means
// refusal. Only accepted records count: of three records with the second refused, the count grows
// by 2. It stops at the int32_t maximum rather than overflowing.
void DataChannel::queue_record(std::unique_ptr<QueuedMessage>& record) {
    notify_queue_.push(record);
    if (record) {
        record.reset();  // the queue is full: dropped (and counted there), not reported
        return;
    }
    const auto counted = message_counts_.find(current_one_time_topic_);
    if (counted != message_counts_.end() && counted->second < std::numeric_limits<int32_t>::max()) {
        ++counted->second;
    }
}

// Returns false and leaves count untouched for a topic without an entry; a subscribed topic with
// no records gives true and 0. After five records it reports 5, and after two more it reports 2.
// The entry stays, so further records are still admitted.
bool DataChannel::take_count(const std::string& one_time_topic, int32_t& count) {
    const auto it = message_counts_.find(one_time_topic);
    if (it == message_counts_.end()) {
        return false;
    }
    count = it->second;
    it->second = 0;  // records after the report start a new count, until the unsubscription
    return true;
}

// Runs the callback on the calling thread, and an exception from it reaches the caller. Without a
// callback the message is dropped.
void DataChannel::deliver(const std::shared_ptr<ServerMessage>& message) {
    if (message_callback_) {
        message_callback_(message);
    }
}

}  // namespace Norvane::Quessel
