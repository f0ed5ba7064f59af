// The engine against the test servers, the session and the server's control answers:
// authenticate, connect and log in; the state rules of each handler; the answers of the control
// channel (refused log-in, log-out with the nil id, duplicate and unsolicited subscription
// answers, disruption and its recovery, request responses, forced disconnection); subscribe and
// unsubscribe with what a dropped grant gives back; disconnecting; heartbeats and the server's
// silence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "LogMessage.h"
#include "QXConsumer.h"
#include "channels/ChannelMapping.h"
#include "channels/ConsumerChannelTypes.h"
#include "channels/ControlChannel.h"
#include "channels/OutOfBandSnapshotChannel.h"
#include "channels/RecoveryChannel.h"
#include "datapath/Subscriber.h"
#include "otp/HostResolver.h"
#include "protocol/Header.h"
#include "protocol/ServerMessages.h"
#include "protocol/UnsubscribeResponse.h"
#include "support/EngineSessionSupport.h"
#include "support/Gate.h"
#include "testservers/BroadcastFrames.h"
#include "testservers/HttpAction.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/ServerConnection.h"
#include "testservers/SilentResolver.h"
#include "testservers/TestListener.h"
#include "zarn/zarn_DebugCategory.h"
#include "zarn/zarn_Logger.h"

