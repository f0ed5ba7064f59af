// The engine core with real components and a fake handler table: the socket thread runs commands
// first in first out, one at a time; completion happens exactly once (handler outcome, answer,
// time-out or shutdown); events arrive in completion order on the event thread; synchronous calls
// are refused on callback threads; the channel callbacks become commands; shutdown releases
// every waiter and ends every thread. Also the configuration file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.h>
#include <boost/any.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "channels/ControlChannel.h"
#include "channels/OutOfBandSnapshotChannel.h"
#include "channels/RecoveryChannel.h"
#include "engine/CallbackThreadRegistry.h"
#include "engine/QXConsumerImpl.h"
#include "engine/StatusLogLimiter.h"
#include "protocol/ForceDisconnect.h"
#include "support/ChannelTestSupport.h"
#include "support/Gate.h"
#include "support/ThreadCount.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {
namespace {

using channel_test_support::capture_sink;
using channel_test_support::logs_containing;
using std::chrono::seconds;
using thread_count_support::settled_thread_count;
using thread_count_support::thread_count;

constexpr auto kGuard = std::chrono::seconds(20);

ComponentFactories real_factories() {
    ComponentFactories factories;
    factories.socket_factory = std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1023);
    factories.poll_factory = std::make_shared<yrd::ZmqPollFactory>();
    factories.monitor_factory = std::make_shared<yrd::ZmqMonitorFactory>();
    return factories;
}

// What the handlers and the event callback saw, in order.
class Recorder {
public:
    struct Handled {
        int type;
        int tag;  // argument 0 when it is an int, else -1
        std::thread::id thread;
        boost::uuids::uuid request_id;
    };
    struct Delivered {
        Event::EventType type;
        Error error;
        std::string contents;
        std::string event_id;
        std::thread::id thread;
        std::string values;  // "KEY: value, ..." in key order
    };

    void handled(const Command& command) {
        std::lock_guard<std::mutex> lock(mutex_);
        int tag = -1;
        if (!command.args.empty() && command.args[0].type() == typeid(int)) {
            tag = boost::any_cast<int>(command.args[0]);
        }
        handled_.push_back({command.type, tag, std::this_thread::get_id(), command.request_id});
        cv_.notify_all();
    }
    void delivered(const Event& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        delivered_.push_back({event.type(), event.error(), event.get_value("contents"), event.id(),
                              std::this_thread::get_id(), event.all_values()});
        cv_.notify_all();
    }
    static void on_event(const Event& event, void* closure) {
        static_cast<Recorder*>(closure)->delivered(event);
    }

    bool wait_handled(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] { return handled_.size() >= count; });
    }
    bool wait_delivered(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] { return delivered_.size() >= count; });
    }
    std::vector<Handled> handled_list() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }
    std::vector<Delivered> delivered_list() {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Handled> handled_;
    std::vector<Delivered> delivered_;
};

using test_support::Gate;

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_sink_ = zarn::Logger::set_sink(&capture_sink);
        previous_severity_ = zarn::Logger::severity.load();
        zarn::Logger::severity = zarn::ZARN_LOG_INFO;
        {
            std::lock_guard<std::mutex> lock(channel_test_support::g_log_mutex);
            channel_test_support::g_log.clear();
        }
        baseline_threads_ = thread_count();
    }
    void TearDown() override {
        engine_.reset();
        zarn::Logger::set_sink(previous_sink_);
        zarn::Logger::severity = previous_severity_;
    }

    // Every type of these tests has a handler that records it; the per-type behaviour:
    //   DISCONNECT   completes at once (tag in argument 0);
    //   SUBSCRIBE    waits for its answer (stays pending);
    //   LOGIN        fails with INVALID; REQUEST_FILE throws;
    //   SERVER_MESSAGE  delivers the answer named in argument 0 (request id, then a
    //                   "Contents" detail) and records whether a pending command took it;
    //   AUTHENTICATE waits at the gate (bounded) before it completes.
    void build(int workers = 1) {
        CommandHandlers handlers;
        auto record = [this](QXConsumerImpl&, const std::shared_ptr<Command>& command) {
            recorder_.handled(*command);
        };
        handlers.set(DISCONNECT, record)
            .set(CONNECTION_CHANGED, record)
            .set(SNAPSHOT_COMPLETE_ACK, record)
            .set(HEARTBEAT, record)
            .set(SUBSCRIBE, record)
            .set(LOGIN,
                 [this](QXConsumerImpl&, const std::shared_ptr<Command>& command) {
                     recorder_.handled(*command);
                     command->error = Error(Error::INVALID, "refused");
                 })
            .set(REQUEST_FILE,
                 [this](QXConsumerImpl&, const std::shared_ptr<Command>& command) {
                     recorder_.handled(*command);
                     throw std::runtime_error("handler failure");
                 })
            .set(SERVER_MESSAGE,
                 [this](QXConsumerImpl& engine, const std::shared_ptr<Command>& command) {
                     recorder_.handled(*command);
                     if (command->args.size() == 1 &&
                         command->args[0].type() == typeid(boost::uuids::uuid)) {
                         Command answer;
                         answer.detail("Contents") = "the file";
                         answer.error = Error::NoError;
                         answer_taken_.push_back(engine.complete_pending_command(
                             boost::any_cast<boost::uuids::uuid>(command->args[0]), answer));
                     }
                 })
            .set(AUTHENTICATE, [this](QXConsumerImpl&, const std::shared_ptr<Command>& command) {
                recorder_.handled(*command);
                in_gate_.open();
                gate_.wait();
            });
        QXConsumerOptions options;
        options.set_worker_count(workers);
        engine_ = std::make_unique<QXConsumerImpl>(options, real_factories(), handlers);
        engine_->set_event_handler({&Recorder::on_event, &recorder_});
    }

    void set_timeout(unsigned seconds) {
        std::lock_guard<std::mutex> lock(engine_->settings_mutex);
        engine_->timeout_sec = seconds;
    }
    Error sync(CommandType type, std::vector<boost::any> args = {}) {
        return engine_->submit(type, args, false, engine_->get_event_handler());
    }
    void async(CommandType type, std::vector<boost::any> args = {}) {
        EXPECT_EQ(engine_->submit(type, args, true, engine_->get_event_handler()), Error::NoError);
    }
    // Queues the server's answer to the request id; true when it completed a pending command.
    bool answer(const boost::uuids::uuid& id) {
        const size_t before = recorder_.handled_list().size();
        engine_->post(SERVER_MESSAGE, {id});
        EXPECT_TRUE(recorder_.wait_handled(before + 1));
        // The handler ran on the socket thread; one synchronous STOP orders its result before us.
        EXPECT_EQ(sync(STOP), Error::NoError);
        return answer_taken_.back();
    }
    size_t pending_count() {
        std::lock_guard<std::mutex> lock(engine_->pending_mutex);
        return engine_->pending.size();
    }
    size_t timed_count() {
        std::lock_guard<std::mutex> lock(engine_->timed_mutex);
        return engine_->timed_commands.size();
    }

    Recorder recorder_;
    Gate gate_;
    Gate in_gate_;
    std::vector<bool> answer_taken_;  // written and read on the socket thread (see answer)
    std::unique_ptr<QXConsumerImpl> engine_;
    zarn::Logger::Sink previous_sink_ = nullptr;
    uint32_t previous_severity_ = 0;
    int baseline_threads_ = 0;
};

