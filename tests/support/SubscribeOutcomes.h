#pragma once

// The outcomes of many asynchronous subscriptions, counted as their SUBSCRIBE events come: the
// first failure kept for the message, the topics that failed, and, when the application's view of
// its subscriptions is given, whether each event agreed with it as it was delivered (ok:
// subscribed; failed: not subscribed).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Error.h"
#include "Event.h"

namespace Norvane::Quessel::test_support {

class SubscribeOutcomes {
public:
    // Whether a topic is subscribed, as the application would ask at that moment.
    using IsSubscribed = std::function<bool(const std::string& topic)>;

    SubscribeOutcomes() = default;
    explicit SubscribeOutcomes(IsSubscribed is_subscribed)
        : is_subscribed_(std::move(is_subscribed)) {}

    static void on_event(const Event& event, void* closure) {
        static_cast<SubscribeOutcomes*>(closure)->add(event);
    }
    EventHandler handler() { return EventHandler{&SubscribeOutcomes::on_event, this}; }

    void add(const Event& event) {
        if (event.type() != Event::SUBSCRIBE) {
            return;
        }
        const std::string topic = event.get_value("TOPIC");
        const bool ok = event.error() == Error::NoError;
        const bool agrees = !is_subscribed_ || is_subscribed_(topic) == ok;
        std::lock_guard<std::mutex> lock(mutex_);
        ++(ok ? ok_ : failed_);
        if (!ok) {
            failed_topics_.push_back(topic);
            if (first_failure_.empty()) {
                first_failure_ =
                    std::to_string(event.error().code()) + " " + event.error().description();
            }
        }
        if (!agrees && disagreement_.empty()) {
            disagreement_ =
                topic + (ok ? " reported ok, not subscribed"
                            : " reported failed, subscribed: " + event.error().description());
        }
        cv_.notify_all();
    }
    // Waits until `count` have come; false when they did not within the guard.
    bool wait_for(size_t count, std::chrono::seconds guard) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, guard, [&] { return ok_ + failed_ >= count; });
    }
    size_t ok() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ok_;
    }
    size_t failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }
    std::string first_failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_failure_;
    }
    std::vector<std::string> failed_topics() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_topics_;
    }
    // The first event that did not agree with the application's view, empty when none.
    std::string disagreement() {
        std::lock_guard<std::mutex> lock(mutex_);
        return disagreement_;
    }

private:
    const IsSubscribed is_subscribed_;
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t ok_ = 0;
    size_t failed_ = 0;
    std::string first_failure_;
    std::vector<std::string> failed_topics_;
    std::string disagreement_;
};

}  // namespace Norvane::Quessel::test_support
