#include "datapath/Worker.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "datapath/DropRun.h"
#include "datapath/TopicHelpers.h"
#include "md/FileSearch.h"
#include "md/MD_FieldMap.h"
#include "md/MessageStorage.h"
#include "md/ReusableContainer.h"
#include "protocol/OneTimeTopic.h"
#include "protocol/ServerMessages.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

namespace {

// Frames as a Worker receives them: [id][topic][header][...][receive time].
constexpr size_t kTopicFrame = 1;
constexpr size_t kHeaderFrame = 2;
constexpr size_t kLiveDataFrame = 3;
constexpr size_t kSnapshotSubjectFrame = 4;
constexpr size_t kSnapshotDataFrame = 5;
constexpr size_t kMinFrames = 4;
constexpr size_t kMinLiveFrames = 5;
constexpr size_t kMinSnapshotFrames = 7;

// The Worker's pools make the parts of its messages 32 at a time: in a flood the queues of decoded
// messages deepen by thousands whenever a reader is held up for a millisecond, and each such moment
// that goes deeper than the last grows the pools. A step costs one allocation instead of 32, and
// holds at most 31 small objects (a few kilobytes, an index's table being made at its first use)
// that are not in use yet.
constexpr size_t kPoolStep = 32;

// The instrument a record belongs to ("<VENDOR_SYMBOL>-<ISO_CODE>") and its MSG_GENESIS, which
// decide whether a held update is newer than the snapshot. Every field is read, and each one
// missing is warned about ("<what> for <topic> missing <field>") before the result: false when
// one is missing. A snapshot record's symbol and ISO code must not be empty either (`need_text`);
// a held update's may, and its key then matches no snapshot record.
bool read_instrument(const MD::MD_Message& message, const char* what, const std::string& topic,
                     bool need_text, std::string& key, long long& genesis) {
    std::string symbol;
    std::string iso_code;
    const bool has_genesis = message.get(MSG_GENESIS_FIELD, genesis);
    if (!has_genesis) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, what << " for " << topic << " missing MSG_GENESIS");
    }
    const bool has_symbol =
        message.getString(TOPIC_VENDOR_SYMBOL_FIELD, symbol) && (!need_text || !symbol.empty());
    if (!has_symbol) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, what << " for " << topic << " missing VENDOR_SYMBOL");
    }
    const bool has_iso_code =
        message.getString(TOPIC_ISO_CODE_FIELD, iso_code) && (!need_text || !iso_code.empty());
    if (!has_iso_code) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, what << " for " << topic << " missing ISO_CODE");
    }
    if (!has_genesis || !has_symbol || !has_iso_code) {
        return false;
    }
    key = symbol + "-" + iso_code;
    return true;
}

std::string wrong_args(int32_t type, size_t frames) {
    return "Wrong number of args to " + std::to_string(type) + ": " + std::to_string(frames);
}

// A record decoded while the process's dictionary holds no field has lost every field, and the
// message library reports each one only on the standard error stream: the log says so once per
// process, with where the map was looked for and what to do.
std::atomic<bool> g_empty_dictionary_reported{false};

// The folders the dictionary's first load searched, as the message library searches them.
std::string field_map_search_path() {
    const char* value = std::getenv(MD::CONFIG_PATH.env_var);
    if (value != nullptr) {
        return std::string(MD::CONFIG_PATH.env_var) + " \"" + zarn::printable(value) + "\"";
    }
    return std::string(MD::CONFIG_PATH.env_var) + " (not set, so \"" +
           MD::CONFIG_PATH.default_path +
           "\", then etc/, cfg/, config_latest/, Config/ and the folder itself below the "
           "program's own folder)";
}

