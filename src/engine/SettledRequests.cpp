/*
 * Remembers how the most recently settled requests ended, up to a fixed number. settled_ answers
 * lookups by id while order_ holds the same ids oldest first, and both change together under
 * mutex_.
 */
#include "engine/SettledRequests.h"

#include <algorithm>

namespace Norvane {
namespace Quessel {

// A capacity of 0 becomes 1, so the entry just remembered is not dropped at once.
SettledRequests::SettledRequests(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void SettledRequests::remember(const boost::uuids::uuid& id, const std::string& request,
                               Fate fate) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto inserted = settled_.insert_or_assign(id, Settled{request, fate});
    if (!inserted.second) {
        return;  // held already: it keeps its place
    }
    // With a capacity of 2, remembering A, B, A and then C drops A: the second A only replaced its
    // request and fate.
    order_.push_back(id);
    if (order_.size() > capacity_) {
        settled_.erase(order_.front());
        order_.pop_front();
    }
}

std::optional<SettledRequests::Settled> SettledRequests::find(const boost::uuids::uuid& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = settled_.find(id);
    if (found == settled_.end()) {
        return std::nullopt;
    }
    // Returns a copy, which stays valid after the entry is dropped.
    return found->second;
}

size_t SettledRequests::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settled_.size();
}

const char* SettledRequests::describe(Fate fate) {
    switch (fate) {
        case COMPLETED:
            return "which had completed";
        case CUT_OFF:
            return "which a closed or dropped connection had cut off";
        case NOT_AWAITED:
            return "which was not awaited";
        case TIMED_OUT:
            return "whose caller had timed out, so that what it grants is left unused";
    }
    return "";
}

}  // namespace Quessel
}  // namespace Norvane
