#pragma once

// An application whose logging callback writes through a sink of its own, guarded by the
// application's own mutex, as any sink that writes somewhere shared is; and a thread of that
// application which takes the mutex and calls the library. If the library runs the callback under
// a lock that the call waits for, neither can go on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogMessage.h"
#include "QXConsumer.h"
#include "zarn/zarn_Logger.h"

namespace Norvane::Quessel::test_support {

// run() lets the library log what a test chooses (an operation on another thread, or the
// library's own threads) with first() installed as the logging callback. The call of first()
// that receives the trigger text runs under whatever the library holds at that moment: it lets
// the application's thread take the mutex and make its call (`call`) first, and only then waits
// for the mutex. Any call of a callback gives up waiting after kDeadlockBound and notes the line
// it was given: a wait that long means that the thread holding the mutex waits for the library,
// which waits for that callback, a deadlock had the callback waited on.
class LockingLoggingCallback {
public:
    static constexpr auto kDeadlockBound = std::chrono::seconds(5);
    static constexpr auto kBound = std::chrono::seconds(30);

    // Installs first() as the logging callback for the object's life, the logger's sink and debug
    // categories put back afterwards.
    LockingLoggingCallback()
        : sink_(zarn::Logger::get_sink()), debug_mask_(zarn::Logger::debug_mask) {
        reset(nullptr);
        QXConsumer::set_logging_callback(&LockingLoggingCallback::first);
    }
    ~LockingLoggingCallback() {
        QXConsumer::set_logging_callback(nullptr);
        zarn::Logger::set_sink(sink_);
        zarn::Logger::debug_mask = debug_mask_;
    }
    LockingLoggingCallback(const LockingLoggingCallback&) = delete;
    LockingLoggingCallback& operator=(const LockingLoggingCallback&) = delete;

    // Two callbacks of the application's (it may swap one for the other): each keeps the texts
    // it receives.
    static void first(const LogMessage* messages, size_t count) { take(messages, count, false); }
    static void second(const LogMessage* messages, size_t count) { take(messages, count, true); }

    // Runs operation (when given) on a thread of its own; once a callback has received a line
    // that contains trigger (at once when none is given), takes the application's mutex and makes
    // `call` under it on this thread. Returns once both are done.
    static void run(const std::function<void()>& operation, const char* trigger,
                    const std::function<void()>& call) {
        reset(trigger);
        std::thread other;
        if (operation) {
            other = std::thread(operation);
        }
        if (trigger != nullptr) {
            std::unique_lock<std::mutex> lock(shared().mutex);
            shared().cv.wait_for(lock, kBound, [&] { return shared().state.triggered; });
        }
        {
            std::lock_guard<std::recursive_mutex> application(shared().application);
            {
                std::lock_guard<std::mutex> lock(shared().mutex);
                shared().state.calling = true;
                shared().cv.notify_all();
            }
            call();
        }
        if (other.joinable()) {
            other.join();
        }
    }

    // Whether a callback received a line containing trigger in the last run.
    static bool triggered() {
        std::lock_guard<std::mutex> lock(shared().mutex);
        return shared().state.triggered;
    }
    // The first line of each call that gave up waiting for the application's mutex.
    static std::vector<std::string> gave_up() {
        std::lock_guard<std::mutex> lock(shared().mutex);
        return shared().state.gave_up;
    }
    // Waits until first() (or second()) has received text.
    static bool wait_for(const std::string& text, bool by_second) {
        std::unique_lock<std::mutex> lock(shared().mutex);
        return shared().cv.wait_for(lock, kBound, [&] {
            for (const std::string& t : by_second ? shared().state.second : shared().state.first) {
                if (t == text) {
                    return true;
                }
            }
            return false;
        });
    }
    static std::vector<std::string> texts(bool by_second) {
        std::lock_guard<std::mutex> lock(shared().mutex);
        return by_second ? shared().state.second : shared().state.first;
    }

    // What a failed expectation on gave_up() says.
    static std::string deadlock_text(const std::string& call) {
        return "deadlock: each call of the logging callback above waited " +
               std::to_string(std::chrono::seconds(kDeadlockBound).count()) +
               " s for the application's mutex, whose holder waited in " + call +
               " for the library, which was running the callback under a lock of its own";
    }

private:
    struct State {
        std::string trigger;
        bool triggered = false;
        bool calling = false;
        std::vector<std::string> first;
        std::vector<std::string> second;
        std::vector<std::string> gave_up;
    };

    static void reset(const char* trigger) {
        std::lock_guard<std::mutex> lock(shared().mutex);
        shared().state = State{};
        ++shared().run;
        shared().state.trigger = trigger != nullptr ? trigger : "";
    }

    static void take(const LogMessage* messages, size_t count, bool by_second) {
        {
            std::unique_lock<std::mutex> lock(shared().mutex);
            bool trigger = false;
            for (size_t i = 0; i < count && !shared().state.trigger.empty(); ++i) {
                trigger = trigger ||
                          messages[i].get_text().find(shared().state.trigger) != std::string::npos;
            }
            if (trigger && !shared().state.triggered) {
                shared().state.triggered = true;
                shared().cv.notify_all();
                // The run that set the trigger may end, and the next one begin, before this
                // thread wakes: it stops waiting then too, or it would hold back the next run's
                // lines for the whole bound.
                const uint64_t run = shared().run;
                shared().cv.wait_for(lock, kBound, [run] {
                    return shared().state.calling || shared().run != run;
                });
            }
        }
        std::unique_lock<std::recursive_mutex> application(shared().application, std::defer_lock);
        // Tried again and again rather than with a timed lock, whose wait goes through a call
        // that this ThreadSanitizer does not see.
        const auto deadline = std::chrono::steady_clock::now() + kDeadlockBound;
        while (!application.try_lock() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> lock(shared().mutex);
        if (!application.owns_lock()) {
            shared().state.gave_up.push_back(count != 0 ? messages[0].get_text() : "(no record)");
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            (by_second ? shared().state.second : shared().state.first)
                .push_back(messages[i].get_text());
        }
        shared().cv.notify_all();
    }

    struct Shared {
        // The application's own lock; recursive, since the application's thread may log through
        // the library while it holds it.
        std::recursive_mutex application;
        std::mutex mutex;  // guards state
        std::condition_variable cv;
        State state;
        uint64_t run = 0;  // counts resets
    };
    // Never destroyed: a library thread that outlives the test may still call the callback.
    static Shared& shared() {
        static Shared* shared = new Shared;
        return *shared;
    }

    zarn::Logger::Sink sink_;
    uint32_t debug_mask_;
};

}  // namespace Norvane::Quessel::test_support
