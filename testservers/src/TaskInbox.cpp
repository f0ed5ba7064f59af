/*
 * Hands functions from posting threads to the thread that calls run(), with an eventfd as the
 * wake-up signal. A loop should call clear_wake() before run(): in the other order, a task posted
 * between the two would lose its wake-up.
 */
#include "testservers/TaskInbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace Norvane {
namespace Quessel {
namespace TestServers {

TaskInbox::TaskInbox(const std::string& owner) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        throw std::runtime_error(owner + ": no eventfd");
    }
}

TaskInbox::~TaskInbox() {
    close(wake_fd_);
}

void TaskInbox::post(std::function<void()> task) {
    // An empty function queues nothing and only wakes the reader.
    if (task) {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    const uint64_t one = 1;
    // eventfd counts the wake-ups; a full counter still leaves it readable.
    if (write(wake_fd_, &one, sizeof(one)) < 0) {
        return;
    }
}

bool TaskInbox::run() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping the queue out lets the tasks run without the mutex, so a task may itself call
        // post(); what it posts waits for the next run().
        tasks.swap(tasks_);
    }
    for (const auto& task : tasks) {
        task();
    }
    return !tasks.empty();
}

void TaskInbox::clear_wake() {
    uint64_t count = 0;
    if (read(wake_fd_, &count, sizeof(count)) < 0) {
        count = 0;  // nothing to read: not woken
    }
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
