#pragma once

// A whole engine against the test servers: a private working directory (counter and session
// files, etc/), the authentication services with their CA trusted, the broadcast server, the
// log captured with waits on it, the events and the data the application would receive, and
// the steps of a session.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "ScopedWorkingDirectory.h"
#include "engine/QXConsumerImpl.h"
#include "md/MD_Message.h"
#include "testservers/BroadcastServer.h"
#include "testservers/LiveEnvironment.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel::engine_test_support {

using TestServers::BroadcastServer;
using TestServers::LiveEnvironment;

constexpr auto kGuard = std::chrono::seconds(20);

// The records the broadcast server builds use its own field map; the message library's
// dictionary is process-wide, so it is loaded once per program.
class FieldMapEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(BroadcastServer::install_field_map(BroadcastServer::default_field_map()));
    }
};

inline ComponentFactories real_factories() {
    ComponentFactories factories;
    factories.socket_factory = std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1023);
    factories.poll_factory = std::make_shared<yrd::ZmqPollFactory>();
    factories.monitor_factory = std::make_shared<yrd::ZmqMonitorFactory>();
    return factories;
}

// Every log line of the process, with waits on them.
class LogLines {
public:
    static LogLines& instance() {
        static LogLines lines;
        return lines;
    }
    static void sink(const zarn::LogRecord* records, size_t count) {
        LogLines& self = instance();
        std::lock_guard<std::mutex> lock(self.mutex_);
        for (size_t i = 0; i < count; ++i) {
            self.lines_.push_back(records[i].text);
            self.levels_.push_back(records[i].level);
        }
        self.cv_.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
        levels_.clear();
    }
    // The lines logged at the severity or above (zarn::ZARN_LOG_WARN: warnings and errors).
    std::vector<std::string> at_least(int severity) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> found;
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (levels_[i] >= severity) {
                found.push_back(lines_[i]);
            }
        }
        return found;
    }
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(text);
    }
    bool wait_for(const std::string& text, size_t at_least = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] { return count_locked(text) >= at_least; });
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    size_t count_locked(const std::string& text) const {
        size_t found = 0;
        for (const std::string& line : lines_) {
            found += line.find(text) != std::string::npos;
        }
        return found;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<int> levels_;  // each line's severity
};

// The events of the application's callback, in order.
class EventLog {
public:
    static void on_event(const Event& event, void* closure) {
        auto* self = static_cast<EventLog*>(closure);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(event);
        self->cv_.notify_all();
    }
    EventHandler handler() { return EventHandler{&EventLog::on_event, this}; }

    // The first event of the type after `skip` of them, once it came.
    bool wait(Event::EventType type, Event& out, size_t skip = 0,
              std::chrono::seconds guard = kGuard) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, guard, [&] {
            size_t seen = 0;
            for (const Event& event : events_) {
                if (event.type() == type && seen++ == skip) {
                    out = event;
                    return true;
                }
            }
            return false;
        });
    }
    size_t count(Event::EventType type) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t found = 0;
        for (const Event& event : events_) {
            found += event.type() == type;
        }
        return found;
    }
    // Every event so far, in order.
    std::vector<Event> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// The data the callbacks received: per source and instrument topic, the sequence numbers in
// order (a snapshot record carries the number of the last update folded in).
struct Received {
    std::mutex mutex;
    std::map<QXConsumer::DataSource, std::map<std::string, std::vector<long long>>> by_source;

    size_t count(QXConsumer::DataSource source) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t total = 0;
        for (const auto& topic : by_source[source]) {
            total += topic.second.size();
        }
        return total;
    }
    std::map<std::string, std::vector<long long>> of(QXConsumer::DataSource source) {
        std::lock_guard<std::mutex> lock(mutex);
        return by_source[source];
    }
};

template <QXConsumer::DataSource Source>
void receive(const std::string& topic, MD::MD_Message& message, void* closure) {
    auto* received = static_cast<Received*>(closure);
    long long sequence = -1;
    message.get(BroadcastServer::kSequenceField, sequence);
    std::lock_guard<std::mutex> lock(received->mutex);
    received->by_source[Source][topic].push_back(sequence);
}

