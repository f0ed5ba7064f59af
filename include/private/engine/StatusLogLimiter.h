#pragma once

#include <chrono>
#include <cstdint>
#include <map>

#include <boost/uuid/uuid.hpp>

namespace Norvane {
namespace Quessel {

// Which connection reports of the channels are worth a log line. A channel whose server does not
// answer reports "not connected" at every retry of its socket, about ten times a second; what
// matters is the change of state, and, while a state lasts, a reminder now and then. So a report
// is logged when it changes its channel's state, or when the same state was last logged at least
// REMINDER_INTERVAL ago. Not locked: the engine calls it under its status lock.
class StatusLogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds REMINDER_INTERVAL{5};

    // True when this report is to be logged; `repeats` then holds the reports of the same state
    // that were not logged since the channel's last line.
    bool should_log(const boost::uuids::uuid& channel, bool connected, Clock::time_point now,
                    uint64_t& repeats);
    // A channel closed for good: what was kept for it goes.
    void forget(const boost::uuids::uuid& channel);

private:
    struct Last {
        bool connected = false;
        Clock::time_point logged;
        uint64_t repeats = 0;
    };
    std::map<boost::uuids::uuid, Last> channels_;  // one entry per channel that reported
};

}  // namespace Quessel
}  // namespace Norvane