TEST_F(EngineTest, CommandsRunFirstInFirstOutOneAtATimeOnTheSocketThread) {
    build();
    EXPECT_FALSE(engine_->inhouse);  // no ./etc/nvqqx.cfg where the tests run
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<bool> registered{true};
    engine_->handlers.set(DISCONNECT, [&](QXConsumerImpl&, const std::shared_ptr<Command>& c) {
        const int now = ++inside;
        most_inside = std::max(most_inside.load(), now);
        registered = registered && is_callback_thread();
        recorder_.handled(*c);
        --inside;
    });
    // The table is read by the socket thread only: changing it is safe while it waits here.
    ASSERT_EQ(sync(STOP), Error::NoError);

    constexpr int kCommands = 60;
    std::vector<std::thread> submitters;
    for (int t = 0; t < 3; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kCommands / 3; ++i) {
                async(DISCONNECT, {t * 1000 + i});
            }
        });
    }
    for (auto& s : submitters) {
        s.join();
    }
    ASSERT_TRUE(recorder_.wait_handled(kCommands));
    const auto handled = recorder_.handled_list();
    std::vector<int> last(3, -1);
    for (const auto& h : handled) {
        EXPECT_EQ(h.thread, handled.front().thread);
        EXPECT_NE(h.thread, std::this_thread::get_id());
        const int submitter = h.tag / 1000;
        EXPECT_GT(h.tag % 1000, last[submitter]);  // each submitter's commands in its order
        last[submitter] = h.tag % 1000;
    }
    EXPECT_EQ(most_inside.load(), 1);
    EXPECT_TRUE(registered.load());

    // Every event in completion order, all on one thread that is neither the socket thread
    // nor a callback thread.
    ASSERT_TRUE(recorder_.wait_delivered(kCommands));
    const auto delivered = recorder_.delivered_list();
    ASSERT_EQ(delivered.size(), size_t(kCommands));
    for (size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i].type, Event::DISCONNECT);
        EXPECT_EQ(delivered[i].event_id, boost::uuids::to_string(handled[i].request_id));
        EXPECT_EQ(delivered[i].thread, delivered.front().thread);
        EXPECT_NE(delivered[i].thread, handled.front().thread);
    }
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(EngineTest, StopAndUnhandledTypes) {
    build();
    EXPECT_EQ(sync(STOP), Error::NoError);
    async(STOP);
    ASSERT_TRUE(recorder_.wait_delivered(1));
    EXPECT_EQ(recorder_.delivered_list()[0].type, Event::STOP);
    EXPECT_EQ(recorder_.delivered_list()[0].error, Error::NoError);

    // No handler: logged, never completed (an asynchronous command without a time-out waits
    // for ever); a type that needs a response stays pending.
    set_timeout(0);
    async(CONNECTION_RECOVERY);
    engine_->post(static_cast<CommandType>(99), {});
    async(CONNECT);
    EXPECT_EQ(sync(STOP), Error::NoError);
    EXPECT_EQ(logs_containing("No handler for command ").size(), 3u);
    EXPECT_EQ(logs_containing("No handler for command CONNECTION_RECOVERY").size(), 1u);
    EXPECT_EQ(logs_containing("No handler for command 99").size(), 1u);
    EXPECT_EQ(pending_count(), 1u);
    EXPECT_EQ(recorder_.delivered_list().size(), 1u);
}

