// The engine's session and subscription operations with a recording handler table: each submits
// its command type with its arguments in their exact types, synchronously or asynchronously with
// the handler given; each writes its trace line with the secrets masked; a synchronous
// request_file hands back the answer's contents; a synchronous connect that times out while
// connected disconnects; the state queries read the connection information.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/any.hpp>

#include "engine/QXConsumerImpl.h"
#include "support/ChannelTestSupport.h"
#include "support/EngineSessionSupport.h"
#include "zarn/zarn_DebugCategory.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {
namespace {

using channel_test_support::capture_sink;
using channel_test_support::logs_containing;
using engine_test_support::real_factories;

// Upper bound for waiting on an event. A wait ends as soon as its condition holds, so only a
// failing test spends the whole 20 seconds.
constexpr auto kGuard = std::chrono::seconds(20);

// A command as its handler saw it.
struct Seen {
    int type;
    bool async;
    // Copies of the command's values, so a test can inspect them after the command itself is gone.
    std::vector<boost::any> args;
};

// Events as the application's callback saw them.
struct Events {
    // Guards list. The callback may append on another thread, so a test that reads list directly
    // takes this lock too.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Event> list;

    // Static because an EventHandler holds a plain function and a closure pointer. The closure
    // must be an Events object that outlives every delivery to it.
    static void on_event(const Event& event, void* closure) {
        auto* self = static_cast<Events*>(closure);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->list.push_back(event);
        self->cv.notify_all();
    }
    // The count is a total since construction, not a number of new events, so a caller waiting
    // repeatedly passes a growing number. Returns false when kGuard runs out first.
    bool wait(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kGuard, [&] { return list.size() >= count; });
    }
};

// Does nothing with the event. It supplies a callback address that the trace test can format and
// look for.
void ignore_event(const Event&, void*) {}

// Runs a real engine whose command handlers are replaced by recorders. An operation called on the
// test thread becomes a queued command, its handler copies it into seen_, and the completion of an
// asynchronous one arrives in events_. Tests use a synchronous stop as a barrier before they read
// either list or change a handler.
class EngineOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous sink and severity are kept so that TearDown can put them back for the tests
        // that follow in the same process.
        previous_sink_ = zarn::Logger::set_sink(&capture_sink);
        previous_severity_ = zarn::Logger::severity.load();
        {
            std::lock_guard<std::mutex> lock(channel_test_support::g_log_mutex);
            channel_test_support::g_log.clear();
        }
        // Every type records what it was given and completes at once (also those that would
        // wait for a server answer), unless the test replaces it.
        CommandHandlers handlers;
        // Relies on the command types from AUTHENTICATE to REQUEST_SNAPSHOT being consecutive. A
        // type added outside this range would not be recorded.
        for (int type = AUTHENTICATE; type <= REQUEST_SNAPSHOT; ++type) {
            // The handler captures the fixture by pointer, so the engine must be destroyed before
            // seen_ and its mutex.
            handlers.set(type, [this](QXConsumerImpl&, const std::shared_ptr<Command>& command) {
                {
                    std::lock_guard<std::mutex> lock(seen_mutex_);
                    seen_.push_back({command->type, command->async, command->args});
                }
                // Lets the command finish when its handler returns. A CONNECT handler that leaves
                // this out keeps the synchronous caller waiting until the timeout, which the
                // timeout test uses.
                command->expects_response = false;
            });
        }
        engine_ = std::make_unique<QXConsumerImpl>(QXConsumerOptions(), real_factories(), handlers);
        // The default receiver for asynchronous operations that are called without a handler of
        // their own.
        engine_->set_event_handler({&Events::on_event, &events_});
    }
    void TearDown() override {
        // The engine goes first, since its handlers and its event callback point into this
        // fixture. Lines it logs while shutting down still go to the capture sink.
        engine_.reset();
        zarn::Logger::debug_mask = 0;
        zarn::Logger::set_sink(previous_sink_);
        zarn::Logger::severity = previous_severity_;
    }

    // Returns a copy taken under the lock, so the result stays stable while the engine goes on
    // recording.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(seen_mutex_);
        return seen_;
    }
    // Takes the engine's own settings lock, because the engine already exists and may be reading
    // the value.
    void set_timeout(unsigned seconds) {
        std::lock_guard<std::mutex> lock(engine_->settings_mutex);
        engine_->timeout_sec = seconds;
    }

    std::mutex seen_mutex_;
    std::vector<Seen> seen_;
    Events events_;
    // Declared after the members its callbacks use. Members are destroyed in reverse order, so the
    // engine would still go before them if TearDown had not reset it.
    std::unique_ptr<QXConsumerImpl> engine_;
    zarn::Logger::Sink previous_sink_ = nullptr;
    uint32_t previous_severity_ = 0;
};

