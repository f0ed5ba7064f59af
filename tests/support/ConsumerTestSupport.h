#pragma once

// Helpers for the tests of the public QXConsumer: the log as the application's logging callback
// would see it (with a hook that runs on the thread that logged), and the events as the
// application's event callback receives them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel::consumer_test_support {

constexpr auto kGuard = std::chrono::seconds(20);

// The logger's sink for a test: keeps every line, and runs the hook (when set) for every record
// on the thread that logged it, as an application's logging callback runs. The hook runs
// without the recorder's lock, and not for the lines that it logs itself.
class LogRecorder {
public:
    using Hook = std::function<void(const zarn::LogRecord&)>;

    static LogRecorder& instance() {
        static LogRecorder recorder;
        return recorder;
    }
    static void sink(const zarn::LogRecord* records, size_t count) {
        instance().receive(records, count);
    }

    // Installs the sink with every severity admitted (and the given debug categories), and puts
    // the logger back as it was on destruction.
    class Scope {
    public:
        explicit Scope(uint32_t debug_mask = 0)
            : severity_(zarn::Logger::severity.load()), debug_mask_(zarn::Logger::debug_mask) {
            instance().clear();
            zarn::Logger::severity = zarn::ZARN_LOG_ALL;
            zarn::Logger::debug_mask = debug_mask;
            previous_ = zarn::Logger::set_sink(&LogRecorder::sink);
        }
        ~Scope() {
            zarn::Logger::set_sink(previous_);
            zarn::Logger::severity = severity_;
            zarn::Logger::debug_mask = debug_mask_;
            instance().set_hook(nullptr);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        uint32_t severity_;
        uint32_t debug_mask_;
        zarn::Logger::Sink previous_ = nullptr;
    };

    void set_hook(Hook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The lines that contain text, in order.
    std::vector<std::string> lines_with(const std::string& text) {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
    bool contains(const std::string& text) { return !lines_with(text).empty(); }
    // Waits until a line that contains text has been logged.
    bool wait_for(const std::string& text, std::chrono::milliseconds guard = kGuard) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, guard, [&] {
            for (const auto& line : lines_) {
                if (line.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    void receive(const zarn::LogRecord* records, size_t count) {
        thread_local bool in_hook = false;
        Hook hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < count; ++i) {
                lines_.push_back(records[i].text);
            }
            hook = hook_;
        }
        cv_.notify_all();
        if (hook && !in_hook) {
            in_hook = true;
            for (size_t i = 0; i < count; ++i) {
                hook(records[i]);
            }
            in_hook = false;
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    Hook hook_;
};

// The events an event callback received, in order, with the thread each arrived on.
class EventRecorder {
public:
    struct Received {
        Event event;
        std::thread::id thread;
    };

    static void on_event(const Event& event, void* closure) {
        static_cast<EventRecorder*>(closure)->add(event);
    }

    void add(const Event& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({event, std::this_thread::get_id()});
        cv_.notify_all();
    }
    std::vector<Received> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event::EventType> types() {
        std::vector<Event::EventType> out;
        for (const auto& received : events()) {
            out.push_back(received.event.type());
        }
        return out;
    }
    bool wait_count(size_t count, std::chrono::milliseconds guard = kGuard) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, guard, [&] { return events_.size() >= count; });
    }
    // The first event of the type; false when none came within the guard.
    bool wait_type(Event::EventType type, Event& out, std::chrono::milliseconds guard = kGuard) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool found = cv_.wait_for(lock, guard, [&] {
            for (const auto& received : events_) {
                if (received.event.type() == type) {
                    out = received.event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> events_;
};

}  // namespace Norvane::Quessel::consumer_test_support
