// The engine against the test servers when a caller stops waiting or a command's answer is
// overtaken: a call that times out in the queue is never carried out; one that is under way still
// takes effect when its outcome comes, and connection recovery replays it; a subscription's
// time-out tells what holds (a subscribe's grant is given back, an unsubscribe is carried out
// all the same); an unsubscribe completes the command whose answer it supersedes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineSessionSupport.h"
#include "support/Gate.h"
#include "support/SubscribeOutcomes.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/StoppedLockHolder.h"

namespace Norvane::Quessel {
namespace {

using namespace engine_test_support;
using Reply = BroadcastServer::Reply;

const ::testing::Environment* const field_map_environment =
    ::testing::AddGlobalTestEnvironment(new FieldMapEnvironment);

const Error kTimedOutSubscribe(Error::TIMEOUT, "Timed out in SUBSCRIBE");

using test_support::Gate;

class TimeOutTest : public LiveSessionTest {
protected:
    // The next command of the type holds the socket thread until release_() opens, then runs its
    // own handler; later ones run at once. Call it right after build(), before any command.
    void hold_next(CommandType type) {
        const CommandHandlers::Handler own = *engine_->handlers.find(type);
        auto armed = std::make_shared<std::atomic<bool>>(true);
        engine_->handlers.set(type, [this, own, armed](QXConsumerImpl& engine,
                                                       const std::shared_ptr<Command>& command) {
            if (armed->exchange(false)) {
                held_.open();
                release_.wait();
            }
            own(engine, command);
        });
    }
    size_t pending_count() {
        std::lock_guard<std::mutex> lock(engine_->pending_mutex);
        return engine_->pending.size();
    }
    // Loses the connection; the recovery that follows must end without an error.
    void lose_and_recover(size_t recoveries_before = 0) {
        server().force_disconnect(connection_id(), "maintenance");
        Event recovered;
        ASSERT_TRUE(events_.wait(Event::CONNECTION_RECOVERY, recovered, recoveries_before));
        EXPECT_EQ(recovered.error(), Error::NoError);
    }

