#pragma once

// Helpers for the tests of the public QXConsumer: the log as the application's logging callback
// would see it (with a hook that runs on the thread that logged), the events as the
// application's event callback receives them, the data as its data callbacks receive it, and a
// fixture that runs a consumer against the test servers.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "ScopedWorkingDirectory.h"
#include "md/MD_Message.h"
#include "testservers/BroadcastServer.h"
#include "testservers/LiveEnvironment.h"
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
    // The first event of the type after `skip` of them; false when none came within the guard.
    bool wait_type(Event::EventType type, Event& out, size_t skip = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] {
            size_t seen = 0;
            for (const auto& received : events_) {
                if (received.event.type() == type && seen++ == skip) {
                    out = received.event;
                    return true;
                }
            }
            return false;
        });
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

// What the data callbacks received, per source and instrument topic, in order: each message's
// sequence number (a snapshot record carries the number of the last update folded in).
class DataLog {
public:
    using Topics = std::map<std::string, std::vector<long long>>;

    template <QXConsumer::DataSource Source>
    static void receive(const std::string& topic, MD::MD_Message& message, void* closure) {
        long long sequence = -1;
        message.get(TestServers::BroadcastServer::kSequenceField, sequence);
        auto* self = static_cast<DataLog*>(closure);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->topics_[Source][topic].push_back(sequence);
    }

    Topics of(QXConsumer::DataSource source) {
        std::lock_guard<std::mutex> lock(mutex_);
        return topics_[source];
    }

private:
    std::mutex mutex_;
    std::map<QXConsumer::DataSource, Topics> topics_;
};

// Every one of `instruments` arrived first as its snapshot record, which folds in at least the
// update numbered `first_at_least` (an update delivered ahead of the snapshot would come first
// with a lower number), and then as each later update once and in order, at least `updates` of
// them. Live updates and snapshot records carry the same fields: the order of the numbers tells
// them apart.
inline ::testing::AssertionResult snapshot_then_updates(const DataLog::Topics& received,
                                                        const std::vector<std::string>& instruments,
                                                        size_t updates,
                                                        long long first_at_least = 0) {
    for (const std::string& instrument : instruments) {
        const auto found = received.find(instrument);
        if (found == received.end() || found->second.empty()) {
            return ::testing::AssertionFailure() << instrument << ": nothing";
        }
        const std::vector<long long>& sequences = found->second;
        if (sequences[0] < first_at_least) {
            return ::testing::AssertionFailure() << instrument << ": first message has sequence "
                                                 << sequences[0] << ", the snapshot folds in at "
                                                 << "least " << first_at_least;
        }
        for (size_t i = 1; i < sequences.size(); ++i) {
            if (sequences[i] != sequences[0] + static_cast<long long>(i)) {
                return ::testing::AssertionFailure()
                       << instrument << ": message " << i << " has sequence " << sequences[i]
                       << " after the snapshot at " << sequences[0];
            }
        }
        if (sequences.size() < updates + 1) {
            return ::testing::AssertionFailure()
                   << instrument << ": " << sequences.size() - 1 << " updates";
        }
    }
    return ::testing::AssertionSuccess();
}

// Runs the consumer's dispatch on this thread until done() holds; false when it does not in
// time.
inline bool dispatch_until(QXConsumer& consumer, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        consumer.dispatch(20);
    }
    return true;
}

// The same through a notification socket, as an application's own event loop would serve it:
// poll(2), then dispatch_fd.
inline bool dispatch_fd_until(QXConsumer& consumer, uint64_t notify_socket,
                              const std::function<bool()>& done,
                              std::chrono::milliseconds guard = kGuard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        pollfd item{static_cast<int>(notify_socket), POLLIN, 0};
        if (poll(&item, 1, 20) > 0 && consumer.dispatch_fd(notify_socket) != Error::NoError) {
            return false;
        }
    }
    return true;
}