// T is deduced from the expected value and must match the stored type exactly: an int 20 does not
// equal 20LL here, and a string literal has to be wrapped in std::string. The type is compared
// first because any_cast throws on a mismatch.
template <typename T>
bool holds(const boost::any& value, const T& expected) {
    return value.type() == typeid(T) && boost::any_cast<T>(value) == expected;
}

// Each operation, synchronous and asynchronous: its command type and its arguments, stored as the
// handlers read them back (exact types, unchanged values).
TEST_F(EngineOperationsTest, EachOperationSubmitsItsTypeAndArguments) {
    using Op = std::function<Error(QXConsumerImpl&, bool async)>;
    using Check = std::function<void(const std::vector<boost::any>&)>;
    // A marker value. No handler in this test supplies contents, so it must survive both forms of
    // request_file.
    std::string contents = "before";
    struct Case {
        const char* name;
        Op op;
        CommandType type;
        Check check;
    };
    const std::vector<Case> cases = {
        {"authenticate",
         [](QXConsumerImpl& e, bool a) {
             // The eight values before the async flag become the arguments. The flag itself
             // travels on the command, not in args.
             return e.authenticate("h:1", "u", "", "k", "secret", "7", "/p", true, a);
         },
         AUTHENTICATE,
         [](const std::vector<boost::any>& args) {
             ASSERT_EQ(args.size(), 8u);
             const char* texts[] = {"h:1", "u", "", "k", "secret", "7", "/p"};
             for (int i = 0; i < 7; ++i) {
                 EXPECT_TRUE(holds(args[i], std::string(texts[i]))) << i;
             }
             EXPECT_TRUE(holds(args[7], true));
         }},
        {"connect", [](QXConsumerImpl& e, bool a) { return e.connect(a); }, CONNECT,
         [](const std::vector<boost::any>& args) { EXPECT_TRUE(args.empty()); }},
        // Whether the call stopped a connection recovery (none runs here), whether it ended
        // operations still queued (none is), and the number of its stop of the authentication, by
        // which the command learns whether it stopped one.
        {"disconnect", [](QXConsumerImpl& e, bool a) { return e.disconnect(a); }, DISCONNECT,
         [](const std::vector<boost::any>& args) {
             ASSERT_EQ(args.size(), 3u);
             EXPECT_TRUE(holds(args[0], false));
             EXPECT_TRUE(holds(args[1], false));
             // An assertion rather than an expectation, since the any_cast below would throw on
             // another type.
             ASSERT_EQ(args[2].type(), typeid(uint64_t));
             EXPECT_NE(boost::any_cast<uint64_t>(args[2]), 0u);
         }},
        {"stop", [](QXConsumerImpl& e, bool a) { return e.stop(a); }, STOP, nullptr},
        {"log_in", [](QXConsumerImpl& e, bool a) { return e.log_in(false, a); }, LOGIN,
         [](const std::vector<boost::any>& args) {
             ASSERT_EQ(args.size(), 1u);
             EXPECT_TRUE(holds(args[0], false));
         }},
        {"subscribe",
         [](QXConsumerImpl& e, bool a) {
             // Surrounding spaces and lower case are deliberate: the topic has to reach the
             // handler untouched.
             return e.subscribe(" eq|x ", QXConsumer::SNAPSHOT, QXConsumer::CANNED, a);
         },
         SUBSCRIBE,
         [](const std::vector<boost::any>& args) {
             ASSERT_EQ(args.size(), 3u);
             EXPECT_TRUE(holds(args[0], std::string(" eq|x ")));
             EXPECT_TRUE(holds(args[1], QXConsumer::SNAPSHOT));
             EXPECT_TRUE(holds(args[2], QXConsumer::CANNED));
         }},
        {"unsubscribe", [](QXConsumerImpl& e, bool a) { return e.unsubscribe("", a); }, UNSUBSCRIBE,
         [](const std::vector<boost::any>& args) {
             ASSERT_EQ(args.size(), 1u);
             EXPECT_TRUE(holds(args[0], std::string()));
         }},
        {"recover",
         [](QXConsumerImpl& e, bool a) { return e.recover("eq", 20, -5, QXConsumer::DELAYED, a); },
         RECOVER,
         [](const std::vector<boost::any>& args) {
             ASSERT_EQ(args.size(), 4u);
             EXPECT_TRUE(holds(args[0], std::string("eq")));
             // The int literals of the call must arrive widened to long long, negative values
             // included.
             EXPECT_TRUE(holds(args[1], 20LL));
             EXPECT_TRUE(holds(args[2], -5LL));
             EXPECT_TRUE(holds(args[3], QXConsumer::DELAYED));
         }},
        {"request_file",
         [&contents](QXConsumerImpl& e, bool a) { return e.request_file("f.txt", contents, a); },
         REQUEST_FILE,
         [](const std::vector<boost::any>& args) {
             // Only the file name is an argument. The output string is not passed to the handler.
             ASSERT_EQ(args.size(), 1u);
             EXPECT_TRUE(holds(args[0], std::string("f.txt")));
         }},
        {"request_snapshot",
         [](QXConsumerImpl& e, bool a) {
             return e.request_snapshot("Eq", QXConsumer::REAL_TIME, a);
         },
         REQUEST_SNAPSHOT,
         [](const std::vector<boost::any>& args) {
             ASSERT_EQ(args.size(), 2u);
             EXPECT_TRUE(holds(args[0], std::string("Eq")));
             EXPECT_TRUE(holds(args[1], QXConsumer::REAL_TIME));
         }},
    };

    // Running totals, because seen_ and the event list are not cleared between cases. Nine
    // recorded operations in two forms end at 18 entries, and ten asynchronous calls end at 10
    // events.
    size_t expected_seen = 0;
    size_t expected_events = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool async : {false, true}) {
            const Error result = c.op(*engine_, async);
            // Only the synchronous form needs the contents at once. The asynchronous call returns
            // the result of submitting, which is NoError.
            if (c.type == REQUEST_FILE && !async) {
                // Completed without contents: the synchronous form says so.
                EXPECT_EQ(result, Error(Error::OPERATION_FAILED, "Contents not found"));
            } else {
                EXPECT_EQ(result, Error::NoError);
            }
            // This stop returns after the commands queued before it, so an asynchronous operation
            // has been recorded by the time seen() is read. The engine still takes operations
            // afterwards, as the next round shows.
            ASSERT_EQ(engine_->stop(false), Error::NoError);  // the queue is first in, first out
            if (c.type != STOP) {
                ++expected_seen;
                const std::vector<Seen> now = seen();
                ASSERT_EQ(now.size(), expected_seen);
                EXPECT_EQ(now.back().type, c.type);
                EXPECT_EQ(now.back().async, async);
                c.check(now.back().args);
            }
            if (async) {
                // STOP is counted here as well, since an asynchronous stop also delivers an event.
                ASSERT_TRUE(events_.wait(++expected_events));
                std::lock_guard<std::mutex> lock(events_.mutex);
                // Event types and command types are separate enumerations, compared by number
                // because matching operations share the same value.
                EXPECT_EQ(static_cast<int>(events_.list.back().type()), static_cast<int>(c.type));
            }
        }
    }
    EXPECT_EQ(contents, "before");
}

