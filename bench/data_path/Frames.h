#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zmq.hpp>

// The messages of the data-path benchmarks: live updates of about 20 fields of a quote and
// trade, each behind its topic and a server header, as the publisher sends them on every path.

namespace Norvane::Quessel::data_path_bench {

constexpr unsigned short kGenesis = 1409;  // MSG_GENESIS, read back as a 64-bit integer

// The benchmarks' dictionary plus the fields the Worker fills from the topic.
void load_dictionary();

// About 20 fields of a quote and trade update; the topic fields and the genesis time are added
// by the Worker. `complete` adds the symbol and the genesis time here already (20 fields).
std::string md_bytes(int topic_index, bool complete = false);

std::string topic_of(int i);

// The header's timestamp of a received header frame (big-endian, after the version byte).
uint64_t header_time(const zmq::message_t& header);

// Pre-built frames of every topic: what the publisher sends, on every path.
struct Frames {
    std::vector<std::string> topics;
    std::vector<std::string> bodies;
    explicit Frames(int topic_count);
    // Sends message n (topic n modulo the topics) with `timestamp` in its header. The body goes
    // out from these frames' own storage (a constant message: no allocation, no copy); the topic
    // and the header are small enough to travel inside the message itself.
    bool send(zmq::socket_t& socket, size_t n, uint64_t timestamp) const;
    // With the current time in its header.
    bool send(zmq::socket_t& socket, size_t n) const;
};

}  // namespace Norvane::Quessel::data_path_bench
