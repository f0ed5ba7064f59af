#pragma once

#include <cstddef>
#include <cstdint>

#include <zmq.hpp>

#include "Frames.h"

// The server's side of every path: an XPUB that sends the pre-built frames.

namespace Norvane::Quessel::data_path_bench {

constexpr int kPublisherHighWatermark = 1000;  // what a server's publisher uses

// A publisher that queues at most 1000 messages per subscriber and then blocks the sender
// (instead of dropping), so that every message sent arrives. Bound to a port of the system's
// choice on 127.0.0.1, returned in `port`.
zmq::socket_t make_publisher(zmq::context_t& context, uint16_t& port);

// Prints how the publisher sends, for the head of a benchmark's output.
void print_publisher();

// Waits (up to 5 s) for the first subscription: false when none came.
bool wait_subscription(zmq::socket_t& publisher);

// As fast as the receiver takes them; the time in the headers is read once every 64 messages.
// Returns the publisher's own rate (msg/s).
double publish(const Frames& frames, zmq::socket_t& publisher, size_t count);

// Sends `count` messages at `rate` msg/s, each with the time it is sent in its header.
void publish_paced(const Frames& frames, zmq::socket_t& publisher, double rate, size_t count);

}  // namespace Norvane::Quessel::data_path_bench
