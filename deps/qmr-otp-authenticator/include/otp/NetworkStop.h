#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>

namespace Norvane {
namespace Quessel {

// Ends blocking network steps that run on another thread (the engine's socket thread) from any
// thread: request() aborts the steps in flight at once and keeps new ones from starting until
// clear(). A client takes part by holding a Watch while it can run steps, and by asking
// requested() before it starts each one. A stop holds for every Operation that was running when
// it was requested: a clear() that comes while one runs takes effect when the last one has
// ended, so that a stopped operation never goes on with its next step or attempt.
class NetworkStop {
public:
    // Marks one operation (a sequence of steps, e.g. a login with its attempts) for its lifetime.
    class Operation {
    public:
        explicit Operation(NetworkStop& stop);
        ~Operation();
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

    private:
        NetworkStop& stop_;
    };

    // Registers the abort of one client for as long as it lives. The abort runs on the thread
    // that requests the stop, with the stop's lock held: it may only hand the abort to the
    // client's own thread (post to its I/O context, notify its condition), and the client must
    // not hold a lock that the abort takes while it destroys the Watch.
    class Watch {
    public:
        // A null stop watches nothing.
        Watch(NetworkStop* stop, std::function<void()> abort);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        NetworkStop* stop_;
        std::list<std::function<void()>>::iterator entry_;
    };

    NetworkStop() = default;
    NetworkStop(const NetworkStop&) = delete;
    NetworkStop& operator=(const NetworkStop&) = delete;

    // True when an Operation was running as the stop came: it ends as stopped, or with its own
    // result when it was past its last step.
    bool request();
    void clear();
    bool requested() const { return requested_.load(); }

private:
    std::atomic<bool> requested_{false};
    std::mutex mutex_;
    std::list<std::function<void()>> aborts_;
    int operations_ = 0;          // running
    bool clear_pending_ = false;  // cleared while operations ran
};

}  // namespace Quessel
}  // namespace Norvane