TEST_F(EngineTest, FailingAndThrowingHandlersCompleteAtOnce) {
    build();
    set_timeout(0);  // a result that waited for a time-out would never come
    EXPECT_EQ(sync(LOGIN, {true}), Error(Error::INVALID, "refused"));
    const Error thrown = sync(REQUEST_FILE, {std::string("f")});
    EXPECT_EQ(thrown.code(), Error::OPERATION_FAILED);
    EXPECT_NE(thrown.description().find("handler failure"), std::string::npos);
    async(REQUEST_FILE, {std::string("f")});
    ASSERT_TRUE(recorder_.wait_delivered(1));
    EXPECT_EQ(recorder_.delivered_list()[0].type, Event::REQUEST_FILE);
    EXPECT_EQ(recorder_.delivered_list()[0].error.code(), Error::OPERATION_FAILED);
    EXPECT_EQ(logs_containing("8 handling LOGIN: refused").size(), 1u);
    EXPECT_EQ(logs_containing("7 handling REQUEST_FILE: ").size(), 2u);
    EXPECT_EQ(pending_count(), 0u);  // completed for good: no entry left behind
}

// The caller is answered by the time-out; the command, under way, still waits for its answer,
// which finishes it (once) without answering anyone again.
TEST_F(EngineTest, ASynchronousTimeOutAnswersTheCallerOnly) {
    build();
    set_timeout(1);
    EXPECT_EQ(sync(SUBSCRIBE, {std::string("ABC")}),
              Error(Error::TIMEOUT, "Timed out in SUBSCRIBE"));
    EXPECT_EQ(logs_containing("Timed out in SUBSCRIBE").size(), 1u);
    const auto handled = recorder_.handled_list();
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(pending_count(), 1u);
    EXPECT_TRUE(answer(handled[0].request_id));
    EXPECT_EQ(logs_containing("SUBSCRIBE completed after its caller timed out (").size(), 1u);
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_FALSE(answer(handled[0].request_id));
    EXPECT_TRUE(recorder_.delivered_list().empty());
}

TEST_F(EngineTest, AsynchronousTimeOutGivesExactlyOneEventFromTheTimerThread) {
    build();
    set_timeout(1);
    async(SUBSCRIBE, {std::string("ABC")});
    ASSERT_TRUE(recorder_.wait_handled(1));
    const boost::uuids::uuid id = recorder_.handled_list()[0].request_id;
    // The socket thread is held in a handler until the time-out has been delivered: so the
    // time-out cannot have come from it.
    set_timeout(0);
    engine_->handlers.set(HEARTBEAT, [&](QXConsumerImpl&, const std::shared_ptr<Command>& c) {
        recorder_.handled(*c);
        EXPECT_TRUE(recorder_.wait_delivered(1));
    });
    async(HEARTBEAT);
    ASSERT_TRUE(recorder_.wait_delivered(1));
    const auto first = recorder_.delivered_list()[0];
    EXPECT_EQ(first.type, Event::SUBSCRIBE);
    EXPECT_EQ(first.error, Error(Error::TIMEOUT, "Timed out in SUBSCRIBE"));
    EXPECT_EQ(first.event_id, boost::uuids::to_string(id));
    EXPECT_EQ(pending_count(), 1u);  // under way: its answer still takes effect
    EXPECT_EQ(timed_count(), 0u);
    // The late answer finishes the command, and no second event follows (events keep completion
    // order: the STOP event comes next).
    EXPECT_TRUE(answer(id));
    EXPECT_EQ(pending_count(), 0u);
    async(STOP);
    ASSERT_TRUE(recorder_.wait_delivered(2));
    const auto delivered = recorder_.delivered_list();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].type, Event::STOP);
}

