/*
 * Tracks the largest value noted over the last HOLD_SLOTS time slots, in a ring that keeps one
 * maximum per slot of slotMs_ milliseconds; each call returns the peak of the ring.
 */
#include "md/PeakHold.h"

#include <chrono>

#include "md/ReusableContainer.h"

namespace MD {

constexpr long long PeakHold::SLOT_MS;
constexpr size_t PeakHold::HOLD_SLOTS;

size_t PeakHold::note(size_t value) noexcept {
    using std::chrono::milliseconds;
    const long long now =
        std::chrono::duration_cast<milliseconds>(detail::trimClock().time_since_epoch()).count() /
        slotMs_;
    if (now > slot_) {
        // The slots that went by since the last one written hold nothing any more.
        const long long gone = now - slot_;
        // Stops after HOLD_SLOTS steps, when the whole ring is zeroed, so a long pause costs no
        // more.
        for (long long n = 1; n <= gone && n <= static_cast<long long>(HOLD_SLOTS); ++n)
            held_[static_cast<size_t>(slot_ + n) % HOLD_SLOTS] = 0;
        slot_ = now;
    }
    size_t& current = held_[static_cast<size_t>(slot_) % HOLD_SLOTS];
    current = value > current ? value : current;
    size_t peak = 0;
    for (size_t held : held_)
        peak = held > peak ? held : peak;
    return peak;
}

}  // namespace MD