// A fresh directory as the working directory, the test servers and one engine.
class LiveSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        working_dir_ = std::make_unique<ScopedWorkingDirectory>("nvqqx_engine_");
        dir_ = working_dir_->path();
        previous_severity_ = zarn::Logger::severity.load();
        zarn::Logger::severity = zarn::ZARN_LOG_INFO;
        previous_sink_ = zarn::Logger::set_sink(&LogLines::sink);
        LogLines::instance().clear();
        env_ = std::make_unique<LiveEnvironment>();
        env_->auth().trust_test_ca();
    }
    void TearDown() override {
        engine_.reset();
        env_.reset();
        zarn::Logger::set_sink(previous_sink_);
        zarn::Logger::severity = previous_severity_;
        zarn::Logger::debug_mask = 0;
        working_dir_.reset();
    }

    // The engine with its event handler and a callback per data source for every topic.
    void build(int workers = 1) {
        QXConsumerOptions options;
        options.set_worker_count(workers);
        build(options);
    }
    void build(const QXConsumerOptions& options) {
        engine_ = std::make_unique<QXConsumerImpl>(options, real_factories());
        engine_->set_event_handler(events_.handler());
        uint64_t fd = 0;
        ASSERT_EQ(engine_->collector->register_callback("", &receive<QXConsumer::MARKET_DATA>,
                                                        &received_, QXConsumer::MARKET_DATA, fd),
                  Error::NoError);
        ASSERT_EQ(engine_->collector->register_callback("", &receive<QXConsumer::RECOVERY>,
                                                        &received_, QXConsumer::RECOVERY, fd),
                  Error::NoError);
        ASSERT_EQ(
            engine_->collector->register_callback("", &receive<QXConsumer::OUT_OF_BAND_SNAPSHOT>,
                                                  &received_, QXConsumer::OUT_OF_BAND_SNAPSHOT, fd),
            Error::NoError);
    }
    void set_timeout(unsigned seconds) {
        std::lock_guard<std::mutex> lock(engine_->settings_mutex);
        engine_->timeout_sec = seconds;
    }

    // Without force_input, the counter file goes on from where the last log-in left it: a
    // session after the first of an engine authenticates so.
    Error authenticate(bool force_input = true) {
        const auto& account = env_->auth().options().account;
        return engine_->authenticate(env_->auth().auth_host(), account.user, account.serial,
                                     account.key_id, env_->auth().key_hex(), "0", dir_, force_input,
                                     false);
    }
    // Authenticated, connected and logged in (the synchronous connect returns once every
    // channel is connected).
    void log_in(bool request_files = false) {
        ASSERT_EQ(authenticate(), Error::NoError);
        ASSERT_EQ(engine_->connect(false), Error::NoError);
        ASSERT_EQ(engine_->log_in(request_files, false), Error::NoError);
        ASSERT_TRUE(engine_->logged_in());
    }
    // The connection id as the broadcast server knows it.
    std::string connection_id() const {
        return boost::uuids::to_string(engine_->connection_info->get_connection_id());
    }
    // Runs the application's dispatch until done() holds; false when it does not in time.
    bool dispatch_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            engine_->collector->dispatch(20);
        }
        return true;
    }
    // The socket thread has handled everything queued before this call.
    void drain() { ASSERT_EQ(engine_->stop(false), Error::NoError); }
    // From now on the socket thread runs `around` for every command of the type, with the
    // handler it replaces: what it does before or after calling that handler happens while the
    // socket thread is inside the command, so what is queued meanwhile comes after it (answers
    // are otherwise taken ahead of the operations queued).
    using AroundHandler =
        std::function<void(const CommandHandlers::Handler& own, QXConsumerImpl& engine,
                           const std::shared_ptr<Command>& command)>;
    void wrap_handler(CommandType type, AroundHandler around) {
        const CommandHandlers::Handler own = *engine_->handlers.find(type);
        engine_->handlers.set(
            type, [own, around](QXConsumerImpl& engine, const std::shared_ptr<Command>& command) {
                around(own, engine, command);
            });
    }

    BroadcastServer& server() { return env_->broadcast(); }

    std::unique_ptr<ScopedWorkingDirectory> working_dir_;
    std::string dir_;
    uint32_t previous_severity_ = 0;
    zarn::Logger::Sink previous_sink_ = nullptr;
    std::unique_ptr<LiveEnvironment> env_;
    EventLog events_;
    Received received_;
    std::unique_ptr<QXConsumerImpl> engine_;  // last: it goes first
};

}  // namespace Norvane::Quessel::engine_test_support