// A time-out comes from the timer thread while the socket thread may still be writing the
// command's own details; its event carries the details that the command's arguments give, as
// every other completion does (the key masked).
TEST_F(EngineTest, AnAsynchronousTimeOutCarriesTheCommandsDetails) {
    build();
    auto left_under_way = [this](QXConsumerImpl&, const std::shared_ptr<Command>& command) {
        recorder_.handled(*command);
        command->expects_response = true;  // no answer is coming
    };
    engine_->handlers.set(AUTHENTICATE, left_under_way)
        .set(LOGIN, left_under_way)
        .set(UNSUBSCRIBE, left_under_way)
        .set(REQUEST_FILE, left_under_way);
    struct Case {
        CommandType type;
        std::vector<boost::any> args;
        std::map<std::string, std::string> values;
    };
    const std::vector<Case> cases = {
        {SUBSCRIBE,
         {std::string("ibm"), QXConsumer::SNAPSHOT, QXConsumer::DELAYED},
         {{"TOPIC", "IBM|"}, {"SNAPSHOTMODE", "1"}, {"DATAMODE", "1"}}},
        {UNSUBSCRIBE, {std::string("ibm")}, {{"TOPIC", "IBM|"}}},
        {REQUEST_FILE, {std::string("field_map.txt")}, {{"FILENAME", "field_map.txt"}}},
        {LOGIN, {true}, {{"REQUESTFILES", "1"}}},
        {AUTHENTICATE,
         {std::string("host:1"), std::string("user"), std::string("serial"), std::string("kid"),
          std::string("0123abcd"), std::string("42"), std::string("/tmp/x"), true},
         {{"HOST", "host:1"},
          {"USER", "user"},
          {"SERIAL", "serial"},
          {"KEYID", "kid"},
          {"KEY", "****"},
          {"COUNTER", "42"},
          {"PATH", "/tmp/x"},
          {"FORCEINPUT", "1"}}},
    };
    ASSERT_EQ(sync(STOP), Error::NoError);
    set_timeout(1);
    for (const Case& c : cases) {
        async(c.type, c.args);
    }
    ASSERT_TRUE(recorder_.wait_delivered(cases.size()));
    const auto delivered = recorder_.delivered_list();
    for (const Case& c : cases) {
        SCOPED_TRACE(Command::type_to_string(c.type));
        const auto event = std::find_if(delivered.begin(), delivered.end(), [&](const auto& d) {
            return d.type == static_cast<Event::EventType>(c.type);
        });
        ASSERT_NE(event, delivered.end());
        EXPECT_EQ(event->error,
                  Error(Error::TIMEOUT, "Timed out in " + Command::type_to_string(c.type)));
        std::string values;
        for (const auto& value : c.values) {
            values += (values.empty() ? "" : ", ") + value.first + ": " + value.second;
        }
        EXPECT_EQ(event->values, values);
    }
}

TEST_F(EngineTest, ATimeOutBeyondTheIntRangeIsClampedNotWrapped) {
    build();
    set_timeout(0xFFFFFFFFu);  // wrapped to int it would be -1: expired at once
    async(SUBSCRIBE, {std::string("ABC")});
    ASSERT_TRUE(recorder_.wait_handled(1));
    set_timeout(0);
    EXPECT_EQ(sync(STOP), Error::NoError);
    EXPECT_EQ(timed_count(), 1u);  // still armed
    EXPECT_EQ(pending_count(), 1u);
    async(STOP);
    ASSERT_TRUE(recorder_.wait_delivered(1));
    EXPECT_EQ(recorder_.delivered_list()[0].type, Event::STOP);  // no time-out came first
}

TEST_F(EngineTest, AnAnswerCompletesOnceAndCancelsTheTimeOut) {
    build();
    set_timeout(3600);
    async(SUBSCRIBE, {std::string("ABC")});
    ASSERT_TRUE(recorder_.wait_handled(1));
    const boost::uuids::uuid id = recorder_.handled_list()[0].request_id;
    EXPECT_EQ(timed_count(), 1u);
    EXPECT_TRUE(answer(id));
    EXPECT_FALSE(answer(id));  // a second answer finds nothing: completed for good
    async(STOP);
    ASSERT_TRUE(recorder_.wait_delivered(2));
    const auto delivered = recorder_.delivered_list();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].type, Event::SUBSCRIBE);
    EXPECT_EQ(delivered[0].error, Error::NoError);
    EXPECT_EQ(delivered[0].contents, "the file");  // stored under CONTENTS
    EXPECT_EQ(delivered[1].type, Event::STOP);
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_EQ(timed_count(), 0u);

    // A synchronous caller gets the answer's outcome (handled so far: SUBSCRIBE and the two
    // answers).
    set_timeout(60);
    std::thread answerer([&] {
        ASSERT_TRUE(recorder_.wait_handled(4));
        engine_->post(SERVER_MESSAGE, {recorder_.handled_list()[3].request_id});
    });
    EXPECT_EQ(sync(SUBSCRIBE, {std::string("XYZ")}), Error::NoError);
    answerer.join();
}

TEST_F(EngineTest, CallbacksMayCallSynchronouslyButRegisteredThreadsMayNot) {
    build();
    set_timeout(0);
    struct Context {
        QXConsumerImpl* engine;
        Error from_event_thread{Error::UNKNOWN_REQUEST, "not called"};
        Gate done{};
    } context{engine_.get(), {}, {}};
    engine_->submit(STOP, {}, true,
                    {[](const Event&, void* closure) {
                         auto* c = static_cast<Context*>(closure);
                         c->from_event_thread = c->engine->submit(STOP, {}, false, {});
                         c->done.open();
                     },
                     &context});
    ASSERT_TRUE(context.done.wait());
    EXPECT_EQ(context.from_event_thread, Error::NoError);

    Error from_socket_thread;
    Error async_from_socket_thread{Error::UNKNOWN_REQUEST, "not called"};
    engine_->handlers.set(HEARTBEAT, [&](QXConsumerImpl& engine, const std::shared_ptr<Command>&) {
        from_socket_thread = engine.submit(STOP, {}, false, {});
        async_from_socket_thread = engine.submit(STOP, {}, true, {});
    });
    async(HEARTBEAT);
    EXPECT_EQ(sync(STOP), Error::NoError);
    EXPECT_EQ(from_socket_thread, Error(Error::INVALID, Command::kCallbackThreadRefusal));
    EXPECT_EQ(async_from_socket_thread, Error::NoError);
    // The workers' and the control channel's poll threads are callback threads too.
    EXPECT_TRUE(is_callback_thread(engine_->workers[0]->get_thread_id()));
    EXPECT_TRUE(is_callback_thread(engine_->channels->get_control_channel()->get_thread_id()));
    EXPECT_FALSE(is_callback_thread(engine_->channels->get_recovery_channel()->get_thread_id()));
}

