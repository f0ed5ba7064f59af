/*
 * Runs a broadcast server on a loopback address, with one thread that owns the sockets, grants and
 * publishing jobs. Public methods reach that thread by posting tasks to its inbox; settings and
 * records that both sides use are guarded by mutex_. An encrypted request goes from on_control()
 * through dispatch() to answer(), which applies the reply configured for that step. A permission
 * hands out a one-time topic, and the client's subscription to it on a data, recovery or snapshot
 * socket starts the stream. The constructor binds all sockets before it starts the thread.
 */
#include "testservers/BroadcastServer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "json/JsonConfigurationRequest.h"
#include "json/JsonMessage.h"
#include "json/JsonSnapshotRequest.h"
#include "json/JsonSubscribeRequest.h"
#include "json/JsonTimeRecoveryRequest.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/PBFormat.h"
#include "protocol/ServerMessages.h"
#include "testservers/BroadcastFrames.h"
#include "testservers/CryptoppCipher.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/RandomText.h"
#include "testservers/SocketBatch.h"
#include "testservers/TaskInbox.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

namespace SM = ServerMessages;

namespace {

// Runs what was held, in order; what the actions hold again waits for the next release.
void run_held(std::vector<std::function<void()>>& held) {
    std::vector<std::function<void()>> taken;
    // Emptied before anything runs, because an action may push onto held, and that would
    // invalidate the iterators of a loop over it.
    taken.swap(held);
    for (const auto& action : taken) {
        action();
    }
}

constexpr size_t kPublishBatch = 256;  // updates per pass of the loop, so requests still flow
// Index of the compressed port in data, data_ports_ and subscribers. publish_update() treats every
// index below it as a plain port, so it has to stay the last one.
constexpr size_t kCompressedIndex = 2;

// Used where a caller gives no request id, so that the frame keeps the 16 bytes that on_control()
// demands of request ids.
const std::string kNilId(16, '\0');

// A data port of the broadcast server: [0x01]/[0x00] followed by the topic.
bool read_subscription(const zmq::message_t& frame, bool& subscribe, std::string& topic) {
    if (frame.size() < 1) {
        return false;
    }
    const char* data = static_cast<const char*>(frame.data());
    if (data[0] != 0 && data[0] != 1) {
        return false;
    }
    subscribe = data[0] == 1;
    // The topic may come out empty: a frame with the single byte 1 subscribes to everything.
    topic.assign(data + 1, frame.size() - 1);
    return true;
}

// Hex text with dashes before bytes 4, 6, 8 and 10. A 16-byte id thus becomes 36 characters in
// groups of 8-4-4-4-12.
std::string upper_text(const std::string& routing_id) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < routing_id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        // Without the unsigned type, a byte above 127 could turn negative and index outside
        // digits.
        const unsigned char b = static_cast<unsigned char>(routing_id[i]);
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An empty prefix matches every text, and a text shorter than the prefix never matches. All topic
// selection in this server rests on this.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Accepts a decimal number that fills the whole text: "12" passes, "12x" and an empty text fail.
// On failure value stays as it was.
bool parse_int64(const std::string& text, int64_t& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would be
    // taken for a failure here.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

uint16_t bound_port(zmq::socket_t& socket) {
    const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
    return static_cast<uint16_t>(std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str()));
}

}  // namespace

// State of the server thread. Once that thread runs, the sockets, grants and jobs are used from it
// alone, so they need no lock; whatever callers may read lives in BroadcastServer under mutex_.
struct BroadcastServer::Impl {
    // Created by dispatch() on a connection's first readable request and removed by forget() at
    // logout.
    struct Session {
        bool logged_in = false;
    };
    // A subscription granted by a permission, by one-time topic.
    struct Granted {
        std::string routing_id;
        std::string topic;
        std::string request_id;
        // The data port named in the permission. The one-time topic arriving on another port is
        // handled as a plain subscription.
        size_t port_index = 0;
        bool snapshot = false;
        // True once the client's pipe has been subscribed to the topic, even if the answer is
        // still held.
        bool active = false;
        bool orphaned = false;  // its connection logged out: no more answers
        // Set when the snapshot went out ahead of a held answer, so that activate() does not send
        // it again on release.
        bool snapshot_sent = false;
    };
    // A granted recovery or out-of-band snapshot, by one-time topic.
    struct StreamRequest {
        std::string routing_id;
        std::string topic;
        std::string request_id;
        // The recovery range, compared with update timestamps in nanoseconds, both ends included.
        // Both stay 0 for a snapshot request.
        int64_t start = 0;
        int64_t end = 0;
    };
    struct Instrument {
        std::string topic;
        int64_t sequence = 0;
        uint64_t genesis = 0;  // timestamp of the last update folded in
        double bid = 100.0;
        double ask = 100.5;
        int bid_size = 100;
        int ask_size = 200;
        // Recent updates as timestamp and record, oldest first, at most history_limit of them;
        // send_recovery() replays from here.
        std::deque<std::pair<uint64_t, std::string>> history;
    };
    struct Job {
        // Indexes into Impl::instruments, which is filled in the constructor and does not change
        // size afterwards.
        std::vector<size_t> instruments;
        // Updates over all the job's instruments together, not per instrument.
        uint64_t total = 0;
        uint64_t sent = 0;
        // Updates per second for the whole job. Zero or less means no pacing: everything is due at
        // once.
        double rate = 0;
        Clock::time_point start;
    };

    Impl(BroadcastServer& owner, const Options& options);

    void bind(zmq::socket_t& socket, uint16_t port, uint16_t& bound);
    void serve();
    int run_jobs();

    // Control.
    void on_control(zmq::multipart_t& message);
    void dispatch(const std::string& routing_id, const std::string& request_id,
                  const std::string& type, const std::string& text);
    void answer(Step step, const std::string& routing_id, const std::string& request_id,
                const std::function<Frames(const std::string&, const std::string&)>& refused,
                const std::function<void(const Reply&)>& normal,
                const std::function<void()>& on_refusal = nullptr,
                const std::string& topic = std::string());
    void send_control(const std::string& routing_id, const Frames& frames);
    void on_subscribe_request(const std::string& routing_id, const std::string& request_id,
                              const std::string& text);
    void on_stream_request(Stream stream, const std::string& routing_id,
                           const std::string& request_id, const std::string& text);
    void grant_one_time_topic(const std::string& routing_id, const Reply& reply, std::string& iv,
                              std::string& encrypted, std::string& one_time_topic);
    void forget(const std::string& routing_id);
    void refuse_request(const std::string& routing_id, const std::string& request_id,
                        const std::string& code, const std::string& key);

    // Data.
    void on_data_subscription(size_t index, zmq::multipart_t& message);
    void activate(const std::string& one_time_topic);
    void send_snapshot(Stream stream, zmq::socket_t& socket, size_t port_index,
                       const std::string& one_time_topic, const std::string& topic,
                       const std::string& request_id, const StreamEnd& end);
    // The end marker of a stream, now or when released.
    void send_end(Stream stream, zmq::socket_t& socket, bool compressed, const Frames& frames,
                  const StreamEnd& end);
    void on_stream_subscription(Stream stream, zmq::multipart_t& message);
    void send_recovery(const std::string& one_time_topic, const StreamRequest& request,
                       const StreamEnd& end);
    void send_data(zmq::socket_t& socket, bool compressed, const Frames& frames);
    void publish_update(Instrument& instrument);
    std::string record(const Instrument& instrument, bool with_genesis) const;
    uint64_t next_timestamp();
    // What subscriptions() shows of one grant: as it stands now, or nothing once it is gone or
    // orphaned. One entry each time, so that a grant costs the same however many there are.
    void relist(const std::string& one_time_topic);
    // The step's reply; a subscription's topic may have one of its own (used up one by one).
    Reply reply_for(Step step, const std::string& topic = std::string()) const;
    StreamEnd end_for(Stream stream) const;
    // The count an end marker announces: what was sent, moved by the end's offset.
    static uint32_t announced(uint32_t sent, const StreamEnd& end);