void report_empty_dictionary() {
    if (MD::MD_FieldMap::instance().size() != 0 ||
        g_empty_dictionary_reported.load(std::memory_order_relaxed) ||
        g_empty_dictionary_reported.exchange(true)) {
        return;
    }
    ZARN_LOG(zarn::ZARN_LOG_WARN,
             "Received records are decoded with a field map that holds no field: they arrive "
             "without fields. No field map was loaded: the process's first message looked for "
             "field_map.txt, message/field_map.txt and FieldDefinition.xml in each folder of the "
             "search path "
                 << field_map_search_path()
                 << " and found none, or none that holds a field. Put the field map there "
                    "before the process starts, or log in with log_in(true), which fetches the "
                    "server's map into etc/field_map.txt below the working directory (the folder "
                    "etc/ must exist) and loads it, or call MD::MD_FieldMap::reload_text(path) "
                    "before the first consumer is made. Logged once.");
}

}  // namespace

Worker::Worker(MessageCallback message_callback,
               SnapshotCompleteCallback snapshot_complete_callback, const boost::uuids::uuid& id,
               int high_watermark, const ComponentFactories& factories,
               std::shared_ptr<LatencyTracker> latency_tracker,
               std::shared_ptr<yrd::TimerManager> timer_manager)
    : ZmqComponent("Worker", id, factories),
      message_callback_(std::move(message_callback)),
      snapshot_complete_callback_(std::move(snapshot_complete_callback)),
      high_watermark_(high_watermark),
      allocator_{std::make_shared<MD::ReusableContainer<MD::MsgData>>(1, kPoolStep),
                 std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1, kPoolStep),
                 std::make_shared<MD::ReusableContainer<MD::MessageStorage>>(1, kPoolStep)},
      records_(std::make_shared<QueuedMessagePool>(1, kPoolStep)),
      latency_tracker_(std::move(latency_tracker)),
      timer_manager_(std::move(timer_manager)) {
    if (high_watermark_ > 0) {
        // The mark bounds what waits for the collector as it bounds the socket's queues.
        notify_queue_.limit(static_cast<size_t>(high_watermark_),
                            "Worker " + boost::uuids::to_string(id) + " output queue");
    }
}

Worker::~Worker() {
    ZARN_DEBUG(zarn::DEB_TRACE, "~Worker()");
    stop();
}

uint64_t Worker::get_notify_socket() {
    return notify_queue_.get_notify_socket();
}

bool Worker::drain(QueuedBatch& out) {
    return notify_queue_.drain(out);
}

void Worker::create_sockets() {
    if (!notify_queue_.open(timer_manager_)) {
        ZARN_PANIC("Unable to create worker notify queue");
    }
    const boost::uuids::uuid id = get_id();
    const int zero = 0;
    sub_socket_ = get_factories().socket_factory->createShared(ZMQ_SUB);
    sub_socket_->setsockopt(ZMQ_SUBSCRIBE, id.data, id.size());
    sub_socket_->setsockopt(ZMQ_LINGER, &zero, sizeof(zero));
    sub_socket_->setsockopt(ZMQ_SNDHWM, &high_watermark_, sizeof(high_watermark_));
    sub_socket_->setsockopt(ZMQ_RCVHWM, &high_watermark_, sizeof(high_watermark_));
    ready_.reserve(MAX_READY);
    add_socket(get_name() + "SubSocket", sub_socket_,
               [this](zmq::multipart_t& message) { on_data(message); });
}

void Worker::close_sockets() {
    flush_ready();
    if (sub_socket_) {
        remove_socket(sub_socket_);
        sub_socket_->close();
    }
}

// ---- commands ----

