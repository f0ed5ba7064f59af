#pragma once

#include <cstddef>

#include "md/MD_Export.h"

namespace MD {

// The largest of the values noted over the last few seconds of the pools' clock
// (detail::trimClock, in md/ReusableContainer.h), for whoever keeps memory for peaks that come
// back and gives back those that do not: values are noted in slots of SLOT_MS (or the length it is
// made with), and a value counts until HOLD_SLOTS slots have begun since its own, so for
// HOLD_SLOTS - 1 to HOLD_SLOTS slots. At
// full speed a peak comes back within milliseconds to seconds however many operations pass in
// between; a backlog's does not. Not thread-safe: its owner guards it.
class MD_API PeakHold {
public:
    static constexpr long long SLOT_MS = 1000;
    static constexpr size_t HOLD_SLOTS = 5;

    // `slotMs`: the length of a slot, SLOT_MS unless a peak is to count for longer.
    explicit PeakHold(long long slotMs = SLOT_MS) noexcept : slotMs_(slotMs > 0 ? slotMs : 1) {}

    // Notes `value` in the current slot; returns the largest value that still counts.
    size_t note(size_t value) noexcept;

private:
    size_t held_[HOLD_SLOTS] = {};  // slot n at n % HOLD_SLOTS
    long long slot_ = 0;            // the latest slot written
    long long slotMs_;
};

}  // namespace MD