    BroadcastServer& server;
    // Declared before the sockets, because members are destroyed in reverse order: terminating the
    // context blocks until its sockets are closed.
    zmq::context_t context{1};
    zmq::socket_t control{context, zmq::socket_type::router};
    zmq::socket_t recovery{context, zmq::socket_type::xpub};
    zmq::socket_t snapshot{context, zmq::socket_type::xpub};
    zmq::socket_t data[3] = {zmq::socket_t(context, zmq::socket_type::xpub),
                             zmq::socket_t(context, zmq::socket_type::xpub),
                             zmq::socket_t(context, zmq::socket_type::xpub)};
    TaskInbox inbox{"broadcast server"};
    // Updates kept per instrument for recovery; 0 keeps none.
    size_t history_limit = 0;

    std::map<std::string, Session> sessions;
    std::map<std::string, Granted> granted;
    // Granted requests still waiting for the client to subscribe, one map per stream. Each entry
    // is used once.
    std::map<std::string, StreamRequest> streams[kStreamCount];
    // Actions waiting for release(), one list per step. They run on the server thread in the order
    // they were held.
    std::vector<std::function<void()>> held[kStepCount];
    // End markers waiting for release_stream_end(). They refer to sockets of this Impl, which live
    // as long as the lists do.
    std::vector<std::function<void()>> held_ends[kStreamCount];
    std::vector<Instrument> instruments;
    std::vector<Job> jobs;
    // Subscriptions less unsubscriptions seen per data port, never below 0. publish_update() skips
    // a port that stands at 0.
    int64_t subscribers[3] = {0, 0, 0};
    uint64_t last_timestamp = 0;
};

// ---------------------------------------------------------------------------------------------

std::string BroadcastServer::default_field_map() {
    // One field per row: name, number and type, separated by blanks. The constructor serves this
    // text as field_map.txt when the options bring no files.
    return "TOPIC_NUMBER    4     INT\n"
           "ISO_CODE        17    STRING\n"
           "BID             22    DOUBLE\n"
           "ASK             25    DOUBLE\n"
           "BIDSIZE         30    INT\n"
           "ASKSIZE         31    INT\n"
           "VENDOR_SYMBOL   1010  STRING\n"
           "UPDATE_SEQ      1021  INT64\n"
           "MSG_GENESIS     1409  INT64\n"
           "TOPIC_SECOND    13129 STRING\n";
}

// reload_text() is given a path, so the text takes a detour through a temporary file. The result
// tells whether the text was written, not how the reload went.
bool BroadcastServer::install_field_map(const std::string& text) {
    char dir[] = "/tmp/nvqqx_field_map_XXXXXX";
    // mkdtemp() writes the generated name over the X characters, so dir has to be a writable array
    // and not a pointer to a literal.
    if (mkdtemp(dir) == nullptr) {
        return false;
    }
    const std::string file = std::string(dir) + "/field_map.txt";
    bool written = false;
    {
        // The surrounding block closes the stream, and so flushes it, before reload_text() is
        // given the file.
        std::ofstream out(file);
        out << text;
        written = static_cast<bool>(out);
    }
    if (written) {
        MD::MD_FieldMap::reload_text(file);
    }
    // The file goes first, since rmdir() removes only an empty directory.
    std::remove(file.c_str());
    rmdir(dir);
    return written;
}

std::vector<std::string> BroadcastServer::default_instruments() {
    // Topics are selected by prefix: "7|EQ|GB|" takes in the first two and "8|" the last two.
    return {"7|EQ|GB|VOD|",  "7|EQ|GB|BARC|",   "7|EQ|US|IBM|",
            "7|EQ|US|MSFT|", "8|FX|XX|EURUSD|", "8|FX|XX|GBPUSD|"};
}

// A caller may pass its own key table to share it with other code; with a null pointer the server
// makes an empty one. Throws if the host is not a loopback address or a port cannot be bound.
BroadcastServer::BroadcastServer(const Options& options,
                                 std::shared_ptr<ConnectionKeyTable> connection_keys)
    : keys_(connection_keys ? std::move(connection_keys) : std::make_shared<ConnectionKeyTable>()) {
    host_ = options.host.empty() ? process_loopback_address(2) : options.host;
    // Turned into the numeric form first, because the check below looks at the text of the address
    // and does not resolve names.
    if (host_ == "localhost") {
        host_ = "127.0.0.1";
    }
    if (!starts_with(host_, "127.")) {
        throw std::runtime_error("broadcast server: " + host_ + " is not a loopback address");
    }
    files_ = options.files;
    // The default field map is served only when no files were given at all; a caller with files of
    // its own has to include one if it wants it.
    if (files_.empty()) {
        files_["field_map.txt"] = default_field_map();
    }
    impl_.reset(new Impl(*this, options));
    // Each bind stores the real port number, which the endpoint methods and the server thread read
    // later.
    impl_->bind(impl_->control, options.control_port, control_port_);
    impl_->bind(impl_->recovery, options.recovery_port, recovery_port_);
    impl_->bind(impl_->snapshot, options.snapshot_port, snapshot_port_);
    impl_->bind(impl_->data[0], options.data_ports[0], data_ports_[0]);
    impl_->bind(impl_->data[1], options.data_ports[1], data_ports_[1]);
    impl_->bind(impl_->data[2], options.compressed_port, data_ports_[2]);
    // Started last, when all sockets are bound and the ports known. If a bind throws, there is no
    // running thread left to join.
    thread_ = std::thread([this] { run(); });
}

BroadcastServer::~BroadcastServer() {
    // Set before the post, so that a loop woken by the inbox finds it. The flag alone would not
    // do: with nothing to publish, the poll has no time-out.
    stop_ = true;
    impl_->inbox.post(nullptr);
    thread_.join();
}

std::string BroadcastServer::control_endpoint() const {
    return "tcp://" + host_ + ":" + std::to_string(control_port_);
}

std::string BroadcastServer::recovery_endpoint() const {
    return "tcp://" + host_ + ":" + std::to_string(recovery_port_);
}

std::string BroadcastServer::snapshot_endpoint() const {
    return "tcp://" + host_ + ":" + std::to_string(snapshot_port_);
}

// Has no port, since each subscribe permission names the port for its own topic.
std::string BroadcastServer::broadcast_host() const {
    return "tcp://" + host_;
}

// The choice depends on the topic bytes alone, so a topic always gets the same port. "AB" sums to
// 65 + 66 = 131, which is odd and selects the second plain port. Live updates go to both plain
// ports, so this only spreads the subscribers.
uint16_t BroadcastServer::port_for(const std::string& topic, bool compress) const {
    if (compress) {
        return data_ports_[kCompressedIndex];
    }
    // The two plain ports share the topics by the sum of their bytes.
    unsigned sum = 0;
    for (const char c : topic) {
        sum += static_cast<unsigned char>(c);
    }
    return data_ports_[sum % 2];
}

// Holds for every later request at this step until it is replaced. Requests already held stay held
// until release().
void BroadcastServer::set_reply(Step step, const Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[step] = reply;
}

// Overrides the SUBSCRIBE_PERMISSION reply for one exact topic, for the next times requests. A new
// call replaces the old reply and its count. No entry is ever stored with 0, which the countdown
// in reply_for() relies on.
void BroadcastServer::set_topic_reply(const std::string& topic, const Reply& reply, size_t times) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (times == 0) {
        topic_replies_.erase(topic);
    } else {
        topic_replies_[topic] = {reply, times};
    }
}

// Lets go what is held now. The configured reply does not change, so with HOLD still set the next
// request is held again.
void BroadcastServer::release(Step step) {
    impl_->inbox.post([this, step] { run_held(impl_->held[step]); });
}

// Read when a stream begins, so a change does not touch an end marker that is already held.
void BroadcastServer::set_stream_end(Stream stream, const StreamEnd& end) {
    std::lock_guard<std::mutex> lock(mutex_);
    ends_[stream] = end;
}

