#pragma once

#include "QXConsumerOptions.h"

namespace Norvane {
namespace Quessel {

// The range of each numeric consumer option, as the channels, the workers and ZeroMQ can use it.
// A consumer is built only from options within them: no component starts with a value it would
// refuse or could not carry.
class OptionRanges {
public:
    OptionRanges() = delete;

    // A worker takes 4 of the consumer's 1023 ZeroMQ sockets and 2 threads: beyond about 250 the
    // workers alone exhaust the sockets, and well before that nothing is left for the data ports'
    // subscribers. 0 or less gives one worker.
    static constexpr int kMaxWorkerCount = 128;
    // ZeroMQ keeps the heartbeat time-to-live in tenths of a second, in 16 bits.
    static constexpr int kMaxHeartbeatTtlMs = 65535 * 100 + 99;

    // Returns the options when every one that is set lies within its range. Otherwise logs at
    // ERROR "Unable to create the consumer: " and the reason, and throws std::invalid_argument
    // with the reason: "QXConsumerOptions::<setter>(<value>) is out of range: <range>".
    static const QXConsumerOptions& check(const QXConsumerOptions& options);
};

}  // namespace Quessel
}  // namespace Norvane
