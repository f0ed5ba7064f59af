/*
 * Measures how fast a receiver takes messages that a host thread in the same process publishes
 * over loopback TCP. The constructor binds the sockets and starts that thread, which from then on
 * is the only one to use them; the runs reach it through the atomics for count, socket choice and
 * stop. In a consumer run a request is granted in on_control, its subscription is confirmed in
 * on_subscription, and only then does flood make publish send. A raw run needs no grant and starts
 * with its subscription. Runs must not overlap, because there is one pending count and one stored
 * grant.
 */
#include "FloodHost.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "Allocations.h"
#include "Error.h"
#include "Fail.h"
#include "Frames.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "json/JsonMessage.h"
#include "json/JsonSubscribeRequest.h"
#include "md/MD_Message.h"
#include "protocol/ServerMessages.h"
#include "testservers/BroadcastFrames.h"

namespace Norvane::Quessel::data_path_bench {

namespace {

using Clock = std::chrono::steady_clock;
using TestServers::BroadcastFrames;

// State of one consumer run, handed to the callback as its closure. It starts afresh with each run
// because publish numbers its messages from 1 again each time.
struct Count {
    uint64_t received = 0;
    uint64_t out_of_order = 0;
    uint64_t warmup = 0;
    std::vector<uint64_t> last;  // per topic index, the last number seen
    Clock::time_point start;
};

// The slot comes from the number alone, by the same modulo with which publish chose the topic.
// With 3 topics, numbers 1, 4 and 7 share slot 1, and a 4 that comes after the 7 is counted as out
// of order.
void on_data(const std::string&, MD::MD_Message& message, void* closure) {
    auto* count = static_cast<Count*>(closure);
    long long n = 0;
    // A message without a usable number still counts as received, so the run ends by its count and
    // then fails on the order check instead of waiting for the deadline.
    if (!message.get(kGenesis, n) || n <= 0) {
        ++count->out_of_order;
    } else {
        uint64_t& last = count->last[static_cast<uint64_t>(n) % count->last.size()];
        // Equal numbers fail too, which catches duplicates. A skipped number does not show here
        // but in the total received.
        if (static_cast<uint64_t>(n) <= last) {
            ++count->out_of_order;
        }
        last = static_cast<uint64_t>(n);
    }
    // The clock starts once the last warm-up message is in: of 1000 messages, the hundredth starts
    // it and 900 are timed.
    if (++count->received == count->warmup) {
        count->start = Clock::now();
    }
}

// What this process allocated outside the host's thread so far.
uint64_t receiver_allocations() {
    return g_allocations.load() - g_publisher_allocations.load();
}

}  // namespace

// All set-up calls on the sockets come before the thread starts. A libzmq socket may change
// threads only across a full memory barrier, which starting the thread provides.
FloodHost::FloodHost(int topics) {
    for (int i = 0; i < topics; ++i) {
        topics_.push_back(topic_of(i));
        bodies_.push_back(md_bytes(i));
    }
    control_.set(zmq::sockopt::linger, 0);
    control_.bind("tcp://127.0.0.1:*");
    for (zmq::socket_t* data : {&data_, &raw_data_}) {
        // Set before bind, since libzmq applies a high-water mark only to connections made
        // afterwards.
        data->set(zmq::sockopt::sndhwm, 1000);
        data->set(zmq::sockopt::xpub_nodrop, 1);
        data->set(zmq::sockopt::linger, 0);
        data->bind("tcp://127.0.0.1:*");
    }
    // Only the consumer's socket is manual: its subscriptions take effect when on_subscription
    // sets them, while the raw socket applies its own.
    data_.set(zmq::sockopt::xpub_manual, 1);
    // The wildcard binds let the system choose the ports, so the real addresses have to be read
    // back.
    control_endpoint_ = control_.get(zmq::sockopt::last_endpoint);
    raw_endpoint_ = raw_data_.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([this] {
        count_as_publisher();
        serve();
    });
}

FloodHost::~FloodHost() {
    // The flag is tested once per round of serve, so a flood in progress is finished first. The
    // join has to come before the members are destroyed, as the thread uses them.
    stop_ = true;
    thread_.join();
}

void FloodHost::flood(uint64_t count, bool raw) {
    // The socket choice is stored before the count, because a non-zero count is the signal on
    // which the host thread reads both.
    flood_raw_ = raw;
    flood_count_ = count;
    while (flood_count_.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FloodHost::serve() {
    zmq::pollitem_t items[] = {{control_.handle(), 0, ZMQ_POLLIN, 0},
                               {data_.handle(), 0, ZMQ_POLLIN, 0},
                               {raw_data_.handle(), 0, ZMQ_POLLIN, 0}};
    while (!stop_) {
        // Neither a flood request nor the stop flag wakes the poll; the 5 ms limit bounds how long
        // they go unnoticed.
        zmq::poll(items, 3, std::chrono::milliseconds(5));
        zmq::multipart_t message;
        while (message.recv(control_, ZMQ_DONTWAIT)) {
            on_control(message);
        }
        while (message.recv(data_, ZMQ_DONTWAIT)) {
            on_subscription(message);
        }
        // The raw socket has already applied these subscriptions; the notices are read only to
        // empty its queue.
        while (message.recv(raw_data_, ZMQ_DONTWAIT)) {
        }
        // Publishing occupies this thread, so no request or subscription is handled until it ends.
        // The receiver must be subscribed before it asks for a flood.
        if (const uint64_t count = flood_count_.load()) {
            publish(flood_raw_ ? raw_data_ : data_, count);
            // Cleared only after the last send, as this is what lets flood return.
            flood_count_ = 0;
        }
    }
}

void FloodHost::on_control(zmq::multipart_t& message) {
    if (message.size() != 4) {
        return;
    }
    // The ROUTER puts the sender's identity in front; it is kept because the later subscription
    // answer goes out from on_subscription, where no control message is at hand.
    routing_id_ = message[0].to_string();
    const std::string request_id = message[1].to_string();
    JsonMessages::JsonMessage probe("");
    if (probe.deserialize(message[3].to_string()) != Error::NoError ||
        probe.message_type != "subscribe_request") {
        return;
    }
    JsonMessages::SubscribeRequest request("", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME,
                                           false);
    request.deserialize(message[3].to_string());
    topic_ = request.topic;
    // The counter makes each grant's topic different: the first ends in 1000, the second in 1001.
    one_time_topic_ = "0123456789abcdef0123456789abcdef" + std::to_string(1000 + grants_++);
    const std::string endpoint = data_.get(zmq::sockopt::last_endpoint);
    const uint16_t port =
        static_cast<uint16_t>(std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str()));
    send_control(BroadcastFrames::subscribe_permission(request_id, ServerMessages::RESPONSE_CODE_OK,
                                                       "", topic_, port, "", one_time_topic_));
}

void FloodHost::on_subscription(zmq::multipart_t& message) {
    const std::string text = message[0].to_string();
    // An XPUB reports a subscription as a byte 1 followed by the topic, and an unsubscription as a
    // byte 0, which is ignored here.
    if (text.empty() || text[0] != 1) {
        return;
    }
    // In manual mode this applies to the connection whose notice was read last, so it has to
    // happen before the next receive.
    data_.set(zmq::sockopt::subscribe, text.substr(1));
    // The one-time topic shows that the consumer's data connection is up. The real topic is
    // subscribed for that connection before the answer tells the consumer so.
    if (text.substr(1) == one_time_topic_) {
        data_.set(zmq::sockopt::subscribe, topic_);
        send_control(BroadcastFrames::subscription_answer(
            ServerMessages::SUBSCRIBE_RESPONSE, one_time_topic_, ServerMessages::RESPONSE_CODE_OK,
            "", topic_));
    }
}

void FloodHost::send_control(const std::vector<std::string>& frames) {
    zmq::multipart_t message;
    message.addstr(routing_id_);
    for (const std::string& frame : frames) {
        message.addstr(frame);
    }
    message.send(control_);
}

// Pre-built frames; the header's timestamp is the message's number, counted from 1.
void FloodHost::publish(zmq::socket_t& socket, uint64_t count) {
    char header[9];
    header[0] = static_cast<char>(0x10);
    for (uint64_t n = 1; n <= count; ++n) {
        for (int i = 0; i < 8; ++i) {
            header[1 + i] = static_cast<char>((n >> (56 - 8 * i)) & 0xff);
        }
        const size_t t = n % topics_.size();
        // A null free function makes libzmq refer to the bytes in place. bodies_ must therefore
        // stay unchanged while messages are queued; it is declared before the context and sockets,
        // so it is destroyed after them.
        zmq::message_t body(const_cast<char*>(bodies_[t].data()), bodies_[t].size(), nullptr);
        socket.send(zmq::buffer(topics_[t]), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(header, sizeof header), zmq::send_flags::sndmore);
        socket.send(body, zmq::send_flags::none);
    }
}

double FloodHost::run_consumer(int workers, uint64_t messages, uint64_t* allocations) {
    const uint64_t allocations_before = receiver_allocations();
    // Lives outside the block so that it outlasts the consumer whose callback points to it.
    Count count;
    Clock::time_point end;
    {
        QXConsumerOptions options;
        options.set_worker_count(workers);
        options.set_mode(QXConsumerOptions::REPLAY, control_endpoint_);
        QXConsumer consumer(options);
        // Sized before the callback is registered, as on_data takes a modulo by this size.
        count.last.assign(topics_.size(), 0);
        count.warmup = messages / 10;
        uint64_t socket = 0;
        if (consumer.register_callback("", on_data, &count, socket) != Error::NoError ||
            consumer.connect() != Error::NoError ||
            consumer.subscribe("7|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME) !=
                Error::NoError) {
            fail("consumer set-up");
        }
        // The host's data port may take a moment to see the subscription that was answered.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // flood returns only when everything is sent, and sends block at the high-water mark, so
        // it needs a thread beside the one that dispatches.
        std::thread sender([&] { flood(messages, false); });
        // A lost message would keep the count short for good; the deadline turns that into a
        // failure below.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
        while (count.received < messages && Clock::now() < deadline) {
            consumer.dispatch(100);
        }
        end = Clock::now();
        sender.join();
    }
    if (allocations != nullptr) {
        *allocations = receiver_allocations() - allocations_before;
    }
    if (count.received != messages || count.out_of_order != 0) {
        fail("received %llu of %llu, %llu out of order",
             static_cast<unsigned long long>(count.received),
             static_cast<unsigned long long>(messages),
             static_cast<unsigned long long>(count.out_of_order));
    }
    return static_cast<double>(messages - count.warmup) /
           std::chrono::duration<double>(end - count.start).count();
}

double FloodHost::run_raw(uint64_t messages) {
    zmq::context_t context(1);
    zmq::socket_t xsub(context, zmq::socket_type::xsub);
    xsub.set(zmq::sockopt::linger, 0);
    xsub.connect(raw_endpoint_);
    // An XSUB subscribes by sending a frame of byte 1 and the prefix.
    const std::string subscribe = std::string(1, '\x01') + "7|";
    xsub.send(zmq::buffer(subscribe));
    // Messages sent before the subscription arrives are dropped, and the loop below would then
    // wait for them without end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread sender([&] { flood(messages, true); });
    const uint64_t warmup = messages / 10;
    Clock::time_point start;
    zmq::message_t frame;
    for (uint64_t n = 1; n <= messages; ++n) {
        // One message is three frames, topic, header and body; the number advances only after the
        // last.
        do {
            if (!xsub.recv(frame)) {
                fail("raw receive");
            }
        } while (frame.more());
        if (n == warmup) {
            start = Clock::now();
        }
    }
    const Clock::time_point end = Clock::now();
    sender.join();
    return static_cast<double>(messages - warmup) /
           std::chrono::duration<double>(end - start).count();
}

}  // namespace Norvane::Quessel::data_path_bench