    Gate held_;     // the held handler has begun
    Gate release_;  // lets it go on
};

// An AUTHENTICATE that outlasts the caller's time-out still authenticates: the session goes on
// from it, and recovery, which learnt its arguments from that outcome, replays it.
TEST_F(TimeOutTest, AnAuthenticateThatOutlastsItsTimeOutStillTakesEffect) {
    build();
    hold_next(AUTHENTICATE);
    set_timeout(1);
    EXPECT_EQ(authenticate(), Error(Error::TIMEOUT, "Timed out in AUTHENTICATE"));
    ASSERT_TRUE(held_.wait());  // it was under way when the caller stopped waiting
    release_.open();
    set_timeout(30);
    drain();
    EXPECT_TRUE(engine_->authenticated());
    EXPECT_EQ(LogLines::instance().count("AUTHENTICATE completed after its caller timed out"), 1u);

    ASSERT_EQ(engine_->connect(false), Error::NoError);
    ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
    lose_and_recover();
    EXPECT_TRUE(engine_->logged_in());
    EXPECT_EQ(LogLines::instance().count("Bad argument to handle_authenticate"), 0u);
}

// A service that never answers holds an authentication for each network step's limit, and a
// login for up to five attempts, past the caller's time-out: the time-out says which service kept
// the answer away, with its host and port, synchronous or not. One that is not waiting on a
// service names none (see AnAuthenticateThatOutlastsItsTimeOutStillTakesEffect).
TEST_F(TimeOutTest, AnAuthenticateThatAServiceDoesNotAnswerNamesIt) {
    using TestServers::AuthServer;
    using TestServers::HttpAction;
    build();
    // Shorter steps only keep the test short: the caller gives up after one second either way.
    engine_->connection_info->set_step_time_limit(std::chrono::seconds(3));
    auto& auth = env_->auth();
    const auto silence_otp = [&] {
        auth.otp().push_action(HttpAction::misbehave(HttpAction::SILENCE));
    };
    const struct {
        const char* name;
        bool async;
        std::function<void()> silence;
        std::string service;
    } cases[] = {
        {"the OTP service", false, silence_otp, "otp host " + auth.options().otp_host + ":443"},
        {"the OTP service, asynchronous", true, silence_otp,
         "otp host " + auth.options().otp_host + ":443"},
        {"the session service", false,
         [&] { auth.session().push_action(HttpAction::misbehave(HttpAction::SILENCE)); },
         "orvo host " + auth.options().session_host + ":443"},
        {"the authentication server", false,
         [&] {
             auth.auth_server().set_reply(AuthServer::PUBLIC_KEY,
                                          AuthServer::Reply::misbehave(AuthServer::Reply::SILENCE));
         },
         "the authentication server " + auth.auth_host()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.silence();
        set_timeout(1);
        const auto& account = auth.options().account;
        const size_t before = events_.count(Event::AUTHENTICATE);
        Error error =
            engine_->authenticate(auth.auth_host(), account.user, account.serial, account.key_id,
                                  auth.key_hex(), "0", dir_, false, c.async);
        if (c.async) {
            ASSERT_EQ(error, Error::NoError);
            Event event;
            ASSERT_TRUE(events_.wait(Event::AUTHENTICATE, event, before));
            error = event.error();
        }
        EXPECT_EQ(error,
                  Error(Error::TIMEOUT, "Timed out in AUTHENTICATE: no answer from " + c.service));
        set_timeout(30);
        drain();
        auth.auth_server().set_reply(AuthServer::PUBLIC_KEY, AuthServer::Reply());
    }
}

// An answer that stops after a status line that judged the code (200: taken, 401: refused) has
// moved the counter file on: a caller that stops waiting meanwhile is told so after the service it
// waits for, synchronous or not, and so is the log, as when the rest of such an answer cannot be
// read. Without it, the text would be the one of a service that sent nothing and moved nothing.
TEST_F(TimeOutTest, AnAuthenticateWhoseAnswerStopsAfterAJudgedStatusLineSaysSo) {
    using TestServers::HttpAction;
    build();
    // The attempt still waits for the rest of its answer when the caller stops waiting.
    engine_->connection_info->set_step_time_limit(std::chrono::seconds(60));
    auto& auth = env_->auth();
    const std::string moved_on = " the code of counter 0, so the counter file moved on to 1";
    const struct {
        const char* name;
        bool async;
        HttpAction answer;
        std::string judged;
    } cases[] = {
        {"200", false, HttpAction::service_answer(HttpAction::STATUS_LINE_ONLY),
         "; the answer's status was 200 (OK): the OTP service took" + moved_on},
        {"401, asynchronous", true,
         HttpAction::shaped(HttpAction::STATUS_LINE_ONLY, HttpAction::respond(401)),
         "; the answer's status was 401 (Unauthorized): the OTP service refused" + moved_on},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auth.otp().push_action(c.answer);
        // Far beyond what discovery, the handshake and the status line take on this host, loaded
        // or not; far within the step's limit, which would end the attempt.
        set_timeout(5);
        const auto& account = auth.options().account;
        const size_t before = events_.count(Event::AUTHENTICATE);
        Error error =
            engine_->authenticate(auth.auth_host(), account.user, account.serial, account.key_id,
                                  auth.key_hex(), "0", dir_, true, c.async);
        if (c.async) {
            ASSERT_EQ(error, Error::NoError);
            Event event;
            ASSERT_TRUE(events_.wait(Event::AUTHENTICATE, event, before));
            error = event.error();
        }
        const std::string timed_out = "Timed out in AUTHENTICATE: no whole answer from otp host " +
                                      auth.options().otp_host + ":443" + c.judged;
        EXPECT_EQ(error, Error(Error::TIMEOUT, timed_out));
        EXPECT_EQ(LogLines::instance().count(timed_out), 1u);
        // The login ends as a disconnect ends it.
        engine_->connection_info->stop_authentication("stopped");
        set_timeout(30);
        drain();
        engine_->connection_info->resume_authentication();
    }
}

// A process that stopped while it held the counter file holds it for good. An authentication
// that finds it so waits for it within the call's own time-out, synchronous or not, and once for
// the whole call (not once for the settings and again at each attempt): the call ends with an
// error that names the lock file and the process that holds it, and the socket thread is free
// for the next call.
TEST_F(TimeOutTest, ACounterFileThatAStoppedProcessHoldsEndsTheCallWithinItsTimeOut) {
    build();
    const auto& account = env_->auth().options().account;
    const std::string counter_file = dir_ + "/" + account.key_id + ".data";
    TestServers::StoppedLockHolder holder(counter_file);
    ASSERT_TRUE(holder.holding());
    const Error refused(Error::EXTERNAL_ERROR, "Unable to lock OTP counter file " + counter_file +
                                                   ": waited too long for the lock file " +
                                                   counter_file + ".lock, which process " +
                                                   std::to_string(holder.pid()) + " holds");
    set_timeout(4);
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        Error error =
            engine_->authenticate(env_->auth().auth_host(), account.user, account.serial,
                                  account.key_id, env_->auth().key_hex(), "0", dir_, true, async);
        if (async) {
            ASSERT_EQ(error, Error::NoError);
            Event event;
            ASSERT_TRUE(events_.wait(Event::AUTHENTICATE, event));
            error = event.error();
        }
        EXPECT_EQ(error, refused) << error.description();
    }
    EXPECT_EQ(LogLines::instance().count("Attempt #2 "), 0u);
    EXPECT_EQ(env_->auth().otp().requests(), 0u);
    EXPECT_FALSE(engine_->authenticated());
}

// A SUBSCRIBE whose answer comes after the caller's time-out (its permission, or its response)
// subscribes nothing: the caller was told it failed, and an event tells what holds. From the
// time-out on the topic counts as not subscribed, whatever the server grants later is given back
// (or left unused), the topic may be subscribed again at once, and recovery does not restore it.
TEST_F(TimeOutTest, ASubscribeAnsweredAfterItsTimeOutIsGivenBack) {
    build();
    log_in();
    struct Case {
        BroadcastServer::Step late;
        std::string topic;
        bool async;
        const char* given_back;  // the line that says what became of the grant
    };
    const std::vector<Case> cases = {{BroadcastServer::SUBSCRIBE_PERMISSION, "8|FX|", false,
                                      "timed out before the server granted it"},
                                     {BroadcastServer::SUBSCRIBE_RESPONSE, "7|EQ|", false,
                                      "Gave back the subscription to '7|EQ|'"},
                                     {BroadcastServer::SUBSCRIBE_PERMISSION, "9|FX|", true,
                                      "timed out before the server granted it"},
                                     {BroadcastServer::SUBSCRIBE_RESPONSE, "9|EQ|", true,
                                      "Gave back the subscription to '9|EQ|'"}};
    size_t events = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic + (c.async ? " async" : " sync"));
        server().set_reply(c.late, Reply::with(Reply::HOLD));
        set_timeout(1);
        Error timed_out;
        if (c.async) {
            ASSERT_EQ(
                engine_->subscribe(c.topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, true),
                Error::NoError);
            Event event;
            ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, event, events++));
            timed_out = event.error();
        } else {
            timed_out =
                engine_->subscribe(c.topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false);
        }
        // Sent and not answered: the time-out names the endpoint that did not answer. Once
        // granted, that is the data port whose subscription the server did not confirm, not the
        // control channel, which granted it.
        const std::string waited_on =
            c.late == BroadcastServer::SUBSCRIBE_PERMISSION
                ? ": no answer from Control Channel (Address: " + server().control_endpoint() + ")"
                : ": granted, but no answer once the request went through Market Data Channel "
                  "(Address: " +
                      server().broadcast_host() + ":" +
                      std::to_string(server().port_for(c.topic, false)) +
                      ") (the server answers once the request has come through it)";
        EXPECT_EQ(timed_out, Error(Error::TIMEOUT, kTimedOutSubscribe.description() + waited_on));
        // What the failure says holds from the moment it is told.
        EXPECT_FALSE(engine_->subscriptions.contains(c.topic));
        server().set_reply(c.late, Reply());
        server().release(c.late);
        ASSERT_TRUE(LogLines::instance().wait_for(c.given_back));
        set_timeout(30);
        drain();
        EXPECT_FALSE(engine_->subscriptions.contains(c.topic));
        EXPECT_FALSE(engine_->subscriptions.get_subscription(c.topic));
        // The server has no subscription of the topic that takes data, once the data port's
        // unsubscription has reached it.
        EXPECT_TRUE(server().wait_for([&] {
            for (const auto& held : server().subscriptions()) {
                if (held.topic == c.topic && held.active) {
                    return false;
                }
            }
            return true;
        }));
    }
    EXPECT_EQ(LogLines::instance().count("Subscribed to '"), 0u);
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_EQ(events_.count(Event::SUBSCRIBE), 2u);  // the two asynchronous calls' failures only

    // A topic reported failed is subscribed again at once, and only that subscription holds.
    for (const Case& c : cases) {
        EXPECT_EQ(
            engine_->subscribe(c.topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
            Error::NoError)
            << c.topic;
    }
    lose_and_recover();
    const std::string id = connection_id();
    for (const Case& c : cases) {
        EXPECT_TRUE(engine_->subscriptions.contains(c.topic)) << c.topic;
    }
    EXPECT_EQ(server().count_requests(id, "subscribe_request"), cases.size());
}

