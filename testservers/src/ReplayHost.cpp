/*
 * Plays a ZeroMQ market data server on a loopback address: a ROUTER socket answers JSON subscribe
 * requests, and two XPUB sockets carry the data. A request yields a permission with a one-time
 * topic and a data port; when the client subscribes to that topic there, the real topic is opened
 * for it and a second answer goes out on the control socket. One server thread uses the sockets
 * once the constructor has bound them, so public calls that send are posted to it as tasks. State
 * that callers and the server thread share is guarded by the host's mutex.
 */
#include "testservers/ReplayHost.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "QXConsumer.h"
#include "json/JsonMessage.h"
#include "json/JsonSubscribeRequest.h"
#include "md/MD_Message.h"
#include "md/PBFormat.h"
#include "protocol/ServerMessages.h"
#include "testservers/BroadcastFrames.h"
#include "testservers/BroadcastServer.h"
#include "testservers/RandomText.h"
#include "testservers/SocketBatch.h"
#include "testservers/TaskInbox.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

namespace SM = ServerMessages;

namespace {

uint16_t bound_port(zmq::socket_t& socket) {
    const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
    return static_cast<uint16_t>(std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str()));
}

std::string lower(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string record(int64_t sequence) {
    std::unique_ptr<MD::MD_Message> message = MD::MD_Message::createFromPB(MD::PB_MSG_T);
    message->add(BroadcastServer::kSequenceField, static_cast<long long>(sequence));
    // The bid follows from the sequence number and repeats every ten records: sequence 1 gives
    // 101.0, 10 gives 100.0 and 12 gives 102.0.
    message->add(BroadcastServer::kBidField, 100.0 + static_cast<double>(sequence % 10));
    return std::string(message->data(), message->size());
}

}  // namespace

struct ReplayHost::Impl {
    explicit Impl(ReplayHost& owner) : host(owner) {
        // Without linger 0, closing the context could wait for messages that a client never took.
        control.set(zmq::sockopt::linger, 0);
        for (zmq::socket_t& socket : data) {
            socket.set(zmq::sockopt::linger, 0);
            // In manual mode a client's subscription has no effect by itself; it arrives as a
            // message, and on_data_subscription() decides what to subscribe.
            socket.set(zmq::sockopt::xpub_manual, 1);
        }
    }
    void bind(zmq::socket_t& socket, uint16_t port, uint16_t& bound) {
        const std::string endpoint =
            "tcp://" + host.host_ + ":" + (port == 0 ? std::string("*") : std::to_string(port));
        try {
            socket.bind(endpoint);
        } catch (const zmq::error_t& e) {
            throw std::runtime_error("replay host: cannot bind " + endpoint + ": " + e.what());
        }
        bound = bound_port(socket);
    }

    void serve();
    void on_control(zmq::multipart_t& message);
    void on_subscribe_request(const std::string& routing_id, const std::string& request_id,
                              const std::string& text);
    void on_data_subscription(size_t index, zmq::multipart_t& message);
    void send_control(const std::string& routing_id, const Frames& frames);
    void send_data(size_t index, const Frames& frames);
    // The data port of a topic: that of the longest set_port() topic it begins with, else 0.
    // The caller holds the host's mutex.
    size_t port_for(const std::string& topic) const {
        size_t index = 0;
        size_t longest = 0;
        for (const auto& port : host.ports_) {
            // Keys are unique, so two prefixes of one topic never have the same length. With "AB"
            // on 1 and "ABC" on 0, topic "ABCD" gets 0. The >= lets an empty key match too, which
            // makes it the default for topics without a longer match.
            if (port.first.size() >= longest &&
                topic.compare(0, port.first.size(), port.first) == 0) {
                index = port.second;
                longest = port.first.size();
            }
        }
        return index;
    }

