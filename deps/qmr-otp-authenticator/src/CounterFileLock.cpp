#include "otp/CounterFileLock.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>

namespace Norvane {
namespace Quessel {

namespace {

// How often a lock that another process holds is tried again.
constexpr std::chrono::milliseconds kRetryInterval(10);

// The counter files that a lock of this process holds (or is taking from other processes).
std::mutex g_mutex;
std::condition_variable g_released;
std::set<zarn::FileId> g_held;

}  // namespace

CounterFileLock::CounterFileLock(const std::string& counter_file_path, NetworkStop* stop,
                                 std::chrono::milliseconds limit) {
    const int error =
        zarn::sys_lock_file_open(lock_file_path(counter_file_path), 0600, &handle_, &id_);
    if (error != 0) {
        reason_ = zarn::sys_file_error_text(error);
        return;
    }
    {
        // A stop wakes the wait. Destroyed after the table's lock is released (see Watch).
        NetworkStop::Watch watch(stop, [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_released.notify_all();
        });
        acquire(stop, limit);
    }
    if (!held_) {
        zarn::sys_lock_file_close(handle_);
        handle_ = -1;
    }
}

void CounterFileLock::acquire(NetworkStop* stop, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto stopped = [stop] { return stop != nullptr && stop->requested(); };
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_released.wait_until(lock, deadline,
                               [&] { return stopped() || g_held.count(id_) == 0; }) ||
        stopped()) {
        reason_ = stopped() ? "stopped" : "waited too long";
        return;
    }
    g_held.insert(id_);
    for (;;) {
        const int error = zarn::sys_lock_file_try(handle_);
        if (error == 0) {
            held_ = true;
            return;
        }
        if (error != EWOULDBLOCK) {
            reason_ = zarn::sys_file_error_text(error);
            break;
        }
        // Another process holds it: try again shortly, unless stopped or out of time.
        if (stopped() || std::chrono::steady_clock::now() >= deadline) {
            reason_ = stopped() ? "stopped" : "waited too long";
            break;
        }
        g_released.wait_for(lock, kRetryInterval);
    }
    g_held.erase(id_);
    g_released.notify_all();
}

CounterFileLock::~CounterFileLock() {
    if (!held_) {
        return;
    }
    zarn::sys_lock_file_close(handle_);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_held.erase(id_);
    g_released.notify_all();
}

}  // namespace Quessel
}  // namespace Norvane