TEST_F(EngineOperationsTest, AnAsynchronousOperationReportsToTheHandlerGivenWithIt) {
    Events other;
    ASSERT_EQ(engine_->log_in(true, true, {&Events::on_event, &other}), Error::NoError);
    ASSERT_TRUE(other.wait(1));
    // Without this barrier an event sent to the wrong receiver might still be on its way, and the
    // empty list would prove nothing.
    ASSERT_EQ(engine_->stop(false), Error::NoError);
    std::lock_guard<std::mutex> lock(events_.mutex);
    EXPECT_TRUE(events_.list.empty());
}

TEST_F(EngineOperationsTest, TraceLinesNameTheOperationWithTheSecretsMasked) {
    // Both settings are raised before the first call. TearDown restores the severity and sets the
    // mask to 0.
    zarn::Logger::severity = zarn::ZARN_LOG_DEBUG;
    zarn::Logger::debug_mask = zarn::DEB_TRACE;
    int closure_target = 0;
    const EventHandler handler{&ignore_event, &closure_target};
    std::ostringstream pointers;
    // The function pointer is cast to a void pointer because a stream would otherwise print it as
    // a bool, giving 1 instead of its address. The text also closes the parenthesis of the traced
    // call.
    pointers << "{ callback [" << reinterpret_cast<const void*>(&ignore_event) << "] closure ["
             << static_cast<void*>(&closure_target) << "] })";
    const std::string tail = pointers.str();
    std::string contents = "old";

    // The returned errors are ignored from here on, as only the trace lines matter.
    engine_->subscribe("ABC", QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME, false, handler);
    engine_->authenticate("host:9", "alice", "12", "key-1", "c0ffee00c0ffee", "4711", "/tmp/x",
                          false, true, handler);
    engine_->recover("EQ|A", -1, 99, QXConsumer::DELAYED, false, handler);
    engine_->request_file("field_map.txt", contents, true, handler);
    engine_->request_snapshot("EQ|B", QXConsumer::CANNED, false, handler);
    engine_->unsubscribe("ABC", false, handler);
    engine_->log_in(true, false, handler);
    engine_->connect(true, handler);
    engine_->disconnect(false, handler);
    engine_->stop(false, handler);

    const std::vector<std::string> expected = {
        "subscribe(\"ABC\", 1, 0, 0, " + tail,
        "authenticate(\"host:9\", \"alice\", \"12\", \"key-1\", \"****\", \"****\", \"/tmp/x\", "
        "0, 1, " +
            tail,
        "recover(EQ|A, -1, 99, 1, 0, " + tail,
        "request_file(\"field_map.txt\", \"old\", 1, " + tail,
        "request_snapshot(EQ|B, 2, 0, " + tail,
        "unsubscribe(\"ABC\", 0, " + tail,
        "log_in(1, 0, " + tail,
        "connect(1, " + tail,
        "disconnect(0, " + tail,
        "stop(0, " + tail,
    };
    for (const std::string& line : expected) {
        EXPECT_EQ(logs_containing(line).size(), 1u) << line;
    }
    // Searches the whole captured log, so the secrets may not turn up in any other line either.
    EXPECT_TRUE(logs_containing("c0ffee00c0ffee").empty());
    EXPECT_TRUE(logs_containing("4711").empty());
}

