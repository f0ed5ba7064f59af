// Messages per second through a whole replay-mode consumer, from outside, through the public
// interface: a replay host in this process (a control ROUTER that grants subscriptions in plain
// text, a data XPUB with a server's send high-water mark of 1000 and blocking sends, so nothing is
// dropped) publishes live updates of 20 fields over 1 or more topics as fast as the consumer takes
// them; the application counts at its data callback, which the main thread dispatches. Beside it a
// raw libzmq XSUB receives the same frames from a second XPUB of the same host, without decoding.
//
// Each message carries its number in the header's timestamp, which the library hands to the
// application as MSG_GENESIS: the callback checks that every topic's messages arrive in order,
// and the run that nothing is lost.
//
//   consumer_flood ROUNDS TOPICS MESSAGES KIND...
// KIND is "raw" or a worker count; each round runs every KIND once, in the order given, each
// with a fresh consumer, and prints one line of msg/s (measured after the first tenth). With
// ROUNDS 0 it runs the first KIND once and prints nothing: a whole process for an outside timer.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "Error.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "json/JsonMessage.h"
#include "json/JsonSubscribeRequest.h"
#include "md/MD_DateTime.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/PBFormat.h"
#include "protocol/ServerMessages.h"
#include "testservers/BroadcastFrames.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_Logger.h"

#include "data_path/Frames.h"

using namespace Norvane::Quessel;
using TestServers::BroadcastFrames;
using Clock = std::chrono::steady_clock;
using data_path_bench::kGenesis;
using data_path_bench::load_dictionary;
using data_path_bench::md_bytes;
using data_path_bench::topic_of;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "consumer_flood: %s\n", what.c_str());
    std::exit(1);
}

void quiet(const zarn::LogRecord*, size_t) {}

