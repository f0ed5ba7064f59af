// What the application's disconnect meets on its way, against the test servers, with the socket
// thread held inside a command so that what the test queues meanwhile waits behind it: the
// operations the disconnect ends in the queue, each of whose events names its request as a
// normally completed one does; a second disconnect called while the first still waits its turn;
// and a loss of the connection handled while a disconnect is on its way.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ForceDisconnect.h"
#include "support/EngineSessionSupport.h"

namespace Norvane::Quessel {
namespace {

using namespace engine_test_support;
using Reply = BroadcastServer::Reply;

const ::testing::Environment* const field_map_environment =
    ::testing::AddGlobalTestEnvironment(new FieldMapEnvironment);

class EndedByDisconnectTest : public LiveSessionTest {
protected:
    // The engine, whose socket thread can be kept inside a HEARTBEAT (hold()) or an AUTHENTICATE
    // (hold_next() before authenticating) until let_go(), that command's own handler not begun.
    void build_holdable() {
        build();
        for (const CommandType type : {HEARTBEAT, AUTHENTICATE}) {
            wrap_handler(type, [this](const CommandHandlers::Handler& own, QXConsumerImpl& engine,
                                      const std::shared_ptr<Command>& command) {
                {
                    std::unique_lock<std::mutex> lock(hold_mutex_);
                    if (held_) {
                        inside_ = true;
                        hold_cv_.notify_all();
                        hold_cv_.wait_for(lock, kGuard, [this] { return !held_; });
                    }
                }
                own(engine, command);
            });
        }
    }
    // The next HEARTBEAT or AUTHENTICATE holds the socket thread.
    void hold_next() {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        held_ = true;
        inside_ = false;
    }
    // Returns once the socket thread waits inside that command.
    void wait_held() {
        std::unique_lock<std::mutex> lock(hold_mutex_);
        ASSERT_TRUE(hold_cv_.wait_for(lock, kGuard, [this] { return inside_; }));
    }
    void hold() {
        hold_next();
        engine_->post(HEARTBEAT, {});
        wait_held();
    }
    void let_go() {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        held_ = false;
        hold_cv_.notify_all();
    }
    // A log of events for the test's own handlers: the fixture's, so that it outlives the engine
    // (which TearDown destroys), whatever ends the test.
    EventLog& new_log() { return logs_.emplace_back(); }

