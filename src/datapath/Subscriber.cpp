/*
 * Reads the server's data from one XSUB socket and deals it out to the Workers over an in-process
 * PUB socket, optionally decompressing it first. A message goes from on_server_message through
 * spread, which picks the Worker by topic hash, into a batch that flush_outgoing sends after the
 * poll or when the batch is full. Data that finds a Worker's queue full is dropped and counted,
 * while an end-of-snapshot copy is held and retried until its deadline. Requests to connect,
 * disconnect and change subscriptions act on the same XSUB socket. create_sockets must have run
 * before any of this.
 */
#include "datapath/Subscriber.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "api/LoggingBridge.h"
#include "channels/TcpEndpoint.h"
#include "protocol/OneTimeTopic.h"
#include "protocol/ServerMessages.h"
#include "protocol/WallClock.h"
#include "yrd/Lz4Compressor.h"
#include "yrd/ZmqDecompressor.h"
#include "zarn/zarn_Log.h"

namespace Norvane {
namespace Quessel {

namespace {

// A snapshot record's topic: the one-time topic, one separator, the subscribed topic.
constexpr size_t kSnapshotSubjectKeyOffset = ONE_TIME_TOPIC_LENGTH + 1;
// Counted from zero, so the fourth frame; a shorter end-of-snapshot message is still delivered,
// but is logged with an empty one-time topic if it is lost.
constexpr size_t kFinalSnapshotOneTimeTopicFrame = 3;

}  // namespace

// Opens nothing yet: the sockets and the monitor are made in create_sockets. The order of
// worker_ids matters, because a Worker's position in it is the index used by the hash, the held
// copies and the drop counts.
Subscriber::Subscriber(StatusCallback status_callback, const boost::uuids::uuid& id, uint16_t port,
                       const std::vector<boost::uuids::uuid>& worker_ids, int high_watermark,
                       bool compression, const ComponentFactories& factories,
                       std::shared_ptr<LatencyTracker> latency_tracker,
                       const SocketSettings& socket_settings)
    : ZmqComponent("Subscriber", id, factories),
      status_callback_(std::move(status_callback)),
      port_(port),
      publisher_address_("inproc://" + get_name() + "PubAddr"),
      workers_(worker_ids),
      high_watermark_(high_watermark),
      compression_(compression),
      latency_tracker_(std::move(latency_tracker)),
      socket_settings_(socket_settings) {}

// Stops here and not in a base destructor, since the sockets, the batch and the callbacks that a
// running component uses are members of this class and would be gone by then.
Subscriber::~Subscriber() {
    ZARN_DEBUG(zarn::DEB_TRACE, "~Subscriber()");
    stop();
    // close_sockets ended the monitor already; this covers a start that never ran it.
    if (monitor_) {
        // Must come before the join below, which waits for the monitor's start call to return.
        monitor_->stop();
    }
    if (monitor_thread_.joinable()) {
        ZARN_DEBUG(zarn::DEB_TRACE, "Waiting for monitor thread to end");
        monitor_thread_.join();
    }
}

// Mixes one byte at a time, with unsigned arithmetic that wraps by design. The bytes are read as
// unsigned char so that values above 127 hash alike whether or not plain char is signed. Empty
// input gives 0, and so the first Worker.
uint64_t Subscriber::topic_hash(const void* data, size_t size) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint64_t h = 0;
    for (size_t i = 0; i < size; ++i) {
        uint64_t k = static_cast<uint64_t>(bytes[i]) * m;
        k ^= k >> 47;
        k *= m;
        h ^= k;
        h *= m;
        h += 0xe6546b64ULL;
    }
    return h;
}

void Subscriber::create_sockets() {
    compressor_ = std::make_shared<yrd::Lz4Compressor>();
    compression_metadata_ = compressor_->createMetadata();

    const auto& socket_factory = get_factories().socket_factory;
    const int zero = 0;
    const int one = 1;

    // Zero linger on both sockets means that closing them discards what is still unsent instead of
    // delaying the end of the ZeroMQ context.
    pub_socket_ = socket_factory->createShared(ZMQ_PUB);
    socket_settings_.apply(pub_socket_);
    pub_socket_->setsockopt(ZMQ_LINGER, &zero, sizeof(zero));
    // With a high-water mark a publisher silently drops what does not fit. That is acceptable
    // for data (counted here) but not for the end-of-snapshot copies, which every Worker must
    // see: without one the snapshot could only end by time-out. So the publisher reports a
    // full queue instead of dropping, and every send is made without waiting.
    pub_socket_->setsockopt(ZMQ_XPUB_NODROP, &one, sizeof(one));
    // held_per_worker_[i] is the number of entries in held_ for Worker i. It lets retry_held skip
    // the scan for a Worker that has none, so the two must change together.
    held_per_worker_.assign(workers_.size(), 0);
    dropping_.assign(workers_.size(), DropRun());
    // Only a first guess at four frames a message: the vector may grow beyond it, which is why a
    // queued message remembers the index of its first frame and not a pointer.
    out_frames_.reserve(4 * MAX_OUTGOING);
    outgoing_.reserve(MAX_OUTGOING);
    next_for_worker_.reserve(MAX_OUTGOING);
    first_for_worker_.reserve(workers_.size());
    last_for_worker_.reserve(workers_.size());

    // An XSUB socket takes subscriptions as ordinary messages sent upstream, which is how
    // subscription() makes them.
    sub_socket_ = socket_factory->createShared(ZMQ_XSUB);
    socket_settings_.apply_to_data_socket(sub_socket_);
    sub_socket_->setsockopt(ZMQ_LINGER, &zero, sizeof(zero));

    add_socket(get_name() + "SubSocket", sub_socket_,
               [this](zmq::multipart_t& message) { on_server_message(message); });

    // The monitor is optional: if creating or attaching it throws, the error is logged and the
    // subscriber carries on without one. If attach returns false, monitor_ stays set but no thread
    // runs, so later code tests the two separately.
    if (get_factories().monitor_factory) {
        try {
            monitor_ = get_factories().monitor_factory->create();
            if (monitor_ && monitor_->attach(sub_socket_)) {
                set_monitor_callbacks(monitor_, status_callback_);
                monitor_thread_ = std::thread([this] {
                    LoggingBridge::deliver_elsewhere_for_this_thread();  // a consumer's thread
                    run_monitor();
                });
            }
        } catch (const zmq::error_t& e) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Unable to start connection monitor for new subscriber: " << e.what());
        }
    }