Error Worker::handle_request(zmq::multipart_t& request, zmq::multipart_t& /*reply*/) {
    int32_t type = -1;
    if (request.empty() || !frame_to_int32(request[0], type)) {
        const std::string shown =
            request.empty() ? std::string("none") : std::to_string(request[0].size()) + " bytes";
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unknown request type '" << shown << "' sent to Worker");
        return Error(Error::UNKNOWN_REQUEST, "Unknown request type: " + shown);
    }
    switch (type) {
        case CONNECT:
        case DISCONNECT:
            if (request.size() < 2) {
                return Error(Error::INVALID, wrong_args(type, request.size()));
            }
            return handle_connect(request, type == CONNECT);
        case SNAPSHOT_COMPLETE:
            handle_snapshot_complete(request);
            return Error::NoError;
        case SET_PENDING_SNAPSHOTS:
            if (request.size() < 4) {
                return Error(Error::INVALID, wrong_args(type, request.size()));
            }
            return handle_set_pending(request);
        case UNSET_PENDING_SNAPSHOTS:
            if (request.size() < 2) {
                return Error(Error::INVALID, wrong_args(type, request.size()));
            }
            return handle_unset_pending(request);
        default:
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unknown request type '" << type << "' sent to Worker");
            return Error(Error::UNKNOWN_REQUEST, "Unknown request type: " + std::to_string(type));
    }
}

Error Worker::handle_connect(zmq::multipart_t& request, bool connect) {
    // The address is taken up to its first NUL byte.
    const std::string address = frame_to_string(request[1]).c_str();
    try {
        if (connect) {
            sub_socket_->connect(address);
        } else {
            sub_socket_->disconnect(address);
        }
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Worker unable to connect to " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Worker unable to connect to " + address);
    }
    return Error::NoError;
}

Error Worker::handle_set_pending(zmq::multipart_t& request) {
    const std::string one_time_topic = frame_to_string(request[1]);
    const std::string topic = frame_to_string(request[2]);
    int32_t capacity = 0;
    if (!frame_to_int32(request[3], capacity)) {
        return Error(Error::INVALID, "Wrong size of capacity for SET_PENDING_SNAPSHOTS: " +
                                         std::to_string(request[3].size()));
    }
    auto queue = std::make_shared<MessageQueue>(capacity);
    const auto pending = pending_.find(topic);
    if (pending != pending_.end()) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, "Worker was already pending snapshots for topic " << topic);
        end_held_drops(topic, *pending->second);
        pending_.erase(pending);
    }
    pending_[topic] = std::move(queue);
    const auto alias = aliases_.find(one_time_topic);
    if (alias != aliases_.end()) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, "One time topic " << token_prefix(one_time_topic)
                                                        << " already existed as an alias for "
                                                        << alias->second
                                                        << ", but will be updated to " << topic);
        aliases_.erase(alias);
    }
    aliases_[one_time_topic] = topic;
    return Error::NoError;
}

Error Worker::handle_unset_pending(zmq::multipart_t& request) {
    // One one-time topic a frame: a closing session forgets them all in one request.
    for (size_t frame = 1; frame < request.size(); ++frame) {
        const auto alias = aliases_.find(frame_to_string(request[frame]));
        if (alias == aliases_.end()) {
            continue;
        }
        const auto pending = pending_.find(alias->second);
        if (pending != pending_.end()) {
            end_held_drops(pending->first, *pending->second);
            pending_.erase(pending);
        }
        aliases_.erase(alias);
    }
    return Error::NoError;
}

void Worker::end_held_drops(const std::string& topic, MessageQueue& queue) {
    const uint64_t dropped = queue.end_drops();
    if (dropped != 0) {
        DropRun::log_end(held_queue_name(topic, queue), dropped);
    }
}

std::string Worker::held_queue_name(const std::string& topic, const MessageQueue& queue) {
    return "Queue of updates held for topic " + topic +
           " until its snapshot (max_snapshot_queue_size " + std::to_string(queue.capacity()) + ")";
}

void Worker::handle_snapshot_complete(zmq::multipart_t& request) {
    std::string one_time_topic;
    std::string topic;
    unsigned count = 0;
    const Error outcome = release(request, one_time_topic, topic, count);
    if (snapshot_complete_callback_) {
        snapshot_complete_callback_(topic, count, outcome, one_time_topic);
    }
}