// What an event callback throws is logged with the event's type (and a standard exception's
// what()), and the next event is delivered.
TEST_F(EngineTest, AnEventCallbackThatThrowsDoesNotStopDelivery) {
    build();
    set_timeout(0);
    const struct {
        QXConsumer::EventCallback callback;
        std::string line;
    } cases[] = {
        {[](const Event&, void*) { throw std::runtime_error("application bug"); },
         "Exception in event callback for STOP: application bug"},
        {[](const Event&, void*) { throw 42; }, "Exception in event callback for STOP"},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        engine_->submit(STOP, {}, true, {c.callback, nullptr});
        async(STOP);
        ASSERT_TRUE(recorder_.wait_delivered(lines.size() + 1));
        lines.push_back(c.line);
        EXPECT_EQ(logs_containing("Exception in event callback"), lines);
    }
}

TEST_F(EngineTest, DestructionReleasesAWaitingCallerAndEndsEveryThread) {
    build();
    set_timeout(0);
    // Holds the socket thread until the engine begins to stop.
    engine_->handlers.set(
        AUTHENTICATE, [this](QXConsumerImpl& engine, const std::shared_ptr<Command>& command) {
            recorder_.handled(*command);
            in_gate_.open();
            const auto deadline = std::chrono::steady_clock::now() + kGuard;
            while (engine.running && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    ASSERT_EQ(sync(STOP), Error::NoError);
    async(AUTHENTICATE);
    ASSERT_TRUE(in_gate_.wait());
    async(DISCONNECT, {1});
    async(SUBSCRIBE, {std::string("ABC")});
    Error waited{Error::UNKNOWN_REQUEST, "not returned"};
    std::thread caller([&] { waited = sync(SUBSCRIBE, {std::string("XYZ")}); });
    // The caller's command is queued behind the others.
    const auto queued_by = std::chrono::steady_clock::now() + kGuard;
    while (engine_->commands.size() < 3 && std::chrono::steady_clock::now() < queued_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(engine_->commands.size(), 3u);
    engine_.reset();
    caller.join();
    EXPECT_EQ(waited, Error(Error::OPERATION_FAILED, "Consumer is shutting down"));
    // The queued commands were never handled, and no event was delivered once stopping began
    // (not even AUTHENTICATE's, completed as the socket thread left).
    EXPECT_EQ(recorder_.handled_list().size(), 1u);
    EXPECT_TRUE(recorder_.delivered_list().empty());
    EXPECT_EQ(settled_thread_count(baseline_threads_), baseline_threads_);
}

// An event callback inside a synchronous call that nothing will answer, with a time-out and
// without one: destroying the engine completes the call with code 7 before it joins the event
// thread, so the destructor does not wait for the call's time-out (or for ever).
TEST_F(EngineTest, DestructionReleasesAnEventCallbackWaitingInASynchronousCall) {
    constexpr auto kHangBound = std::chrono::seconds(3);
    for (unsigned timeout : {30u, 0u}) {
        SCOPED_TRACE(timeout);
        build();
        set_timeout(timeout);
        const size_t handled_before = recorder_.handled_list().size();
        struct Context {
            QXConsumerImpl* engine;
            std::shared_ptr<Command> waiting;
            Error result{Error::UNKNOWN_REQUEST, "not returned"};
            Gate returned{};
        } context{engine_.get(), nullptr, {}, {}};
        // The SUBSCRIBE handler leaves its command pending: no answer ever comes.
        engine_->submit(STOP, {}, true,
                        {[](const Event&, void* closure) {
                             auto* c = static_cast<Context*>(closure);
                             c->result = c->engine->submit(SUBSCRIBE, {std::string("XYZ")}, false,
                                                           {}, &c->waiting);
                             c->returned.open();
                         },
                         &context});
        ASSERT_TRUE(recorder_.wait_handled(handled_before + 1));

        std::promise<void> destroyed;
        std::future<void> done = destroyed.get_future();
        std::thread destroyer([&] {
            engine_.reset();
            destroyed.set_value();
        });
        const bool prompt = done.wait_for(kHangBound) == std::future_status::ready;
        if (!prompt) {
            context.waiting->latch->count_down();  // lets the test end
        }
        destroyer.join();
        EXPECT_TRUE(prompt) << "the destructor waited for the event callback's call";
        ASSERT_TRUE(context.returned.wait());
        EXPECT_EQ(context.result, Error(Error::OPERATION_FAILED, "Consumer is shutting down"));
    }
}

TEST_F(EngineTest, ConnectionChangedOncePerFlipOfTheAllConnectedState) {
    build();
    set_timeout(0);
    const boost::uuids::uuid control = engine_->channels->get_control_channel()->get_id();
    const boost::uuids::uuid recovery = engine_->channels->get_recovery_channel()->get_id();
    std::vector<bool> states;  // written on the socket thread, read after a synchronous STOP
    engine_->handlers.set(CONNECTION_CHANGED,
                          [&](QXConsumerImpl&, const std::shared_ptr<Command>& command) {
                              states.push_back(boost::any_cast<bool>(command->args.at(0)));
                              recorder_.handled(*command);
                          });
    ASSERT_EQ(sync(STOP), Error::NoError);
    engine_->on_component_status(control, true);               // false -> true
    engine_->on_component_status(recovery, false);             // no recovery endpoint: no change
    engine_->on_component_status(control, true);               // unchanged
    engine_->on_component_status(control, false);              // true -> false
    engine_->on_component_status(boost::uuids::uuid{}, true);  // unknown: logged, ignored
    EXPECT_EQ(sync(STOP), Error::NoError);
    EXPECT_EQ(states, (std::vector<bool>{true, false}));
    const std::string id = boost::uuids::to_string(control);
    EXPECT_EQ(logs_containing("Component " + id + " connected = 1").size(), 1u);
    EXPECT_EQ(logs_containing("Component " + id + " connected = 0").size(), 1u);
    // The second "true" repeats the state: not logged again so soon.
    EXPECT_EQ(logs_containing("Control Channel connected: true").size(), 1u);
    EXPECT_EQ(logs_containing("No details for channel 00000000-0000-0000-0000-000000000000").size(),
              1u);
    // With the test's handler completing them, each reaches the application as an event.
    ASSERT_TRUE(recorder_.wait_delivered(2));
    for (const auto& event : recorder_.delivered_list()) {
        EXPECT_EQ(event.type, Event::CONNECTION_CHANGED);
    }
}

// A channel whose server is unreachable reports "not connected" at each retry of its socket,
// about ten times a second: a change of state is logged at once, the same state again only as a
// reminder at most every few seconds.
TEST_F(EngineTest, ARepeatedConnectionReportIsLoggedOnceThenOnlyAsAReminder) {
    build();
    const boost::uuids::uuid control = engine_->channels->get_control_channel()->get_id();
    const boost::uuids::uuid recovery = engine_->channels->get_recovery_channel()->get_id();
    for (int i = 0; i < 100; ++i) {
        engine_->on_component_status(control, false);
        engine_->on_component_status(recovery, false);
    }
    EXPECT_EQ(logs_containing("Control Channel connected: false").size(), 1u);
    EXPECT_EQ(logs_containing("Recovery Channel connected: false").size(), 1u);
    engine_->on_component_status(control, true);
    engine_->on_component_status(control, false);
    EXPECT_EQ(logs_containing("Control Channel connected: true").size(), 1u);
    EXPECT_EQ(logs_containing("Control Channel connected: false").size(), 2u);
}

TEST_F(EngineTest, ChannelNotificationsBecomeCommands) {
    build();
    set_timeout(0);
    std::vector<boost::any> seen;
    std::mutex seen_mutex;
    auto keep = [&](QXConsumerImpl&, const std::shared_ptr<Command>& c) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen.push_back(c->args);
        recorder_.handled(*c);
    };
    engine_->handlers.set(SERVER_MESSAGE, keep)
        .set(SNAPSHOT_COMPLETE_ACK, keep)
        .set(OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE, keep);
    ASSERT_EQ(sync(STOP), Error::NoError);
    engine_->on_otp_renewal_failure("expired");
    engine_->on_snapshot_complete("ABC|", 12, Error(Error::INVALID, "x"), "ott");
    engine_->on_out_of_bound_snapshot_control_message(std::make_shared<ForceDisconnect>("r"));
    ASSERT_TRUE(recorder_.wait_handled(3));
    const auto handled = recorder_.handled_list();
    EXPECT_EQ(handled[0].type, SERVER_MESSAGE);
    EXPECT_EQ(handled[1].type, SNAPSHOT_COMPLETE_ACK);
    EXPECT_EQ(handled[2].type, OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE);
    std::lock_guard<std::mutex> lock(seen_mutex);
    auto args = boost::any_cast<std::vector<boost::any>>(seen[0]);
    auto message = std::dynamic_pointer_cast<ForceDisconnect>(
        boost::any_cast<std::shared_ptr<ServerMessage>>(args.at(0)));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->get_reason(), "Failed to renew otp authentication: expired");
    args = boost::any_cast<std::vector<boost::any>>(seen[1]);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(boost::any_cast<std::string>(args[0]), "ABC|");
    EXPECT_EQ(boost::any_cast<unsigned>(args[1]), 12u);
    EXPECT_EQ(boost::any_cast<std::string>(args[3]), "ott");
    EXPECT_EQ(boost::any_cast<Error>(args[2]), Error(Error::INVALID, "x"));
}

TEST_F(EngineTest, FourWorkersGiveTheCollectorSixProducersInOrder) {
    build(4);
    ASSERT_EQ(engine_->workers.size(), 4u);
    ASSERT_EQ(engine_->worker_ids.size(), 4u);
    std::vector<SourcedDataQueue> queues = engine_->get_data_queues();
    ASSERT_EQ(queues.size(), 6u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(queues[i].get_source(), QXConsumer::MARKET_DATA);
        EXPECT_EQ(queues[i].get_notify_socket(), engine_->workers[i]->get_notify_socket());
        EXPECT_EQ(engine_->workers[i]->get_id(), engine_->worker_ids[i]);
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(engine_->worker_ids[i], engine_->worker_ids[j]);
        }
    }
    EXPECT_EQ(queues[4].get_source(), QXConsumer::RECOVERY);
    EXPECT_EQ(queues[4].get_notify_socket(),
              engine_->channels->get_recovery_channel()->get_notify_socket());
    EXPECT_EQ(queues[5].get_source(), QXConsumer::OUT_OF_BAND_SNAPSHOT);
    EXPECT_EQ(queues[5].get_notify_socket(),
              engine_->channels->get_out_of_band_snapshot_channel()->get_notify_socket());
}

// A socket factory whose DEALER sockets cannot be made on callback threads: the engine's socket
// thread is the only one that asks for one there.
// A burst of commands that has ended (the queue empty, no request waiting for its answer) has the
// heap give back the pages its records left free, once; a burst whose request still waits for
// its answer does so only once that answer has come, and a few commands after it not again.
std::atomic<int> g_heap_releases{0};

TEST_F(EngineTest, TheEndOfABurstOfCommandsHasTheHeapGiveItsFreePagesBack) {
    build();
    engine_->release_heap = [] { ++g_heap_releases; };
    // The socket thread looks for the end of a burst after each command it runs, before it takes
    // the next: once a second STOP is through, it has looked after the first.
    const auto settled = [&] {
        return sync(STOP) == Error::NoError && sync(STOP) == Error::NoError;
    };
    ASSERT_TRUE(settled());  // the socket thread reads release_heap after this
    const int before = g_heap_releases.load();
    const auto burst = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            async(DISCONNECT, {static_cast<int>(i)});
        }
    };
    burst(QXConsumerImpl::kHeapReleaseAfter);
    ASSERT_TRUE(settled());
    EXPECT_EQ(g_heap_releases.load(), before + 1);

    std::shared_ptr<Command> subscribe;
    ASSERT_EQ(engine_->submit(SUBSCRIBE, {std::string("A|")}, true, engine_->get_event_handler(),
                              &subscribe),
              Error::NoError);
    burst(QXConsumerImpl::kHeapReleaseAfter);
    ASSERT_TRUE(settled());
    EXPECT_EQ(pending_count(), 1u);
    EXPECT_EQ(g_heap_releases.load(), before + 1);
    EXPECT_TRUE(answer(subscribe->request_id));
    ASSERT_TRUE(settled());
    EXPECT_EQ(g_heap_releases.load(), before + 2);

    burst(10);
    ASSERT_TRUE(settled());
    EXPECT_EQ(g_heap_releases.load(), before + 2);
}