// The host: control ROUTER, one data XPUB for the consumer (manual: it answers the one-time
// topic's subscription) and one for the raw receiver. All sockets on the host's thread.
class Host {
public:
    explicit Host(int topics) {
        for (int i = 0; i < topics; ++i) {
            topics_.push_back(topic_of(i));
            bodies_.push_back(md_bytes(i));
        }
        control_.set(zmq::sockopt::linger, 0);
        control_.bind("tcp://127.0.0.1:*");
        for (zmq::socket_t* data : {&data_, &raw_data_}) {
            data->set(zmq::sockopt::sndhwm, 1000);
            data->set(zmq::sockopt::xpub_nodrop, 1);
            data->set(zmq::sockopt::linger, 0);
            data->bind("tcp://127.0.0.1:*");
        }
        data_.set(zmq::sockopt::xpub_manual, 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~Host() {
        stop_ = true;
        thread_.join();
    }

    std::string control_endpoint() { return control_.get(zmq::sockopt::last_endpoint); }
    std::string raw_endpoint() { return raw_data_.get(zmq::sockopt::last_endpoint); }

    // Publishes `count` messages on the consumer's XPUB (raw: the raw one) and returns once sent.
    void flood(uint64_t count, bool raw) {
        flood_raw_ = raw;
        flood_count_ = count;
        while (flood_count_.load() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    void serve() {
        zmq::pollitem_t items[] = {{control_.handle(), 0, ZMQ_POLLIN, 0},
                                   {data_.handle(), 0, ZMQ_POLLIN, 0},
                                   {raw_data_.handle(), 0, ZMQ_POLLIN, 0}};
        while (!stop_) {
            zmq::poll(items, 3, std::chrono::milliseconds(5));
            zmq::multipart_t message;
            while (message.recv(control_, ZMQ_DONTWAIT)) {
                on_control(message);
            }
            while (message.recv(data_, ZMQ_DONTWAIT)) {
                on_subscription(message);
            }
            while (message.recv(raw_data_, ZMQ_DONTWAIT)) {
            }
            if (const uint64_t count = flood_count_.load()) {
                publish(flood_raw_ ? raw_data_ : data_, count);
                flood_count_ = 0;
            }
        }
    }

    void on_control(zmq::multipart_t& message) {
        if (message.size() != 4) {
            return;
        }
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
        one_time_topic_ = "0123456789abcdef0123456789abcdef" + std::to_string(1000 + grants_++);
        const std::string endpoint = data_.get(zmq::sockopt::last_endpoint);
        const uint16_t port =
            static_cast<uint16_t>(std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str()));
        send_control(BroadcastFrames::subscribe_permission(
            request_id, ServerMessages::RESPONSE_CODE_OK, "", topic_, port, "", one_time_topic_));
    }

    void on_subscription(zmq::multipart_t& message) {
        const std::string text = message[0].to_string();
        if (text.empty() || text[0] != 1) {
            return;
        }
        data_.set(zmq::sockopt::subscribe, text.substr(1));
        if (text.substr(1) == one_time_topic_) {
            data_.set(zmq::sockopt::subscribe, topic_);
            send_control(BroadcastFrames::subscription_answer(
                ServerMessages::SUBSCRIBE_RESPONSE, one_time_topic_,
                ServerMessages::RESPONSE_CODE_OK, "", topic_));
        }
    }

    void send_control(const BroadcastFrames::Frames& frames) {
        zmq::multipart_t message;
        message.addstr(routing_id_);
        for (const std::string& frame : frames) {
            message.addstr(frame);
        }
        message.send(control_);
    }

    // Pre-built frames; the header's timestamp is the message's number, counted from 1.
    void publish(zmq::socket_t& socket, uint64_t count) {
        char header[9];
        header[0] = static_cast<char>(0x10);
        for (uint64_t n = 1; n <= count; ++n) {
            for (int i = 0; i < 8; ++i) {
                header[1 + i] = static_cast<char>((n >> (56 - 8 * i)) & 0xff);
            }
            const size_t t = n % topics_.size();
            zmq::message_t body(const_cast<char*>(bodies_[t].data()), bodies_[t].size(), nullptr);
            socket.send(zmq::buffer(topics_[t]), zmq::send_flags::sndmore);
            socket.send(zmq::buffer(header, sizeof header), zmq::send_flags::sndmore);
            socket.send(body, zmq::send_flags::none);
        }
    }

    std::vector<std::string> topics_;
    std::vector<std::string> bodies_;
    zmq::context_t context_{1};
    zmq::socket_t control_{context_, zmq::socket_type::router};
    zmq::socket_t data_{context_, zmq::socket_type::xpub};
    zmq::socket_t raw_data_{context_, zmq::socket_type::xpub};
    std::string routing_id_;
    std::string topic_;
    std::string one_time_topic_;
    int grants_ = 0;
    std::atomic<uint64_t> flood_count_{0};
    std::atomic<bool> flood_raw_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Count {
    uint64_t received = 0;
    uint64_t out_of_order = 0;
    uint64_t warmup = 0;
    std::vector<uint64_t> last;  // per topic index, the last number seen
    Clock::time_point start;
};

void on_data(const std::string&, MD::MD_Message& message, void* closure) {
    auto* count = static_cast<Count*>(closure);
    long long n = 0;
    if (!message.get(kGenesis, n) || n <= 0) {
        ++count->out_of_order;
    } else {
        uint64_t& last = count->last[static_cast<uint64_t>(n) % count->last.size()];
        if (static_cast<uint64_t>(n) <= last) {
            ++count->out_of_order;
        }
        last = static_cast<uint64_t>(n);
    }
    if (++count->received == count->warmup) {
        count->start = Clock::now();
    }
}

double run_consumer(Host& host, int workers, int topics, uint64_t messages) {
    QXConsumerOptions options;
    options.set_worker_count(workers);
    options.set_mode(QXConsumerOptions::REPLAY, host.control_endpoint());
    QXConsumer consumer(options);
    Count count;
    count.last.assign(static_cast<size_t>(topics), 0);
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
    std::thread sender([&] { host.flood(messages, false); });
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    while (count.received < messages && Clock::now() < deadline) {
        consumer.dispatch(100);
    }
    const Clock::time_point end = Clock::now();
    sender.join();
    if (count.received != messages || count.out_of_order != 0) {
        fail("received " + std::to_string(count.received) + " of " + std::to_string(messages) +
             ", " + std::to_string(count.out_of_order) + " out of order");
    }
    return static_cast<double>(messages - count.warmup) /
           std::chrono::duration<double>(end - count.start).count();
}

double run_raw(Host& host, uint64_t messages) {
    zmq::context_t context(1);
    zmq::socket_t xsub(context, zmq::socket_type::xsub);
    xsub.set(zmq::sockopt::linger, 0);
    xsub.connect(host.raw_endpoint());
    const std::string subscribe = std::string(1, '\x01') + "7|";
    xsub.send(zmq::buffer(subscribe));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread sender([&] { host.flood(messages, true); });
    const uint64_t warmup = messages / 10;
    Clock::time_point start;
    zmq::message_t frame;
    for (uint64_t n = 1; n <= messages; ++n) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: consumer_flood ROUNDS TOPICS MESSAGES KIND...\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const int topics = std::max(1, std::atoi(argv[2]));
    const uint64_t messages = std::strtoull(argv[3], nullptr, 10);
    std::vector<std::string> kinds(argv + 4, argv + argc);
    zarn::Logger::set_sink(&quiet);
    zarn::Logger::severity = zarn::ZARN_LOG_ERROR;
    load_dictionary();
    Host host(topics);
    auto run = [&](const std::string& kind) {
        return kind == "raw" ? run_raw(host, messages)
                             : run_consumer(host, std::atoi(kind.c_str()), topics, messages);
    };
    if (rounds == 0) {
        run(kinds[0]);
        return 0;
    }
    for (int r = 0; r < rounds; ++r) {
        for (const std::string& kind : kinds) {
            std::printf("%s %.0f  ", kind.c_str(), run(kind));
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    return 0;
}
