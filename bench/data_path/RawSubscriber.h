#pragma once

#include <cstddef>
#include <cstdint>

#include <zmq.hpp>

#include "Frames.h"
#include "Stats.h"

namespace Norvane::Quessel::data_path_bench {

struct RelayedLatency {
    LatencyResult arrival;  // at the receiver, with the three threads behind it
    LatencyResult end;      // at the third thread
};

// The raw libzmq baseline: the same frames, XPUB -> XSUB over tcp loopback, received without
// decoding. Each benchmark's figures stand beside this receiver's in the same run.
class RawSubscriber {
public:
    RawSubscriber();

    // One run at saturation: the rate received, and the publisher's own in `publisher_rate`.
    double saturation(const Frames& frames, double& publisher_rate);

    // From the header's timestamp to the receiver having the whole message, at `rate` msg/s.
    LatencyResult latency(const Frames& frames, double rate);

    // As latency(), with three threads behind the receiver that each sleep until the one before
    // hands a message on, as the library's threads behind its receiver do, but do nothing else:
    // the receiver publishes each message on inproc to a first thread (one of `firsts`, chosen
    // by topic, as Workers are), which writes the header's time into a wake-up pair (the
    // library's own) to the second, which writes it on to the third. What the machine charges
    // for waking three threads per message, with none of the library's work: at the third
    // thread, and at the receiver itself with them behind it.
    RelayedLatency relayed_latency(const Frames& frames, double rate, size_t firsts);

    // The longest stretch with nothing received while `count` messages arrive at `rate` msg/s,
    // in ms, and how many stretches were longer than `long_ns`: what the machine itself gives a
    // receiver at that rate, beside which the library's stretches after a backlog are read.
    double longest_stretch_ms(const Frames& frames, double rate, size_t count, uint64_t long_ns,
                              uint64_t& long_stretches);

private:
    zmq::context_t server_;
    zmq::context_t client_;
    uint16_t port_ = 0;
    zmq::socket_t publisher_;
    zmq::socket_t xsub_;
    size_t relays_ = 0;
};

}  // namespace Norvane::Quessel::data_path_bench