    ReplayHost& host;
    TaskInbox inbox{"replay host"};
    // Declared before the sockets so that it is destroyed after them; ending a ZeroMQ context
    // blocks while one of its sockets is still open.
    zmq::context_t context{1};
    zmq::socket_t control{context, zmq::socket_type::router};
    zmq::socket_t data[2] = {zmq::socket_t(context, zmq::socket_type::xpub),
                             zmq::socket_t(context, zmq::socket_type::xpub)};
    std::map<std::string, int64_t> sequences;  // per instrument, server thread only
};

ReplayHost::ReplayHost() : ReplayHost(Options()) {}

ReplayHost::ReplayHost(const Options& options)
    : host_(options.host.empty() ? std::string("127.0.0.1") : options.host),
      impl_(std::make_unique<Impl>(*this)) {
    if (host_.compare(0, 4, "127.") != 0) {
        throw std::invalid_argument("replay host: only 127.0.0.0/8 addresses: " + host_);
    }
    impl_->bind(impl_->control, options.control_port, control_port_);
    impl_->bind(impl_->data[0], options.data_ports[0], data_ports_[0]);
    impl_->bind(impl_->data[1], options.data_ports[1], data_ports_[1]);
    // Started last: ZeroMQ sockets must not be used by two threads at once, and the bound port
    // numbers are written before the thread can read them.
    thread_ = std::thread([this] { impl_->serve(); });
}

ReplayHost::~ReplayHost() {
    // The flag is set before the post, so the loop finds it when the post wakes it from a poll
    // without timeout. The join comes before the members go, since the thread uses the sockets and
    // the mutex.
    stop_ = true;
    impl_->inbox.post(nullptr);
    thread_.join();
}

std::string ReplayHost::control_endpoint() const {
    return "tcp://" + host_ + ":" + std::to_string(control_port_);
}

// The answer is read twice for a subscription: when the request comes and again when the client
// subscribes to the one-time topic. REFUSE_LATE and TWICE take effect at the second point, so a
// change in between still reaches a grant already given.
void ReplayHost::set_answer(Answer answer, const std::string& code, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
    code_ = code;
    key_ = key;
}

// An index above 1 is taken as 1. A grant keeps the port it was given, while publish() looks the
// port up for each message, so set the port before the client subscribes.
void ReplayHost::set_port(const std::string& topic, size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_[topic] = std::min<size_t>(index, 1);
}

void ReplayHost::send_control(const Frames& frames) {
    // The ids are copied when the task runs, so the frames go to the clients whose control
    // messages were accepted by then. The lock is released before sending.
    impl_->inbox.post([this, frames] {
        std::vector<std::string> ids;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ids = routing_ids_;
        }
        for (const std::string& id : ids) {
            impl_->send_control(id, frames);
        }
    });
}

void ReplayHost::publish(const std::vector<std::string>& instruments, uint64_t count) {
    // Instruments take turns, each with its own count that starts at 1 and carries on over later
    // calls: A and B with count 2 give A1, B1, A2, B2. Numbers advance whether or not a client is
    // subscribed.
    impl_->inbox.post([this, instruments, count] {
        for (uint64_t i = 0; i < count; ++i) {
            for (const std::string& instrument : instruments) {
                size_t index = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    index = impl_->port_for(instrument);
                }
                const int64_t sequence = ++impl_->sequences[instrument];
                impl_->send_data(index,
                                 BroadcastFrames::live_update(instrument, BroadcastFrames::now_ns(),
                                                              record(sequence)));
            }
        }
    });
}

std::vector<ReplayHost::Request> ReplayHost::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<ReplayHost::Grant> ReplayHost::grants() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Grant> out;
    for (const auto& grant : grants_) {
        out.push_back(grant.second);
    }
    return out;
}

size_t ReplayHost::refused_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_requests_;
}

bool ReplayHost::wait_for(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout) const {
    return changes_.wait_for(condition, timeout);
}