class NoDealerOnCallbackThreads : public yrd::ISocketFactory {
public:
    explicit NoDealerOnCallbackThreads(std::shared_ptr<yrd::ISocketFactory> real)
        : real_(std::move(real)) {}
    std::unique_ptr<yrd::ISocket> create(int type) override {
        refuse(type);
        return real_->create(type);
    }
    std::shared_ptr<yrd::ISocket> createShared(int type) override {
        refuse(type);
        return real_->createShared(type);
    }

private:
    static void refuse(int type) {
        if (type == ZMQ_DEALER && is_callback_thread()) {
            throw std::runtime_error("no socket for the engine");
        }
    }
    std::shared_ptr<yrd::ISocketFactory> real_;
};

TEST(EngineConstruction, ASocketThreadWithoutSocketFailsTheConstructorAndStopsEverything) {
    const int baseline = thread_count();
    {
        ComponentFactories factories = real_factories();
        factories.socket_factory =
            std::make_shared<NoDealerOnCallbackThreads>(factories.socket_factory);
        EXPECT_THROW(QXConsumerImpl(QXConsumerOptions(), factories, CommandHandlers()),
                     std::runtime_error);
    }
    EXPECT_EQ(settled_thread_count(baseline), baseline);
}

TEST(EngineWorkerCount, UnsetZeroOrNegativeGiveOneWorker) {
    for (const int count : {0, -3}) {
        QXConsumerOptions options;
        options.set_worker_count(count);
        QXConsumerImpl engine(options, real_factories(), CommandHandlers());
        EXPECT_EQ(engine.workers.size(), 1u) << count;
    }
}