// A fresh working directory, the log recorded, the test servers, and a consumer built by the
// test with build(), whose event callback and data callbacks (every topic, every source) record
// what they receive.
class ConsumerSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<ScopedWorkingDirectory>("nvqqx_consumer_");
        log_ = std::make_unique<LogRecorder::Scope>();
        env_ = std::make_unique<TestServers::LiveEnvironment>();
        env_->auth().trust_test_ca();
    }
    void TearDown() override {
        consumer_.reset();
        env_.reset();
        log_.reset();
        dir_.reset();
    }

    void build(int workers = 1, bool compress = false, int high_watermark = 0) {
        QXConsumerOptions options;
        options.set_worker_count(workers);
        if (compress) {
            options.set_enable_compression(true);
        }
        if (high_watermark != 0) {
            options.set_high_watermark(high_watermark);
        }
        consumer_ = std::make_unique<QXConsumer>(options);
        consumer_->event_cb(&EventRecorder::on_event, &events_);
        uint64_t socket = 0;
        ASSERT_EQ(consumer_->register_callback("", &DataLog::receive<QXConsumer::MARKET_DATA>,
                                               &data_, socket),
                  Error::NoError);
        market_socket_ = socket;
        ASSERT_EQ(consumer_->register_callback("", &DataLog::receive<QXConsumer::RECOVERY>, &data_,
                                               QXConsumer::RECOVERY, socket),
                  Error::NoError);
        ASSERT_EQ(
            consumer_->register_callback("", &DataLog::receive<QXConsumer::OUT_OF_BAND_SNAPSHOT>,
                                         &data_, QXConsumer::OUT_OF_BAND_SNAPSHOT, socket),
            Error::NoError);
    }

    // The account of the test services, with the counter files in the working directory.
    Error authenticate() {
        const auto& account = env_->auth().options().account;
        return consumer_->authenticate(env_->auth().auth_host(), account.user, account.serial,
                                       account.key_id, env_->auth().key_hex(), "0", dir_->path(),
                                       true);
    }
    void authenticate_async() {
        const auto& account = env_->auth().options().account;
        consumer_->authenticate_async(env_->auth().auth_host(), account.user, account.serial,
                                      account.key_id, env_->auth().key_hex(), "0", dir_->path(),
                                      true);
    }
    // Authenticated, connected and logged in, synchronously.
    void log_in() {
        ASSERT_EQ(authenticate(), Error::NoError);
        ASSERT_EQ(consumer_->connect(), Error::NoError);
        ASSERT_EQ(consumer_->log_in(false), Error::NoError);
        ASSERT_TRUE(consumer_->logged_in());
    }
    // The consumer's connection as the broadcast server knows it (after its first request).
    std::string connection_id() {
        const std::vector<std::string> ids = server().connections();
        return ids.empty() ? std::string() : ids.back();
    }
    bool dispatch_until(const std::function<bool()>& done) {
        return consumer_test_support::dispatch_until(*consumer_, done);
    }
    bool dispatch_fd_until(const std::function<bool()>& done,
                           std::chrono::milliseconds guard = kGuard) {
        return consumer_test_support::dispatch_fd_until(*consumer_, market_socket_, done, guard);
    }

    TestServers::BroadcastServer& server() { return env_->broadcast(); }
    // The end of a subscription's snapshot travels on a data connection and its subscribe
    // response on the control connection, so a loaded machine can deliver the end first, and
    // the engine drops an end that overtakes its response. Tests that wait for a snapshot hold
    // its end at the server until the engine has taken the response.
    void hold_snapshot_ends() {
        TestServers::BroadcastServer::StreamEnd end;
        end.held = true;
        server().set_stream_end(TestServers::BroadcastServer::SUBSCRIPTION_SNAPSHOT, end);
    }
    void release_snapshot_ends() {
        server().release_stream_end(TestServers::BroadcastServer::SUBSCRIPTION_SNAPSHOT);
    }

    std::unique_ptr<ScopedWorkingDirectory> dir_;
    std::unique_ptr<LogRecorder::Scope> log_;
    std::unique_ptr<TestServers::LiveEnvironment> env_;
    EventRecorder events_;
    DataLog data_;
    uint64_t market_socket_ = 0;
    std::unique_ptr<QXConsumer> consumer_;  // last: it goes first
};

}  // namespace Norvane::Quessel::consumer_test_support
