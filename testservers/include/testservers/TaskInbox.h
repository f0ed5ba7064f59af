#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// Work handed to a test server's own thread from the test's threads. post() queues a task and
// wakes the server's poll through an eventfd (wake_fd(), polled for reading); the server thread
// runs what is queued with run() and consumes the wake-up with clear_wake().
class TaskInbox {
public:
    // `owner` names the server in the error thrown when no eventfd can be made.
    explicit TaskInbox(const std::string& owner);
    ~TaskInbox();

    TaskInbox(const TaskInbox&) = delete;
    TaskInbox& operator=(const TaskInbox&) = delete;

    void post(std::function<void()> task);
    // Runs the queued tasks outside the lock, in order; true when there was any.
    bool run();
    void clear_wake();
    int wake_fd() const { return wake_fd_; }

private:
    int wake_fd_ = -1;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