TEST_F(EngineOperationsTest, SynchronousRequestFileHandsBackTheContentsOrLeavesTheOutput) {
    std::string outcome = "contents";
    // The handler reads outcome by reference, so the test changes it only while no request is
    // running.
    engine_->handlers.set(REQUEST_FILE,
                          [&outcome](QXConsumerImpl&, const std::shared_ptr<Command>& command) {
                              command->expects_response = false;
                              if (outcome == "contents") {
                                  // The detail from which the synchronous request_file fills its
                                  // output string.
                                  command->detail("Contents") = "A 1 INT\n";
                              } else {
                                  command->error = Error(Error::NOT_FOUND, "no such file");
                              }
                          });
    ASSERT_EQ(engine_->stop(false), Error::NoError);  // the table is changed before it is read

    std::string contents = "old";
    EXPECT_EQ(engine_->request_file("field_map.txt", contents, false), Error::NoError);
    EXPECT_EQ(contents, "A 1 INT\n");

    // The second half takes the error branch, where no contents are set: the handler's error must
    // come back unchanged and the output must keep its old value.
    outcome = "failure";
    ASSERT_EQ(engine_->stop(false), Error::NoError);
    contents = "old";
    EXPECT_EQ(engine_->request_file("x", contents, false), Error(Error::NOT_FOUND, "no such file"));
    EXPECT_EQ(contents, "old");
}

