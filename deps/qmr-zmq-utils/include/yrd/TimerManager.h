#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "yrd/TimerWaitMemory.h"

namespace yrd {

// One timer thread running an I/O context for the manager's whole life. Every timer made on
// `ioContext()` runs its handler on that thread; a handler receives
// boost::asio::error::operation_aborted when its timer was cancelled or re-armed.
//
// A timer made directly on `ioContext()` must be released before the manager is destroyed; one
// made by `create_timer` may outlive it. Destruction does not wait for armed timers: their
// handlers are destroyed without being called.
class TimerManager {
public:
    // Runs on the timer thread itself: for instance to enter the thread in a registry of the
    // threads on which an application's callbacks may run.
    using ThreadHook = std::function<void()>;

    // on_start runs on the timer thread before any handler; on_end as the thread ends, after the
    // last handler (also when the manager was destroyed by one of its own handlers).
    explicit TimerManager(ThreadHook on_start = nullptr, ThreadHook on_end = nullptr);
    ~TimerManager();

    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    boost::asio::io_context& ioContext() { return *io_context_; }

    // A new, unarmed steady timer on the manager's I/O context. The timer keeps the context
    // alive, so it may be released after the manager has gone (its handlers no longer run
    // then: the context is stopped).
    std::shared_ptr<boost::asio::steady_timer> create_timer();

    // Arms `timer` so that `handler(owner&, error_code)` runs only while `owner` is alive: a
    // handler that fires (or is aborted) after its owner has gone does nothing, and an owner
    // alive at that moment stays alive until the handler returns.
    template <class Owner, class Handler>
    static void asyncWait(boost::asio::steady_timer& timer, const std::weak_ptr<Owner>& owner,
                          Handler handler) {
        timer.async_wait(
            [owner, handler = std::move(handler)](const boost::system::error_code& error) mutable {
                if (std::shared_ptr<Owner> self = owner.lock()) {
                    handler(*self, error);
                }
            });
    }

    // The same, the wait made in `memory` rather than on the heap: for a timer armed over and
    // over from threads other than the timer thread.
    template <class Owner, class Handler>
    static void asyncWait(boost::asio::steady_timer& timer, const std::weak_ptr<Owner>& owner,
                          const std::shared_ptr<TimerWaitMemory>& memory, Handler handler) {
        timer.async_wait(WaitIn<Owner, Handler>{owner, std::move(handler), memory});
    }

private:
    // A handler of asyncWait that names the memory its wait is made in.
    template <class Owner, class Handler>
    struct WaitIn {
        using allocator_type = TimerWaitMemory::Allocator<void>;

        std::weak_ptr<Owner> owner;
        Handler handler;
        std::shared_ptr<TimerWaitMemory> memory;

        allocator_type get_allocator() const noexcept { return allocator_type(memory); }
        void operator()(const boost::system::error_code& error) {
            if (std::shared_ptr<Owner> self = owner.lock()) {
                handler(*self, error);
            }
        }
    };

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    static void run(const std::shared_ptr<boost::asio::io_context>& context);

    // Shared with the timer thread, so that a manager destroyed by one of its own handlers
    // leaves the context alive until the thread's run has returned.
    std::shared_ptr<boost::asio::io_context> io_context_;
    std::unique_ptr<WorkGuard> work_;
    std::thread thread_;
};

}  // namespace yrd