TEST(StatusLogLimiterTest, AChangeAtOnceTheSameStateAsAReminderWithItsRepeats) {
    using Clock = StatusLogLimiter::Clock;
    const Clock::time_point t0 = Clock::now();
    const auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
    const boost::uuids::uuid a = boost::uuids::random_generator()();
    const boost::uuids::uuid b = boost::uuids::random_generator()();
    struct Case {
        const boost::uuids::uuid* channel;
        bool connected;
        int ms;
        bool logged;
        uint64_t repeats;        // when logged
        bool forgotten = false;  // the channel closed for good before this report
    };
    const std::vector<Case> cases = {
        {&a, false, 0, true, 0},     // first report of a channel
        {&a, false, 100, false, 0},  // the same state again, soon
        {&b, false, 150, true, 0},   // each channel on its own
        {&a, false, 4999, false, 0},
        {&a, false, 5000, true, 2},  // a reminder, with what it left out
        {&a, false, 5100, false, 0},
        {&a, true, 5200, true, 0},  // a change: at once
        {&a, false, 5300, true, 0},
        {&b, false, 5300, true, 0},        // b's reminder: nothing left out
        {&a, false, 5400, true, 0, true},  // nothing kept of a channel closed: a first report
        {&b, false, 5400, false, 0},       // the other channel kept its own
    };
    StatusLogLimiter limiter;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        uint64_t repeats = 99;
        if (c.forgotten) {
            limiter.forget(*c.channel);
        }
        EXPECT_EQ(limiter.should_log(*c.channel, c.connected, at(c.ms), repeats), c.logged) << i;
        if (c.logged) {
            EXPECT_EQ(repeats, c.repeats) << i;
        }
    }
}