Error Worker::release(zmq::multipart_t& request, std::string& one_time_topic, std::string& topic,
                      unsigned& count) {
    if (request.size() < 2) {
        return Error(Error::INVALID, "Wrong number of args to SNAPSHOT_COMPLETE: " +
                                         std::to_string(request.size()));
    }
    one_time_topic = frame_to_string(request[1]);
    const auto alias = aliases_.find(one_time_topic);
    if (alias == aliases_.end()) {
        return Error(Error::INVALID,
                     "One time topic " + token_prefix(one_time_topic) + " not found in map");
    }
    topic = alias->second;
    const auto pending = pending_.find(topic);
    if (pending == pending_.end()) {
        return Error(Error::INVALID, "Topic " + topic + " was not waiting on snapshots");
    }
    MessageQueue& queue = *pending->second;
    count = static_cast<unsigned>(queue.get_snapshot_count());

    std::unique_ptr<QueuedMessage> held;
    std::string key;
    while (queue.pop(held)) {
        long long genesis = 0;
        // Held updates with an empty symbol or code pass; only an absent field drops them.
        if (read_instrument(*held->message, "Queued message", topic, false, key, genesis) &&
            queue.get_snapshot_genesis(key) < genesis) {
            deliver(held);
        }
        held.reset();
    }
    end_held_drops(topic, queue);
    pending_.erase(pending);
    return Error::NoError;
}

// ---- data ----

void Worker::on_data(zmq::multipart_t& message) {
    if (message.size() < kMinFrames) {
        ZARN_DEBUG(zarn::DEB_TRACE,
                   "Received message with too few frames: " << describe_frames(message));
        return;
    }
    if (message[kHeaderFrame].size() == 0) {
        ZARN_DEBUG(zarn::DEB_TRACE,
                   "Received message with bad metadata: " << describe_frames(message));
        return;
    }
    ServerMessages::decode_header(message[kHeaderFrame], header_);

    std::unique_ptr<QueuedMessage> record(new (records_) QueuedMessage());
    record->timestamp = header_.timestamp;
    const zmq::message_t& time_frame = message[message.size() - 1];
    if (time_frame.size() == sizeof(uint64_t)) {
        std::memcpy(&record->receive_time, time_frame.data(), sizeof(uint64_t));
    }
    if (latency_tracker_) {
        latency_tracker_->record(WORKER, record->timestamp, record->receive_time);
    }

    switch (header_.type) {
        case ServerMessages::STREAMING_UPDATE:
            on_live_update(message, record);
            return;
        case ServerMessages::SNAPSHOT_UPDATE:
            on_snapshot_update(message, record);
            return;
        default:
            break;
    }
    // Parse exactly the server's frames: without the Worker id in front and the receive time
    // behind, which would otherwise stand in for a missing last field.
    message.pop();
    message.remove();
    // What the engine hears of comes after the data read before it.
    flush_ready();
    std::shared_ptr<ServerMessage> parsed =
        ServerMessages::parse(message, ServerMessages::STREAMING);
    if (!parsed) {
        ZARN_DEBUG(zarn::DEB_TRACE, "Bad message from server: " << describe_frames(message));
        return;
    }
    if (message_callback_) {
        message_callback_(parsed);
    }
}

void Worker::on_live_update(zmq::multipart_t& message, std::unique_ptr<QueuedMessage>& record) {
    if (message.size() < kMinLiveFrames) {
        ZARN_DEBUG(zarn::DEB_TRACE,
                   "Received message with too few frames: " << describe_frames(message));
        return;
    }
    record->set_topic(message[kTopicFrame]);
    if (!record->set_message(message[kLiveDataFrame], allocator_)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to parse data as MD_Message");
        return;
    }
    report_empty_dictionary();
    if (!record->set_topic_fields(header_.version)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Cannot parse message topic: " << zarn::printable(record->topic));
        return;
    }
    record->set_genesis(header_.timestamp);
    route(record);
}

