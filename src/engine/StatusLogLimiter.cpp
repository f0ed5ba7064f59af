/*
 * Decides for each channel whether a connection status is logged: the first one, a change, or a
 * reminder once REMINDER_INTERVAL has passed since the last logged line.
 */
#include "engine/StatusLogLimiter.h"

namespace Norvane {
namespace Quessel {

constexpr std::chrono::seconds StatusLogLimiter::REMINDER_INTERVAL;

bool StatusLogLimiter::should_log(const boost::uuids::uuid& channel, bool connected,
                                  Clock::time_point now, uint64_t& repeats) {
    const auto found = channels_.find(channel);
    if (found == channels_.end()) {
        channels_[channel] = Last{connected, now, 0};
        repeats = 0;
        return true;
    }
    Last& last = found->second;
    if (last.connected == connected && now - last.logged < REMINDER_INTERVAL) {
        ++last.repeats;
        return false;
    }
    // After three held-back repeats a reminder reports 3, while a change of status reports 0. When
    // the answer is false, repeats is left unwritten.
    repeats = last.connected == connected ? last.repeats : 0;
    last = Last{connected, now, 0};
    return true;
}

void StatusLogLimiter::forget(const boost::uuids::uuid& channel) {
    channels_.erase(channel);
}

}  // namespace Quessel
}  // namespace Norvane