// The server answers a subscription, an unsubscription, a recovery or an out-of-band snapshot
// only once the request has come through the data, recovery or snapshot channel. When that
// channel's endpoint is mistyped in the override file (a host where nothing listens), the call
// that times out names that endpoint and why it is not connected, not the control channel, which
// answered everything it was asked.
TEST_F(TimeOutTest, ACallWaitingOnAChannelThatDoesNotConnectNamesItsEndpoint) {
    const std::string nowhere = "tcp://" + TestServers::process_loopback_address(3);
    const std::string why = ", whose connection attempts are refused or fail, and are retried";
    enum Mistyped { HOST, RECOVERY, SNAPSHOT };
    const std::string topic = "7|EQ|";
    // Each endpoint is named with where it came from, which is where to put it right.
    const std::string file = " of the endpoint override file " + dir_ + "/endpoints_override.cfg";
    const std::string data_channel = "Market Data Channel (Address: " + nowhere + ":" +
                                     std::to_string(server().port_for(topic, false)) +
                                     ", a data port on the broadcast_host" + file + ")";
    const struct {
        const char* name;
        Mistyped mistyped;
        bool async;
        Event::EventType type;
        std::function<Error(bool async)> call;
        std::string channel;  // as the text names it
    } cases[] = {
        {"subscribe", HOST, false, Event::SUBSCRIBE,
         [&](bool async) {
             return engine_->subscribe(topic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME, async);
         },
         data_channel},
        {"asynchronous subscribe", HOST, true, Event::SUBSCRIBE,
         [&](bool async) {
             return engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME,
                                       async);
         },
         data_channel},
        {"unsubscribe of a granted subscription", HOST, false, Event::UNSUBSCRIBE,
         [&](bool async) {
             EXPECT_EQ(
                 engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, true),
                 Error::NoError);
             const auto deadline = std::chrono::steady_clock::now() + kGuard;
             while (!engine_->subscriptions.contains(topic) &&
                    std::chrono::steady_clock::now() < deadline) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             return engine_->unsubscribe(topic, async);
         },
         data_channel},
        {"recover", RECOVERY, false, Event::RECOVER,
         [&](bool async) { return engine_->recover(topic, 0, 10, QXConsumer::REAL_TIME, async); },
         "Recovery Channel (Address: " + nowhere + ":7, the broadcast_recovery" + file + ")"},
        {"asynchronous request_snapshot", SNAPSHOT, true, Event::REQUEST_SNAPSHOT,
         [&](bool async) { return engine_->request_snapshot(topic, QXConsumer::REAL_TIME, async); },
         "Out of Band Snapshot Channel (Address: " + nowhere + ":8, the broadcast_snapshot" + file +
             ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        // The file names the mistyped endpoint; the server would have named the right one.
        env_->auth().set_broadcast_endpoints(
            server().control_endpoint(), c.mistyped == HOST ? nowhere : server().broadcast_host(),
            c.mistyped == RECOVERY ? nowhere + ":7" : server().recovery_endpoint(),
            c.mistyped == SNAPSHOT ? nowhere + ":8" : server().snapshot_endpoint());
        std::ofstream(dir_ + "/endpoints_override.cfg") << env_->auth().endpoints_json();
        env_->auth().set_broadcast_endpoints(server().control_endpoint(), server().broadcast_host(),
                                             server().recovery_endpoint(),
                                             server().snapshot_endpoint());
        ASSERT_EQ(authenticate(), Error::NoError);
        // The synchronous connect would wait for the recovery and snapshot channels.
        ASSERT_EQ(engine_->connect(true), Error::NoError);
        ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
        LogLines::instance().clear();
        set_timeout(4);
        const size_t before = events_.count(c.type);
        Error error = c.call(c.async);
        if (c.async) {
            ASSERT_EQ(error, Error::NoError);
            Event event;
            ASSERT_TRUE(events_.wait(c.type, event, before));
            error = event.error();
        }
        const std::string expected = "Timed out in " + Event::to_string(c.type) +
                                     ": not connected: " + c.channel + why +
                                     " (the server answers once the request has come through it)";
        EXPECT_EQ(error, Error(Error::TIMEOUT, expected));
        EXPECT_EQ(LogLines::instance().count(expected), 1u);  // the time-out's line
        set_timeout(30);
        ASSERT_EQ(engine_->disconnect(false), Error::NoError);
    }
}