void BroadcastServer::release_stream_end(Stream stream) {
    impl_->inbox.post([this, stream] { run_held(impl_->held_ends[stream]); });
}

// Looked up when the answer goes out, so even a configuration request that was held before this
// call gets the new text.
void BroadcastServer::set_file(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = text;
}

// An empty connection id stands for all connections. It is a separate entry, so ending the general
// silence leaves single connections silent if they were silenced by id.
void BroadcastServer::set_silent(const std::string& connection_id, bool silent) {
    const std::string id =
        connection_id.empty() ? std::string() : ConnectionKeyTable::routing_id(connection_id);
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent) {
        silent_.insert(id);
    } else {
        silent_.erase(id);
    }
}

// Sends the frames only and changes no grant, so a caller can send an answer that does not match
// the server's state.
void BroadcastServer::send_subscribe_response(const std::string& connection_id,
                                              const std::string& topic,
                                              const std::string& one_time_topic,
                                              const std::string& code, const std::string& key) {
    send_control(connection_id, BroadcastFrames::subscription_answer(
                                    SM::SUBSCRIBE_RESPONSE, one_time_topic, code, key, topic));
}

void BroadcastServer::send_unsubscribe_response(const std::string& connection_id,
                                                const std::string& topic,
                                                const std::string& one_time_topic,
                                                const std::string& code, const std::string& key) {
    send_control(connection_id, BroadcastFrames::subscription_answer(
                                    SM::UNSUBSCRIBE_RESPONSE, one_time_topic, code, key, topic));
}

// Sends the answer without logging the connection out: its session, key and grants stay.
void BroadcastServer::send_logout_response(const std::string& connection_id,
                                           const std::string& request_id, const std::string& code,
                                           const std::string& key) {
    send_control(connection_id,
                 BroadcastFrames::request_answer(
                     SM::LOGOUT_RESPONSE, request_id.empty() ? kNilId : request_id, code, key));
}

void BroadcastServer::send_request_response(const std::string& connection_id,
                                            const std::string& request_id, const std::string& code,
                                            const std::string& key) {
    send_control(connection_id,
                 BroadcastFrames::request_answer(
                     SM::REQUEST_RESPONSE, request_id.empty() ? kNilId : request_id, code, key));
}

// Sends the notice only; the session and the grants of the connection stay as they are.
void BroadcastServer::force_disconnect(const std::string& connection_id,
                                       const std::string& reason) {
    send_control(connection_id, BroadcastFrames::force_disconnect(reason));
}

// Ends a subscription from the server's side, as if the client had unsubscribed, and announces it
// with an OK answer. An unknown one-time topic is ignored.
void BroadcastServer::end_subscription(const std::string& one_time_topic) {
    impl_->inbox.post([this, one_time_topic] {
        const auto found = impl_->granted.find(one_time_topic);
        if (found == impl_->granted.end()) {
            return;
        }
        // Copied, because the entry is erased below while its fields are still needed for the
        // answer.
        const Impl::Granted gone = found->second;
        if (gone.active) {
            // In manual mode the data port changes the subscriptions of the pipe it last read.
            zmq::socket_t& socket = impl_->data[gone.port_index];
            socket.set(zmq::sockopt::unsubscribe, one_time_topic);
            socket.set(zmq::sockopt::unsubscribe, gone.topic);
        }
        // Erased before relist(), which takes the entry off the list because it no longer finds
        // it. When the client unsubscribes later, on_data_subscription() passes that through as a
        // plain topic.
        impl_->granted.erase(found);
        impl_->relist(one_time_topic);
        if (!gone.orphaned) {
            impl_->send_control(gone.routing_id,
                                BroadcastFrames::subscription_answer(
                                    SM::UNSUBSCRIBE_RESPONSE, one_time_topic, SM::RESPONSE_CODE_OK,
                                    std::string(), gone.topic));
        }
    });
}

// Turns the text id into a routing id and hands the frames to the server thread, since ZeroMQ
// sockets must not be shared between threads.
void BroadcastServer::send_control(const std::string& connection_id, const Frames& frames) {
    const std::string routing_id = ConnectionKeyTable::routing_id(connection_id);
    // Silence holds from the call on, whenever the server thread gets to the message.
    if (is_silent(routing_id)) {
        return;
    }
    impl_->inbox.post([this, routing_id, frames] { impl_->send_control(routing_id, frames); });
}

// Queues a job for all instruments whose topic starts with one of the given topics, or for all of
// them if none is given. Several jobs can run side by side.
void BroadcastServer::publish(const std::vector<std::string>& topics, uint64_t updates_per_topic,
                              double rate_per_second) {
    impl_->inbox.post([this, topics, updates_per_topic, rate_per_second] {
        Impl::Job job;
        for (size_t i = 0; i < impl_->instruments.size(); ++i) {
            bool wanted = topics.empty();
            for (const std::string& topic : topics) {
                // Combined with "or" into one flag, so an instrument that matches two prefixes is
                // still added once.
                wanted = wanted || starts_with(impl_->instruments[i].topic, topic);
            }
            if (wanted) {
                job.instruments.push_back(i);
            }
        }
        // Three matching instruments with 100 updates each make a total of 300.
        job.total = job.instruments.size() * updates_per_topic;
        job.rate = rate_per_second;
        // Taken on the server thread, so time spent waiting in the inbox does not make updates
        // overdue.
        job.start = Clock::now();
        if (job.total > 0) {
            impl_->jobs.push_back(job);
        }
    });
}

// Acts between two passes of the loop, so a batch in progress is finished first. Jobs posted later
// are not affected.
void BroadcastServer::stop_publishing() {
    impl_->inbox.post([this] { impl_->jobs.clear(); });
}

std::vector<std::string> BroadcastServer::instruments(const std::string& topic) const {
    std::vector<std::string> found;
    // Runs on the caller's thread without a lock, so it may touch only what stays fixed after
    // construction.
    for (const Impl::Instrument& instrument : impl_->instruments) {
        if (starts_with(instrument.topic, topic)) {
            found.push_back(instrument.topic);  // topics never change after construction
        }
    }
    return found;
}

// Lists the connections that sent at least one readable request; logging out does not take them
// off.
std::vector<std::string> BroadcastServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : requests_) {
        ids.push_back(upper_text(entry.first));
    }
    return ids;
}

// Returns a copy, so the caller can go through it while the server thread records more. An unknown
// connection gives an empty list.
std::vector<BroadcastServer::Request> BroadcastServer::requests(
    const std::string& connection_id) const {
    const std::string routing_id = ConnectionKeyTable::routing_id(connection_id);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = requests_.find(routing_id);
    return found == requests_.end() ? std::vector<Request>() : found->second;
}

size_t BroadcastServer::count_requests(const std::string& connection_id,
                                       const std::string& type) const {
    size_t count = 0;
    // requests() takes mutex_ itself, and the mutex is not recursive, so it must not be held here.
    for (const Request& request : requests(connection_id)) {
        count += request.type == type ? 1 : 0;
    }
    return count;
}

// Copies the list that relist() keeps up to date under the lock, since the grants themselves
// belong to the server thread.
std::vector<BroadcastServer::Subscription> BroadcastServer::subscriptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Subscription> list;
    list.reserve(subscriptions_.size());
    for (const auto& entry : subscriptions_) {
        list.push_back(entry.second);
    }
    return list;
}

// Counts requests that were malformed, came from an unknown connection, or could not be decrypted
// or parsed. Refusals made through a configured Reply are not counted.
size_t BroadcastServer::refused_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_requests_;
}

// Everything seen on the stream's socket in order of arrival: true for a subscription, false for
// its end, including topics that were never granted.
std::vector<std::pair<bool, std::string>> BroadcastServer::stream_subscriptions(
    Stream stream) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_subscriptions_[stream];
}