    // An inproc address can be reached only by sockets of the same ZeroMQ context.
    pub_socket_->bind(publisher_address_);
}

// Body of the monitor thread. The error is caught here because an exception leaving a thread's
// function would terminate the process.
void Subscriber::run_monitor() {
    try {
        monitor_->start(sub_socket_);
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Unable to start connection monitor for new subscriber: " << e.what());
    }
}

void Subscriber::close_sockets() {
    // What the last poll read still goes out, as it would have without the batching.
    flush_outgoing();
    // The flush above may itself have added to held_, so this runs after it. There will be no
    // further retry, and each copy left is therefore reported as lost.
    for (const HeldCopy& copy : held_) {
        lose_snapshot_end(copy.worker, copy.one_time_topic, "the subscriber stopped");
    }
    held_.clear();
    // The monitor thread works on sub_socket_, so it is stopped and joined before the monitor is
    // detached and the socket closed.
    if (monitor_) {
        monitor_->stop();
        if (monitor_thread_.joinable()) {
            monitor_thread_.join();
        }
        monitor_->detach();
    }
    // Either socket can still be null if create_sockets threw before making it.
    if (sub_socket_) {
        remove_socket(sub_socket_);
        sub_socket_->close();
    }
    if (pub_socket_) {
        pub_socket_->close();
    }
}

// Frame 0 is the request type and the arguments follow. The first switch only validates, so the
// handlers called from the second can read request[1] unchecked. A request with several topics
// returns NoError even if some of them fail: each topic's own outcome is added to the reply in the
// order asked.
Error Subscriber::handle_request(zmq::multipart_t& request, zmq::multipart_t& reply) {
    int32_t type = -1;
    if (request.empty() || !frame_to_int32(request[0], type)) {
        const std::string shown =
            request.empty() ? std::string("none") : std::to_string(request[0].size()) + " bytes";
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unknown request type '" << shown << "' sent to Subscriber");
        return Error(Error::UNKNOWN_REQUEST, "Unknown request type: " + shown);
    }
    switch (type) {
        case CONNECT:
        case DISCONNECT:
        case SUBSCRIBE:
        case UNSUBSCRIBE:
        case SUBSCRIBE_TOPICS:
        case UNSUBSCRIBE_TOPICS:
            // A SUBSCRIBE with no topic has one frame and is refused here; a topic list needs at
            // least one entry.
            if (request.size() < 2) {
                return Error(Error::INVALID, "Wrong number of args to " + std::to_string(type) +
                                                 ": " + std::to_string(request.size()));
            }
            break;
        default:
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Unknown request type '" << type << "' sent to Subscriber");
            return Error(Error::UNKNOWN_REQUEST, "Unknown request type: " + std::to_string(type));
    }
    switch (type) {
        case CONNECT:
            return handle_connect(request);
        case DISCONNECT:
            return handle_disconnect(request);
        case SUBSCRIBE:
            return handle_subscription(request, true);
        case UNSUBSCRIBE:
            return handle_subscription(request, false);
        default:
            // Each topic in turn, its outcome in the reply.
            for (size_t topic = 1; topic < request.size(); ++topic) {
                add_outcome(
                    reply, subscription(frame_to_string(request[topic]), type == SUBSCRIBE_TOPICS));
            }
            return Error::NoError;
    }
}

