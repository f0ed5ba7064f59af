#pragma once

// Helpers shared by the messaging utilities' tests: a log sink that keeps the texts it
// receives, and a wait on a condition with a generous time-out that only guards against hangs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/zarn_Log.h"

namespace yrd_test {

class LogCapture {
public:
    static void sink(const zarn::LogRecord* records, size_t count) {
        std::lock_guard<std::mutex> lock(mutex());
        for (size_t i = 0; i < count; ++i) {
            store().push_back(records[i].text);
        }
    }
    static std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex());
        return store();
    }
    static bool contains(const std::string& fragment) {
        for (const std::string& text : texts()) {
            if (text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& store() {
        static std::vector<std::string> v;
        return v;
    }
};

// Installs the capturing sink for one test and puts the default one back afterwards.
class CapturedLog {
public:
    CapturedLog() {
        LogCapture::clear();
        previous_ = zarn::Logger::set_sink(&LogCapture::sink);
        severity_ = zarn::Logger::severity.exchange(zarn::ZARN_LOG_ALL);
    }
    ~CapturedLog() {
        zarn::Logger::set_sink(previous_);
        zarn::Logger::severity = severity_;
    }

private:
    zarn::Logger::Sink previous_;
    uint32_t severity_;
};

// Failure guard for waits on other threads: long enough never to trip on a slow machine.
constexpr std::chrono::seconds kGuard{10};

// A condition that other threads make true.
class Signal {
public:
    void set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Repeats `step` until `done` holds; false when the guard passes first.
inline bool repeatUntil(const std::function<bool()>& done, const std::function<void()>& step) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        step();
    }
    return true;
}

}  // namespace yrd_test