// Called by the server thread after a run of tasks or a batch of messages, not after each one, so
// a condition in wait_for() may see several changes at once.
void ReplayHost::changed() {
    changes_.notify();
}

// --- server thread -----------------------------------------------------------------------------

void ReplayHost::Impl::serve() {
    zmq::pollitem_t items[] = {
        {control.handle(), 0, ZMQ_POLLIN, 0},
        {data[0].handle(), 0, ZMQ_POLLIN, 0},
        {data[1].handle(), 0, ZMQ_POLLIN, 0},
        {nullptr, inbox.wake_fd(), ZMQ_POLLIN, 0},
    };
    while (!host.stop_) {
        // Tasks run before the poll, and the wake is cleared after it. A task posted in between
        // keeps its wake until the poll returns and is run on the next pass; clearing right after
        // run() could lose that wake and leave the task waiting.
        if (inbox.run()) {
            host.changed();
        }
        try {
            zmq::poll(items, 4, std::chrono::milliseconds(-1));
        } catch (const zmq::error_t&) {
            continue;  // interrupted
        }
        // Each read takes a limited batch. Messages left over make the next poll return at once,
        // so a busy socket cannot starve the others.
        bool received = SocketBatch::read(control, [this](zmq::multipart_t& m) { on_control(m); });
        for (size_t port = 0; port < 2; ++port) {
            received |= SocketBatch::read(
                data[port], [this, port](zmq::multipart_t& m) { on_data_subscription(port, m); });
        }
        inbox.clear_wake();
        if (received) {
            host.changed();
        }
    }
}

void ReplayHost::Impl::on_control(zmq::multipart_t& message) {
    // [routing id][request id][empty][JSON text]
    if (message.size() != 4 || message[1].size() != 16 || message[2].size() != 0) {
        std::lock_guard<std::mutex> lock(host.mutex_);
        ++host.refused_requests_;
        return;
    }
    const std::string routing_id = message[0].to_string();
    const std::string request_id = message[1].to_string();
    const std::string text = message[3].to_string();
    JsonMessages::JsonMessage probe("");
    if (probe.deserialize(text) != Error::NoError) {
        std::lock_guard<std::mutex> lock(host.mutex_);
        ++host.refused_requests_;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(host.mutex_);
        // Each client is kept once, so that a broadcast by send_control() does not reach it twice.
        if (std::find(host.routing_ids_.begin(), host.routing_ids_.end(), routing_id) ==
            host.routing_ids_.end()) {
            host.routing_ids_.push_back(routing_id);
        }
        host.requests_.push_back(Request{request_id, probe.message_type, text});
    }
    if (probe.message_type == "subscribe_request") {
        on_subscribe_request(routing_id, request_id, text);
    }
}

void ReplayHost::Impl::on_subscribe_request(const std::string& routing_id,
                                            const std::string& request_id,
                                            const std::string& text) {
    JsonMessages::SubscribeRequest request("", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME,
                                           false);
    request.deserialize(text);
    const std::string topic = request.topic;
    Answer answer = NORMAL;
    std::string code;
    std::string key;
    size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(host.mutex_);
        answer = host.answer_;
        code = host.code_;
        key = host.key_;
        index = port_for(topic);
    }
    // No reply goes out, yet on_control() has already recorded the request, so requests() shows
    // it.
    if (answer == SILENT) {
        return;
    }
    if (answer == REFUSE) {
        send_control(routing_id,
                     BroadcastFrames::subscribe_permission(request_id, code, key, topic, 0,
                                                           std::string(), std::string()));
        return;
    }
    const std::string one_time_topic = lower(random_uuid_upper());
    // Eight random bytes give 16 hex digits, the length on_control() demands of a request id, so
    // the false id differs in value and not in form. No grant is stored for it, and a subscription
    // to its one-time topic is merely passed through.
    const std::string answered_id = answer == UNKNOWN_ID ? random_hex(8) : request_id;
    if (answer != UNKNOWN_ID) {
        Grant grant;
        grant.routing_id = routing_id;
        grant.request_id = request_id;
        grant.topic = topic;
        grant.one_time_topic = one_time_topic;
        grant.port_index = index;
        // Stored before the permission is sent, so whoever sees the permission also finds the
        // grant.
        std::lock_guard<std::mutex> lock(host.mutex_);
        host.grants_[one_time_topic] = grant;
    }
    // Plain text: no IV, the one-time topic as it is.
    const Frames permission = BroadcastFrames::subscribe_permission(
        answered_id, SM::RESPONSE_CODE_OK, std::string(), topic, host.data_ports_[index],
        std::string(), one_time_topic);
    send_control(routing_id, permission);
}