// A call that times out while it still waits in the queue is never sent, and leaves nothing
// behind; the asynchronous one's event names its topic.
TEST_F(TimeOutTest, ACallThatTimesOutInTheQueueIsNeverCarriedOut) {
    build();
    hold_next(HEARTBEAT);
    log_in();
    engine_->post(HEARTBEAT, {});
    ASSERT_TRUE(held_.wait());
    set_timeout(1);
    EXPECT_EQ(engine_->subscribe("7|EQ|", QXConsumer::SNAPSHOT, QXConsumer::DELAYED, false),
              kTimedOutSubscribe);
    ASSERT_EQ(engine_->subscribe("8|FX|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, true),
              Error::NoError);
    Event timed_out;
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, timed_out));
    EXPECT_EQ(timed_out.error(), kTimedOutSubscribe);
    EXPECT_EQ(timed_out.get_value("TOPIC"), "8|FX|");
    release_.open();
    set_timeout(30);
    drain();

    EXPECT_EQ(server().count_requests(connection_id(), "subscribe_request"), 0u);
    EXPECT_TRUE(engine_->subscriptions.get_subscriptions().empty());
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_EQ(LogLines::instance().count("its caller timed out while it waited in the queue"), 2u);
    EXPECT_EQ(events_.count(Event::SUBSCRIBE), 1u);
    // Each line names the topic, as the application knows the call by it, not only its id: the
    // time-out's, and the socket thread's as it passes over the command.
    for (const char* topic : {"7|EQ|", "8|FX|"}) {
        EXPECT_EQ(LogLines::instance().count("Timed out in SUBSCRIBE [topic '" +
                                             std::string(topic) + "', request "),
                  1u)
            << topic;
        EXPECT_EQ(LogLines::instance().count("Not carrying out SUBSCRIBE of '" +
                                             std::string(topic) + "' ("),
                  1u)
            << topic;
    }
}

