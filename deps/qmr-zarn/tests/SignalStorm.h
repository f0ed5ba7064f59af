#pragma once

// Signals sent again and again to threads of this process while a test runs, as a profiler's
// timer, a child's end or a Ctrl-C that the application handles reach an application's threads.
// The handler does nothing; it is installed with SA_RESTART or without, and the disposition that
// was there before comes back when the storm ends. A system call that a signal interrupts
// returns EINTR without SA_RESTART, and some (poll(2) among them) do even with it.

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zarn_test {

class SignalStorm {
public:
    // Whom the signals go to.
    enum class Target {
        kThread,       // the thread given
        kEveryThread,  // every thread of the process (but the storm's own), as found each round
    };

    // A storm that stops by itself after `limit`, so that a wait that never ends under it still
    // lets the test end (and tell, by ended_during_storm, that it did not end in time).
    SignalStorm(bool restart, Target target, pthread_t thread = pthread_self(),
                std::chrono::microseconds period = std::chrono::microseconds(500),
                std::chrono::seconds limit = std::chrono::seconds(60))
        : target_(target), thread_(thread) {
        handled() = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { handled().fetch_add(1, std::memory_order_relaxed); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = restart ? SA_RESTART : 0;
        sigaction(SIGUSR1, &action, &previous_);
        const auto end = std::chrono::steady_clock::now() + limit;
        sender_ = std::thread([this, period, end] {
            const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
            while (!stop_.load() && std::chrono::steady_clock::now() < end) {
                if (target_ == Target::kThread) {
                    pthread_kill(thread_, SIGUSR1);
                } else {
                    for (const pid_t tid : threads()) {
                        if (tid != self) {
                            syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
                        }
                    }
                }
                sent_.fetch_add(1);
                std::this_thread::sleep_for(period);
            }
            running_.store(false);
        });
    }
    ~SignalStorm() { stop(); }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    // Ends the storm and puts the disposition back. A signal still pending is dropped first:
    // under the old disposition (the default one ends the process) it would not be harmless.
    void stop() {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        stop_.store(true);
        sender_.join();
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGUSR1, &ignore, nullptr);
        sigaction(SIGUSR1, &previous_, nullptr);
    }

    // Rounds of signals sent so far, and signals that reached the handler.
    int sent() const { return sent_.load(); }
    static int received() { return handled().load(); }
    // False once the storm has given up by itself: a wait that ended only then did not end in
    // time.
    bool running() const { return running_.load(); }
    // Waits until `count` more signals have reached the handler (false when the storm ended
    // first).
    bool wait_received(int count) const {
        const int until = received() + count;
        while (received() < until) {
            if (!running()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    static std::atomic<int>& handled() {
        static std::atomic<int> count{0};
        return count;
    }
    static std::vector<pid_t> threads() {
        std::vector<pid_t> found;
        DIR* dir = opendir("/proc/self/task");
        if (dir == nullptr) {
            return found;
        }
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
            }
        }
        closedir(dir);
        return found;
    }

    const Target target_;
    const pthread_t thread_;
    struct sigaction previous_ {};
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{true};
    std::atomic<int> sent_{0};
    bool stopped_ = false;
    std::thread sender_;
};

}  // namespace zarn_test