Error Subscriber::handle_connect(zmq::multipart_t& request) {
    const std::string endpoint = frame_to_string(request[1]) + ":" + std::to_string(port_);
    // The host comes from the server: connect only to a plain tcp://host:port.
    if (!is_tcp_endpoint(endpoint)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Subscriber unable to connect to " << endpoint
                                                                          << ": not a "
                                                                             "tcp://host:port "
                                                                             "endpoint");
        return Error(Error::CONNECTION_ERROR, "Subscriber unable to connect to " + endpoint);
    }
    try {
        // Set before connect, since the address family has to be known when the endpoint is
        // resolved.
        SocketSettings::set_address_family(sub_socket_, endpoint);
        sub_socket_->connect(endpoint);
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Subscriber unable to connect to " << endpoint << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Subscriber unable to connect to " + endpoint);
    }
    // Reached only on success, so a failed connect leaves the earlier endpoint in place.
    endpoint_ = endpoint;
    ZARN_DEBUG(zarn::DEB_TRACE,
               "Connected subscriber " << boost::uuids::to_string(get_id()) << " to " << endpoint);
    return Error::NoError;
}

// Builds the endpoint just as handle_connect does, because ZeroMQ finds the connection to end by
// its endpoint string and throws if it knows none.
Error Subscriber::handle_disconnect(zmq::multipart_t& request) {
    const std::string endpoint = frame_to_string(request[1]) + ":" + std::to_string(port_);
    if (!is_tcp_endpoint(endpoint)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Subscriber unable to disconnect from "
                                           << endpoint << ": not a tcp://host:port endpoint");
        return Error(Error::CONNECTION_ERROR, "Subscriber unable to disconnect from " + endpoint);
    }
    try {
        sub_socket_->disconnect(endpoint);
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Subscriber unable to disconnect from " << endpoint << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Subscriber unable to disconnect from " + endpoint);
    }
    // Called on the thread that handles the request, and only after the disconnect has succeeded.
    if (status_callback_) {
        status_callback_(false);
    }
    endpoint_.clear();
    ZARN_DEBUG(zarn::DEB_TRACE, "Disconnected subscriber " << boost::uuids::to_string(get_id())
                                                           << " from " << endpoint);
    return Error::NoError;
}

Error Subscriber::handle_subscription(zmq::multipart_t& request, bool subscribe) {
    return subscription(frame_to_string(request[1]), subscribe);
}

// Shared by the single and the list requests. NoError says that the message was queued on the
// socket, not that the server has accepted the subscription.
Error Subscriber::subscription(const std::string& topic, bool subscribe) {
    // The topic is a one-time topic, an access token: only its prefix goes into logs and
    // replies.
    const std::string shown = token_prefix(topic);
    std::string message;
    message.reserve(topic.size() + 1);
    // The XSUB convention: a first byte of 1 subscribes and 0 unsubscribes, with the topic after
    // it. Subscribing to "AB" sends three bytes: 1, 'A', 'B'.
    message.push_back(subscribe ? '\x01' : '\x00');
    message.append(topic);
    const char* action = subscribe ? "subscribe to" : "unsubscribe from";
    bool sent = false;
    std::string reason = "Failed to send subscription message to server";
    try {
        // Without waiting, a send that finds no room returns 0, which never equals the size here
        // because the first byte is always present. A thrown error also leaves sent false, and its
        // text is added to the reason.
        sent = sub_socket_->send(message.data(), message.size(), ZMQ_DONTWAIT) == message.size();
    } catch (const zmq::error_t& e) {
        reason += std::string(" (") + e.what() + ")";
    }
    if (!sent) {
        const std::string text = std::string("Unable to ") + action + " " + shown + ": " + reason;
        ZARN_LOG(zarn::ZARN_LOG_ERROR, text);
        return Error(Error::CONNECTION_ERROR, text);
    }
    ZARN_DEBUG(zarn::DEB_TRACE, "Subscriber "
                                    << boost::uuids::to_string(get_id()) << " (port " << port_
                                    << ") " << (subscribe ? "subscribing to" : "unsubscribing from")
                                    << " " << shown);
    return Error::NoError;
}