bool BroadcastServer::wait_for(const std::function<bool()>& condition,
                               std::chrono::milliseconds timeout) const {
    // The server thread signals changes_ through changed() after running tasks, publishing or
    // receiving messages, so conditions should be about those.
    return changes_.wait_for(condition, timeout);
}

// The empty id stands for all connections. Takes mutex_, so callers must not hold it already.
bool BroadcastServer::is_silent(const std::string& routing_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return silent_.count(std::string()) > 0 || silent_.count(routing_id) > 0;
}

void BroadcastServer::changed() {
    changes_.notify();
}

void BroadcastServer::run() {
    impl_->serve();
}

// ---------------------------------------------------------------------------------------------

BroadcastServer::Impl::Impl(BroadcastServer& owner, const Options& options)
    : server(owner), history_limit(options.recovery_history) {
    // No socket stops reading a client, however far the server thread falls behind: libzmq 4.3.4
    // aborts the process ("Assertion failed: !_io_error") when a connection whose input it
    // stopped, its receive queue full, loses its peer and then meets a transport heartbeat (one
    // the client sent, read once the queue drains). Without a bound the input never stops; what
    // a client sends waits in memory until the server thread takes it.
    for (zmq::socket_t* socket : {&control, &recovery, &snapshot, &data[0], &data[1], &data[2]}) {
        socket->set(zmq::sockopt::rcvhwm, 0);
    }
    // Unsent messages are dropped on closing; otherwise destroying the context could wait for a
    // client that no longer reads.
    control.set(zmq::sockopt::linger, 0);
    // A client that reconnects under the same connection id takes its id over.
    control.set(zmq::sockopt::router_handover, 1);
    for (zmq::socket_t* socket : {&recovery, &snapshot}) {
        socket->set(zmq::sockopt::linger, 0);
        // Passes on every subscription, also a repeated one; by default an XPUB reports only the
        // first for a topic.
        socket->set(zmq::sockopt::xpub_verbose, 1);
    }
    for (zmq::socket_t& socket : data) {
        socket.set(zmq::sockopt::linger, 0);
        // Limits what is queued for each subscriber; beyond it the socket drops updates for that
        // subscriber instead of waiting.
        socket.set(zmq::sockopt::sndhwm, options.data_high_watermark);
        // In manual mode a client's subscription takes effect only when the server sets it. This
        // is what lets on_data_subscription() answer a one-time topic by subscribing the pipe to
        // the real topic as well.
        socket.set(zmq::sockopt::xpub_manual, 1);
    }
    const std::vector<std::string> topics =
        options.instruments.empty() ? default_instruments() : options.instruments;
    for (const std::string& topic : topics) {
        Instrument instrument;
        instrument.topic = topic;
        // Set from the start, so a snapshot taken before the first update already has a timestamp
        // that all later updates exceed.
        instrument.genesis = next_timestamp();
        instruments.push_back(instrument);
    }
}

// Port 0 becomes "*", which lets the system pick a free port; bound then receives the number
// really in use.
void BroadcastServer::Impl::bind(zmq::socket_t& socket, uint16_t port, uint16_t& bound) {
    const std::string endpoint =
        "tcp://" + server.host_ + ":" + (port == 0 ? std::string("*") : std::to_string(port));
    try {
        socket.bind(endpoint);
    } catch (const zmq::error_t& e) {
        throw std::runtime_error("broadcast server: cannot bind " + endpoint + ": " + e.what());
    }
    // Read back from the socket only after the bind, when the wildcard has been replaced by a
    // number.
    bound = bound_port(socket);
}

void BroadcastServer::Impl::serve() {
    zmq::pollitem_t items[] = {
        {control.handle(), 0, ZMQ_POLLIN, 0},      {data[0].handle(), 0, ZMQ_POLLIN, 0},
        {data[1].handle(), 0, ZMQ_POLLIN, 0},      {data[2].handle(), 0, ZMQ_POLLIN, 0},
        {recovery.handle(), 0, ZMQ_POLLIN, 0},     {snapshot.handle(), 0, ZMQ_POLLIN, 0},
        {nullptr, inbox.wake_fd(), ZMQ_POLLIN, 0},
    };
    while (!server.stop_) {
        // Tasks run before the jobs, so a publish() posted a moment ago starts in this same pass,
        // before the poll.
        const bool ran = inbox.run();
        const uint64_t published = server.published_.load();
        const int timeout = run_jobs();
        if (ran || server.published_.load() != published) {
            server.changed();
        }
        try {
            // A time-out of -1 waits until a socket or the inbox has something, and 0 only looks,
            // so a busy job does not hold up requests.
            zmq::poll(items, 7, std::chrono::milliseconds(timeout));
        } catch (const zmq::error_t&) {
            continue;  // interrupted
        }
        bool received = SocketBatch::read(control, [this](zmq::multipart_t& m) { on_control(m); });
        for (size_t port = 0; port < 3; ++port) {
            // The |= always performs the read; a short-circuiting "or" would skip the remaining
            // sockets once one had delivered something.
            received |= SocketBatch::read(
                data[port], [this, port](zmq::multipart_t& m) { on_data_subscription(port, m); });
        }
        received |= SocketBatch::read(
            recovery, [this](zmq::multipart_t& m) { on_stream_subscription(RECOVERY, m); });
        received |= SocketBatch::read(snapshot, [this](zmq::multipart_t& m) {
            on_stream_subscription(OUT_OF_BAND_SNAPSHOT, m);
        });
        // Comes before the next inbox.run(), so a task posted up to this point is still picked up
        // there, while one posted later raises the wake-up again.
        inbox.clear_wake();
        if (received) {
            server.changed();
        }
    }
}

// Publishes what is due; returns the poll time-out in milliseconds: 0 when more
// is due at once, -1 when nothing is left to publish.
int BroadcastServer::Impl::run_jobs() {
    int timeout = -1;
    // One time for all jobs, so the amount due and the wait computed below belong together.
    const Clock::time_point now = Clock::now();
    for (Job& job : jobs) {
        uint64_t due = job.total;
        if (job.rate > 0) {
            const double elapsed = std::chrono::duration<double>(now - job.start).count();
            // The 1 makes the first update due at once. At 10 per second, 0.25 s after the start,
            // 2 + 1 = 3 are due: those for 0, 0.1 and 0.2 s. The total caps it.
            due = std::min<uint64_t>(job.total, static_cast<uint64_t>(elapsed * job.rate) + 1);
        }
        // What is beyond the batch stays due for the next pass, which the time-out of 0 below
        // brings on at once.
        const uint64_t count = std::min<uint64_t>(due - job.sent, kPublishBatch);
        for (uint64_t i = 0; i < count; ++i) {
            // Takes the instruments in turn: with three of them, the update after 4 sent ones goes
            // to index 1.
            publish_update(instruments[job.instruments[job.sent % job.instruments.size()]]);
            ++job.sent;
        }
        if (count > 0) {
            server.published_ += count;
        }
        if (job.sent >= job.total) {
            continue;
        }
        if (job.sent < due) {
            // Only a paced job gets here, since an unpaced one has all its updates due at once.
            // The division by the rate is therefore never by zero.
            timeout = 0;
        } else if (timeout != 0) {
            const double next = static_cast<double>(job.sent) / job.rate;
            const double elapsed = std::chrono::duration<double>(now - job.start).count();
            // Wait until the next update is due: with 3 sent at 10 per second it is due at 0.3 s,
            // so after 0.25 s the wait is 50 ms. Rounded up and at least 1, so the loop does not
            // spin just before the time.
            const int wait = std::max(1, static_cast<int>(std::ceil((next - elapsed) * 1000.0)));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
    }
    // Finished jobs go after the loop, as erasing inside it would invalidate the iteration.
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                              [](const Job& job) { return job.sent >= job.total; }),
               jobs.end());
    return timeout;
}

// --- control ---------------------------------------------------------------------------------