// An unsubscribe while the server still owes the answer to the subscription's SUBSCRIBE, or to
// an earlier unsubscribe, completes that command with code 7; the unsubscribe completes with the
// server's answer, and the superseded command's answer raises nothing.
TEST_F(TimeOutTest, AnUnsubscribeCompletesTheCommandItSupersedes) {
    build();
    log_in();
    struct Case {
        const char* name;
        BroadcastServer::Step held;
        std::string topic;
        Event::EventType superseded;
        std::function<void(const std::string& topic)> start;  // the command to supersede
    };
    const std::vector<Case> cases = {
        {"subscribe awaiting its response", BroadcastServer::SUBSCRIBE_RESPONSE, "7|EQ|",
         Event::SUBSCRIBE,
         [&](const std::string& topic) {
             ASSERT_EQ(
                 engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, true),
                 Error::NoError);
             ASSERT_TRUE(server().wait_for([&] {
                 const auto granted = server().subscriptions();
                 return granted.size() == 1 && granted[0].active;
             }));
         }},
        {"earlier unsubscribe", BroadcastServer::UNSUBSCRIBE_RESPONSE, "8|FX|", Event::UNSUBSCRIBE,
         [&](const std::string& topic) {
             ASSERT_EQ(
                 engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
                 Error::NoError);
             ASSERT_EQ(engine_->unsubscribe(topic, true), Error::NoError);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t subscribes = events_.count(Event::SUBSCRIBE);
        const size_t unsubscribes = events_.count(Event::UNSUBSCRIBE);
        server().set_reply(c.held, Reply::with(Reply::HOLD));
        c.start(c.topic);
        ASSERT_EQ(engine_->unsubscribe(c.topic, true), Error::NoError);
        drain();
        server().set_reply(c.held, Reply());
        server().release(c.held);

        const size_t before = c.superseded == Event::SUBSCRIBE ? subscribes : unsubscribes;
        Event superseded;
        ASSERT_TRUE(events_.wait(c.superseded, superseded, before));
        EXPECT_EQ(superseded.error(),
                  Error(Error::OPERATION_FAILED, "Superseded by an unsubscribe from " + c.topic +
                                                     " before the server answered"));
        EXPECT_EQ(superseded.get_value("TOPIC"), c.topic);
        Event unsubscribed;
        ASSERT_TRUE(events_.wait(Event::UNSUBSCRIBE, unsubscribed,
                                 unsubscribes + (c.superseded == Event::UNSUBSCRIBE ? 1 : 0)));
        EXPECT_EQ(unsubscribed.error(), Error::NoError);
        ASSERT_TRUE(server().wait_for([&] { return server().subscriptions().empty(); }));
        drain();
        EXPECT_FALSE(engine_->subscriptions.contains(c.topic));
        EXPECT_EQ(events_.count(Event::SUBSCRIBE), subscribes + (c.superseded == Event::SUBSCRIBE));
        EXPECT_EQ(events_.count(Event::UNSUBSCRIBE),
                  unsubscribes + 1 + (c.superseded == Event::UNSUBSCRIBE));
    }
    EXPECT_EQ(pending_count(), 0u);
}

// A log-in whose field-map fetch is never answered ends within the caller's time-out, with a
// text that says so; the session is logged in all the same, and the log-in reaches its own end
// (logged, reported to nobody) once the fetch has timed out in its turn.
TEST_F(TimeOutTest, ALogInWhoseFieldMapFetchIsNotAnsweredEndsWithinItsTimeOut) {
    build();
    server().set_reply(BroadcastServer::CONFIGURATION, Reply::with(Reply::SILENCE));
    // The fetch is made as the log-in's answer is taken, with the time-out in force then: a
    // longer one than the log-in's, so that the log-in's runs out first however late its caller
    // is woken (with the same one the fetch's could run out first on a loaded machine, and end
    // the log-in with success).
    auto fetch_timeout = std::make_shared<std::atomic<unsigned>>(0);
    wrap_handler(SERVER_MESSAGE,
                 [this, fetch_timeout](const CommandHandlers::Handler& own, QXConsumerImpl& engine,
                                       const std::shared_ptr<Command>& command) {
                     const unsigned seconds = fetch_timeout->exchange(0);
                     if (seconds != 0) {
                         set_timeout(seconds);
                     }
                     own(engine, command);
                 });
    const Error timed_out(Error::TIMEOUT,
                          "Timed out in LOGIN: logged in, but the field-map fetch did not answer");
    size_t sessions = 0;
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        ASSERT_EQ(authenticate(), Error::NoError);
        ASSERT_EQ(engine_->connect(false), Error::NoError);
        set_timeout(2);      // for the log-in
        *fetch_timeout = 4;  // for its fetch, set as the first answer after it is taken
        Error error = engine_->log_in(true, async);
        if (async) {
            ASSERT_EQ(error, Error::NoError);
            Event event;
            ASSERT_TRUE(events_.wait(Event::LOGIN, event));
            error = event.error();
        }
        set_timeout(30);
        EXPECT_EQ(error, timed_out);
        EXPECT_TRUE(engine_->logged_in());
        ++sessions;
        ASSERT_TRUE(
            LogLines::instance().wait_for("LOGIN completed after its caller timed out", sessions));
        EXPECT_EQ(
            LogLines::instance().count("Logged in without the server's field map: Error " +
                                       std::to_string(Error::TIMEOUT) +
                                       " requesting field_map.txt: Timed out in REQUEST_FILE"),
            sessions);
        EXPECT_EQ(events_.count(Event::LOGIN), async ? 1u : 0u);
        ASSERT_EQ(engine_->disconnect(false), Error::NoError);
    }
}