    std::deque<EventLog> logs_;
    std::mutex hold_mutex_;
    std::condition_variable hold_cv_;
    bool held_ = false;
    bool inside_ = false;
};

// Each operation that a disconnect ends while it waits its turn comes with the values of its
// request, exactly those its event carries when the operation ends otherwise (the server
// answered it, or its handler refused it): a subscribe_async returns nothing, so the values are
// all that matches the event to the call. An authenticate's key stays masked.
TEST_F(EndedByDisconnectTest, EachOperationEndedInTheQueueNamesItsRequest) {
    build_holdable();
    log_in();
    const auto& account = env_->auth().options().account;
    std::string scratch;
    struct Case {
        Event::EventType type;
        std::function<void(const EventHandler& handler)> call;
        // The values of its event, however it ends.
        std::string values;
        // Its code and text when a disconnect ended it in the queue.
        Error ended;
    };
    const Error closed(Error::OPERATION_FAILED, QXConsumerImpl::kConnectionClosed);
    // On the logged-in session: the server answers the first five, the handlers refuse the
    // session operations.
    const std::vector<Case> cases = {
        {Event::SUBSCRIBE,
         [&](const EventHandler& h) {
             engine_->subscribe("7|eq|gb", QXConsumer::NO_SNAPSHOT, QXConsumer::DELAYED, true, h);
         },
         "DATAMODE: 1, SNAPSHOTMODE: 0, TOPIC: 7|EQ|GB|", closed},
        {Event::UNSUBSCRIBE,
         [&](const EventHandler& h) { engine_->unsubscribe("7|eq|gb", true, h); },
         "TOPIC: 7|EQ|GB|", Error::NoError},
        {Event::REQUEST_FILE,
         [&](const EventHandler& h) {
             engine_->request_file("no_such_file.txt", scratch, true, h);
         },
         "FILENAME: no_such_file.txt", closed},
        {Event::RECOVER,
         [&](const EventHandler& h) {
             engine_->recover("7|EQ|", 0, 10, QXConsumer::REAL_TIME, true, h);
         },
         "DATAMODE: 0, END: 10, START: 0, TOPIC: 7|EQ|", closed},
        {Event::REQUEST_SNAPSHOT,
         [&](const EventHandler& h) {
             engine_->request_snapshot("7|EQ|", QXConsumer::DELAYED, true, h);
         },
         "DATAMODE: 1, TOPIC: 7|EQ|", closed},
        {Event::AUTHENTICATE,
         [&](const EventHandler& h) {
             engine_->authenticate(env_->auth().auth_host(), account.user, account.serial,
                                   account.key_id, env_->auth().key_hex(), "7", dir_, true, true,
                                   h);
         },
         "COUNTER: 7, FORCEINPUT: 1, HOST: " + env_->auth().auth_host() +
             ", KEY: " + Command::kMaskedSecret + ", KEYID: " + account.key_id + ", PATH: " + dir_ +
             ", SERIAL: " + account.serial + ", USER: " + account.user,
         Error(Error::OPERATION_FAILED, QXConsumerImpl::kAuthenticationCancelled)},
        {Event::CONNECT, [&](const EventHandler& h) { engine_->connect(true, h); }, "", closed},
        {Event::LOGIN, [&](const EventHandler& h) { engine_->log_in(true, true, h); },
         "REQUESTFILES: 1", closed},
        {Event::STOP, [&](const EventHandler& h) { engine_->stop(true, h); }, "", Error::NoError},
    };

    // Ended otherwise, one after another.
    for (const Case& c : cases) {
        SCOPED_TRACE(Event::to_string(c.type));
        EventLog& own = new_log();
        c.call(own.handler());
        Event event;
        ASSERT_TRUE(own.wait(c.type, event));
        EXPECT_EQ(event.all_values(), c.values) << ::testing::PrintToString(event);
    }
    ASSERT_TRUE(engine_->logged_in());

    // Every one queued behind the held socket thread, and the disconnect going ahead of them.
    hold();
    EventLog& ended = new_log();
    for (const Case& c : cases) {
        c.call(ended.handler());
    }
    engine_->disconnect(true, ended.handler());
    let_go();
    Event disconnected;
    ASSERT_TRUE(ended.wait(Event::DISCONNECT, disconnected));
    EXPECT_EQ(disconnected.error(), Error::NoError);
    const std::vector<Event> events = ended.all();
    ASSERT_EQ(events.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(Event::to_string(cases[i].type));
        EXPECT_EQ(events[i].type(), cases[i].type);
        EXPECT_EQ(events[i].error(), cases[i].ended);
        EXPECT_EQ(events[i].all_values(), cases[i].values);
    }
    EXPECT_FALSE(engine_->connected());
    EXPECT_FALSE(engine_->authenticated());
}

// Two disconnects called at once on a logged-in session, with the first still waiting its turn
// or already taken by the socket thread: the first closes the session as asked and succeeds,
// and the second, which comes after it, finds it closed ("Already disconnected", as any
// disconnect after a disconnect), whichever of the two the socket thread had taken when the
// second was called; unless it ended an operation called between the two.
TEST_F(EndedByDisconnectTest, OfTwoDisconnectsAtOnceTheFirstClosesTheSession) {
    build_holdable();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool held = round % 2 == 0;  // else as it comes
        if (round == 0) {
            log_in();
        } else {
            // The counter file goes on from where the last log-in left it.
            ASSERT_EQ(authenticate(false), Error::NoError);
            ASSERT_EQ(engine_->connect(false), Error::NoError);
            ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
        }
        if (held) {
            hold();
        }
        EventLog& both = new_log();
        engine_->disconnect(true, both.handler());
        engine_->disconnect(true, both.handler());
        if (held) {
            let_go();
        }
        Event second;
        ASSERT_TRUE(both.wait(Event::DISCONNECT, second, 1));
        const std::vector<Event> events = both.all();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].error(), Error::NoError);
        EXPECT_EQ(events[1].error(), Error(Error::INVALID, "Already disconnected"));
        EXPECT_FALSE(engine_->logged_in());
        EXPECT_FALSE(engine_->connected());
        EXPECT_FALSE(engine_->authenticated());
    }

    // The same while an authentication is under way (the socket thread inside it, its first step
    // not begun): the first disconnect stopped it, and says so by succeeding.
    hold_next();
    const auto& account = env_->auth().options().account;
    EventLog& authenticating = new_log();
    engine_->authenticate(env_->auth().auth_host(), account.user, account.serial, account.key_id,
                          env_->auth().key_hex(), "0", dir_, false, true, authenticating.handler());
    wait_held();
    EventLog& both = new_log();
    engine_->disconnect(true, both.handler());
    engine_->disconnect(true, both.handler());
    let_go();
    Event authenticated;
    ASSERT_TRUE(authenticating.wait(Event::AUTHENTICATE, authenticated));
    EXPECT_EQ(authenticated.error(),
              Error(Error::OPERATION_FAILED, QXConsumerImpl::kAuthenticationCancelled));
    Event second;
    ASSERT_TRUE(both.wait(Event::DISCONNECT, second, 1));
    const std::vector<Event> events = both.all();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].error(), Error::NoError);
    EXPECT_EQ(events[1].error(), Error(Error::INVALID, "Already disconnected"));
    EXPECT_FALSE(engine_->authenticated());

    // An operation called between the two is the second's to end: that one stopped it, and
    // succeeds too.
    ASSERT_EQ(authenticate(false), Error::NoError);
    ASSERT_EQ(engine_->connect(false), Error::NoError);
    ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
    hold();
    EventLog& between = new_log();
    engine_->disconnect(true, between.handler());
    engine_->subscribe("7|EQ|GB|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, true,
                       between.handler());
    engine_->disconnect(true, between.handler());
    let_go();
    ASSERT_TRUE(between.wait(Event::DISCONNECT, second, 1));
    std::vector<std::string> order;
    for (const Event& event : between.all()) {
        order.push_back(Event::to_string(event.type()) + " " +
                        std::to_string(event.error().code()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"SUBSCRIBE 7", "DISCONNECT 0", "DISCONNECT 0"}));
}