void BroadcastServer::Impl::on_control(zmq::multipart_t& message) {
    // [routing id][request id][IV][cipher text]
    if (message.size() != 4 || message[1].size() != 16) {
        // Counted but not answered: in a message of another shape there is no request id to answer
        // under.
        std::lock_guard<std::mutex> lock(server.mutex_);
        ++server.refused_requests_;
        return;
    }
    const std::string routing_id = message[0].to_string();
    const std::string request_id = message[1].to_string();
    const std::string iv = message[2].to_string();
    std::vector<unsigned char> key;
    // The routing id selects the key, so a client must have its key in the table before its first
    // request. After a logout the id is unknown again.
    if (!server.keys_->lookup(routing_id, key)) {
        refuse_request(routing_id, request_id, "REQUEST_FAIL_NO_CONNECTION", "Unknown connection");
        return;
    }
    std::string text;
    if (!CryptoppCipher::decrypt(key, std::vector<unsigned char>(iv.begin(), iv.end()),
                                 message[3].to_string(), text)) {
        refuse_request(routing_id, request_id, "REQUEST_FAIL_INVALID_REQUEST",
                       "Request could not be decrypted");
        return;
    }
    // Parsed here only to learn the message type; the handlers parse the text again into the class
    // that fits it.
    JsonMessages::JsonMessage probe("");
    if (probe.deserialize(text) != Error::NoError) {
        refuse_request(routing_id, request_id, "REQUEST_FAIL_INVALID_REQUEST",
                       "Request is not a JSON object");
        return;
    }
    {
        // Recorded before dispatch, so a client that has its answer also finds its request in
        // requests(), and requests answered with silence are listed too.
        std::lock_guard<std::mutex> lock(server.mutex_);
        server.requests_[routing_id].push_back(Request{request_id, probe.message_type, text});
    }
    dispatch(routing_id, request_id, probe.message_type, text);
}

void BroadcastServer::Impl::refuse_request(const std::string& routing_id,
                                           const std::string& request_id, const std::string& code,
                                           const std::string& key) {
    {
        // The lock ends with this block, because send_control() calls is_silent(), which takes the
        // same mutex.
        std::lock_guard<std::mutex> lock(server.mutex_);
        ++server.refused_requests_;
    }
    send_control(routing_id,
                 BroadcastFrames::request_answer(SM::REQUEST_RESPONSE, request_id, code, key));
}

void BroadcastServer::Impl::dispatch(const std::string& routing_id, const std::string& request_id,
                                     const std::string& type, const std::string& text) {
    // Creates a session that is not logged in when the connection is new.
    Session& session = sessions[routing_id];
    auto answer_frames = [&](uint8_t answer_type) {
        // Copies both values, since answer_type is a parameter that is gone when the outer lambda
        // returns.
        return [answer_type, request_id](const std::string& code, const std::string& key) {
            return BroadcastFrames::request_answer(answer_type, request_id, code, key);
        };
    };
    if (type == "login_request") {
        // The session becomes logged in only when the normal answer is sent; a refused, silent or
        // still held login leaves it as it was.
        answer(LOGIN, routing_id, request_id, answer_frames(SM::LOGIN_RESPONSE),
               [this, routing_id, request_id](const Reply&) {
                   // Looked up anew instead of using the reference above: a held login may run
                   // after a logout has erased that session.
                   sessions[routing_id].logged_in = true;
                   send_control(routing_id, BroadcastFrames::request_answer(
                                                SM::LOGIN_RESPONSE, request_id,
                                                SM::RESPONSE_CODE_OK, std::string()));
               });
    } else if (type == "heartbeat") {
        // Needs no login. The normal answer is a heartbeat with the same request id.
        answer(HEARTBEAT, routing_id, request_id, answer_frames(SM::REQUEST_RESPONSE),
               [this, routing_id, request_id](const Reply&) {
                   send_control(routing_id, BroadcastFrames::heartbeat(request_id));
               });
    } else if (type == "logout_request") {
        answer(LOGOUT, routing_id, request_id, answer_frames(SM::LOGOUT_RESPONSE),
               [this, routing_id, request_id](const Reply&) {
                   // State first, then the answer, so a client that reads the answer finds itself
                   // logged out. The answer needs no key, as control answers are sent unencrypted.
                   forget(routing_id);
                   send_control(routing_id, BroadcastFrames::request_answer(
                                                SM::LOGOUT_RESPONSE, request_id,
                                                SM::RESPONSE_CODE_OK, std::string()));
               });
    } else if (type == "subscribe_request" || type == "time_recovery_request" ||
               type == "snapshot_request" || type == "configuration_request") {
        // Checked before any configured reply is looked up, so such a request does not use up a
        // topic's reply.
        if (!session.logged_in) {
            send_control(routing_id, BroadcastFrames::request_answer(
                                         SM::REQUEST_RESPONSE, request_id,
                                         "REQUEST_FAIL_NOT_LOGGED_IN", "Not logged in"));
            return;
        }
        if (type == "subscribe_request") {
            on_subscribe_request(routing_id, request_id, text);
        } else if (type == "time_recovery_request") {
            on_stream_request(RECOVERY, routing_id, request_id, text);
        } else if (type == "snapshot_request") {
            on_stream_request(OUT_OF_BAND_SNAPSHOT, routing_id, request_id, text);
        } else {
            JsonMessages::ConfigurationRequest request("");
            request.deserialize(text);
            const std::string name = request.key;
            answer(
                CONFIGURATION, routing_id, request_id,
                [request_id, name](const std::string& code, const std::string& key) {
                    return BroadcastFrames::configuration(request_id, code, key, name,
                                                          std::string());
                },
                [this, routing_id, request_id, name](const Reply&) {
                    std::string contents;
                    bool found = false;
                    {
                        // The text is copied under the lock, which is released before
                        // send_control() needs the same mutex.
                        std::lock_guard<std::mutex> lock(server.mutex_);
                        const auto file = server.files_.find(name);
                        found = file != server.files_.end();
                        contents = found ? file->second : std::string();
                    }
                    send_control(
                        routing_id,
                        found ? BroadcastFrames::configuration(request_id, SM::RESPONSE_CODE_OK,
                                                               std::string(), name, contents)
                              : BroadcastFrames::configuration(request_id, "REQUEST_FAIL_NOT_FOUND",
                                                               "No file named " + name, name,
                                                               std::string()));
                });
        }
    } else {
        // Here the normal answer is itself an error, but the step still lets a caller hold, refuse
        // or silence unknown requests.
        answer(OTHER_REQUEST, routing_id, request_id, answer_frames(SM::REQUEST_RESPONSE),
               [this, routing_id, request_id, type](const Reply&) {
                   send_control(routing_id,
                                BroadcastFrames::request_answer(SM::REQUEST_RESPONSE, request_id,
                                                                "REQUEST_FAIL_UNKNOWN_REQUEST",
                                                                "Unknown request " + type));
               });
    }
}

// Carries out the configured reply for one step. normal does the work and sends the good answer,
// now or on release; refused only builds frames; on_refusal undoes state when the request is
// turned down. A held normal outlives the caller, so its captures must be copies.
void BroadcastServer::Impl::answer(
    Step step, const std::string& routing_id, const std::string& request_id,
    const std::function<Frames(const std::string&, const std::string&)>& refused,
    const std::function<void(const Reply&)>& normal, const std::function<void()>& on_refusal,
    const std::string& topic) {
    // Read once, when the request arrives. A reply set for a topic is counted as used here, even
    // if the request ends up held.
    const Reply reply = reply_for(step, topic);
    switch (reply.kind) {
        case Reply::NORMAL:
        case Reply::BAD_ONE_TIME_TOPIC:
        case Reply::EMPTY_ONE_TIME_TOPIC:
            normal(reply);
            return;
        case Reply::HOLD:
            // On release the action gets a default Reply, not whatever is configured by then.
            held[step].push_back([normal] { normal(Reply()); });
            return;
        case Reply::REFUSE:
        case Reply::REQUEST_RESPONSE:
        case Reply::SILENCE:
            break;
    }
    // The server's own state first: whoever reads the answer sees it already changed.
    if (on_refusal) {
        on_refusal();
    }
    // SILENCE matches neither branch: nothing is sent, though on_refusal has run.
    if (reply.kind == Reply::REFUSE) {
        send_control(routing_id, refused(reply.code, reply.key));
    } else if (reply.kind == Reply::REQUEST_RESPONSE) {
        send_control(routing_id, BroadcastFrames::request_answer(SM::REQUEST_RESPONSE, request_id,
                                                                 reply.code, reply.key));
    }
}

