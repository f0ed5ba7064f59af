#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace Norvane {
namespace Quessel {

// A first-in-first-out queue between any number of producers and one consumer thread, which
// waits for the next element with a time-out. `wake` ends the consumer's current and later
// waits at once (the engine's threads then notice that they are to stop), and closes the queue.
// Taking the oldest element costs the same however many wait behind it: an application may
// queue thousands of commands at once.
template <typename T>
class BlockingQueue {
public:
    // False, the item dropped, once the queue was woken: nothing would take it any more, and
    // whoever emptied the queue while stopping must not miss it.
    bool enqueue(T item) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (woken_) {
            return false;
        }
        items_.push_back(std::move(item));
        cv_.notify_one();
        return true;
    }

    // The oldest element into out and false; or true when none came within timeout_ms
    // (0 or less: none waits) or the queue was woken.
    bool dequeue(int64_t timeout_ms, T& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (items_.empty()) {
            if (woken_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
                return true;
            }
        }
        out = std::move(items_.front());
        items_.pop_front();
        return false;
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

    // Takes every element still queued.
    std::vector<T> take_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<T> taken(std::make_move_iterator(items_.begin()),
                             std::make_move_iterator(items_.end()));
        items_.clear();
        return taken;
    }

    void wake() {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
        cv_.notify_all();
    }

private:
    std::deque<T> items_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};

}  // namespace Quessel
}  // namespace Norvane