// A log-in whose field-map fetch is still under way ends when the session does: with code 7
// "Connection closed" on a disconnection, with code 7 "Consumer is shutting down" when the
// engine is destroyed.
TEST_F(TimeOutTest, ALogInWaitingForItsFieldMapFetchEndsWithTheSession) {
    struct Case {
        const char* name;
        bool async;
        bool destroy;
        Error expected;
    };
    const std::vector<Case> cases = {
        {"disconnect, synchronous", false, false,
         Error(Error::OPERATION_FAILED, QXConsumerImpl::kConnectionClosed)},
        {"disconnect, asynchronous", true, false,
         Error(Error::OPERATION_FAILED, QXConsumerImpl::kConnectionClosed)},
        {"destruction, synchronous", false, true,
         Error(Error::OPERATION_FAILED, QXConsumerImpl::kShuttingDown)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        server().set_reply(BroadcastServer::CONFIGURATION, Reply::with(Reply::HOLD));
        ASSERT_EQ(authenticate(), Error::NoError);
        ASSERT_EQ(engine_->connect(false), Error::NoError);
        const size_t logins = events_.count(Event::LOGIN);
        Error outcome(Error::UNKNOWN_REQUEST, "not returned");
        std::thread caller;
        struct Join {
            std::thread& thread;
            ~Join() {
                if (thread.joinable()) {
                    thread.join();
                }
            }
        } join{caller};
        if (c.async) {
            ASSERT_EQ(engine_->log_in(true, true), Error::NoError);
        } else {
            // The engine itself: engine_ is reset meanwhile on this thread.
            QXConsumerImpl* const engine = engine_.get();
            caller = std::thread([&outcome, engine] { outcome = engine->log_in(true, false); });
        }
        // Logged in, and the fetch sent: the server holds its answer.
        const std::string id = connection_id();
        ASSERT_TRUE(server().wait_for(
            [&] { return server().count_requests(id, "configuration_request") == 1; }));
        EXPECT_EQ(events_.count(Event::LOGIN), logins);
        if (c.destroy) {
            engine_.reset();
        } else {
            ASSERT_EQ(engine_->disconnect(false), Error::NoError);
        }
        if (c.async) {
            Event event;
            ASSERT_TRUE(events_.wait(Event::LOGIN, event, logins));
            outcome = event.error();
        } else {
            caller.join();
        }
        EXPECT_EQ(outcome, c.expected) << outcome.description();
        server().set_reply(BroadcastServer::CONFIGURATION, Reply());
        server().release(BroadcastServer::CONFIGURATION);
    }
}

// An unsubscribe that times out leaves its topic not the session's from the moment the time-out
// is told, whether the server had it (its answer held back) or the call still waited its turn
// (the socket thread held): is_subscribed() is false then, the data port unsubscribes all the
// same, no data of the topic comes once the server has that, no recovery restores the topic (also
// one that a loss while the call waited starts), and a subscribe of it afterwards is accepted and
// delivers.
TEST_F(TimeOutTest, AnUnsubscribeThatTimesOutLeavesItsTopicUnsubscribed) {
    struct Case {
        const char* name;
        std::string topic;
        bool queued;  // still waiting its turn, else sent and unanswered
        bool async;
        bool lost;  // the connection is lost while the call waits its turn
    };
    const std::vector<Case> cases = {
        {"unanswered, synchronous", "7|EQ|GB|", false, false, false},
        {"unanswered, asynchronous", "7|EQ|US|", false, true, false},
        {"still queued, asynchronous", "7|EQ|GB|", true, true, false},
        {"still queued as the connection is lost", "7|EQ|US|", true, false, true},
    };
    const std::string kept = "8|FX|";  // subscribed throughout: its data shows the topic's would
    // Whether the topic was subscribed as the time-out was told, and what was told.
    struct Answer {
        QXConsumerImpl* engine = nullptr;
        std::string topic;
        Gate told;
        bool subscribed = true;
        Error error;
        static void on_event(const Event& event, void* closure) {
            auto* self = static_cast<Answer*>(closure);
            if (event.type() != Event::UNSUBSCRIBE) {
                return;
            }
            self->subscribed = self->engine->subscriptions.contains(self->topic);
            self->error = event.error();
            self->told.open();
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        // The next HEARTBEAT holds the socket thread until released (gates of this case's own).
        auto held = std::make_shared<Gate>();
        auto release = std::make_shared<Gate>();
        auto armed = std::make_shared<std::atomic<bool>>(c.queued);
        wrap_handler(HEARTBEAT, [held, release, armed](const CommandHandlers::Handler& own,
                                                       QXConsumerImpl& engine,
                                                       const std::shared_ptr<Command>& command) {
            if (armed->exchange(false)) {
                held->open();
                release->wait();
            }
            own(engine, command);
        });
        // Each case's recovery has moved the service's counter on: the file starts from it.
        const auto& account = env_->auth().options().account;
        ASSERT_EQ(
            engine_->authenticate(env_->auth().auth_host(), account.user, account.serial,
                                  account.key_id, env_->auth().key_hex(),
                                  std::to_string(env_->auth().otp().counter()), dir_, true, false),
            Error::NoError);
        ASSERT_EQ(engine_->connect(false), Error::NoError);
        ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
        for (const std::string& topic : {c.topic, kept}) {
            ASSERT_EQ(
                engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
                Error::NoError);
        }
        const size_t recoveries = events_.count(Event::CONNECTION_RECOVERY);
        if (c.queued) {
            engine_->post(HEARTBEAT, {});
            ASSERT_TRUE(held->wait());
        } else {
            server().set_reply(BroadcastServer::UNSUBSCRIBE_RESPONSE, Reply::with(Reply::HOLD));
        }
        set_timeout(1);
        Answer answer;
        answer.engine = engine_.get();
        answer.topic = c.topic;
        if (c.async) {
            ASSERT_EQ(engine_->unsubscribe(c.topic, true, {&Answer::on_event, &answer}),
                      Error::NoError);
            ASSERT_TRUE(answer.told.wait());
        } else {
            answer.error = engine_->unsubscribe(c.topic, false);
            answer.subscribed = engine_->subscriptions.contains(c.topic);
        }
        EXPECT_EQ(answer.error.code(), Error::TIMEOUT) << answer.error.description();
        EXPECT_FALSE(answer.subscribed) << "told subscribed as its time-out was told";
        set_timeout(30);
        if (c.lost) {
            server().force_disconnect(connection_id(), "maintenance");
        }
        if (c.queued) {
            release->open();
        } else {
            // The unsubscription has reached the data port, whose answer the server holds.
            ASSERT_TRUE(server().wait_for([&] {
                for (const auto& held : server().subscriptions()) {
                    if (held.topic == c.topic) {
                        return false;
                    }
                }
                return true;
            }));
            server().set_reply(BroadcastServer::UNSUBSCRIBE_RESPONSE, Reply());
            server().release(BroadcastServer::UNSUBSCRIBE_RESPONSE);
        }
        if (c.lost) {
            Event recovered;
            ASSERT_TRUE(events_.wait(Event::CONNECTION_RECOVERY, recovered, recoveries));
            EXPECT_EQ(recovered.error(), Error::NoError);
        } else {
            lose_and_recover(recoveries);
        }
        drain();

        // Not restored, and no data of it comes.
        EXPECT_FALSE(engine_->subscriptions.contains(c.topic));
        EXPECT_TRUE(engine_->subscriptions.contains(kept));
        const std::string id = connection_id();
        EXPECT_EQ(server().count_requests(id, "subscribe_request"), 1u);
        EXPECT_TRUE(server().wait_for([&] {
            for (const auto& held : server().subscriptions()) {
                if (held.topic == c.topic) {
                    return false;
                }
            }
            return true;
        }));
        received_.by_source.clear();
        server().publish({c.topic, kept}, 5);
        const size_t kept_updates = 5 * server().instruments(kept).size();
        ASSERT_TRUE(dispatch_until([&] {
            size_t got = 0;
            for (const auto& topic : received_.of(QXConsumer::MARKET_DATA)) {
                got += topic.first.compare(0, kept.size(), kept) == 0 ? topic.second.size() : 0;
            }
            return got == kept_updates;
        }));
        for (const auto& topic : received_.of(QXConsumer::MARKET_DATA)) {
            EXPECT_NE(topic.first.compare(0, c.topic.size(), c.topic), 0) << topic.first;
        }

        // The application may subscribe it again at once, and its data comes.
        ASSERT_EQ(
            engine_->subscribe(c.topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
            Error::NoError);
        server().publish({c.topic}, 1);
        EXPECT_TRUE(dispatch_until([&] {
            for (const auto& topic : received_.of(QXConsumer::MARKET_DATA)) {
                if (topic.first.compare(0, c.topic.size(), c.topic) == 0) {
                    return true;
                }
            }
            return false;
        }));
        EXPECT_EQ(pending_count(), 0u);
        ASSERT_EQ(engine_->disconnect(false), Error::NoError);
    }
}

// Subscriptions that time out after their grant and are given back leave the answers the server
// may still send for them expected (their confirmations, and the answers to the unsubscriptions
// that give them back), here never sent: that table stays within its bound however many are
// given back, keeping the most recent.
TEST_F(TimeOutTest, GivenBackSubscriptionsLeaveTheExpectedAnswersBounded) {
    build();
    log_in();
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply::with(Reply::HOLD));
    server().set_reply(BroadcastServer::UNSUBSCRIBE_RESPONSE, Reply::with(Reply::SILENCE));
    // Lowered, so that a few seconds exceed it.
    const size_t bound = 100;
    engine_->expected_answers.set_capacity(bound);
    const size_t per_round = 120;
    for (size_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        set_timeout(2);
        test_support::SubscribeOutcomes answers;
        for (size_t i = 0; i < per_round; ++i) {
            ASSERT_EQ(engine_->subscribe(
                          "9|BACK|" + std::to_string(round) + "|" + std::to_string(i) + "|",
                          QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, true, answers.handler()),
                      Error::NoError);
        }
        ASSERT_TRUE(answers.wait_for(per_round, kGuard));
        EXPECT_EQ(answers.failed(), per_round);
        set_timeout(30);
        drain();  // every time-out's end has been taken
        // Two answers owed for each given back (on a loaded machine, a few may time out before
        // their grant, which leaves nothing owed).
        const size_t given_back = LogLines::instance().count("Gave back the subscription to '");
        ASSERT_GT(2 * given_back, bound);
        EXPECT_EQ(engine_->expected_answers.size(), bound);
    }
}

}  // namespace
}  // namespace Norvane::Quessel