void BroadcastServer::Impl::send_control(const std::string& routing_id, const Frames& frames) {
    // Asked again here, so a silence set after a message was posted or held still stops it.
    if (server.is_silent(routing_id)) {
        return;
    }
    zmq::multipart_t message;
    // The router uses the first frame to find the connection and strips it, so the client's
    // message starts with the header.
    message.addstr(routing_id);
    for (const std::string& frame : frames) {
        message.addstr(frame);
    }
    // A router drops what it cannot route: a connection that has gone.
    message.send(control, ZMQ_DONTWAIT);
}

// The one-time topic of a permission: a fresh UUID text, encrypted under the
// connection's key; as the reply says, one that cannot be decrypted or an empty
// one. The topic is empty when none was granted.
void BroadcastServer::Impl::grant_one_time_topic(const std::string& routing_id, const Reply& reply,
                                                 std::string& iv, std::string& encrypted,
                                                 std::string& one_time_topic) {
    const std::vector<unsigned char> iv_bytes = CryptoppCipher::random_iv();
    // The caller gets an IV in every case, also when the topic is to be unreadable or empty.
    iv.assign(iv_bytes.begin(), iv_bytes.end());
    one_time_topic.clear();
    if (reply.kind == Reply::BAD_ONE_TIME_TOPIC) {
        encrypted = random_hex(12);  // 24 bytes: not a whole number of cipher blocks
        return;
    }
    std::vector<unsigned char> key;
    server.keys_->lookup(routing_id, key);
    // For EMPTY_ONE_TIME_TOPIC an empty text is encrypted. The client can decrypt it, but
    // one_time_topic stays empty, so the callers record no grant.
    const std::string plain =
        reply.kind == Reply::EMPTY_ONE_TIME_TOPIC ? std::string() : lower(random_uuid_upper());
    // The plain topic is handed back only if it was encrypted; the callers register a grant for a
    // non-empty one only.
    if (CryptoppCipher::encrypt(key, iv_bytes, plain, encrypted)) {
        one_time_topic = plain;
    }
}

// Answers with a port and a one-time topic. No data flows yet: the grant waits until the client
// subscribes to that topic on that port.
void BroadcastServer::Impl::on_subscribe_request(const std::string& routing_id,
                                                 const std::string& request_id,
                                                 const std::string& text) {
    JsonMessages::SubscribeRequest request("", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME,
                                           false);
    request.deserialize(text);
    const std::string topic = request.topic;
    const bool compress = request.compress == "Y";
    const bool snapshot_wanted = request.snapshot_required == "Y";
    answer(
        SUBSCRIBE_PERMISSION, routing_id, request_id,
        [request_id, topic](const std::string& code, const std::string& key) {
            return BroadcastFrames::subscribe_permission(request_id, code, key, topic, 0,
                                                         std::string(), std::string());
        },
        [this, routing_id, request_id, topic, compress, snapshot_wanted](const Reply& reply) {
            std::string iv;
            std::string encrypted;
            std::string one_time_topic;
            grant_one_time_topic(routing_id, reply, iv, encrypted, one_time_topic);
            const uint16_t port = server.port_for(topic, compress);
            if (!one_time_topic.empty()) {
                // Recorded and listed before the permission goes out, so whoever reads the
                // permission finds the grant in subscriptions().
                Granted& grant = granted[one_time_topic];
                grant.routing_id = routing_id;
                grant.topic = topic;
                grant.request_id = request_id;
                grant.snapshot = snapshot_wanted;
                // Turns the port number back into its index, which on_data_subscription() compares
                // with the port the subscription came in on.
                grant.port_index =
                    compress ? kCompressedIndex : (port == server.data_ports_[0] ? 0 : 1);
                relist(one_time_topic);
            }
            send_control(routing_id, BroadcastFrames::subscribe_permission(
                                         request_id, SM::RESPONSE_CODE_OK, std::string(), topic,
                                         port, iv, encrypted));
        },
        nullptr, topic);
}

// Handles recovery and out-of-band snapshots alike; they differ in request class, response type
// and time range. The request waits in streams until the client subscribes to its one-time topic.
void BroadcastServer::Impl::on_stream_request(Stream stream, const std::string& routing_id,
                                              const std::string& request_id,
                                              const std::string& text) {
    StreamRequest request;
    request.routing_id = routing_id;
    request.request_id = request_id;
    const uint8_t permission_type =
        stream == RECOVERY ? SM::RECOVERY_PERMISSION_RESPONSE : SM::SNAPSHOT_PERMISSION_RESPONSE;
    if (stream == RECOVERY) {
        JsonMessages::TimeRecoveryRequest json("", 0, 0, QXConsumer::REAL_TIME);
        json.deserialize(text);
        request.topic = json.topic;
        // The times arrive as text. A bad range is refused here, before the configured reply is
        // looked at.
        if (!parse_int64(json.start_epoch, request.start) ||
            !parse_int64(json.end_epoch, request.end)) {
            send_control(routing_id,
                         BroadcastFrames::topic_permission(
                             permission_type, request_id, "REQUEST_FAIL_INVALID_REQUEST",
                             "Bad time range", request.topic, std::string(), std::string()));
            return;
        }
    } else {
        JsonMessages::SnapshotRequest json("", QXConsumer::REAL_TIME);
        json.deserialize(text);
        request.topic = json.topic;
    }
    const std::string topic = request.topic;
    answer(
        stream == RECOVERY ? RECOVERY_PERMISSION : SNAPSHOT_PERMISSION, routing_id, request_id,
        [permission_type, request_id, topic](const std::string& code, const std::string& key) {
            return BroadcastFrames::topic_permission(permission_type, request_id, code, key, topic,
                                                     std::string(), std::string());
        },
        [this, stream, request, permission_type](const Reply& reply) {
            std::string iv;
            std::string encrypted;
            std::string one_time_topic;
            grant_one_time_topic(request.routing_id, reply, iv, encrypted, one_time_topic);
            if (!one_time_topic.empty()) {
                // Keeps the whole request, because the later subscription brings nothing but the
                // one-time topic.
                streams[stream][one_time_topic] = request;
            }
            send_control(request.routing_id,
                         BroadcastFrames::topic_permission(permission_type, request.request_id,
                                                           SM::RESPONSE_CODE_OK, std::string(),
                                                           request.topic, iv, encrypted));
        });
}

void BroadcastServer::Impl::forget(const std::string& routing_id) {
    sessions.erase(routing_id);
    // Without the key, further requests from this connection are refused as unknown until the key
    // is registered again.
    server.keys_->erase(routing_id);
    // The data ports still unsubscribe the pipes later; nothing is answered then.
    for (auto& entry : granted) {
        if (entry.second.routing_id == routing_id && !entry.second.orphaned) {
            // Marked and not erased: on_data_subscription() still needs the real topic to take it
            // off the pipe when the client unsubscribes.
            entry.second.orphaned = true;
            relist(entry.first);
        }
    }
    for (auto& requests : streams) {
        for (auto it = requests.begin(); it != requests.end();) {
            // erase() returns the next entry, so the iterator stays valid when one is removed.
            it = it->second.routing_id == routing_id ? requests.erase(it) : std::next(it);
        }
    }
}