void Worker::on_snapshot_update(zmq::multipart_t& message, std::unique_ptr<QueuedMessage>& record) {
    if (message.size() < kMinSnapshotFrames) {
        ZARN_DEBUG(zarn::DEB_TRACE,
                   "Received message with too few frames: " << describe_frames(message));
        return;
    }
    const zmq::message_t& subject = message[kSnapshotSubjectFrame];
    if (subject.size() < ONE_TIME_TOPIC_LENGTH + 1) {
        // The subject starts with a one-time topic: show only its prefix.
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Snapshot update with topic "
                     << token_prefix(frame_to_string(subject))
                     << " contained subscribed topic with too few characters: expected at least "
                     << ONE_TIME_TOPIC_LENGTH << ", actual: " << subject.size());
        return;
    }
    const char* subject_bytes = static_cast<const char*>(subject.data());
    snapshot_one_time_topic_.assign(subject_bytes, ONE_TIME_TOPIC_LENGTH);
    const auto alias = aliases_.find(snapshot_one_time_topic_);
    if (alias == aliases_.end()) {
        return;
    }
    const std::string& topic = alias->second;
    const auto pending = pending_.find(topic);
    if (pending == pending_.end()) {
        return;
    }
    // The byte after the one-time topic is the separator, skipped unexamined.
    record->set_topic(subject_bytes + ONE_TIME_TOPIC_LENGTH + 1,
                      subject.size() - ONE_TIME_TOPIC_LENGTH - 1);
    if (!record->set_message(message[kSnapshotDataFrame], allocator_)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to parse data as MD_Message");
        return;
    }
    report_empty_dictionary();
    if (!record->set_topic_fields(header_.version)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Could not assign topic fields");
        return;
    }
    long long genesis = 0;
    std::string key;
    if (!read_instrument(*record->message, "Snapshot message", topic, true, key, genesis)) {
        return;
    }
    MessageQueue& queue = *pending->second;
    queue.set_snapshot_genesis(key, genesis);
    // Counted only once it is queued for delivery, so that the count the engine compares with
    // the server's matches what the application receives.
    if (deliver(record)) {
        queue.increment_snapshot_count();
    }
}

void Worker::route(std::unique_ptr<QueuedMessage>& record) {
    if (pending_.empty()) {
        deliver_later(record);
        return;
    }
    const std::string& topic = record->topic;
    auto match = pending_.find(topic);
    if (match == pending_.end()) {
        // Every prefix that ends with a '|', longest first.
        size_t end = topic.size();
        while (end > 0) {
            const size_t bar = topic.rfind('|', end - 1);
            if (bar == std::string::npos) {
                break;
            }
            match = pending_.find(topic.substr(0, bar + 1));
            if (match != pending_.end()) {
                break;
            }
            end = bar;
        }
    }
    if (match == pending_.end()) {
        deliver_later(record);
        return;
    }
    if (match->second->push(record)) {
        DropRun::log_start(held_queue_name(match->first, *match->second));
    }
    record.reset();  // the oldest update, overwritten by a full ring (and counted there)
}

bool Worker::deliver(std::unique_ptr<QueuedMessage>& record) {
    flush_ready();
    notify_queue_.push(record);
    if (record) {
        record.reset();  // the output queue is full: dropped (and counted there)
        return false;
    }
    return true;
}

void Worker::deliver_later(std::unique_ptr<QueuedMessage>& record) {
    ready_.push_back(std::move(record));
    if (ready_.size() >= MAX_READY) {
        flush_ready();
    }
}

void Worker::flush_ready() {
    if (!ready_.empty()) {
        notify_queue_.push(ready_);  // a full output queue drops (and counts) the rest
    }
}

int Worker::after_poll() {
    flush_ready();
    return ZmqComponent::after_poll();
}

}  // namespace Quessel
}  // namespace Norvane
