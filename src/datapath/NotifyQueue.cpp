#include "datapath/NotifyQueue.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "yrd/TimerManager.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_networking.h"
#include "zarn/zarn_socket_errors.h"

namespace Norvane {
namespace Quessel {

std::atomic<uint64_t> NotifyQueue::message_limit{100};
std::atomic<int> NotifyQueue::time_limit_ms{10};

// Everything the flush handler may touch, so that it can outlive the NotifyQueue object for the
// length of a handler that was already running when the queue was destroyed.
struct NotifyQueue::State {
    mutable std::mutex mutex;
    bool open = false;
    bool notified = false;
    // Bumped by every arming; an expiry of an older arming that could no longer be cancelled
    // (its handler was already queued) is recognised and ignored.
    uint64_t arming = 0;
    zarn::sys_socket_t write_end = zarn::SYS_INVALID_SOCKET;
    zarn::sys_socket_t read_end = zarn::SYS_INVALID_SOCKET;
    std::deque<std::unique_ptr<QueuedMessage>> messages;
    // Declared before the timer: the timer must go before its manager.
    std::shared_ptr<yrd::TimerManager> timer_manager;
    std::unique_ptr<boost::asio::steady_timer> flush_timer;

    // Writes the wake-up byte; called with the mutex held.
    bool notify() {
        const char byte = 0;
        int sent = 0;
        const int rc = zarn::sys_send(write_end, &byte, 1, &sent);
        if (rc == 0 && sent == 1) {
            notified = true;
            return true;
        }
        // A full pipe is not an error worth a line: the reader has bytes to wake it up.
        if (rc != zarn::kErrWouldBlock) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to notify " << read_end << ": error " << rc);
        }
        return false;
    }

    void on_timer(const boost::system::error_code& error, uint64_t armed) {
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (error) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Timer error: " << error.message());
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (open && armed == arming && !notified && !messages.empty()) {
            notify();
        }
    }

    // Arms the flush timer for time_limit_ms from now; called with the mutex held.
    void arm(const std::shared_ptr<State>& self) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        const int limit_ms = NotifyQueue::time_limit_ms.load(std::memory_order_relaxed);
        // now + limit, saturated at the clock's limits.
        const auto limit =
            std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(limit_ms));
        Clock::time_point expiry;
        if (limit.count() >= 0) {
            expiry =
                (now > Clock::time_point::max() - limit) ? Clock::time_point::max() : now + limit;
        } else {
            expiry =
                (now < Clock::time_point::min() - limit) ? Clock::time_point::min() : now + limit;
        }
        const uint64_t armed = ++arming;
        flush_timer->expires_at(expiry);  // cancels a pending wait
        yrd::TimerManager::asyncWait(*flush_timer, std::weak_ptr<State>(self),
                                     [armed](State& state, const boost::system::error_code& error) {
                                         state.on_timer(error, armed);
                                     });
    }

    // Closes the pair and cancels the timer; called with the mutex held.
    void close() {
        if (!open) {
            return;
        }
        open = false;
        if (write_end != zarn::SYS_INVALID_SOCKET) {
            zarn::sys_close(write_end);
        }
        if (read_end != zarn::SYS_INVALID_SOCKET) {
            zarn::sys_close(read_end);
        }
        write_end = zarn::SYS_INVALID_SOCKET;
        read_end = zarn::SYS_INVALID_SOCKET;
        ++arming;
        if (flush_timer) {
            flush_timer->cancel();
        }
    }
};

NotifyQueue::NotifyQueue() : state_(std::make_shared<State>()) {}

NotifyQueue::~NotifyQueue() {
    std::deque<std::unique_ptr<QueuedMessage>> waiting;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->close();
        waiting.swap(state_->messages);
    }
    // The messages go back to their pools outside the lock.
    waiting.clear();
}

bool NotifyQueue::open(std::shared_ptr<yrd::TimerManager> timer_manager) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->timer_manager) {
        if (!timer_manager) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Unable to open tcp pipe: error " << zarn::kErrInvalidArgument);
            return false;
        }
        try {
            state_->flush_timer =
                std::make_unique<boost::asio::steady_timer>(timer_manager->ioContext());
        } catch (const boost::system::system_error& e) {
            // The timer's first use of the context can need descriptors of its own.
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to open tcp pipe: error " << e.code().value());
            return false;
        }
        state_->timer_manager = std::move(timer_manager);
    }
    if (state_->open) {
        return true;
    }
    zarn::sys_socket_t write_end = zarn::SYS_INVALID_SOCKET;
    zarn::sys_socket_t read_end = zarn::SYS_INVALID_SOCKET;
    const int rc = zarn::sys_tcp_pipe_open(&write_end, &read_end, false);
    if (rc != 0) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to open tcp pipe: error " << rc);
        return false;
    }
    state_->write_end = write_end;
    state_->read_end = read_end;
    state_->open = true;
    return true;
}

bool NotifyQueue::push(std::unique_ptr<QueuedMessage>& message) {
    State& state = *state_;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.messages.empty() && state.open) {
        state.arm(state_);
    }
    state.messages.push_back(std::move(message));
    if (!state.notified && state.open &&
        state.messages.size() >= message_limit.load(std::memory_order_relaxed)) {
        return state.notify();
    }
    return true;
}

bool NotifyQueue::drain(std::deque<std::unique_ptr<QueuedMessage>>& out) {
    State& state = *state_;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.messages.swap(out);
    state.messages.clear();
    if (!state.open) {
        return false;
    }
    // At most one byte is ever pending; the buffer also swallows anything unexpected.
    char buffer[256];
    int received = 0;
    const int rc = zarn::sys_recv(state.read_end, buffer, sizeof(buffer), &received);
    if (rc != 0) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to drain " << state.read_end << ": error " << rc);
        return false;
    }
    state.notified = false;
    return true;
}

uint64_t NotifyQueue::get_notify_socket() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->read_end;
}

}  // namespace Quessel
}  // namespace Norvane