// Has to be called after every change to a grant that subscriptions() should show, and after the
// change, as it copies what granted holds at that moment.
void BroadcastServer::Impl::relist(const std::string& one_time_topic) {
    const auto found = granted.find(one_time_topic);
    std::lock_guard<std::mutex> lock(server.mutex_);
    if (found == granted.end() || found->second.orphaned) {
        server.subscriptions_.erase(one_time_topic);
        return;
    }
    Subscription& subscription = server.subscriptions_[one_time_topic];
    subscription.connection_id = upper_text(found->second.routing_id);
    subscription.topic = found->second.topic;
    subscription.one_time_topic = one_time_topic;
    subscription.port = server.data_ports_[found->second.port_index];
    subscription.snapshot = found->second.snapshot;
    subscription.active = found->second.active;
}

// --- data ------------------------------------------------------------------------------------

void BroadcastServer::Impl::on_data_subscription(size_t index, zmq::multipart_t& message) {
    bool subscribe = false;
    std::string topic;
    if (message.empty() || !read_subscription(message[0], subscribe, topic)) {
        return;
    }
    zmq::socket_t& socket = data[index];
    // Every subscription message counts, granted or plain. The floor of 0 keeps a surplus
    // unsubscription from hiding a later subscriber.
    subscribers[index] = std::max<int64_t>(0, subscribers[index] + (subscribe ? 1 : -1));
    const auto found = granted.find(topic);
    const bool known = found != granted.end() && found->second.port_index == index;
    if (!known) {
        // Not a one-time topic of this port: a plain subscription, passed through.
        if (subscribe) {
            // In manual mode nothing takes effect by itself, so even a plain subscription has to
            // be set here.
            socket.set(zmq::sockopt::subscribe, topic);
        } else {
            socket.set(zmq::sockopt::unsubscribe, topic);
        }
        return;
    }
    const std::string one_time_topic = topic;
    Granted& grant = found->second;
    if (!subscribe) {
        socket.set(zmq::sockopt::unsubscribe, one_time_topic);
        // The real topic was added to the pipe only on activation, so only then is it removed.
        if (grant.active) {
            socket.set(zmq::sockopt::unsubscribe, grant.topic);
        }
        // A copy outlives the erase below and also serves an answer that is held.
        const Granted gone = grant;
        granted.erase(found);
        relist(one_time_topic);
        // Without activation there was no accepted subscription whose end could be answered, and
        // after a logout nothing is answered.
        if (!gone.orphaned && gone.active) {
            answer(
                UNSUBSCRIBE_RESPONSE, gone.routing_id, gone.request_id,
                [one_time_topic, gone](const std::string& code, const std::string& key) {
                    return BroadcastFrames::subscription_answer(
                        SM::UNSUBSCRIBE_RESPONSE, one_time_topic, code, key, gone.topic);
                },
                [this, one_time_topic, gone](const Reply&) {
                    send_control(gone.routing_id,
                                 BroadcastFrames::subscription_answer(
                                     SM::UNSUBSCRIBE_RESPONSE, one_time_topic, SM::RESPONSE_CODE_OK,
                                     std::string(), gone.topic));
                });
        }
        return;
    }
    // A repeated subscription gets no second answer or snapshot, and an orphan is not brought
    // back.
    if (grant.active || grant.orphaned) {
        return;
    }
    const Reply reply = reply_for(SUBSCRIBE_RESPONSE);
    if (reply.kind == Reply::NORMAL || reply.kind == Reply::HOLD) {
        // Only this pipe, now: the subscription cannot wait for a release.
        socket.set(zmq::sockopt::subscribe, one_time_topic);
        // The one-time topic lets the snapshot through, whose subjects begin with it; the real
        // topic lets the live updates through.
        socket.set(zmq::sockopt::subscribe, grant.topic);
        grant.active = true;
        relist(one_time_topic);
        const StreamEnd end = end_for(SUBSCRIPTION_SNAPSHOT);
        // The case of a snapshot that overtakes its answer: the answer is held, the configured end
        // asks for it and the client wanted a snapshot.
        if (reply.kind == Reply::HOLD && end.ahead_of_answer && grant.snapshot) {
            grant.snapshot_sent = true;
            send_snapshot(SUBSCRIPTION_SNAPSHOT, socket, index, one_time_topic, grant.topic,
                          grant.request_id, end);
        }
    }
    // answer() runs the refusal action, which erases the grant, before it builds and routes the
    // refusal, so both must work from a copy.
    const Granted copy = grant;
    answer(
        SUBSCRIBE_RESPONSE, copy.routing_id, copy.request_id,
        [one_time_topic, copy](const std::string& code, const std::string& key) {
            return BroadcastFrames::subscription_answer(SM::SUBSCRIBE_RESPONSE, one_time_topic,
                                                        code, key, copy.topic);
        },
        [this, one_time_topic](const Reply&) { activate(one_time_topic); },
        [this, one_time_topic] {
            // After a refusal the one-time topic is worthless: another subscription to it is
            // treated as a plain topic.
            granted.erase(one_time_topic);
            relist(one_time_topic);
        });
}

// SUBSCRIBE_RESPONSE, then the snapshot when one was asked for.
void BroadcastServer::Impl::activate(const std::string& one_time_topic) {
    // Looked up again by name, because a held answer may be released after the client unsubscribed
    // or logged out; then nothing is sent.
    const auto found = granted.find(one_time_topic);
    if (found == granted.end() || found->second.orphaned) {
        return;
    }
    const Granted& grant = found->second;
    // The end in force when the answer goes out holds for the snapshot that follows it.
    const StreamEnd end = end_for(SUBSCRIPTION_SNAPSHOT);
    send_control(grant.routing_id, BroadcastFrames::subscription_answer(
                                       SM::SUBSCRIBE_RESPONSE, one_time_topic, SM::RESPONSE_CODE_OK,
                                       std::string(), grant.topic));
    if (grant.snapshot && !grant.snapshot_sent) {
        send_snapshot(SUBSCRIPTION_SNAPSHOT, data[grant.port_index], grant.port_index,
                      one_time_topic, grant.topic, grant.request_id, end);
    }
}

// Sends the current state of each instrument whose topic starts with the requested one, then the
// end marker. It runs in one go on the server thread, so no live update falls in between, and the
// genesis in each record shows which updates it already covers.
void BroadcastServer::Impl::send_snapshot(Stream stream, zmq::socket_t& socket, size_t port_index,
                                          const std::string& one_time_topic,
                                          const std::string& topic, const std::string& request_id,
                                          const StreamEnd& end) {
    // The out-of-band socket always sends plain frames.
    const bool compressed = &socket != &snapshot && port_index == kCompressedIndex;
    uint32_t count = 0;
    for (const Instrument& instrument : instruments) {
        if (starts_with(instrument.topic, topic)) {
            send_data(socket, compressed,
                      BroadcastFrames::snapshot_update(one_time_topic, instrument.topic, request_id,
                                                       record(instrument, true)));
            ++count;
        }
    }
    // Any other kind ends the stream without a marker.
    if (end.kind == StreamEnd::COMPLETE) {
        send_end(
            stream, socket, compressed,
            BroadcastFrames::snapshot_complete(one_time_topic, request_id, announced(count, end)),
            end);
    } else if (end.kind == StreamEnd::ERROR) {
        send_end(stream, socket, compressed,
                 BroadcastFrames::snapshot_error(one_time_topic, request_id, end.error_text), end);
    }
}

void BroadcastServer::Impl::send_end(Stream stream, zmq::socket_t& socket, bool compressed,
                                     const Frames& frames, const StreamEnd& end) {
    // A held marker is already built, so its count and its header time are those of the stream and
    // not of the release.
    if (!end.held) {
        send_data(socket, compressed, frames);
        return;
    }
    held_ends[stream].push_back(
        [this, &socket, compressed, frames] { send_data(socket, compressed, frames); });
}