void ReplayHost::Impl::on_data_subscription(size_t index, zmq::multipart_t& message) {
    if (message.empty() || message[0].size() < 1) {
        return;
    }
    const char* bytes = static_cast<const char*>(message[0].data());
    // The first byte of an XPUB message is 1 for subscribe and 0 for unsubscribe; the rest is the
    // topic.
    const bool subscribe = bytes[0] == 1;
    const std::string one_time_topic(bytes + 1, message[0].size() - 1);
    Grant grant;
    Answer answer = NORMAL;
    std::string code;
    std::string key;
    {
        std::lock_guard<std::mutex> lock(host.mutex_);
        const auto found = host.grants_.find(one_time_topic);
        if (found == host.grants_.end() || found->second.port_index != index) {
            // Not a one-time topic of this port: passed through.
            if (subscribe) {
                // In manual mode this applies to the client whose message was received last, so it
                // must happen before the next receive on this socket.
                data[index].set(zmq::sockopt::subscribe, one_time_topic);
            } else {
                data[index].set(zmq::sockopt::unsubscribe, one_time_topic);
            }
            return;
        }
        if (!subscribe) {
            data[index].set(zmq::sockopt::unsubscribe, one_time_topic);
            // The topic is read from the grant before erase() makes the iterator invalid. With the
            // grant gone, the one-time topic cannot be used for a second answer.
            data[index].set(zmq::sockopt::unsubscribe, found->second.topic);
            host.grants_.erase(found);
            return;
        }
        // A repeated subscription to a granted topic changes nothing and gets no second answer.
        if (found->second.active) {
            return;
        }
        found->second.active = true;
        grant = found->second;
        answer = host.answer_;
        code = host.code_;
        key = host.key_;
    }
    const bool refused = answer == REFUSE_LATE;
    if (!refused) {
        // Subscribed before the answer is sent, so data published after the client has the answer
        // can reach it. After a late refusal neither topic is opened, though the grant stays
        // marked active.
        data[index].set(zmq::sockopt::subscribe, one_time_topic);
        data[index].set(zmq::sockopt::subscribe, grant.topic);
    }
    const Frames response = BroadcastFrames::subscription_answer(
        SM::SUBSCRIBE_RESPONSE, one_time_topic, refused ? code : SM::RESPONSE_CODE_OK,
        refused ? key : std::string(), grant.topic);
    send_control(grant.routing_id, response);
    if (answer == TWICE) {
        send_control(grant.routing_id, response);
    }
}

void ReplayHost::Impl::send_control(const std::string& routing_id, const Frames& frames) {
    zmq::multipart_t message;
    // A ROUTER takes the first frame as the address of the client and does not send it on.
    message.addstr(routing_id);
    for (const std::string& frame : frames) {
        message.addstr(frame);
    }
    message.send(control, ZMQ_DONTWAIT);
}

void ReplayHost::Impl::send_data(size_t index, const Frames& frames) {
    zmq::multipart_t message;
    for (const std::string& frame : frames) {
        message.addstr(frame);
    }
    // An XPUB drops what a full subscriber cannot take; it never blocks.
    message.send(data[index], ZMQ_DONTWAIT);
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