// With compression on, one message from the server can contain several, which are spread in the
// order they were unpacked. If unpacking fails, nothing of that message is passed on.
void Subscriber::on_server_message(zmq::multipart_t& message) {
    if (!compression_) {
        spread(message);
        return;
    }
    std::vector<zmq::multipart_t> messages;
    if (!yrd::ZmqDecompressor::decompressMessage(*compressor_, compression_metadata_, message,
                                                 messages)) {
        return;
    }
    for (auto& contained : messages) {
        spread(contained);
    }
}

// Expects the topic in frame 0 and the header in frame 1, and discards a message that lacks
// either. The frames are moved into the batch, so the caller's message is left with empty frames.
void Subscriber::spread(zmq::multipart_t& message) {
    if (message.size() < 2) {
        ZARN_DEBUG(zarn::DEB_TRACE,
                   "Received message with too few frames: " << describe_frames(message));
        return;
    }
    if (message[1].size() == 0) {
        ZARN_DEBUG(zarn::DEB_TRACE,
                   "Received message with bad metadata: " << describe_frames(message));
        return;
    }
    // Must precede the code below: with no Workers, the modulo in worker_for would divide by zero
    // and workers_.size() - 1 would wrap round.
    if (workers_.empty()) {
        return;
    }
    ServerMessages::decode_header(message[1], header_);
    const uint64_t receive_time = now_ns();
    if (latency_tracker_) {
        latency_tracker_->record(SUBSCRIBER, header_.timestamp, receive_time);
    }

    // A snapshot's records are split among the Workers by topic, so the end has to reach every one
    // of them and not just the one its own topic hashes to.
    if (header_.type == ServerMessages::SNAPSHOT_COMPLETE) {
        // Clones for all Workers but the last, which takes the original: three Workers cost two
        // clones.
        for (size_t i = 0; i + 1 < workers_.size(); ++i) {
            zmq::multipart_t copy = message.clone();
            queue_for_worker(i, copy, receive_time, true);
        }
        queue_for_worker(workers_.size() - 1, message, receive_time, true);
        return;
    }

    const zmq::message_t& topic = message[0];
    const char* key = static_cast<const char*>(topic.data());
    size_t key_size = topic.size();
    if (header_.type == ServerMessages::SNAPSHOT_UPDATE && key_size > kSnapshotSubjectKeyOffset) {
        // "<one-time topic>|<topic>": the records go where the topic's live updates go.
        key += kSnapshotSubjectKeyOffset;
        key_size -= kSnapshotSubjectKeyOffset;
    }
    // The key points into the message's own first frame. The Worker is worked out as an argument,
    // before queue_for_worker moves that frame away.
    queue_for_worker(worker_for(key, key_size), message, receive_time, false);
}

// Needs at least one Worker. The same key always gives the same index because the list of Workers
// is not changed after construction, and that keeps a topic's messages in order. For keys A, A, B,
// A the hash is computed three times. has_last_key_ tells an empty key already seen from no key at
// all.
size_t Subscriber::worker_for(const char* key, size_t size) {
    // A busy topic's messages come in runs: the run's first one pays for the hash.
    if (!has_last_key_ || size != last_key_.size() ||
        std::memcmp(key, last_key_.data(), size) != 0) {
        last_key_.assign(key, size);
        last_worker_ = static_cast<size_t>(topic_hash(key, size) % workers_.size());
        has_last_key_ = true;
    }
    return last_worker_;
}

void Subscriber::queue_for_worker(size_t worker, zmq::multipart_t& frames, uint64_t receive_time,
                                  bool snapshot_end) {
    // Flushed before the new message is added, so a batch never holds more than MAX_OUTGOING
    // messages.
    if (outgoing_.size() >= MAX_OUTGOING) {
        flush_outgoing();
    }
    const size_t first = out_frames_.size();
    for (zmq::message_t& frame : frames) {
        out_frames_.push_back(std::move(frame));
    }
    // frames.size() is still the full count here: moving the messages out empties them but does
    // not remove them from the multipart.
    outgoing_.push_back(Outgoing{worker, first, frames.size(), receive_time, snapshot_end});
}

