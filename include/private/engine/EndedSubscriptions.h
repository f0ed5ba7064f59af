#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace Norvane {
namespace Quessel {

// The one-time topics of the most recent subscriptions that a session had and ended
// (unsubscribed, given back, or dropped with the connection). What was already on its way for
// one of them when it ended (the end of its snapshot, or a worker's acknowledgement of that end)
// is explained by it; the same for a one-time topic the session never had is not.
//
// Bounded, so that subscription churn cannot grow it: once it holds its capacity, each new one
// makes it forget the oldest. The engine clears it when a session logs in. Thread-safe.
class EndedSubscriptions {
public:
    static constexpr size_t kCapacity = 1024;

    explicit EndedSubscriptions(size_t capacity = kCapacity);

    EndedSubscriptions(const EndedSubscriptions&) = delete;
    EndedSubscriptions& operator=(const EndedSubscriptions&) = delete;

    // A one-time topic already held keeps its place.
    void remember(const std::string& one_time_topic);
    bool contains(const std::string& one_time_topic) const;
    void clear();
    size_t size() const;

private:
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<std::string> order_;  // oldest first; the members of ended_
    std::set<std::string> ended_;
};

}  // namespace Quessel
}  // namespace Norvane