TEST(EngineHelpers, NormalizeTopic) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "ABC|"}, {"ABC|", "ABC|"}, {"xy.z", "XY.Z|"}, {"", "|"}, {"a|b", "A|B|"}};
    for (const auto& [in, out] : cases) {
        std::string topic = in;
        QXConsumerImpl::normalize_topic(topic);
        EXPECT_EQ(topic, out) << in;
    }
}

// The configuration file: the in-house flag and the log lines of each case.
TEST(EngineConfigurationFile, InhouseFlagAndLogLines) {
    struct Case {
        std::string name;
        const char* content;  // nullptr: no file
        bool inhouse;
        std::vector<std::string> lines;  // each line begins with the given text
    };
    const std::string parse_error = "Can't parse config file [";
    const std::vector<Case> cases = {
        {"Absent", nullptr, false, {}},
        {"KeyValue", "QXConsumer.inhouse=true\n", true, {"Inhouse flag is set to : true"}},
        {"Section", "[QXConsumer]\ninhouse=true\n", true, {"Inhouse flag is set to : true"}},
        {"UnregisteredKeyIgnored",
         "other.key=1\nQXConsumer.inhouse=1\n",
         true,
         {"Inhouse flag is set to : true"}},
        {"ExplicitFalse", "QXConsumer.inhouse=false\n", false, {"Inhouse flag is set to : false"}},
        // The parser's text names the key and the values it takes.
        {"Maybe",
         "QXConsumer.inhouse=maybe\n",
         false,
         {parse_error + "the argument ('maybe') for option 'QXConsumer.inhouse' is invalid. Valid "
                        "choices are 'on|off', 'yes|no', '1|0' and 'true|false']",
          "Inhouse flag is set to : false"}},
        {"LineWithoutEquals",
         "QXConsumer.inhouse\n",
         false,
         {parse_error, "Inhouse flag is set to : false"}},
        {"Empty", "", false, {"Inhouse flag is set to : false"}},
    };
    char pattern[] = "/tmp/nvqqx_cfg_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/nvqqx.cfg";
    const auto previous = zarn::Logger::set_sink(&capture_sink);
    const uint32_t severity = zarn::Logger::severity.load();
    zarn::Logger::severity = zarn::ZARN_LOG_INFO;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        if (c.content != nullptr) {
            std::ofstream(path) << c.content;
        }
        {
            std::lock_guard<std::mutex> lock(channel_test_support::g_log_mutex);
            channel_test_support::g_log.clear();
        }
        EXPECT_EQ(QXConsumerImpl::read_configuration_file(path), c.inhouse);
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(channel_test_support::g_log_mutex);
            lines = channel_test_support::g_log;
        }
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
        }
    }
    zarn::Logger::set_sink(previous);
    zarn::Logger::severity = severity;
    std::remove(path.c_str());
    rmdir(pattern);
}

// Anything but a small regular file at the configuration file's name is refused with the reason
// (and the flag stays off), without waiting on a FIFO for a writer.
TEST(EngineConfigurationFile, OnlyASmallRegularFileIsRead) {
    char pattern[] = "/tmp/nvqqx_cfg_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/nvqqx.cfg";
    const std::string elsewhere = dir + "/elsewhere.cfg";
    const struct {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    } cases[] = {
        {"symlink",
         [&] {
             std::ofstream(elsewhere) << "QXConsumer.inhouse=true\n";
             ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         "a symbolic link, which is not followed"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
        {"too large",
         [&] { std::ofstream(path) << "QXConsumer.inhouse=true\n"
                                   << std::string(70000, '#'); },
         "too large"},
    };
    const auto previous = zarn::Logger::set_sink(&capture_sink);
    const uint32_t severity = zarn::Logger::severity.load();
    zarn::Logger::severity = zarn::ZARN_LOG_INFO;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        c.plant();
        {
            std::lock_guard<std::mutex> lock(channel_test_support::g_log_mutex);
            channel_test_support::g_log.clear();
        }
        auto read = std::async(std::launch::async,
                               [&] { return QXConsumerImpl::read_configuration_file(path); });
        if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the engine waits on its configuration file";
            close(open(path.c_str(), O_WRONLY));  // lets the reader go
        }
        EXPECT_FALSE(read.get());
        std::lock_guard<std::mutex> lock(channel_test_support::g_log_mutex);
        EXPECT_EQ(channel_test_support::g_log,
                  std::vector<std::string>{"Unable to read configuration file " + path + ": " +
                                           c.reason});
    }
    zarn::Logger::set_sink(previous);
    zarn::Logger::severity = severity;
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace Norvane::Quessel