void Subscriber::flush_outgoing() {
    // One Worker's messages after another's, each Worker's in the order read. A Worker that
    // is woken by the first of its messages finds the rest already queued when it runs; sent in
    // the order read, its messages came between the others' and a Worker that had caught up
    // went back to sleep and was woken again for the next one, a wake-up that the reading
    // thread pays for. Each topic stays with its Worker, so its messages keep their order.
    const size_t none = outgoing_.size();
    // Builds one linked list per Worker out of indexes into outgoing_. The batch size, one past
    // the last valid index, marks the end of a list or a Worker with no messages.
    first_for_worker_.assign(workers_.size(), none);
    last_for_worker_.assign(workers_.size(), none);
    next_for_worker_.assign(outgoing_.size(), none);
    // For messages to Workers 1, 0, 1 this gives first = {1, 0} and next = {2, 3, 3}, where 3
    // means none. The loop after it sends message 1 to Worker 0, then messages 0 and 2 to Worker
    // 1.
    for (size_t i = 0; i < outgoing_.size(); ++i) {
        const size_t worker = outgoing_[i].worker;
        if (first_for_worker_[worker] == none) {
            first_for_worker_[worker] = i;
        } else {
            next_for_worker_[last_for_worker_[worker]] = i;
        }
        last_for_worker_[worker] = i;
    }
    for (size_t worker = 0; worker < workers_.size(); ++worker) {
        for (size_t i = first_for_worker_[worker]; i != none; i = next_for_worker_[i]) {
            send_to_worker(outgoing_[i]);
        }
    }
    // Clearing keeps the vectors' capacity, so later batches reuse the memory.
    outgoing_.clear();
    out_frames_.clear();  // the frames sent are empty; those dropped are released here
}

// Ends in one of three ways: the message is sent, dropped and counted, or, for an end of snapshot,
// held for a retry. While a Worker has a held copy that does not go out, its ordinary data is
// dropped without being tried, as it would otherwise overtake that copy.
void Subscriber::send_to_worker(const Outgoing& outgoing) {
    const size_t index = outgoing.worker;
    zmq::message_t* frames = out_frames_.data() + outgoing.first;
    // Copies already held for this Worker go first, so that it sees its messages in order.
    const bool sent =
        retry_held(index) && try_send(index, frames, outgoing.count, outgoing.receive_time);
    if (sent) {
        const uint64_t dropped = dropping_[index].pass();
        if (dropped != 0) {
            DropRun::log_end(worker_queue_name(index), dropped);
        }
        return;
    }
    if (!outgoing.snapshot_end) {
        count_drop(index);
        return;
    }
    // Copied before the frames are moved into the held message; it serves only the log line
    // written if the copy is lost.
    std::string one_time_topic;
    if (outgoing.count > kFinalSnapshotOneTimeTopicFrame) {
        one_time_topic = frames[kFinalSnapshotOneTimeTopicFrame].to_string();
    }
    // The limit covers all Workers together and bounds the memory held for those that do not keep
    // up.
    if (held_.size() >= MAX_HELD_SNAPSHOT_ENDS) {
        lose_snapshot_end(index, one_time_topic, "too many are waiting already");
        return;
    }
    const boost::uuids::uuid& worker = workers_[index];
    // Same layout as the direct send: Worker id, the frames, receive time. An end of snapshot with
    // four frames is held as six.
    zmq::multipart_t held;
    held.addmem(worker.data, worker.size());
    for (size_t i = 0; i < outgoing.count; ++i) {
        held.add(std::move(frames[i]));
    }
    held.addmem(&outgoing.receive_time, sizeof(outgoing.receive_time));
    // The deadline uses the steady clock, so a change of the system time neither shortens nor
    // prolongs the wait.
    ++held_per_worker_[index];
    held_.push_back(HeldCopy{index, std::move(held), std::move(one_time_topic),
                             std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(SNAPSHOT_END_SEND_TIMEOUT_MS)});
}