void BroadcastServer::Impl::on_stream_subscription(Stream stream, zmq::multipart_t& message) {
    bool subscribe = false;
    std::string one_time_topic;
    if (message.empty() || !read_subscription(message[0], subscribe, one_time_topic)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(server.mutex_);
        // Recorded before any check, so unsubscriptions and unknown topics show up as well.
        server.stream_subscriptions_[stream].emplace_back(subscribe, one_time_topic);
    }
    if (!subscribe) {
        return;
    }
    const auto found = streams[stream].find(one_time_topic);
    if (found == streams[stream].end()) {
        return;
    }
    const StreamRequest request = found->second;
    // Removed at the first subscription, so a one-time topic starts its stream once; a second
    // subscription finds nothing.
    streams[stream].erase(found);
    const uint8_t response_type =
        stream == RECOVERY ? SM::RECOVERY_RESPONSE : SM::SNAPSHOT_RESPONSE;
    answer(
        stream == RECOVERY ? RECOVERY_RESPONSE : SNAPSHOT_RESPONSE, request.routing_id,
        request.request_id,
        [response_type, request](const std::string& code, const std::string& key) {
            return BroadcastFrames::topic_answer(response_type, request.request_id, code, key,
                                                 request.topic);
        },
        [this, stream, response_type, request, one_time_topic](const Reply&) {
            // Read when the answer goes out, so for a held answer the end configured at release
            // counts.
            const StreamEnd end = end_for(stream);
            send_control(
                request.routing_id,
                BroadcastFrames::topic_answer(response_type, request.request_id,
                                              SM::RESPONSE_CODE_OK, std::string(), request.topic));
            if (stream == RECOVERY) {
                send_recovery(one_time_topic, request, end);
            } else {
                send_snapshot(OUT_OF_BAND_SNAPSHOT, snapshot, 0, one_time_topic, request.topic,
                              request.request_id, end);
            }
        });
}

void BroadcastServer::Impl::send_recovery(const std::string& one_time_topic,
                                          const StreamRequest& request, const StreamEnd& end) {
    uint32_t count = 0;
    // Replays instrument by instrument, each from oldest to newest; updates of different
    // instruments are not merged by time.
    for (const Instrument& instrument : instruments) {
        if (!starts_with(instrument.topic, request.topic)) {
            continue;
        }
        for (const auto& update : instrument.history) {
            const int64_t timestamp = static_cast<int64_t>(update.first);
            // Both ends belong to the range: 100 to 200 includes updates stamped 100 and 200.
            if (timestamp >= request.start && timestamp <= request.end) {
                send_data(recovery, false,
                          BroadcastFrames::recovery_update(one_time_topic, instrument.topic,
                                                           update.first, update.second));
                ++count;
            }
        }
    }
    if (end.kind == StreamEnd::COMPLETE) {
        send_end(RECOVERY, recovery, false,
                 BroadcastFrames::recovery_complete(one_time_topic, announced(count, end)), end);
    }
}

void BroadcastServer::Impl::send_data(zmq::socket_t& socket, bool compressed,
                                      const Frames& frames) {
    zmq::multipart_t message;
    if (compressed) {
        Frames block;
        // A message that cannot be compressed is dropped whole; no part of it has been sent yet.
        if (!BroadcastFrames::compress(frames, block)) {
            return;
        }
        for (const std::string& frame : block) {
            message.addstr(frame);
        }
    } else {
        for (const std::string& frame : frames) {
            message.addstr(frame);
        }
    }
    // An XPUB drops what a full subscriber cannot take; it never blocks.
    message.send(socket, ZMQ_DONTWAIT);
}

// Moves the instrument to its next state, sends that state to the ports with subscribers and keeps
// it for recovery.
void BroadcastServer::Impl::publish_update(Instrument& instrument) {
    const uint64_t timestamp = next_timestamp();
    ++instrument.sequence;
    instrument.genesis = timestamp;
    // Steps run from -0.03 to 0.03. Sequence 1 gives (1 - 3) * 0.01 = -0.02, and any seven updates
    // in a row add up to zero, so the price stays near its start apart from rounding.
    const double step = (instrument.sequence % 7 - 3) * 0.01;
    instrument.bid += step;
    instrument.ask = instrument.bid + 0.5;
    // The sizes follow from the sequence: the bid size runs from 100 to 149 and the ask size from
    // 200 to 229.
    instrument.bid_size = 100 + static_cast<int>(instrument.sequence % 50);
    instrument.ask_size = 200 + static_cast<int>(instrument.sequence % 30);
    std::string bytes = record(instrument, false);
    // Compression is the costly part, so it is skipped while nobody is subscribed there.
    if (subscribers[kCompressedIndex] > 0) {
        send_data(data[kCompressedIndex], true,
                  BroadcastFrames::live_update(instrument.topic, timestamp, bytes));
    }
    // The plain ports are the flat-out path: frames straight from the record, no copies
    // beyond ZeroMQ's own.
    const std::string header = BroadcastFrames::header(SM::STREAMING_UPDATE, timestamp);
    for (size_t port = 0; port < kCompressedIndex; ++port) {
        if (subscribers[port] > 0) {
            zmq::socket_t& socket = data[port];
            const auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
            // Same order of frames as live_update(): topic, header, record. The last send has no
            // sndmore flag and so completes the message.
            socket.send(zmq::buffer(instrument.topic), more);
            socket.send(zmq::buffer(header), more);
            socket.send(zmq::buffer(bytes), zmq::send_flags::dontwait);
        }
    }
    if (history_limit > 0) {
        // The record is moved away, so this must come after the last send that uses it.
        instrument.history.emplace_back(timestamp, std::move(bytes));
        if (instrument.history.size() > history_limit) {
            instrument.history.pop_front();
        }
    }
}

// Encodes the present state as a protobuf message. The genesis is added for snapshots only; live
// updates carry their timestamp in the header.
std::string BroadcastServer::Impl::record(const Instrument& instrument, bool with_genesis) const {
    std::unique_ptr<MD::MD_Message> message = MD::MD_Message::createFromPB(MD::PB_MSG_T);
    message->add(kSequenceField, static_cast<long long>(instrument.sequence));
    message->add(kBidField, instrument.bid);
    message->add(kAskField, instrument.ask);
    message->add(kBidSizeField, instrument.bid_size);
    message->add(kAskSizeField, instrument.ask_size);
    if (with_genesis) {
        message->add(kGenesisField, static_cast<long long>(instrument.genesis));
    }
    // Built with an explicit size, as the encoded bytes may contain zeros.
    return std::string(message->data(), message->size());
}

// Const for the Impl, yet it changes the server's table: reading a topic's reply uses it up. With
// a count of 2 it serves two requests, and the third gets the step's general reply.
BroadcastServer::Reply BroadcastServer::Impl::reply_for(Step step, const std::string& topic) const {
    std::lock_guard<std::mutex> lock(server.mutex_);
    const auto own = server.topic_replies_.find(topic);
    if (step == SUBSCRIBE_PERMISSION && own != server.topic_replies_.end()) {
        const Reply reply = own->second.first;
        // The stored count is at least 1, so the decrement cannot wrap. The reply was copied
        // first, because the entry may be erased here.
        if (--own->second.second == 0) {
            server.topic_replies_.erase(own);
        }
        return reply;
    }
    return server.replies_[step];
}

BroadcastServer::StreamEnd BroadcastServer::Impl::end_for(Stream stream) const {
    std::lock_guard<std::mutex> lock(server.mutex_);
    // Returns a copy, so a stream keeps the end it started with.
    return server.ends_[stream];
}

uint32_t BroadcastServer::Impl::announced(uint32_t sent, const StreamEnd& end) {
    // Calculated in signed 64 bits so that the offset can lower the count: 5 sent with an offset
    // of -1 are announced as 4.
    return static_cast<uint32_t>(static_cast<int64_t>(sent) + end.count_offset);
}

// If the last timestamp was 1000 and the clock now says 990, the result is 1001. After the clock
// is set back, timestamps thus creep on by one until it catches up.
uint64_t BroadcastServer::Impl::next_timestamp() {
    // Strictly increasing, so that a snapshot's MSG_GENESIS tells every later
    // update from every earlier one.
    last_timestamp = std::max(BroadcastFrames::now_ns(), last_timestamp + 1);
    return last_timestamp;
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