TEST_F(EngineOperationsTest, ASynchronousConnectThatTimesOutWhileConnectedDisconnects) {
    // CONNECT is left waiting for the channels, as when they never report connected.
    bool connect_sets_connected = true;
    // Leaves expects_response alone, so the command stays pending and the synchronous connect runs
    // into its timeout.
    engine_->handlers.set(CONNECT,
                          [&](QXConsumerImpl& engine, const std::shared_ptr<Command>& command) {
                              if (connect_sets_connected) {
                                  engine.connection_info->set_connected(true);
                              }
                              std::lock_guard<std::mutex> lock(seen_mutex_);
                              seen_.push_back({command->type, command->async, command->args});
                          });
    engine_->handlers.set(DISCONNECT,
                          [&](QXConsumerImpl& engine, const std::shared_ptr<Command>& command) {
                              // Clears what CONNECT set, so the second connect starts from a
                              // disconnected state.
                              engine.connection_info->set_connected(false);
                              std::lock_guard<std::mutex> lock(seen_mutex_);
                              seen_.push_back({command->type, command->async, command->args});
                          });
    ASSERT_EQ(engine_->stop(false), Error::NoError);
    // Keeps the test short: each of the two connects below has to wait out this one second.
    set_timeout(1);

    EXPECT_EQ(engine_->connect(false), Error(Error::TIMEOUT, "Timed out in CONNECT"));
    std::vector<Seen> now = seen();
    ASSERT_EQ(now.size(), 2u);  // the disconnect ran before connect returned
    EXPECT_EQ(now[1].type, DISCONNECT);
    EXPECT_FALSE(now[1].async);
    EXPECT_FALSE(engine_->connected());

    // Now the timeout finds no connection, so there is nothing to disconnect.
    connect_sets_connected = false;
    ASSERT_EQ(engine_->stop(false), Error::NoError);
    EXPECT_EQ(engine_->connect(false), Error(Error::TIMEOUT, "Timed out in CONNECT"));
    // Lets a disconnect queued by mistake run before the entries are counted. It would be a fourth
    // entry after the two from the first half and this CONNECT.
    ASSERT_EQ(engine_->stop(false), Error::NoError);
    now = seen();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[2].type, CONNECT);
}

TEST_F(EngineOperationsTest, SynchronousOperationsAreRefusedOnTheSocketThread) {
    // Filled by the handler and read by the test without a lock, so the reads must come after the
    // synchronous calls below have returned.
    std::vector<Error> results;
    // The calls are made from inside a handler, hence on the thread that runs the queue. A
    // synchronous call there would wait for a command that only this same thread can run.
    engine_->handlers.set(
        DISCONNECT, [&results](QXConsumerImpl& engine, const std::shared_ptr<Command>&) {
            results.push_back(
                engine.subscribe("A", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false));
            results.push_back(engine.stop(false));
            // The asynchronous stop only joins the queue and waits for nothing, so it is accepted.
            results.push_back(engine.stop(true));
        });
    ASSERT_EQ(engine_->disconnect(false), Error::NoError);
    ASSERT_EQ(engine_->stop(false), Error::NoError);  // and the asynchronous stop before it
    const Error refused(Error::INVALID, Command::kCallbackThreadRefusal);
    // Stops the test before the indexing below if the handler did not run exactly once.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], refused);
    EXPECT_EQ(results[1], refused);
    EXPECT_EQ(results[2], Error::NoError);
}

TEST_F(EngineOperationsTest, StateQueriesReadTheConnectionInformation) {
    EXPECT_FALSE(engine_->authenticated());
    EXPECT_FALSE(engine_->connected());
    EXPECT_FALSE(engine_->logged_in());
    // Two of the three flags are set and the connection is left out, which shows that each query
    // reads its own flag and that none is derived from another.
    engine_->connection_info->set_authenticated(true);
    engine_->connection_info->set_logged_in(true);
    EXPECT_TRUE(engine_->authenticated());
    EXPECT_FALSE(engine_->connected());
    EXPECT_TRUE(engine_->logged_in());
}

}  // namespace
}  // namespace Norvane::Quessel