// A disconnect whose caller timed out while it waited its turn is passed over, never carried
// out: one called after it closes what that one was to close. Here the first ended a connect
// still queued behind the held socket thread, on a session that is authenticated and not yet
// connected: the second succeeds, and the authentication does not outlive it.
TEST_F(EndedByDisconnectTest, ADisconnectAfterOnePassedOverClosesWhatThatOneWasToClose) {
    build_holdable();
    ASSERT_EQ(authenticate(), Error::NoError);
    hold();
    EventLog& connecting = new_log();
    engine_->connect(true, connecting.handler());
    set_timeout(1);
    Error first;
    std::thread caller([&] { first = engine_->disconnect(false); });
    caller.join();
    EXPECT_EQ(first, Error(Error::TIMEOUT, "Timed out in DISCONNECT"));
    Event connect;
    ASSERT_TRUE(connecting.wait(Event::CONNECT, connect));
    EXPECT_EQ(connect.error(), Error(Error::OPERATION_FAILED, QXConsumerImpl::kConnectionClosed));
    EventLog& second = new_log();
    engine_->disconnect(true, second.handler());
    let_go();
    Event disconnected;
    ASSERT_TRUE(second.wait(Event::DISCONNECT, disconnected));
    EXPECT_EQ(disconnected.error(), Error::NoError);
    EXPECT_FALSE(engine_->authenticated());
    EXPECT_FALSE(engine_->connected());
    EXPECT_EQ(LogLines::instance().count("Not carrying out DISCONNECT"), 1u);
}

// A loss of the connection handled while the application's disconnect waits its turn: the
// disconnect succeeds and closes the session, and the recovery it stopped (the one under way when
// it was called, or the one the loss would have started) is told in exactly one
// CONNECTION_RECOVERY event, however many loss reports come before the disconnect is carried out.
TEST_F(EndedByDisconnectTest, ALossWhileADisconnectIsOnItsWayMakesOneRecoveryEvent) {
    struct Case {
        const char* name;
        bool recovery_under_way;  // the recovery waits to retry its refused log-in
        int losses;               // forced disconnections handled ahead of the disconnect
    };
    for (const Case& c : {Case{"a recovery under way, then a loss", true, 1},
                          Case{"no recovery under way, a loss told twice", false, 2}}) {
        SCOPED_TRACE(c.name);
        build_holdable();
        EventLog& notices = new_log();
        engine_->set_event_handler(notices.handler());
        engine_->recoverer.set_wait_length([](int) { return std::chrono::hours(1); });
        log_in();
        if (c.recovery_under_way) {
            const std::string first = connection_id();
            server().set_reply(BroadcastServer::LOGIN, Reply::refuse("LOGIN_FAIL", "busy"));
            server().force_disconnect(first, "maintenance");
            ASSERT_TRUE(LogLines::instance().wait_for("Connection recovery failed at LOGIN"));
            ASSERT_TRUE(engine_->connected());
            ASSERT_NE(connection_id(), first);
        }
        hold();
        EventLog& disconnect = new_log();
        engine_->disconnect(true, disconnect.handler());
        // As the control channel hands the server's forced disconnection over: queued with the
        // answers, which the socket thread takes ahead of the disconnect.
        for (int i = 0; i < c.losses; ++i) {
            engine_->on_server_message(std::make_shared<ForceDisconnect>("maintenance"));
        }
        let_go();
        Event disconnected;
        ASSERT_TRUE(disconnect.wait(Event::DISCONNECT, disconnected));
        EXPECT_EQ(disconnected.error(), Error::NoError);
        drain();
        std::vector<Error> recoveries;
        for (const Event& event : notices.all()) {
            if (event.type() == Event::CONNECTION_RECOVERY) {
                recoveries.push_back(event.error());
            }
        }
        EXPECT_EQ(recoveries, std::vector<Error>{
                                  Error(Error::OPERATION_FAILED, ConnectionRecoverer::kCancelled)});
        EXPECT_FALSE(engine_->connected());
        EXPECT_FALSE(engine_->authenticated());
        EXPECT_FALSE(engine_->recoverer.busy());
        server().set_reply(BroadcastServer::LOGIN, Reply());
        engine_.reset();
    }
}

}  // namespace
}  // namespace Norvane::Quessel
