#include "yrd/TimerManager.h"

#include <exception>
#include <utility>

#include "zarn/zarn_Log.h"

namespace yrd {

TimerManager::TimerManager(ThreadHook on_start, ThreadHook on_end)
    : io_context_(std::make_shared<boost::asio::io_context>()),
      // In place before the thread starts, so that the destructor never races its creation.
      work_(std::make_unique<WorkGuard>(io_context_->get_executor())) {
    // Making a timer starts the context's reactor. From then on the timer thread waits in the
    // reactor, never on the context's condition variable, and a post from another thread wakes
    // it while still holding the context's lock: the poster is done with the context before
    // the handler it queued can run. That handler may destroy this manager, and with it (once
    // the thread's run returns) the context; the poster must not be inside it any more.
    { boost::asio::steady_timer start_reactor(*io_context_); }
    std::shared_ptr<boost::asio::io_context> context = io_context_;
    thread_ = std::thread([context, on_start = std::move(on_start), on_end = std::move(on_end)] {
        if (on_start) {
            on_start();
        }
        run(context);
        if (on_end) {
            on_end();
        }
    });
}

TimerManager::~TimerManager() {
    work_.reset();
    io_context_->stop();
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Destroyed by one of its own handlers: the thread cannot join itself. It still holds
        // the context and ends as soon as the handler returns, the context being stopped.
        thread_.detach();
    } else {
        thread_.join();
    }
}

namespace {

// A timer together with the context it is bound to, destroyed in that order.
struct OwnedTimer {
    explicit OwnedTimer(std::shared_ptr<boost::asio::io_context> owner)
        : context(std::move(owner)), timer(*context) {}

    std::shared_ptr<boost::asio::io_context> context;
    boost::asio::steady_timer timer;
};

}  // namespace

std::shared_ptr<boost::asio::steady_timer> TimerManager::create_timer() {
    auto owned = std::make_shared<OwnedTimer>(io_context_);
    return std::shared_ptr<boost::asio::steady_timer>(owned, &owned->timer);
}

void TimerManager::run(const std::shared_ptr<boost::asio::io_context>& context) {
    // A handler that throws would otherwise end the process; the timer thread logs it and
    // goes on with the other timers.
    while (!context->stopped()) {
        try {
            context->run();
        } catch (const std::exception& e) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Exception in timer handler: " << e.what());
        } catch (...) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unknown exception in timer handler");
        }
    }
}

}  // namespace yrd
