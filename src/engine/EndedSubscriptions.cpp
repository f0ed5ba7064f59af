/*
 * Remembers the latest one-time topics up to a fixed bound of at least one: a set answers lookups,
 * a queue keeps the order of arrival, and both change together under one mutex.
 */
#include "engine/EndedSubscriptions.h"

#include <algorithm>

namespace Norvane {
namespace Quessel {

EndedSubscriptions::EndedSubscriptions(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)) {}

void EndedSubscriptions::remember(const std::string& one_time_topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_.insert(one_time_topic).second) {
        return;  // held already: it keeps its place
    }
    order_.push_back(one_time_topic);
    // Each call adds one topic at most, so dropping one restores the bound: with capacity 2,
    // adding c to a, b drops a.
    if (order_.size() > capacity_) {
        ended_.erase(order_.front());
        order_.pop_front();
    }
}

bool EndedSubscriptions::contains(const std::string& one_time_topic) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_.count(one_time_topic) != 0;
}

void EndedSubscriptions::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.clear();
    ended_.clear();
}

size_t EndedSubscriptions::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_.size();
}

}  // namespace Quessel
}  // namespace Norvane
