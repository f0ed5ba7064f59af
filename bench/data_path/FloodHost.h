#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

// A replay host in the benchmark's own process, and the receivers it floods: a control ROUTER
// that grants subscriptions in plain text, and two data XPUBs with a server's send high-water
// mark of 1000 and blocking sends (so nothing is dropped), one for a whole replay-mode consumer
// (manual: it answers the one-time topic's subscription) and one for a raw libzmq XSUB. It
// publishes live updates of 20 fields over its topics as fast as the receiver takes them, each
// carrying its number in the header's timestamp, which the library hands to the application as
// MSG_GENESIS: the consumer's callback checks that every topic's messages arrive in order, and
// each run that nothing is lost. All the host's sockets live on its own thread, whose allocations
// are the server's (Allocations.h), not the receiver's.

namespace Norvane::Quessel::data_path_bench {

class FloodHost {
public:
    explicit FloodHost(int topics);
    ~FloodHost();

    FloodHost(const FloodHost&) = delete;
    FloodHost& operator=(const FloodHost&) = delete;

    // `messages` through a fresh replay-mode QXConsumer with `workers` Workers, counted at its
    // data callback, which this thread dispatches: msg/s after the first tenth. `allocations`,
    // when given, receives the operator new calls of every thread but the host's from just before
    // the consumer is made until it is destroyed. Ends the program when a message is lost or out
    // of order.
    double run_consumer(int workers, uint64_t messages, uint64_t* allocations = nullptr);
    // `messages` through a raw libzmq XSUB, without decoding: msg/s after the first tenth.
    double run_raw(uint64_t messages);

private:
    // Publishes `count` messages on the consumer's XPUB (raw: the raw one); returns once sent.
    void flood(uint64_t count, bool raw);
    void serve();
    void on_control(zmq::multipart_t& message);
    void on_subscription(zmq::multipart_t& message);
    void send_control(const std::vector<std::string>& frames);
    void publish(zmq::socket_t& socket, uint64_t count);

    std::vector<std::string> topics_;
    std::vector<std::string> bodies_;
    zmq::context_t context_{1};
    zmq::socket_t control_{context_, zmq::socket_type::router};
    zmq::socket_t data_{context_, zmq::socket_type::xpub};
    zmq::socket_t raw_data_{context_, zmq::socket_type::xpub};
    std::string control_endpoint_;
    std::string raw_endpoint_;
    std::string routing_id_;
    std::string topic_;
    std::string one_time_topic_;
    int grants_ = 0;
    std::atomic<uint64_t> flood_count_{0};
    std::atomic<bool> flood_raw_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace Norvane::Quessel::data_path_bench