// Sends the Worker's id as the first frame, which is what a PUB socket matches subscriptions
// against, then the frames, then the receive time as raw bytes. False means that nothing was sent
// and the frames are untouched, so the caller can still hold them.
bool Subscriber::try_send(size_t worker, zmq::message_t* frames, size_t count,
                          uint64_t receive_time) {
    const boost::uuids::uuid& id = workers_[worker];
    // A publisher that does not drop refuses a full queue on a message's first frame only (the
    // rest of a message always follows it), so a refused message is still whole. The id and
    // the time are small enough for the transport to keep them without allocating.
    if (pub_socket_->send(id.data, id.size(), ZMQ_DONTWAIT | ZMQ_SNDMORE) == 0) {
        return false;
    }
    // From here the result is true even if a frame fails: the queue has taken the first part and
    // earlier frames have been moved out, so the message cannot be sent again.
    bool whole = true;
    for (size_t i = 0; i < count && whole; ++i) {
        whole = pub_socket_->send(frames[i], ZMQ_DONTWAIT | ZMQ_SNDMORE);
    }
    if (!whole || pub_socket_->send(&receive_time, sizeof(receive_time), ZMQ_DONTWAIT) == 0) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to send the rest of a message to a worker");
    }
    return true;
}

// The variant for a held copy, whose id and receive time are already among its frames. On false
// the copy is still complete and can be retried.
bool Subscriber::try_send(zmq::multipart_t& message) {
    if (message.empty()) {
        return true;
    }
    const int more = message.size() > 1 ? ZMQ_SNDMORE : 0;
    if (!pub_socket_->send(message[0], ZMQ_DONTWAIT | more)) {
        return false;
    }
    // Removes the id frame just sent, so that the rest follows as the remaining parts of the same
    // message.
    message.pop();
    if (!message.empty() && !pub_socket_->send(message, ZMQ_DONTWAIT)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to send the rest of a message to a worker");
    }
    return true;
}

// Tries the held copies of one Worker, or of all of them for SIZE_MAX, oldest first. For one
// Worker the result is true when it has no held copy left, whether sent or given up; for SIZE_MAX
// it is always true.
bool Subscriber::retry_held(size_t worker) {
    if (held_.empty() || (worker != SIZE_MAX && held_per_worker_[worker] == 0)) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // A Worker whose first held copy still finds no room keeps the rest too.
    std::vector<bool> blocked(workers_.size(), false);
    for (auto it = held_.begin(); it != held_.end();) {
        // With copies A1, B1, A2 held and Worker A full, A1 blocks A, B1 is still tried, and A2 is
        // passed over so that it cannot go out before A1.
        if (blocked[it->worker] || (worker != SIZE_MAX && it->worker != worker)) {
            ++it;
            continue;
        }
        if (try_send(it->message)) {
            --held_per_worker_[it->worker];
            it = held_.erase(it);
        } else if (now >= it->deadline) {
            // The deadline is looked at only after a failed send, so even an expired copy gets a
            // last try. Giving it up does not block the Worker, and its next copy is tried in the
            // same pass.
            --held_per_worker_[it->worker];
            lose_snapshot_end(it->worker, it->one_time_topic, "its queue stayed full");
            it = held_.erase(it);
        } else {
            blocked[it->worker] = true;
            ++it;
        }
    }
    return worker == SIZE_MAX || held_per_worker_[worker] == 0;
}

// Returns the timeout for the next poll. The flush retries held copies only for Workers with new
// messages, so the second call covers the quiet ones. While something is held the retry interval
// is returned, so that a copy does not wait for new traffic.
int Subscriber::after_poll() {
    flush_outgoing();
    retry_held(SIZE_MAX);
    return held_.empty() ? POLL_TIMEOUT_MS : SNAPSHOT_END_RETRY_MS;
}

// Only counts and logs; taking the copy out of held_ and lowering its count is left to the caller.
void Subscriber::lose_snapshot_end(size_t worker, const std::string& one_time_topic,
                                   const char* why) {
    const uint64_t lost = ++lost_snapshot_ends_;
    ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to pass end of snapshot for one time topic "
                                       << token_prefix(one_time_topic) << " to worker "
                                       << boost::uuids::to_string(workers_[worker]) << ": " << why
                                       << "; end-of-snapshot messages lost: " << lost);
}

// Every drop is counted, but a line is logged only when drop() reports the start of a run. The
// matching end line comes from send_to_worker once a message gets through.
void Subscriber::count_drop(size_t worker) {
    ++dropped_messages_;
    if (dropping_[worker].drop()) {
        DropRun::log_start(worker_queue_name(worker));
    }
}

std::string Subscriber::worker_queue_name(size_t worker) const {
    return "Worker " + boost::uuids::to_string(workers_[worker]) + " queue";
}

}  // namespace Quessel
}  // namespace Norvane