namespace Norvane::Quessel {
namespace {

using namespace engine_test_support;
using Reply = BroadcastServer::Reply;

const ::testing::Environment* const field_map_environment =
    ::testing::AddGlobalTestEnvironment(new FieldMapEnvironment);

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

using SessionTest = LiveSessionTest;

TEST_F(SessionTest, AuthenticateConnectLogInAndDisconnect) {
    build();
    EXPECT_EQ(authenticate(), Error::NoError);
    EXPECT_TRUE(engine_->authenticated());
    EXPECT_FALSE(engine_->connected());

    // Asynchronous connect: its event as soon as the requests are sent, then the change.
    ASSERT_EQ(engine_->connect(true), Error::NoError);
    Event connect;
    ASSERT_TRUE(events_.wait(Event::CONNECT, connect));
    EXPECT_EQ(connect.error(), Error::NoError);
    Event changed;
    ASSERT_TRUE(events_.wait(Event::CONNECTION_CHANGED, changed));
    EXPECT_EQ(changed.get_value("CONNECTED"), "1");
    EXPECT_TRUE(engine_->connected());
    for (const auto& channel : {engine_->channels->get_control_channel()->get_id(),
                                engine_->channels->get_recovery_channel()->get_id(),
                                engine_->channels->get_out_of_band_snapshot_channel()->get_id()}) {
        EXPECT_TRUE(engine_->channel_mapping->get(channel)->has_address());
    }

    ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
    EXPECT_TRUE(engine_->logged_in());
    ASSERT_EQ(engine_->subscribe("7|eq|gb", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    EXPECT_TRUE(engine_->subscriptions.contains("7|EQ|GB|"));

    // Closing: the map emptied, every flag cleared, the subscribers kept; once only.
    ASSERT_EQ(engine_->disconnect(false), Error::NoError);
    EXPECT_FALSE(engine_->logged_in());
    EXPECT_FALSE(engine_->connected());
    EXPECT_FALSE(engine_->authenticated());
    EXPECT_TRUE(engine_->subscriptions.get_subscriptions().empty());
    EXPECT_EQ(engine_->subscriptions.get_subscribers().size(), 1u);
    EXPECT_EQ(LogLines::instance().count("Logging out due to closed connection (the application "
                                         "disconnected), request id: "),
              1u);
    EXPECT_EQ(LogLines::instance().count("Connection closed"), 1u);
    EXPECT_EQ(engine_->disconnect(false), Error(Error::INVALID, "Already disconnected"));
    EXPECT_EQ(LogLines::instance().count("Connection closed"), 1u);

    // A new session on the same engine: the subscriber of the port is connected again.
    ASSERT_EQ(authenticate(), Error::NoError);
    ASSERT_EQ(engine_->connect(false), Error::NoError);
    const auto subscriber = engine_->subscriptions.get_subscribers().front();
    EXPECT_TRUE(engine_->channel_mapping->get(subscriber->get_id())->has_address());
    ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
    EXPECT_EQ(engine_->subscribe("7|EQ|GB|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);

    // No line shows the connection id whole.
    for (const std::string& line : LogLines::instance().all()) {
        EXPECT_FALSE(contains(line, connection_id())) << line;
    }
}

// A disconnect made while an authenticate waits its turn (the socket thread busy with the command
// before it) stops it before it begins: the AUTHENTICATE is cancelled by the disconnect, and the
// disconnect, which stopped what the application had begun, succeeds. One made afterwards, with
// nothing to stop, says so.
TEST_F(SessionTest, ADisconnectStopsAnAuthenticationThatHasNotBegunAndSucceeds) {
    build();
    test_support::Gate held;
    test_support::Gate release;
    bool first = true;  // the socket thread's
    wrap_handler(AUTHENTICATE, [&](const CommandHandlers::Handler& own, QXConsumerImpl& engine,
                                   const std::shared_ptr<Command>& command) {
        if (first) {
            first = false;
            held.open();
            release.wait();
        }
        own(engine, command);
    });
    const auto& account = env_->auth().options().account;
    ASSERT_EQ(engine_->authenticate(env_->auth().auth_host(), account.user, account.serial,
                                    account.key_id, env_->auth().key_hex(), "0", dir_, true, true),
              Error::NoError);
    ASSERT_TRUE(held.wait());
    ASSERT_EQ(engine_->disconnect(true), Error::NoError);
    release.open();
    Event authenticated;
    ASSERT_TRUE(events_.wait(Event::AUTHENTICATE, authenticated));
    EXPECT_EQ(authenticated.error(),
              Error(Error::OPERATION_FAILED, "Authentication was cancelled by disconnect"));
    Event disconnected;
    ASSERT_TRUE(events_.wait(Event::DISCONNECT, disconnected));
    EXPECT_EQ(disconnected.error(), Error::NoError);
    EXPECT_EQ(LogLines::instance().count("Disconnect came while an authentication was under way"),
              1u);
    EXPECT_EQ(env_->auth().otp().requests(), 0u);
    EXPECT_FALSE(engine_->authenticated());

    EXPECT_EQ(engine_->disconnect(false), Error(Error::INVALID, "Already disconnected"));
    EXPECT_EQ(authenticate(), Error::NoError);
}

// An authenticate still waiting its turn when the application disconnects is never carried out:
// the disconnect goes ahead of it, and it ends as one under way would, before the disconnect's
// event, which says the call succeeded. Neither service hears of it.
TEST_F(SessionTest, ADisconnectEndsAnAuthenticateStillQueued) {
    build();
    test_support::Gate held;
    test_support::Gate release;
    wrap_handler(HEARTBEAT, [&](const CommandHandlers::Handler& own, QXConsumerImpl& engine,
                                const std::shared_ptr<Command>& command) {
        held.open();
        release.wait();
        own(engine, command);
    });
    engine_->post(HEARTBEAT, {});  // holds the socket thread
    ASSERT_TRUE(held.wait());
    const auto& account = env_->auth().options().account;
    ASSERT_EQ(engine_->authenticate(env_->auth().auth_host(), account.user, account.serial,
                                    account.key_id, env_->auth().key_hex(), "0", dir_, true, true),
              Error::NoError);
    ASSERT_EQ(engine_->disconnect(true), Error::NoError);
    release.open();
    Event disconnected;
    ASSERT_TRUE(events_.wait(Event::DISCONNECT, disconnected));
    EXPECT_EQ(disconnected.error(), Error::NoError);
    std::vector<std::string> order;
    for (const Event& event : events_.all()) {
        order.push_back(Event::to_string(event.type()) + " " + event.error().description());
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"AUTHENTICATE Authentication was cancelled by disconnect",
                                        "DISCONNECT "}));
    EXPECT_EQ(env_->auth().otp().requests(), 0u);
    EXPECT_FALSE(engine_->authenticated());
}

// The session state rules, each a code 8 with its text, in each handler's order.
TEST_F(SessionTest, EachHandlerRefusesTheWrongSessionState) {
    build();
    const Error not_logged_in(Error::INVALID, "Must be logged in before subscribing");
    EXPECT_EQ(engine_->connect(false),
              Error(Error::INVALID, "Must authenticate before trying to connect"));
    EXPECT_EQ(engine_->log_in(true, false),
              Error(Error::INVALID, "Must be connected before logging in"));
    EXPECT_EQ(engine_->disconnect(false), Error(Error::INVALID, "Already disconnected"));
    EXPECT_EQ(engine_->subscribe("ibm", QXConsumer::SNAPSHOT, QXConsumer::DELAYED, false),
              not_logged_in);
    EXPECT_EQ(engine_->unsubscribe("ibm", false),
              Error(Error::INVALID, "Cannot unsubscribe from IBM|: topic is not subscribed"));

    // The details are written before the checks: the refused subscription's event has them.
    ASSERT_EQ(engine_->subscribe("ibm", QXConsumer::SNAPSHOT, QXConsumer::DELAYED, true),
              Error::NoError);
    Event refused;
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, refused));
    EXPECT_EQ(refused.error(), not_logged_in);
    EXPECT_EQ(refused.get_value("TOPIC"), "IBM|");
    EXPECT_EQ(refused.get_value("SNAPSHOTMODE"), "1");
    EXPECT_EQ(refused.get_value("DATAMODE"), "1");

    log_in();
    EXPECT_EQ(engine_->log_in(false, false), Error(Error::INVALID, "Already logged in"));
    EXPECT_EQ(engine_->connect(false),
              Error(Error::INVALID, "Must call disconnect before connecting again"));
    const auto& account = env_->auth().options().account;
    ASSERT_EQ(engine_->authenticate("host:1", account.user, "serial-9", account.key_id, "0123abcd",
                                    "42", dir_, true, true),
              Error::NoError);
    Event authenticate_event;
    ASSERT_TRUE(events_.wait(Event::AUTHENTICATE, authenticate_event));
    EXPECT_EQ(authenticate_event.error(),
              Error(Error::INVALID, "Cannot authenticate while already connected"));
    EXPECT_EQ(authenticate_event.get_value("HOST"), "host:1");
    EXPECT_EQ(authenticate_event.get_value("USER"), account.user);
    EXPECT_EQ(authenticate_event.get_value("SERIAL"), "serial-9");
    EXPECT_EQ(authenticate_event.get_value("KEYID"), account.key_id);
    EXPECT_EQ(authenticate_event.get_value("KEY"), "****");
    EXPECT_EQ(authenticate_event.get_value("COUNTER"), "42");
    EXPECT_EQ(authenticate_event.get_value("PATH"), dir_);
    EXPECT_EQ(authenticate_event.get_value("FORCEINPUT"), "1");
    EXPECT_FALSE(contains(authenticate_event.all_values(), "0123abcd"));

    // Overlap comes before anything else.
    ASSERT_EQ(engine_->subscribe("7|EQ|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    EXPECT_EQ(
        engine_->subscribe("7|eq|gb|vod", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
        Error(Error::INVALID,
              "Unable to have overlapping subscriptions, unsubscribe from 7|EQ| before "
              "subscribing to 7|EQ|GB|VOD|"));
    EXPECT_EQ(engine_->subscribe("7", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error(Error::INVALID,
                    "Unable to have overlapping subscriptions, unsubscribe from 7|EQ| before "
                    "subscribing to 7|"));
    ASSERT_EQ(engine_->disconnect(false), Error::NoError);
    EXPECT_EQ(engine_->subscribe("7|EQ|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              not_logged_in);
}

// Whatever authenticate is given that needs no server to judge is judged before the first network
// step: a bad argument is code 8 naming it, whether the authentication server is down (it is not
// the connection's error) or the override file stands in for it (no code goes to the OTP service
// first), and no counter file is written.
TEST_F(SessionTest, ArgumentsAreCheckedBeforeAnyNetworkStep) {
    build();
    struct Arguments {
        std::string host;
        std::string key_id;
        std::string key;
        std::string path;
        bool force_input = true;
        std::string counter = "0";
    };
    const auto& account = env_->auth().options().account;
    // Nothing listens there: a call that passes the checks meets a refused connection.
    const std::string address = TestServers::process_loopback_address(0);
    const std::string down = address + ":1";
    const auto bad_port = [](const std::string& host) {
        return Error(Error::INVALID,
                     "Invalid host " + host + ": the port must be a number from 1 to 65535");
    };
    const Arguments good{down, account.key_id, env_->auth().key_hex(), dir_, true, "0"};
    const auto run = [&](const Arguments& a) {
        return engine_->authenticate(a.host, account.user, account.serial, a.key_id, a.key,
                                     a.counter, a.path, a.force_input, false);
    };
    const std::string counter_file = dir_ + "/" + account.key_id + ".data";
    const std::string not_a_folder = dir_ + "/plain-file";
    std::ofstream(not_a_folder) << "x";
    const Error bad_key_id(Error::INVALID,
                           "Invalid OTP key id: it must not be empty, \".\" or \"..\", nor hold "
                           "\"/\" or NUL");
    const Error bad_key(Error::INVALID,
                        "Invalid OTP key: it must be hexadecimal, two digits (0-9, a-f or A-F) "
                        "per byte");
    const auto bad_counter = [](const std::string& shown) {
        return Error(Error::INVALID, "Invalid OTP counter " + shown +
                                         ": it must be decimal digits, with a sign before them or "
                                         "none, from 0 to 9223372036854775807");
    };
    const struct {
        const char* name;
        std::function<void(Arguments&)> change;
        Error refused;
    } cases[] = {
        {"host without a port", [](Arguments& a) { a.host = "localhost"; },
         Error(Error::INVALID, "No port found in host localhost")},
        {"IPv6 address without brackets", [](Arguments& a) { a.host = "::1:7000"; },
         Error(Error::INVALID,
               "Invalid host ::1:7000: an IPv6 address goes in brackets, as in [::1]:7000")},
        {"IPv6 address in brackets without a port", [](Arguments& a) { a.host = "[::1]"; },
         Error(Error::INVALID, "No port found in host [::1]")},
        {"no IPv6 address in the brackets", [](Arguments& a) { a.host = "[::1::2]:7000"; },
         Error(Error::INVALID,
               "Invalid host [::1::2]:7000: the brackets must hold an IPv6 "
               "address, without a zone id")},
        {"port beyond 65535", [&](Arguments& a) { a.host = address + ":72536"; },
         bad_port(address + ":72536")},
        {"no port after the ':'", [&](Arguments& a) { a.host = address + ":"; },
         bad_port(address + ":")},
        {"port with letters after it", [&](Arguments& a) { a.host = address + ":7000abc"; },
         bad_port(address + ":7000abc")},
        {"no host before the port", [](Arguments& a) { a.host = ":7000"; },
         Error(Error::INVALID, "Invalid host :7000: the host must not be empty")},
        {"empty key id", [](Arguments& a) { a.key_id.clear(); }, bad_key_id},
        {"key id out of the folder", [](Arguments& a) { a.key_id = "../key"; }, bad_key_id},
        {"key not hexadecimal", [](Arguments& a) { a.key = "not hex"; }, bad_key},
        {"key not hexadecimal, no counter file",
         [](Arguments& a) {
             a.key = "not hex";
             a.force_input = false;
         },
         bad_key},
        {"empty key, no counter file",
         [](Arguments& a) {
             a.key.clear();
             a.force_input = false;
         },
         Error(Error::INVALID, bad_key.description() +
                                   "; none was given, and there is no usable counter file to "
                                   "take it from (" +
                                   counter_file + ": missing)")},
        {"missing folder", [&](Arguments& a) { a.path = dir_ + "/missing"; },
         Error(Error::INVALID,
               "Invalid OTP counter file directory " + dir_ + "/missing: no such directory")},
        {"folder is a file", [&](Arguments& a) { a.path = not_a_folder; },
         Error(Error::INVALID,
               "Invalid OTP counter file directory " + not_a_folder + ": not a directory")},
        {"counter not a number", [](Arguments& a) { a.counter = "abc"; }, bad_counter("\"abc\"")},
        {"counter not a number, no counter file",
         [](Arguments& a) {
             a.counter = "abc";
             a.force_input = false;
         },
         bad_counter("\"abc\"")},
        {"counter empty", [](Arguments& a) { a.counter.clear(); }, bad_counter("\"\"")},
        {"counter with a blank", [](Arguments& a) { a.counter = " 12"; }, bad_counter("\" 12\"")},
        {"counter with a line feed", [](Arguments& a) { a.counter = "12\n"; },
         bad_counter("\"12\\n\"")},
        {"counter beyond 64 bits", [](Arguments& a) { a.counter = "9223372036854775808"; },
         bad_counter("\"9223372036854775808\"")},
        {"counter negative", [](Arguments& a) { a.counter = "-5"; }, bad_counter("\"-5\"")},
        {"counter negative, no counter file",
         [](Arguments& a) {
             a.counter = "-9223372036854775808";
             a.force_input = false;
         },
         bad_counter("\"-9223372036854775808\"")},
        {"counter too long to show whole", [](Arguments& a) { a.counter = std::string(40, '7'); },
         bad_counter("\"" + std::string(32, '7') + "...\"")},
    };
    for (const auto& c : cases) {
        for (const bool override_file : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (override_file ? ", override file" : ", server down"));
            std::remove("endpoints_override.cfg");
            if (override_file) {
                std::ofstream("endpoints_override.cfg") << env_->auth().endpoints_json();
            }
            std::remove(counter_file.c_str());
            Arguments arguments = good;
            c.change(arguments);
            const size_t codes_sent = env_->auth().otp().requests();
            const Error error = run(arguments);
            EXPECT_EQ(error, c.refused) << error.code() << " '" << error.description() << "'";
            EXPECT_EQ(env_->auth().otp().requests(), codes_sent);
            EXPECT_FALSE(std::ifstream(counter_file).good());
        }
    }
    std::remove("endpoints_override.cfg");

    // What passes the checks reaches the network: good arguments (a counter at either end of its
    // range, with or without a sign), and a key and counter that a readable counter file makes
    // unused.
    for (const char* counter : {"0", "-0", "+7", "9223372036854775807"}) {
        Arguments in_range = good;
        in_range.counter = counter;
        EXPECT_EQ(run(in_range).code(), Error::CONNECTION_ERROR) << counter;
    }
    std::ofstream(counter_file) << env_->auth().key_hex() << "\n0";
    Arguments unused_key = good;
    unused_key.key = "not hex";
    unused_key.counter = "abc";
    unused_key.force_input = false;
    EXPECT_EQ(run(unused_key).code(), Error::CONNECTION_ERROR);
}

// Whether text holds a byte that a terminal or a reader of the log would act on: a C0 control
// (ESC, a line feed that would start a forged line, ...), DEL, or a C1 control in its UTF-8 form
// (U+0080 to U+009F: CSI is U+009B).
bool holds_control(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte < 0x20 || byte == 0x7f || (byte == 0xc2 && next >= 0x80 && next <= 0x9f)) {
            return true;
        }
    }
    return false;
}

// What the application hands authenticate (the folder, the key id, the user, the serial) reaches
// the errors and the log lines as a server's text does: escaped. Each holds ESC, a line feed and
// U+009B (CSI): no error holds a control character as it is, no line holds ESC or a C1 control,
// and no line ends inside another, at any step that names it: the check of a folder that is not
// there, the warning of a folder that others may write, a first run's new counter file, a
// malformed counter file kept as it is, the service's refusal of the user and the serial.
TEST_F(SessionTest, TheApplicationsTextsAreEscapedInErrorsAndLogLines) {
    build();
    zarn::Logger::severity = zarn::ZARN_LOG_ALL;
    zarn::Logger::debug_mask = zarn::DEB_TRACE | zarn::DEB_APP;
    const std::string hostile =
        "\x1b[2J\nERROR forged \xc2\x9b"
        "end";
    const std::string shown = R"(\x1b[2J\nERROR forged \xc2\x9bend)";
    const auto& account = env_->auth().options().account;
    const std::string otp_host = env_->auth().options().otp_host;
    // Others may write to it: each authentication warns of it, naming it.
    const std::string folder = dir_ + "/" + hostile;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string shown_folder = dir_ + "/" + shown;
    struct Arguments {
        std::string user;
        std::string serial;
        std::string key_id;
        std::string path;
    };
    const auto refused_user = [&](const std::string& user, const std::string& serial) {
        return Error(Error::EXTERNAL_ERROR, "OTP Authentication failed: otp host " + otp_host +
                                                " answered Bad Request - 400 to user \"" + user +
                                                "\", serial \"" + serial +
                                                "\": \"no account for this user and serial\"");
    };
    const auto malformed = [](const std::string& counter_file) {
        return Error(Error::EXTERNAL_ERROR,
                     "Failed to read counter file " + counter_file + ": malformed");
    };
    const struct {
        const char* name;
        Arguments arguments;
        std::string counter_file;
        Error first_run;      // no counter file yet
        Error malformed_run;  // a malformed counter file
    } cases[] = {
        {"folder",
         {account.user, account.serial, account.key_id, folder},
         folder + "/" + account.key_id + ".data",
         Error::NoError,
         malformed(shown_folder + "/" + account.key_id + ".data")},
        {"key id",
         {account.user, account.serial, hostile, dir_},
         dir_ + "/" + hostile + ".data",
         Error(Error::EXTERNAL_ERROR, "OTP Authentication failed: otp host " + otp_host +
                                          " answered Bad Request - 400 to user \"" + account.user +
                                          "\", serial \"" + account.serial +
                                          "\": \"request not as expected\""),
         malformed(dir_ + "/" + shown + ".data")},
        {"user",
         {hostile, account.serial, account.key_id, dir_},
         dir_ + "/" + account.key_id + ".data",
         refused_user(shown, account.serial),
         malformed(dir_ + "/" + account.key_id + ".data")},
        {"serial",
         {account.user, hostile, account.key_id, dir_},
         dir_ + "/" + account.key_id + ".data",
         refused_user(account.user, shown),
         malformed(dir_ + "/" + account.key_id + ".data")},
    };
    const auto run = [&](const Arguments& a) {
        // Without force_input: a counter file that is there is used, or kept when it cannot be.
        return engine_->authenticate(env_->auth().auth_host(), a.user, a.serial, a.key_id,
                                     env_->auth().key_hex(), "0", a.path, false, false);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines::instance().clear();
        std::remove(c.counter_file.c_str());
        std::vector<Error> errors;
        errors.push_back(run(c.arguments));
        EXPECT_EQ(errors.back(), c.first_run) << errors.back().description();
        std::ofstream(c.counter_file) << "no line feed";
        errors.push_back(run(c.arguments));
        EXPECT_EQ(errors.back(), c.malformed_run) << errors.back().description();
        if (c.arguments.path != dir_) {
            Arguments missing = c.arguments;
            missing.path = dir_ + "/missing " + hostile;
            errors.push_back(run(missing));
            EXPECT_EQ(errors.back(),
                      Error(Error::INVALID, "Invalid OTP counter file directory " + dir_ +
                                                "/missing " + shown + ": no such directory"));
        }
        for (const Error& error : errors) {
            EXPECT_FALSE(holds_control(error.description())) << error.description();
        }
        size_t naming = 0;
        for (const std::string& line : LogLines::instance().all()) {
            EXPECT_FALSE(holds_control(line)) << line;
            naming += contains(line, shown);
        }
        // Every line that names the text: the new counter file, the malformed one, the warning of
        // the open folder, the refusal; what the engine and the login log of each failure.
        EXPECT_GE(naming, 3u);
    }
}

// A log line that carries an authentication's error quotes it as the error holds it: the
// service's text, escaped once in the error (ESC as \x1b, a backslash doubled), is not escaped
// again in the socket thread's line, the attempt's or the summary's. A status that has no name is
// named by its number.
TEST_F(SessionTest, LogLinesQuoteAnAuthenticationsErrorAsItHoldsIt) {
    build();
    using TestServers::HttpAction;
    const auto& account = env_->auth().options().account;
    const std::string answered = "otp host " + env_->auth().options().otp_host + " answered ";
    const std::string text = "\x1b[2J C:\\dir\\n";
    const std::string quoted = R"(: "\x1b[2J C:\\dir\\n")";
    const std::string attempt = " to perform OTP authentication failed, err: ";
    const struct {
        const char* name;
        int status;
        int answers;
        std::string error;
        std::vector<std::string> lines;  // each followed by the error
    } cases[] = {
        {"400",
         400,
         1,
         "OTP Authentication failed: " + answered + "Bad Request - 400 to user \"" + account.user +
             "\", serial \"" + account.serial + "\"" + quoted,
         {"13 handling AUTHENTICATE: ", "Attempt #1" + attempt}},
        {"500",
         500,
         5,
         "OTP auth server internal error: " + answered + "Internal Server Error - 500" + quoted,
         {"13 handling AUTHENTICATE: ", "Attempt #1" + attempt, "Attempt #5" + attempt,
          "OTP authentication failed 5 times, the last with: "}},
        {"600",
         600,
         1,
         "OTP Authentication failed: " + answered + "status 600" + quoted,
         {"13 handling AUTHENTICATE: ", "Attempt #1" + attempt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.answers; ++i) {
            env_->auth().otp().push_action(HttpAction::respond(c.status, {}, text));
        }
        LogLines::instance().clear();
        EXPECT_EQ(authenticate(), Error(Error::EXTERNAL_ERROR, c.error));
        const std::vector<std::string> lines = LogLines::instance().all();
        for (const std::string& line : c.lines) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), line + c.error), lines.end())
                << line << ": " << ::testing::PrintToString(lines);
        }
        EXPECT_EQ(LogLines::instance().count("<unknown-status>"), 0u);
    }
}

// An IPv6 address in brackets needs no name server, no more than an IPv4 address does: while every
// lookup slot of the process waits on a name the name server is slow to answer, authenticate
// still goes to the address at once and fails there (nothing listens), naming it, and nothing is
// looked up.
TEST_F(SessionTest, AnIPv6AddressInBracketsTakesNoLookupSlot) {
    build();
    TestServers::SilentResolver silent;
    ASSERT_TRUE(silent.take_every_lookup_slot());

    const auto& account = env_->auth().options().account;
    const Error error =
        engine_->authenticate("[::1]:1", account.user, account.serial, account.key_id,
                              env_->auth().key_hex(), "0", dir_, true, false);
    // Port 1 of the IPv6 loopback address refuses (a machine without IPv6 gives another reason).
    EXPECT_EQ(error.code(), Error::CONNECTION_ERROR) << error.description();
    EXPECT_TRUE(contains(error.description(), "Unable to connect to [::1]:1: "))
        << error.description();
    EXPECT_FALSE(contains(error.description(), "lookups")) << error.description();
    EXPECT_EQ(silent.lookups(), HostResolver::kMaxLookupsInFlight);
}

TEST_F(SessionTest, SubscribeAndUnsubscribeGoThroughTheServer) {
    build();
    log_in();
    ASSERT_EQ(engine_->subscribe("7|EQ|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    const auto subscription = engine_->subscriptions.get_subscription("7|EQ|");
    ASSERT_TRUE(subscription);
    EXPECT_EQ(subscription->state, SUBSCRIBED);
    EXPECT_EQ(subscription->one_time_topic.size(), 36u);
    ASSERT_TRUE(server().wait_for([&] {
        const auto granted = server().subscriptions();
        return granted.size() == 1 && granted[0].active;
    }));
    // No line shows the one-time topic whole.
    for (const std::string& line : LogLines::instance().all()) {
        EXPECT_FALSE(contains(line, subscription->one_time_topic)) << line;
    }

    server().publish({"7|EQ|"}, 5);
    ASSERT_TRUE(dispatch_until([&] { return received_.count(QXConsumer::MARKET_DATA) >= 20; }));

    ASSERT_EQ(engine_->unsubscribe("7|eq", false), Error::NoError);
    EXPECT_FALSE(engine_->subscriptions.contains("7|EQ|"));
    EXPECT_TRUE(LogLines::instance().count("Unsubscribed from '7|EQ|'") == 1);
    ASSERT_TRUE(server().wait_for([&] { return server().subscriptions().empty(); }));
}

// A port whose last subscription is unsubscribed keeps its subscriber, connected, for the next
// subscription on it.
TEST_F(SessionTest, APortKeepsItsSubscriberAfterItsLastUnsubscribe) {
    build();
    log_in();
    ASSERT_EQ(engine_->subscribe("7|EQ|GB|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    const auto granted = engine_->subscriptions.get_subscription("7|EQ|GB|");
    ASSERT_TRUE(granted);
    const std::shared_ptr<Subscriber> subscriber = granted->subscriber;
    ASSERT_EQ(engine_->unsubscribe("7|EQ|GB|", false), Error::NoError);
    drain();
    EXPECT_TRUE(engine_->subscriptions.get_subscriptions().empty());
    EXPECT_EQ(engine_->subscriptions.get_subscribers(),
              std::vector<std::shared_ptr<Subscriber>>{subscriber});
    EXPECT_TRUE(engine_->channel_mapping->get(subscriber->get_id())->has_address());

    ASSERT_EQ(engine_->subscribe("7|EQ|GB|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    EXPECT_EQ(engine_->subscriptions.get_subscription("7|EQ|GB|")->subscriber, subscriber);
    EXPECT_EQ(LogLines::instance().count("Created new subscriber on port"), 1u);
    EXPECT_EQ(LogLines::instance().count("Closed the subscriber on port"), 0u);
}

// The application reconnects by hand after the servers came back on other data ports. The
// subscriber of the old port outlives the disconnection (a port may serve again) and retries a
// port where nothing listens; as no subscription uses it, it holds nothing back: the synchronous
// connect returns once the channels are connected, and the topic subscribed again on its new
// port receives data while the session counts as connected.
TEST_F(SessionTest, ReconnectingByHandOntoOtherDataPorts) {
    const std::string topic = "7|EQ|GB|";
    build();
    log_in();
    ASSERT_EQ(engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    const std::shared_ptr<Subscriber> old =
        engine_->subscriptions.get_subscription(topic)->subscriber;
    const uint16_t old_port = old->get_port();
    ASSERT_EQ(engine_->disconnect(false), Error::NoError);

    env_->restart_broadcast_on_other_ports();
    ASSERT_EQ(authenticate(), Error::NoError);
    ASSERT_EQ(engine_->connect(false), Error::NoError);
    EXPECT_EQ(engine_->subscriptions.get_subscriber(old_port), old);
    EXPECT_TRUE(engine_->channel_mapping->get(old->get_id())->has_address());

    ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
    ASSERT_EQ(engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    const auto subscription = engine_->subscriptions.get_subscription(topic);
    ASSERT_TRUE(subscription);
    EXPECT_EQ(subscription->port, server().port_for(topic, false));
    EXPECT_NE(subscription->subscriber, old);
    const size_t expected = 3 * server().instruments(topic).size();
    server().publish({topic}, 3);
    EXPECT_TRUE(
        dispatch_until([&] { return received_.count(QXConsumer::MARKET_DATA) >= expected; }));
    EXPECT_TRUE(engine_->connection_info->all_channels_connected());
}

// A server that goes away takes every channel's connection along, and the channels report their
// losses one after another. The CONNECTION_CHANGED "0" that the first report raises names the
// channels down as it is made; each channel in use that is found down after that is named in a
// further "0". Once every channel has reported, the last event names them all.
TEST_F(SessionTest, EveryChannelALostServerTookAlongIsNamedInAConnectionChangedEvent) {
    const std::string topic = "7|EQ|GB|";
    build();
    log_in();
    ASSERT_EQ(engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    const std::vector<boost::uuids::uuid> in_use = {
        engine_->control_channel_id, engine_->recovery_channel_id, engine_->snapshot_channel_id,
        engine_->subscriptions.get_subscription(topic)->subscriber->get_id()};
    // A report and what it raises are made under the status lock.
    const auto all_report = [&](bool connected) {
        std::lock_guard<std::mutex> lock(engine_->status_mutex);
        return std::all_of(in_use.begin(), in_use.end(), [&](const boost::uuids::uuid& id) {
            return engine_->connection_info->channel_connected(id) == connected;
        });
    };
    const auto wait_until = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    ASSERT_TRUE(wait_until([&] { return all_report(true); }));
    drain();
    const size_t changes = events_.count(Event::CONNECTION_CHANGED);
    const std::vector<std::string> channels = {
        "Control Channel (Address: " + server().control_endpoint(),
        "Recovery Channel (Address: " + server().recovery_endpoint(),
        "Out of Band Snapshot Channel (Address: " + server().snapshot_endpoint(),
        "Market Data Channel (Address: "};

    env_->stop_broadcast();
    ASSERT_TRUE(wait_until([&] { return all_report(false); }));
    // What the reports raised is handled, and its events come ahead of STOP's.
    ASSERT_EQ(engine_->stop(true), Error::NoError);
    Event stopped;
    ASSERT_TRUE(events_.wait(Event::STOP, stopped));

    std::vector<Event> changed;
    for (const Event& event : events_.all()) {
        if (event.type() == Event::CONNECTION_CHANGED) {
            changed.push_back(event);
        }
    }
    ASSERT_GT(changed.size(), changes);
    for (size_t i = changes; i < changed.size(); ++i) {
        EXPECT_EQ(changed[i].get_value("CONNECTED"), "0");
    }
    const std::string named = changed.back().get_value("NOTCONNECTED");
    for (const std::string& channel : channels) {
        EXPECT_THAT(named, ::testing::HasSubstr(channel))
            << (changed.size() - changes) << " event(s) after the loss";
    }
}

// A data port's subscriber counts in the connected state while a subscription uses it, so the
// application hears of the state at once when the port's last subscription goes or comes back,
// not only when a channel reports.
TEST_F(SessionTest, TheConnectedStateCountsTheSubscribersInUse) {
    const std::string topic = "7|EQ|GB|";
    build();
    log_in();
    ASSERT_EQ(engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    const boost::uuids::uuid subscriber =
        engine_->subscriptions.get_subscription(topic)->subscriber->get_id();
    // Its own report is in: the reports below are the only ones that follow.
    ASSERT_TRUE(LogLines::instance().wait_for(
        engine_->channel_mapping->get(subscriber)->to_string() + " connected: true"));
    Event changed;
    ASSERT_TRUE(events_.wait(Event::CONNECTION_CHANGED, changed));
    const size_t changes = events_.count(Event::CONNECTION_CHANGED);
    size_t seen = 0;
    auto next_connected = [&]() -> std::string {
        Event next;
        return events_.wait(Event::CONNECTION_CHANGED, next, changes + seen++)
                   ? next.get_value("CONNECTED")
                   : "no event";
    };

    engine_->on_component_status(subscriber, false);  // as its monitor reports the port lost
    EXPECT_EQ(next_connected(), "0");
    ASSERT_EQ(engine_->unsubscribe(topic, false), Error::NoError);
    EXPECT_EQ(next_connected(), "1");
    EXPECT_TRUE(engine_->connection_info->all_channels_connected());
    ASSERT_EQ(engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    EXPECT_EQ(next_connected(), "0");  // the same subscriber, its port still reported lost
    engine_->on_component_status(subscriber, true);
    EXPECT_EQ(next_connected(), "1");
}

// An application's logging callback that subscribes, synchronously, on the thread that logged the
// line it watches for.
struct SubscribeOnLine {
    static void callback(const LogMessage* messages, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (messages[i].get_text() == line && !called.exchange(true)) {
                result = engine->subscribe("8|FX|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME,
                                           false);
            }
        }
    }
    static inline QXConsumerImpl* engine = nullptr;
    static inline std::string line;
    static inline std::atomic<bool> called{false};
    static inline Error result;
};

// A channel's report, made on its monitor's thread, is logged under the lock of the connected
// state, which the socket thread takes for every subscription the server grants. The line reaches
// an application's logging callback once that lock is let go: a synchronous call made there (not
// refused on a monitor's thread) is carried out at once, instead of waiting for a socket thread
// that waits for the monitor's thread, until the call's time-out.
TEST_F(SessionTest, AChannelReportReachesTheLoggingCallbackWithTheConnectedStateFree) {
    const std::string topic = "7|EQ|GB|";
    build();
    log_in();
    set_timeout(5);  // a call held by the lock fails after it
    ASSERT_EQ(engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    const boost::uuids::uuid subscriber =
        engine_->subscriptions.get_subscription(topic)->subscriber->get_id();
    const std::string report = engine_->channel_mapping->get(subscriber)->to_string();
    // Its own report is in: the one below is the only one that follows.
    ASSERT_TRUE(LogLines::instance().wait_for(report + " connected: true"));

    SubscribeOnLine::engine = engine_.get();
    SubscribeOnLine::line = report + " connected: false";
    SubscribeOnLine::called = false;
    SubscribeOnLine::result = Error(Error::UNKNOWN_REQUEST, "not called");
    const zarn::Logger::Sink sink = zarn::Logger::get_sink();
    QXConsumer::set_logging_callback(&SubscribeOnLine::callback);
    // As its monitor reports the port lost; the line reaches the callback on this thread.
    std::thread([&] { engine_->on_component_status(subscriber, false); }).join();
    QXConsumer::set_logging_callback(nullptr);
    zarn::Logger::set_sink(sink);

    ASSERT_TRUE(SubscribeOnLine::called);
    EXPECT_EQ(SubscribeOnLine::result, Error::NoError);
    EXPECT_TRUE(engine_->subscriptions.contains("8|FX|"));
}

// A data port that does not connect (a wrong broadcast_host, which connect and log_in do not
// use) is told in the CONNECTION_CHANGED event that says the channels are no longer all
// connected: the channel, its address, where the endpoint came from, and why. The event that says
// they are all connected names none.
TEST_F(SessionTest, TheConnectionChangedEventNamesTheChannelsThatAreNotConnected) {
    const std::string topic = "7|EQ|GB|";
    const std::string nowhere = "tcp://" + TestServers::process_loopback_address(3);
    build();
    env_->auth().set_broadcast_endpoints(server().control_endpoint(), nowhere,
                                         server().recovery_endpoint(),
                                         server().snapshot_endpoint());
    log_in();
    Event up;
    ASSERT_TRUE(events_.wait(Event::CONNECTION_CHANGED, up));
    EXPECT_EQ(up.get_value("CONNECTED"), "1");
    EXPECT_FALSE(up.has_value("NOTCONNECTED"));
    const size_t changes = events_.count(Event::CONNECTION_CHANGED);

    ASSERT_EQ(engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, true),
              Error::NoError);
    Event down;
    ASSERT_TRUE(events_.wait(Event::CONNECTION_CHANGED, down, changes));
    EXPECT_EQ(down.get_value("CONNECTED"), "0");
    const std::string channel = "Market Data Channel (Address: " + nowhere + ":" +
                                std::to_string(server().port_for(topic, false)) +
                                ", a data port on the broadcast_host of the authentication "
                                "server's answer)";
    // Nothing listens there: the event may come before or after the first refusal is reported.
    EXPECT_THAT(down.get_value("NOTCONNECTED"),
                ::testing::AnyOf(channel + ", whose connection attempt has had no answer yet",
                                 channel + ", whose connection attempts are refused or fail, and "
                                           "are retried"));
}

// Each way the server can refuse or spoil a subscription's permission: the caller gets its code,
// and nothing is recorded.
TEST_F(SessionTest, RefusedOrSpoiledPermissionsFailTheSubscription) {
    build();
    log_in();
    struct Case {
        const char* name;
        Reply reply;
        Error::ErrorCode code;
        std::string text;  // the start of the error's text
    };
    const std::vector<Case> cases = {
        {"refused", Reply::refuse("NO_ENTITLEMENT", "not for you"), Error::EXTERNAL_ERROR,
         "Unable to subscribe to 7|EQ|, NO_ENTITLEMENT: not for you"},
        {"undecryptable", Reply::with(Reply::BAD_ONE_TIME_TOPIC), Error::OPERATION_FAILED,
         "Error "},
        {"empty", Reply::with(Reply::EMPTY_ONE_TIME_TOPIC), Error::OPERATION_FAILED,
         "Empty one time topic for 7|EQ|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, c.reply);
        const Error result =
            engine_->subscribe("7|EQ|", QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME, false);
        EXPECT_EQ(result.code(), c.code);
        EXPECT_EQ(result.description().compare(0, c.text.size(), c.text), 0)
            << result.description();
        EXPECT_FALSE(engine_->subscriptions.contains("7|EQ|"));
    }
    EXPECT_EQ(LogLines::instance().count("decrypting one time topic for 7|EQ|: "), 1u);
    EXPECT_TRUE(engine_->subscriptions.get_subscribers().empty());
    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, Reply());
    EXPECT_EQ(engine_->subscribe("7|EQ|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
}

// A grant the engine gives back (the server refused the subscription): the map and the server
// both forget it.
TEST_F(SessionTest, ADroppedGrantIsUnsubscribed) {
    build();
    log_in();
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply::refuse("FULL", "no room"));
    EXPECT_EQ(engine_->subscribe("7|EQ|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error(Error::EXTERNAL_ERROR, "FULL: no room"));
    EXPECT_FALSE(engine_->subscriptions.contains("7|EQ|"));
    EXPECT_EQ(LogLines::instance().count("Could not subscribe to 7|EQ| ("), 1u);
    ASSERT_TRUE(server().wait_for([&] { return server().subscriptions().empty(); }));
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply());
    EXPECT_EQ(engine_->subscribe("7|EQ|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
}

// The server's answers to the unsubscriptions of the application's own disconnect come after the
// engine forgot the subscriptions: they are expected and raise nothing. An answer for a one-time
// topic the engine never dropped still raises its UNSUBSCRIBE event.
TEST_F(SessionTest, AnswersToWhatADisconnectDroppedRaiseNothing) {
    build();
    log_in();
    const std::vector<std::string> topics = {"7|EQ|GB|", "8|FX|"};
    std::vector<std::string> one_time_topics;
    for (const std::string& topic : topics) {
        ASSERT_EQ(engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
                  Error::NoError);
        one_time_topics.push_back(engine_->subscriptions.get_subscription(topic)->one_time_topic);
    }
    // The server's own answers are held: the ones below arrive, once each, after the close.
    server().set_reply(BroadcastServer::UNSUBSCRIBE_RESPONSE, Reply::with(Reply::HOLD));
    ASSERT_EQ(engine_->disconnect(false), Error::NoError);
    zarn::Logger::severity = zarn::ZARN_LOG_DEBUG;
    zarn::Logger::debug_mask = zarn::DEB_TRACE;
    auto answer = [&](const std::string& one_time_topic, const std::string& topic) {
        const auto frames = TestServers::BroadcastFrames::subscription_answer(
            ServerMessages::UNSUBSCRIBE_RESPONSE, one_time_topic, "OK", "", topic);
        zmq::multipart_t message;
        for (const std::string& frame : frames) {
            message.addstr(frame);
        }
        ServerMessages::Header header;
        ServerMessages::decode_header(message[0], header);
        auto response = std::make_shared<UnsubscribeResponse>();
        ASSERT_TRUE(response->parse(header, message));
        engine_->on_server_message(response);
    };
    for (size_t i = 0; i < topics.size(); ++i) {
        answer(one_time_topics[i], topics[i]);
    }
    drain();
    EXPECT_EQ(events_.count(Event::UNSUBSCRIBE), 0u);
    EXPECT_EQ(LogLines::instance().count("16 handling SERVER_MESSAGE"), 0u);
    EXPECT_EQ(LogLines::instance().count(", which the engine dropped itself"), topics.size());

    answer("00000000-0000-0000-0000-000000000001", "9|XX|");
    Event stranger;
    ASSERT_TRUE(events_.wait(Event::UNSUBSCRIBE, stranger));
    EXPECT_EQ(stranger.error().code(), Error::UNSOLICITED_UNSUBSCRIBE_RESPONSE);
    EXPECT_EQ(stranger.get_value("TOPIC"), "9|XX|");
}

// A whole session that the application ends logs no warning and no error, also when what the
// close leaves in flight still comes: the server's answer to the log-out, which nothing waits
// for (it overtakes the disconnect in a few sessions out of a hundred; here it is delivered as it
// then is), and a heartbeat that the heartbeat thread queued just before the close. The log-out
// line says why the session logs out.
TEST_F(SessionTest, ASessionTheApplicationEndsLogsNoWarningOrError) {
    build();
    log_in();
    for (const std::string topic : {"7|EQ|GB|", "8|FX|"}) {
        ASSERT_EQ(engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
                  Error::NoError);
    }
    const std::string id = connection_id();
    server().set_reply(BroadcastServer::LOGOUT, Reply::with(Reply::HOLD));
    ASSERT_EQ(engine_->disconnect(false), Error::NoError);
    ASSERT_TRUE(
        server().wait_for([&] { return server().count_requests(id, "logout_request") == 1; }));
    std::string logout_id;
    for (const BroadcastServer::Request& request : server().requests(id)) {
        if (request.type == "logout_request") {
            logout_id = request.request_id;
        }
    }
    zmq::multipart_t answer;
    for (const std::string& frame : TestServers::BroadcastFrames::request_answer(
             ServerMessages::LOGOUT_RESPONSE, logout_id, "OK", "")) {
        answer.addstr(frame);
    }
    const std::shared_ptr<ServerMessage> logged_out =
        ServerMessages::parse(answer, ServerMessages::CONTROL);
    ASSERT_TRUE(logged_out);
    engine_->on_server_message(logged_out);
    engine_->post(HEARTBEAT, {});
    drain();

    EXPECT_EQ(LogLines::instance().at_least(zarn::ZARN_LOG_WARN), std::vector<std::string>{});
    boost::uuids::uuid logout_uuid{};
    std::copy(logout_id.begin(), logout_id.end(), logout_uuid.begin());
    const std::string logout_text = boost::uuids::to_string(logout_uuid);
    EXPECT_EQ(LogLines::instance().count(
                  "Logging out due to closed connection (the application disconnected), request "
                  "id: " +
                  logout_text),
              1u);
    EXPECT_EQ(LogLines::instance().count("Received 1 for id " + logout_text +
                                         ", the answer to this session's LOGOUT request, which "
                                         "was not awaited"),
              1u);
}

// What each control answer does to the session, one case at a time on one session.
TEST_F(SessionTest, ControlAnswers) {
    build();
    log_in();
    const std::string id = connection_id();
    // The server's answers of its own accord reach the engine in order: an unsolicited
    // subscribe response for an unknown topic after a case marks its end.
    size_t markers = 0;
    auto after_marker = [&] {
        server().send_subscribe_response(id, "MARKER|", "00000000-0000-0000-0000-000000000000",
                                         "OK", "");
        Event marker;
        EXPECT_TRUE(events_.wait(Event::SUBSCRIBE, marker, markers++));
        return marker;
    };

    // The marker itself: an unsolicited response for an unknown topic, TOPIC only.
    Event unknown = after_marker();
    EXPECT_EQ(unknown.error(),
              Error(Error::UNSOLICITED_SUBSCRIBE_RESPONSE,
                    "Received subscribe_response for MARKER|, but there is no pending request for "
                    "that topic"));
    EXPECT_EQ(unknown.get_value("TOPIC"), "MARKER|");
    EXPECT_FALSE(unknown.has_value("SNAPSHOTMODE"));

    // Log-out with the nil id: ignored without a line.
    server().send_logout_response(id, "", "OK", "");
    after_marker();
    EXPECT_EQ(LogLines::instance().count("for id 00000000-0000-0000-0000-000000000000"), 0u);
    EXPECT_TRUE(engine_->logged_in());

    // Duplicate subscription: both requests reach the server before either is granted.
    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, Reply::with(Reply::HOLD));
    ASSERT_EQ(engine_->subscribe("7|EQ|", QXConsumer::SNAPSHOT, QXConsumer::DELAYED, true),
              Error::NoError);
    ASSERT_EQ(engine_->subscribe("7|EQ|", QXConsumer::SNAPSHOT, QXConsumer::DELAYED, true),
              Error::NoError);
    ASSERT_TRUE(server().wait_for(
        [&] { return server().count_requests(id.substr(0), "subscribe_request") == 2; }));
    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, Reply());
    server().release(BroadcastServer::SUBSCRIBE_PERMISSION);
    Event first;
    Event second;
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, second, markers));
    EXPECT_EQ(second.error(), Error(Error::ALREADY_EXISTS,
                                    "Pending or active subscription for 7|EQ| already exists"));
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, first, markers + 1));
    EXPECT_EQ(first.error(), Error::NoError);
    markers += 2;

    // An unsolicited subscribe response for the active subscription: its modes too.
    server().send_subscribe_response(
        id, "7|EQ|", engine_->subscriptions.get_subscription("7|EQ|")->one_time_topic, "OK", "");
    Event active;
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, active, markers++));
    EXPECT_EQ(active.error().code(), Error::UNSOLICITED_SUBSCRIBE_RESPONSE);
    EXPECT_EQ(active.get_value("TOPIC"), "7|EQ|");
    EXPECT_EQ(active.get_value("SNAPSHOTMODE"), "1");
    EXPECT_EQ(active.get_value("DATAMODE"), "1");

    // The server ends it: an UNSOLICITED_UNSUBSCRIBE_RESPONSE event with its modes, and the
    // subscription is the session's no more (given back at its data port); a later subscribe
    // response for it is one that nothing waits for.
    const std::string one_time_topic =
        engine_->subscriptions.get_subscription("7|EQ|")->one_time_topic;
    server().send_unsubscribe_response(id, "7|EQ|", one_time_topic, "OK", "");
    Event dropped;
    ASSERT_TRUE(events_.wait(Event::UNSUBSCRIBE, dropped));
    EXPECT_EQ(dropped.error(),
              Error(Error::UNSOLICITED_UNSUBSCRIBE_RESPONSE,
                    "Received unsubscribe_response for 7|EQ|, but there is no pending request for "
                    "that topic"));
    EXPECT_EQ(dropped.get_value("SNAPSHOTMODE"), "1");
    EXPECT_EQ(dropped.get_value("DATAMODE"), "1");
    EXPECT_EQ(LogLines::instance().count("The server ended the subscription to 7|EQ| ("), 1u);
    EXPECT_FALSE(engine_->subscriptions.contains("7|EQ|"));
    EXPECT_FALSE(engine_->subscriptions.get_subscription("7|EQ|"));
    server().send_subscribe_response(id, "7|EQ|", one_time_topic, "OK", "");
    Event late;
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, late, markers++));
    EXPECT_EQ(late.error().code(), Error::UNSOLICITED_SUBSCRIBE_RESPONSE);
    EXPECT_FALSE(engine_->subscriptions.contains("7|EQ|"));

    // Ended, it is not the session's: an unsubscribe of it is refused, and a subscribe succeeds.
    EXPECT_EQ(engine_->unsubscribe("7|EQ|", false),
              Error(Error::INVALID, "Cannot unsubscribe from 7|EQ|: topic is not subscribed"));
    ASSERT_EQ(engine_->subscribe("7|EQ|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    EXPECT_EQ(engine_->unsubscribe("7|EQ|", false), Error::NoError);
    EXPECT_FALSE(engine_->subscriptions.contains("7|EQ|"));

    // An answer for a request id nothing waits for: one line.
    server().send_request_response(id, std::string(16, '\x01'), "REQUEST_FAIL_INVALID", "x");
    after_marker();
    EXPECT_EQ(LogLines::instance().count(
                  "Received 3 for id 01010101-0101-0101-0101-010101010101, but no request with "
                  "that id exists"),
              1u);

    // Refused log-in, on a fresh connection.
    ASSERT_EQ(engine_->disconnect(false), Error::NoError);
    ASSERT_EQ(authenticate(), Error::NoError);
    ASSERT_EQ(engine_->connect(false), Error::NoError);
    server().set_reply(BroadcastServer::LOGIN, Reply::refuse("REFUSED", "unknown user"));
    EXPECT_EQ(engine_->log_in(false, false),
              Error(Error::OPERATION_FAILED, "Unable to log in,REFUSED: unknown user"));
    EXPECT_FALSE(engine_->logged_in());
    server().set_reply(BroadcastServer::LOGIN, Reply());
    EXPECT_EQ(engine_->log_in(false, false), Error::NoError);
}

// The server ends the session: forced disconnection, and a request refused for lack of a
// connection. Each closes the connection (the recovery that would follow is held off here, as
// after an application's DISCONNECT; it has tests of its own).
TEST_F(SessionTest, TheServerEndingTheSessionClosesTheConnection) {
    build();
    struct Case {
        const char* name;
        std::function<void(const std::string& id)> end;
        std::string line;
        size_t times;     // the handler's line and the socket thread's, or the handler's alone
        std::string why;  // of the log-out; none to a server that does not know the connection
    };
    const std::vector<Case> cases = {
        {"forced disconnection",
         [&](const std::string& id) { server().force_disconnect(id, "maintenance"); },
         "), reason: maintenance", 2, "a forced disconnection, reason: maintenance"},
        {"request refused: no connection",
         [&](const std::string& id) {
             server().send_request_response(id, std::string(16, '\x02'),
                                            "REQUEST_FAIL_NO_CONNECTION", "unknown connection");
         },
         "The server no longer knows this connection (REQUEST_FAIL_NO_CONNECTION: unknown "
         "connection): closing the session for recovery",
         1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines::instance().clear();
        log_in();
        engine_->recoverer.cancel();
        const std::string id = connection_id();
        c.end(id);
        ASSERT_TRUE(LogLines::instance().wait_for("Connection closed"));
        EXPECT_TRUE(LogLines::instance().wait_for(c.line, c.times));
        EXPECT_EQ(LogLines::instance().count("Logging out due to closed connection"),
                  c.why.empty() ? 0u : 1u);
        EXPECT_EQ(LogLines::instance().count("Logging out due to closed connection (" + c.why),
                  c.why.empty() ? 0u : 1u);
        EXPECT_FALSE(engine_->connected());
        EXPECT_FALSE(engine_->authenticated());
        for (const std::string& line : LogLines::instance().all()) {
            EXPECT_FALSE(contains(line, id)) << line;
        }
    }
}

TEST_F(SessionTest, HeartbeatsFlowWhileLoggedInAndASilentServerClosesTheSession) {
    build();
    {
        std::lock_guard<std::mutex> lock(engine_->settings_mutex);
        engine_->heartbeat_interval_sec = 1;
    }
    engine_->heartbeat_thread = std::thread([this] { engine_->heartbeat_loop(); });
    log_in();
    engine_->recoverer.cancel();  // the recovery that would follow has tests of its own
    const std::string id = connection_id();
    ASSERT_TRUE(server().wait_for([&] { return server().count_requests(id, "heartbeat") >= 2; }));

    // Silence: the control channel's own time-out closes the session. It takes a new time-out
    // when a message re-arms it: an answer of the server's own accord, seen as its event.
    engine_->channels->get_control_channel()->set_heartbeat_timeout_sec(std::chrono::seconds(2));
    server().send_subscribe_response(id, "MARKER|", "00000000-0000-0000-0000-000000000000", "OK",
                                     "");
    Event marker;
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, marker));
    server().set_silent(id, true);
    ASSERT_TRUE(LogLines::instance().wait_for(
        "Unable to receive messages on the control channel for at least "));
    const std::string line = [] {
        for (const std::string& text : LogLines::instance().all()) {
            if (contains(text, "Unable to receive messages on the control channel")) {
                return text;
            }
        }
        return std::string();
    }();
    EXPECT_EQ(line.find("[" + id.substr(0, 8)), 0u) << line;
    EXPECT_FALSE(contains(line, id));
    EXPECT_TRUE(contains(line, "for at least 2 seconds, last message was received at "));
    ASSERT_TRUE(LogLines::instance().wait_for("Connection closed"));
    EXPECT_FALSE(engine_->logged_in());
    EXPECT_FALSE(engine_->connected());
    // The engine goes at once, though its heartbeat thread sleeps between heartbeats.
}

// The application lowers both heartbeat settings while the heartbeat thread is in a long wait, as
// it does right after building the consumer: the new interval applies to that wait, so the
// heartbeats after the log-in come before the lowered time-out can find the server silent.
TEST_F(SessionTest, AnIntervalLoweredDuringTheWaitTakesEffectBeforeTheTimeOut) {
    build();
    engine_->set_heartbeat_timeout_sec(120);
    engine_->set_heartbeat_interval_sec(60);
    engine_->heartbeat_thread = std::thread([this] { engine_->heartbeat_loop(); });
    // Authenticating and connecting take far longer than the thread takes to begin its 60-second
    // wait.
    ASSERT_EQ(authenticate(), Error::NoError);
    ASSERT_EQ(engine_->connect(false), Error::NoError);
    engine_->set_heartbeat_interval_sec(1);
    engine_->set_heartbeat_timeout_sec(10);
    ASSERT_EQ(engine_->get_heartbeat_interval_sec(), 1u);
    ASSERT_EQ(engine_->get_heartbeat_timeout_sec(), 10u);
    ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
    engine_->recoverer.cancel();  // a silence would show as its report; no recovery is wanted
    const std::string id = connection_id();

    const std::string silence = "Unable to receive messages on the control channel";
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (server().count_requests(id, "heartbeat") < 3 &&
           LogLines::instance().count(silence) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(server().count_requests(id, "heartbeat"), 3u);
    EXPECT_EQ(LogLines::instance().count(silence), 0u);
    EXPECT_TRUE(engine_->logged_in());
}

// A synchronous connect whose channels do not all connect in time says which endpoints did not:
// with the broadcast server named on a port where nothing listens, the text goes on from
// "Timed out in CONNECT" with each channel that is still not connected, its address, the
// endpoint's key in the authentication server's answer, and why.
TEST_F(SessionTest, AConnectThatTimesOutNamesTheEndpointsThatDidNotConnect) {
    build();
    set_timeout(4);  // room for a refused attempt to be reported on a loaded machine
    // Nothing listens there: a channel's connection is refused and retried. (Two channels never
    // share an address.)
    const std::string nowhere = "tcp://" + TestServers::process_loopback_address(0) + ":1";
    const std::string nowhere_else = "tcp://" + TestServers::process_loopback_address(0) + ":2";
    const std::string refused = ", whose connection attempts are refused or fail, and are retried";
    const std::string answer = " of the authentication server's answer)";
    const struct {
        const char* name;
        std::string control;
        std::string recovery;
        std::string snapshot;
        std::vector<std::string> named;
    } cases[] = {
        {"control channel",
         nowhere,
         "",
         "",
         {"Control Channel (Address: " + nowhere + ", the broadcast_control" + answer + refused}},
        {"recovery and snapshot channels",
         server().control_endpoint(),
         nowhere,
         nowhere_else,
         {"Recovery Channel (Address: " + nowhere + ", the broadcast_recovery" + answer + refused,
          "Out of Band Snapshot Channel (Address: " + nowhere_else + ", the broadcast_snapshot" +
              answer + refused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_->auth().set_broadcast_endpoints(c.control, server().broadcast_host(), c.recovery,
                                             c.snapshot);
        ASSERT_EQ(authenticate(), Error::NoError);
        LogLines::instance().clear();
        const Error error = engine_->connect(false);
        EXPECT_EQ(error.code(), Error::TIMEOUT);
        EXPECT_EQ(error.description().rfind("Timed out in CONNECT: still not connected: ", 0), 0u)
            << error.description();
        for (const std::string& channel : c.named) {
            EXPECT_TRUE(contains(error.description(), channel)) << error.description();
        }
        EXPECT_EQ(LogLines::instance().count(error.description()), 1u);  // the time-out's line
        EXPECT_FALSE(engine_->connected());  // the timed-out connect was undone
    }
}

// A command whose request went to the broadcast server and got no answer names the control
// endpoint that did not answer. The connect itself cannot tell: a peer that accepts the TCP
// connection counts as connected at once, whether or not it is a broadcast server.
TEST_F(SessionTest, ACommandTheServerDoesNotAnswerNamesTheControlEndpoint) {
    build();
    set_timeout(2);
    // Accepts TCP connections and never says a word.
    TestServers::TestListener silent(
        TestServers::process_loopback_address(0), 0,
        [](TestServers::ServerConnection& connection) { connection.wait_for_peer_close(); });
    const std::string silent_control = "tcp://" + silent.host_port();
    const struct {
        const char* name;
        std::string control;  // where the endpoints response points the control channel
        bool async;
        std::function<Error(bool async)> call;  // the outcome, once it came
        Event::EventType event;
    } cases[] = {
        {"log-in to a silent port", silent_control, false,
         [&](bool async) { return engine_->log_in(false, async); }, Event::LOGIN},
        {"asynchronous log-in to a silent port", silent_control, true,
         [&](bool async) { return engine_->log_in(false, async); }, Event::LOGIN},
        {"subscription the server holds", server().control_endpoint(), false,
         [&](bool async) {
             return engine_->subscribe("7|EQ|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME,
                                       async);
         },
         Event::SUBSCRIBE},
    };
    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, Reply::with(Reply::HOLD));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_->auth().set_broadcast_endpoints(c.control, server().broadcast_host(), "", "");
        ASSERT_EQ(authenticate(), Error::NoError);
        ASSERT_EQ(engine_->connect(false), Error::NoError);
        if (c.event != Event::LOGIN) {
            ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
        }
        LogLines::instance().clear();
        const size_t before = events_.count(c.event);
        Error error = c.call(c.async);
        if (c.async) {
            ASSERT_EQ(error, Error::NoError);
            Event event;
            ASSERT_TRUE(events_.wait(c.event, event, before));
            error = event.error();
        }
        const std::string expected = "Timed out in " + Event::to_string(c.event) +
                                     ": no answer from Control Channel (Address: " + c.control +
                                     ")";
        EXPECT_EQ(error, Error(Error::TIMEOUT, expected));
        EXPECT_EQ(LogLines::instance().count(expected), 1u);  // the time-out's line
        ASSERT_EQ(engine_->disconnect(false), Error::NoError);
    }
}

// A CONNECT that one channel refuses disconnects the others again.
TEST_F(SessionTest, AFailedConnectRollsBackEveryChannel) {
    build();
    engine_->connection_info->set_authenticated(true);
    engine_->connection_info->set_endpoint(ConsumerChannelTypes::CONTROL, "udp://127.0.0.1:1");
    engine_->connection_info->set_endpoint(ConsumerChannelTypes::RECOVERY,
                                           server().recovery_endpoint());
    engine_->connection_info->set_endpoint(ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT,
                                           server().snapshot_endpoint());
    const Error refused = engine_->connect(false);
    EXPECT_EQ(refused.code(), Error::CONNECTION_ERROR);
    EXPECT_FALSE(engine_->connected());
    for (const auto& channel : {engine_->channels->get_control_channel()->get_id(),
                                engine_->channels->get_recovery_channel()->get_id(),
                                engine_->channels->get_out_of_band_snapshot_channel()->get_id()}) {
        EXPECT_FALSE(engine_->channel_mapping->get(channel)->has_address());
    }
}

// Login H of one consumer holds the counter file in the middle of its attempt: the status line of
// its answer said 200, which moved the file from 0 to 1, and the rest of the answer is awaited.
// Login W of another consumer, given the key with force_input and counter 0 (a key rotation),
// waits for the file, and the application disconnects W's consumer or destroys it: W reads and
// writes nothing, so the file stays at 1 under H, W's AUTHENTICATE says it was cancelled, and W's
// log tells of the stop without a line of a failure. Once H has ended, its next login goes on from
// 1 and the service takes its code at once; had the file gone back, H would send the code of 0
// again, and be refused as a replay.
TEST_F(SessionTest, AnAuthenticationStoppedInTheWaitForTheCounterFileLeavesItAlone) {
    using TestServers::HttpAction;
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "W destroyed" : "W disconnected");
        engine_.reset();
        env_.reset();
        env_ = std::make_unique<LiveEnvironment>();
        env_->auth().trust_test_ca();
        const auto& account = env_->auth().options().account;
        const std::string counter_file = dir_ + "/" + account.key_id + ".data";
        const auto counter_file_holds = [&](int counter) {
            std::ifstream in(counter_file, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            return text == env_->auth().key_hex() + "\n" + std::to_string(counter);
        };
        const auto authenticate_async = [&](QXConsumerImpl& engine) {
            return engine.authenticate(env_->auth().auth_host(), account.user, account.serial,
                                       account.key_id, env_->auth().key_hex(), "0", dir_, true,
                                       true);
        };
        // H: far beyond the waits below, only the application ends its attempt.
        build();
        engine_->connection_info->set_step_time_limit(std::chrono::seconds(30));
        env_->auth().otp().push_action(HttpAction::service_answer(HttpAction::STATUS_LINE_ONLY));
        ASSERT_EQ(authenticate_async(*engine_), Error::NoError);
        const auto guard = std::chrono::steady_clock::now() + kGuard;
        while (!(env_->auth().otp().requests() == 1 && counter_file_holds(1)) &&
               std::chrono::steady_clock::now() < guard) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(counter_file_holds(1));

        // W: its wait for the file would last three minutes.
        EventLog w_events;
        auto w = std::make_unique<QXConsumerImpl>(QXConsumerOptions(), real_factories());
        w->set_event_handler(w_events.handler());
        w->connection_info->set_step_time_limit(std::chrono::seconds(30));
        LogLines::instance().clear();
        ASSERT_EQ(authenticate_async(*w), Error::NoError);
        ASSERT_TRUE(LogLines::instance().wait_for("OTP login waits up to "));
        if (destroyed) {
            w.reset();
        } else {
            EXPECT_EQ(w->disconnect(false), Error::NoError);
            Event authenticated;
            ASSERT_TRUE(w_events.wait(Event::AUTHENTICATE, authenticated));
            EXPECT_EQ(authenticated.error(),
                      Error(Error::OPERATION_FAILED, "Authentication was cancelled by disconnect"));
        }
        EXPECT_TRUE(counter_file_holds(1));
        EXPECT_EQ(LogLines::instance().count("Created a new counter file"), 0u);
        EXPECT_EQ(LogLines::instance().count("OTP login stopped waiting for the lock file"), 1u);
        EXPECT_EQ(LogLines::instance().count("Unable to lock OTP counter file"), 0u);
        EXPECT_EQ(env_->auth().otp().requests(), 1u);
        // The stop is what the application asked for: no line tells of a failure.
        EXPECT_EQ(LogLines::instance().at_least(zarn::ZARN_LOG_WARN), std::vector<std::string>{});
        w.reset();

        // H ends as the application asks, and logs in again from the file.
        EXPECT_EQ(engine_->disconnect(false), Error::NoError);
        EXPECT_TRUE(counter_file_holds(1));
        LogLines::instance().clear();
        EXPECT_EQ(authenticate(false), Error::NoError);
        EXPECT_EQ(LogLines::instance().count("Attempt #"), 0u);
        EXPECT_TRUE(counter_file_holds(2));
    }
}

// A caller whose time-out falls while the counter file is being written, after the status line
// of the OTP service's answer judged the code (200: taken, 401: refused), is told what the status
// judged and that the file is being moved on, in its error and in the time-out's line, not that
// no answer came. The authentication goes on once the write is done, and the file moves on.
TEST_F(SessionTest, ATimeOutDuringTheCounterFilesWriteSaysWhatTheStatusJudged) {
    using TestServers::HttpAction;
    build();
    ASSERT_EQ(authenticate(), Error::NoError);  // the file at 1: the next write is the judged one
    const auto& account = env_->auth().options().account;
    const std::string counter_file = dir_ + "/" + account.key_id + ".data";
    const std::string otp_host = "otp host " + env_->auth().options().otp_host + ":443";
    const struct {
        const char* name;
        bool async;
        std::vector<HttpAction> answers;  // the service's own answers follow
        std::string judged;
        int64_t counter_after;
    } cases[] = {
        {"200",
         false,
         {},
         "200 (OK): the OTP service took the code of counter 1, and the counter file is being "
         "moved on to 2",
         2},
        // The next attempt's code is taken.
        {"401, asynchronous",
         true,
         {HttpAction::respond(401)},
         "401 (Unauthorized): the OTP service refused the code of counter 2, and the counter file "
         "is being moved on to 3",
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const HttpAction& answer : c.answers) {
            env_->auth().otp().push_action(answer);
        }
        auto in_write = std::make_shared<test_support::Gate>();
        auto release = std::make_shared<test_support::Gate>();
        auto first = std::make_shared<std::atomic<bool>>(true);
        engine_->connection_info->set_before_counter_file_write([in_write, release, first] {
            if (first->exchange(false)) {
                in_write->open();
                release->wait();
            }
        });
        // Far beyond what discovery, the handshake and the status line take, loaded or not (tens
        // of milliseconds); the write is held until the caller has timed out.
        set_timeout(3);
        LogLines::instance().clear();
        const size_t before = events_.count(Event::AUTHENTICATE);
        Error error = engine_->authenticate(env_->auth().auth_host(), account.user, account.serial,
                                            account.key_id, env_->auth().key_hex(), "0", dir_,
                                            false, c.async);
        if (c.async) {
            ASSERT_EQ(error, Error::NoError);
            Event event;
            ASSERT_TRUE(events_.wait(Event::AUTHENTICATE, event, before));
            error = event.error();
        }
        ASSERT_TRUE(in_write->wait());  // the time-out fell during the write
        const std::string timed_out = "Timed out in AUTHENTICATE: no whole answer from " +
                                      otp_host + "; the answer's status was " + c.judged;
        EXPECT_EQ(error, Error(Error::TIMEOUT, timed_out));
        EXPECT_EQ(LogLines::instance().count(timed_out), 1u);
        release->open();
        set_timeout(30);
        drain();
        EXPECT_TRUE(engine_->authenticated());
        std::ifstream in(counter_file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(text, env_->auth().key_hex() + "\n" + std::to_string(c.counter_after));
    }
    engine_->connection_info->set_before_counter_file_write(nullptr);
}

}  // namespace
}  // namespace Norvane::Quessel
