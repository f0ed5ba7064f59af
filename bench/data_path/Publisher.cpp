/*
 * Sends the pre-built frames from an XPUB socket on tcp loopback, either flat out or to a
 * schedule. A caller makes the socket, connects a receiver to its port and waits for the
 * subscription before it publishes, because an XPUB discards messages that nobody has subscribed
 * to.
 */
#include "Publisher.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Allocations.h"
#include "System.h"

namespace Norvane::Quessel::data_path_bench {

zmq::socket_t make_publisher(zmq::context_t& context, uint16_t& port) {
    zmq::socket_t publisher(context, zmq::socket_type::xpub);
    publisher.set(zmq::sockopt::sndhwm, kPublisherHighWatermark);
    publisher.set(zmq::sockopt::xpub_nodrop, 1);
    // Bounds the wait in wait_subscription(), the one place here that receives on this socket.
    publisher.set(zmq::sockopt::rcvtimeo, 5000);
    publisher.set(zmq::sockopt::linger, 0);
    publisher.bind("tcp://127.0.0.1:*");
    const std::string endpoint = publisher.get(zmq::sockopt::last_endpoint);
    // The system replaces the wildcard with a real port, so it is read back: an endpoint ending in
    // ":40001" gives 40001.
    port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    return publisher;
}

void print_publisher() {
    std::printf("publisher: XPUB, send high-water mark %d, blocking sends (nothing dropped)\n",
                kPublisherHighWatermark);
}

bool wait_subscription(zmq::socket_t& publisher) {
    zmq::message_t subscription;
    return static_cast<bool>(publisher.recv(subscription));
}

double publish(const Frames& frames, zmq::socket_t& publisher, size_t count) {
    count_as_publisher();
    const Clock::time_point start = Clock::now();
    uint64_t timestamp = 0;
    for (size_t n = 0; n < count; ++n) {
        // Messages 0 to 63 share one clock reading, 64 to 127 the next, which keeps the clock's
        // cost out of the rate.
        if (n % 64 == 0) {
            timestamp = wall_ns();
        }
        frames.send(publisher, n, timestamp);
    }
    return static_cast<double>(count) / seconds_between(start, Clock::now());
}

void publish_paced(const Frames& frames, zmq::socket_t& publisher, double rate, size_t count) {
    count_as_publisher();
    const Clock::time_point start = Clock::now();
    for (size_t n = 0; n < count; ++n) {
        // Counted from the start, not from the previous send, so a late message does not delay the
        // rest: at 10000 msg/s message 5 is due at 500000 ns.
        const Clock::time_point due =
            start + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * n / rate));
        // Sleeps through most of the gap and spins only its end, so that the publisher does not
        // take a whole core from the threads it measures.
        const Clock::time_point wake = due - std::chrono::microseconds(100);
        if (Clock::now() < wake) {
            std::this_thread::sleep_until(wake);
        }
        while (Clock::now() < due) {
        }
        frames.send(publisher, n);
    }
}

}  // namespace Norvane::Quessel::data_path_bench
