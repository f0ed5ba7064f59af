// The engine against the test servers, requests beside subscriptions: a recovery of a time range,
// an out-of-band snapshot and a file, refused before log-in and carried through permission,
// channel subscription and response after it, their data reaching the application's callbacks
// and their end one completion event with its count; every way the server can refuse them. Then
// the field map that a log-in asking for files saves under etc/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/EngineSessionSupport.h"

namespace Norvane::Quessel {
namespace {

using namespace engine_test_support;

const ::testing::Environment* const field_map_environment =
    ::testing::AddGlobalTestEnvironment(new FieldMapEnvironment);

constexpr const char* kTopic = "7|EQ|";  // four of the server's six instruments

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

using RequestsTest = LiveSessionTest;

TEST_F(RequestsTest, BeforeLogInEachRequestIsRefusedAndTheFileRequestKeepsItsName) {
    build();
    std::string contents = "unchanged";
    struct Case {
        const char* name;
        std::function<Error(bool async)> submit;
        Event::EventType type;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"recover",
         [&](bool async) { return engine_->recover(kTopic, 0, 10, QXConsumer::REAL_TIME, async); },
         Event::RECOVER, "Must be logged in before issuing recover request"},
        {"request_snapshot",
         [&](bool async) { return engine_->request_snapshot(kTopic, QXConsumer::DELAYED, async); },
         Event::REQUEST_SNAPSHOT, "Must be logged in before issuing snapshot request"},
        {"request_file",
         [&](bool async) { return engine_->request_file("field_map.txt", contents, async); },
         Event::REQUEST_FILE, "Must be logged in before requesting a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.submit(false), Error(Error::INVALID, c.text));
        EXPECT_EQ(c.submit(true), Error::NoError);
        Event event;
        ASSERT_TRUE(events_.wait(c.type, event));
        EXPECT_EQ(event.error(), Error(Error::INVALID, c.text));
        if (c.type == Event::REQUEST_FILE) {
            EXPECT_EQ(event.get_value("FILENAME"), "field_map.txt");
        }
    }
    EXPECT_EQ(contents, "unchanged");
    EXPECT_TRUE(server().connections().empty());
}

TEST_F(RequestsTest, AfterLogInEachRequestDeliversItsDataThenOneCompletion) {
    build();
    log_in();
    const size_t instruments = server().instruments(kTopic).size();
    ASSERT_EQ(instruments, 4u);
    // History for the recovery: three updates of every instrument.
    server().publish({}, 3);
    ASSERT_TRUE(server().wait_for([&] { return server().published() >= 18; }));

    // Recovery of everything so far: the records, then RECOVERY_COMPLETE with their count.
    ASSERT_EQ(engine_->recover(kTopic, 0, LLONG_MAX, QXConsumer::REAL_TIME, false), Error::NoError);
    Event complete;
    ASSERT_TRUE(events_.wait(Event::RECOVERY_COMPLETE, complete));
    EXPECT_EQ(complete.error(), Error::NoError);
    EXPECT_EQ(complete.get_value("TOPIC"), kTopic);
    EXPECT_EQ(complete.get_value("MESSAGECOUNT"), std::to_string(3 * instruments));
    ASSERT_TRUE(dispatch_until([&] { return received_.count(QXConsumer::RECOVERY) >= 12; }));
    for (const auto& topic : received_.of(QXConsumer::RECOVERY)) {
        ASSERT_EQ(topic.second.size(), 3u) << topic.first;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(topic.second[i], static_cast<long long>(i + 1));
        }
    }
    EXPECT_TRUE(engine_->recovery_topics.empty());

    // Out-of-band snapshot: one record per instrument, then SNAPSHOT_COMPLETE.
    ASSERT_EQ(engine_->request_snapshot(kTopic, QXConsumer::REAL_TIME, false), Error::NoError);
    Event snapshot;
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, snapshot));
    EXPECT_EQ(snapshot.error(), Error::NoError);
    EXPECT_EQ(snapshot.get_value("TOPIC"), kTopic);
    EXPECT_EQ(snapshot.get_value("SNAPSHOTCOUNT"), std::to_string(instruments));
    ASSERT_TRUE(dispatch_until(
        [&] { return received_.count(QXConsumer::OUT_OF_BAND_SNAPSHOT) >= instruments; }));
    for (const auto& topic : received_.of(QXConsumer::OUT_OF_BAND_SNAPSHOT)) {
        EXPECT_EQ(topic.second, std::vector<long long>{3}) << topic.first;
    }

    // A file: its text, synchronously and as the event's CONTENTS.
    std::string contents;
    EXPECT_EQ(engine_->request_file("field_map.txt", contents, false), Error::NoError);
    EXPECT_EQ(contents, BroadcastServer::default_field_map());
    ASSERT_EQ(engine_->request_file("field_map.txt", contents, true), Error::NoError);
    Event file;
    ASSERT_TRUE(events_.wait(Event::REQUEST_FILE, file));
    EXPECT_EQ(file.error(), Error::NoError);
    EXPECT_EQ(file.get_value("CONTENTS"), BroadcastServer::default_field_map());
    EXPECT_EQ(file.get_value("FILENAME"), "field_map.txt");

    // Nothing was written: only the automatic request saves a file.
    struct stat info;
    EXPECT_NE(stat("etc", &info), 0);
}

// Each way the server can refuse or spoil a request, and what the request's caller gets.
TEST_F(RequestsTest, RefusalsOfTheServerReachTheCallerWithTheirCodes) {
    build();
    log_in();
    using Reply = BroadcastServer::Reply;
    using End = BroadcastServer::StreamEnd;
    enum Request { RECOVER, SNAPSHOT, FILE };
    struct Case {
        const char* name;
        Request request;
        BroadcastServer::Step step;  // the answer replaced
        Reply reply;
        Error::ErrorCode code;
        std::string text;  // the start of the error's text
    };
    const std::vector<Case> cases = {
        {"recovery permission refused", RECOVER, BroadcastServer::RECOVERY_PERMISSION,
         Reply::refuse("NO_ENTITLEMENT", "not for you"), Error::EXTERNAL_ERROR,
         "NO_ENTITLEMENT: not for you"},
        {"recovery response refused", RECOVER, BroadcastServer::RECOVERY_RESPONSE,
         Reply::refuse("RECOVERY_FAILED", "gone"), Error::EXTERNAL_ERROR, "RECOVERY_FAILED: gone"},
        {"recovery one-time topic undecryptable", RECOVER, BroadcastServer::RECOVERY_PERMISSION,
         Reply::with(Reply::BAD_ONE_TIME_TOPIC), Error::OPERATION_FAILED, "Error "},
        {"recovery one-time topic empty", RECOVER, BroadcastServer::RECOVERY_PERMISSION,
         Reply::with(Reply::EMPTY_ONE_TIME_TOPIC), Error::OPERATION_FAILED,
         std::string("Empty one time topic for recovery of ") + kTopic},
        {"snapshot permission refused", SNAPSHOT, BroadcastServer::SNAPSHOT_PERMISSION,
         Reply::refuse("NO_ENTITLEMENT", "no"), Error::EXTERNAL_ERROR, "NO_ENTITLEMENT: no"},
        {"snapshot response refused", SNAPSHOT, BroadcastServer::SNAPSHOT_RESPONSE,
         Reply::refuse("SNAPSHOT_FAILED", "busy"), Error::EXTERNAL_ERROR, "SNAPSHOT_FAILED: busy"},
        {"snapshot one-time topic undecryptable", SNAPSHOT, BroadcastServer::SNAPSHOT_PERMISSION,
         Reply::with(Reply::BAD_ONE_TIME_TOPIC), Error::OPERATION_FAILED, "Error "},
        {"snapshot one-time topic empty", SNAPSHOT, BroadcastServer::SNAPSHOT_PERMISSION,
         Reply::with(Reply::EMPTY_ONE_TIME_TOPIC), Error::OPERATION_FAILED,
         std::string("Empty one time topic for out of band shapshot for ") + kTopic},
        {"file refused", FILE, BroadcastServer::CONFIGURATION, Reply::refuse("NO_FILE", "none"),
         Error::NOT_FOUND, "Unable to request field_map.txt, NO_FILE: none"},
        {"request response OK", FILE, BroadcastServer::CONFIGURATION,
         Reply::request_response("OK", "fine"), Error::INVALID, "OK: fine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().set_reply(c.step, c.reply);
        std::string contents = "unchanged";
        Error result;
        if (c.request == RECOVER) {
            result = engine_->recover(kTopic, 0, LLONG_MAX, QXConsumer::REAL_TIME, false);
        } else if (c.request == SNAPSHOT) {
            result = engine_->request_snapshot(kTopic, QXConsumer::REAL_TIME, false);
        } else {
            result = engine_->request_file("field_map.txt", contents, false);
        }
        server().set_reply(c.step, Reply());
        EXPECT_EQ(result.code(), c.code);
        EXPECT_TRUE(starts_with(result.description(), c.text)) << result.description();
        EXPECT_EQ(contents, "unchanged");
        drain();
        // A refused request leaves no grant behind, whichever step refused it.
        EXPECT_TRUE(engine_->recovery_topics.empty());
        EXPECT_TRUE(engine_->snapshot_topics.empty());
    }
    EXPECT_EQ(LogLines::instance().count("decrypting one time topic for recovery of " +
                                         std::string(kTopic)),
              1u);
    EXPECT_EQ(events_.count(Event::RECOVERY_COMPLETE) + events_.count(Event::SNAPSHOT_COMPLETE),
              0u);
    EXPECT_TRUE(engine_->logged_in());

    // Ends that do not match: a count the records do not reach, an out-of-band error.
    server().publish({}, 2);
    ASSERT_TRUE(server().wait_for([&] { return server().published() >= 12; }));
    server().set_stream_end(BroadcastServer::RECOVERY, End{End::COMPLETE, 1, ""});
    ASSERT_EQ(engine_->recover(kTopic, 0, LLONG_MAX, QXConsumer::REAL_TIME, false), Error::NoError);
    Event recovery;
    ASSERT_TRUE(events_.wait(Event::RECOVERY_COMPLETE, recovery));
    EXPECT_EQ(recovery.error().code(), Error::OPERATION_FAILED);
    EXPECT_TRUE(starts_with(recovery.error().description(),
                            "Received 8 recovery messages for " + std::string(kTopic) + " ("));
    EXPECT_NE(recovery.error().description().find("), but was expecting 9"), std::string::npos);
    EXPECT_EQ(recovery.get_value("MESSAGECOUNT"), "8");

    server().set_stream_end(BroadcastServer::OUT_OF_BAND_SNAPSHOT, End{End::COMPLETE, 2, ""});
    ASSERT_EQ(engine_->request_snapshot(kTopic, QXConsumer::REAL_TIME, false), Error::NoError);
    Event short_snapshot;
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, short_snapshot));
    EXPECT_EQ(short_snapshot.error().code(), Error::OPERATION_FAILED);
    EXPECT_NE(short_snapshot.error().description().find("), but was expecting 6"),
              std::string::npos);
    EXPECT_EQ(short_snapshot.get_value("SNAPSHOTCOUNT"), "4");

    server().set_stream_end(BroadcastServer::OUT_OF_BAND_SNAPSHOT,
                            End{End::ERROR, 0, "snapshot store offline"});
    ASSERT_EQ(engine_->request_snapshot(kTopic, QXConsumer::REAL_TIME, false), Error::NoError);
    Event failed_snapshot;
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, failed_snapshot, 1));
    EXPECT_EQ(failed_snapshot.error().code(), Error::OPERATION_FAILED);
    EXPECT_TRUE(starts_with(failed_snapshot.error().description(),
                            "Failed to receive snapshots for " + std::string(kTopic) + " ("));
    EXPECT_NE(failed_snapshot.error().description().find("): snapshot store offline"),
              std::string::npos);
    drain();
    EXPECT_TRUE(engine_->snapshot_topics.empty());
}

// A recovery or out-of-band snapshot is granted a one-time topic, to which the engine subscribes
// its channel. The grant is given back (the channel unsubscribes) when the stream ends, when the
// server refuses the request after granting it, and when the connection closes; a grant given
// back is not subscribed to again by the next connection.
TEST_F(RequestsTest, EveryGrantIsGivenBackAtItsEndOnARefusalAndWhenTheConnectionCloses) {
    build();
    log_in();
    server().publish({}, 2);
    ASSERT_TRUE(server().wait_for([&] { return server().published() >= 12; }));
    using End = BroadcastServer::StreamEnd;
    using Reply = BroadcastServer::Reply;
    using Stream = BroadcastServer::Stream;
    struct Case {
        const char* name;
        Stream stream;
        End end;
        BroadcastServer::Step refused;  // kStepCount: none
        Error::ErrorCode code;
    };
    const std::vector<Case> cases = {
        {"recovery ends", BroadcastServer::RECOVERY, End(), BroadcastServer::kStepCount,
         Error::SUCCESS},
        {"snapshot ends", BroadcastServer::OUT_OF_BAND_SNAPSHOT, End(), BroadcastServer::kStepCount,
         Error::SUCCESS},
        {"snapshot fails", BroadcastServer::OUT_OF_BAND_SNAPSHOT, End{End::ERROR, 0, "offline"},
         BroadcastServer::kStepCount, Error::SUCCESS},
        {"recovery refused", BroadcastServer::RECOVERY, End(), BroadcastServer::RECOVERY_RESPONSE,
         Error::EXTERNAL_ERROR},
        {"snapshot refused", BroadcastServer::OUT_OF_BAND_SNAPSHOT, End(),
         BroadcastServer::SNAPSHOT_RESPONSE, Error::EXTERNAL_ERROR},
    };
    auto request = [&](Stream stream) {
        return stream == BroadcastServer::RECOVERY
                   ? engine_->recover(kTopic, 0, LLONG_MAX, QXConsumer::REAL_TIME, false)
                   : engine_->request_snapshot(kTopic, QXConsumer::REAL_TIME, false);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server().stream_subscriptions(c.stream).size();
        server().set_stream_end(c.stream, c.end);
        if (c.refused != BroadcastServer::kStepCount) {
            server().set_reply(c.refused, Reply::refuse("FAILED", "no"));
        }
        EXPECT_EQ(request(c.stream).code(), c.code);
        server().set_reply(
            c.refused == BroadcastServer::kStepCount ? BroadcastServer::LOGIN : c.refused, Reply());
        server().set_stream_end(c.stream, End());
        ASSERT_TRUE(server().wait_for(
            [&] { return server().stream_subscriptions(c.stream).size() >= before + 2; }));
        const auto seen = server().stream_subscriptions(c.stream);
        ASSERT_EQ(seen.size(), before + 2);
        EXPECT_TRUE(seen[before].first);
        EXPECT_FALSE(seen[before + 1].first);
        EXPECT_EQ(seen[before + 1].second, seen[before].second);
    }
    drain();
    EXPECT_TRUE(engine_->recovery_topics.empty());
    EXPECT_TRUE(engine_->snapshot_topics.empty());

    // Cut off by a closed connection: the end of this recovery never comes.
    server().set_stream_end(BroadcastServer::RECOVERY, End{End::WITHHOLD, 0, ""});
    const size_t before = server().stream_subscriptions(BroadcastServer::RECOVERY).size();
    ASSERT_EQ(request(BroadcastServer::RECOVERY), Error::NoError);
    const std::string cut_off =
        server().stream_subscriptions(BroadcastServer::RECOVERY)[before].second;
    ASSERT_EQ(engine_->disconnect(false), Error::NoError);
    EXPECT_TRUE(engine_->recovery_topics.empty());
    server().set_stream_end(BroadcastServer::RECOVERY, End());
    log_in();
    // A new recovery: its subscription comes after anything the reconnected channel sent again.
    ASSERT_EQ(request(BroadcastServer::RECOVERY), Error::NoError);
    size_t subscribed = 0;
    for (const auto& seen : server().stream_subscriptions(BroadcastServer::RECOVERY)) {
        subscribed += seen.first && seen.second == cut_off;
    }
    EXPECT_EQ(subscribed, 1u);
}

// One table: what a log-in asking for files leaves in etc/field_map.txt.
TEST_F(RequestsTest, ALogInAskingForFilesSavesTheFieldMapWhole) {
    const std::string old_text = "OLD 1 INT\n";
    struct Case {
        const char* name;
        bool make_folder;
        bool refuse;
        std::string expected_file;  // empty: no file
        std::string line;           // the line that ends the save
    };
    const std::vector<Case> cases = {
        {"written", true, false, BroadcastServer::default_field_map(), "Updated etc/field_map.txt"},
        {"no etc folder", false, false, "", "Unable to open etc/field_map.txt"},
        {"refused: the old file stays", true, true, old_text,
         "Error 3 requesting field_map.txt: Unable to request field_map.txt, NO_FILE: none"},
    };
    build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system("rm -rf etc"), 0);
        if (c.make_folder) {
            ASSERT_EQ(mkdir("etc", 0755), 0);
            std::ofstream("etc/field_map.txt") << old_text;
        }
        server().set_reply(BroadcastServer::CONFIGURATION,
                           c.refuse ? BroadcastServer::Reply::refuse("NO_FILE", "none")
                                    : BroadcastServer::Reply());
        LogLines::instance().clear();
        log_in(true);
        ASSERT_TRUE(LogLines::instance().wait_for(c.line));
        EXPECT_TRUE(engine_->logged_in());  // the session goes on either way
        if (c.expected_file.empty()) {
            struct stat info;
            EXPECT_NE(stat("etc/field_map.txt", &info), 0);
        } else {
            EXPECT_EQ(read_file("etc/field_map.txt"), c.expected_file);
        }
        // Nothing but the file itself is left in etc/.
        EXPECT_EQ(std::system("test -z \"$(ls -A etc 2>/dev/null | grep -v '^field_map.txt$')\""),
                  0);
        ASSERT_EQ(engine_->disconnect(false), Error::NoError);
    }
}

// A log-in that asks for files ends once its fetch has ended, synchronous or not: the line that
// ends the save is in the log when the caller learns the outcome. The log-in succeeds also when
// the fetch or the save failed, and a warning then says that the session goes on without the
// server's field map, and why.
TEST_F(RequestsTest, ALogInAskingForFilesEndsOnceItsFetchHasEnded) {
    const std::string without = "Logged in without the server's field map: ";
    struct Case {
        const char* name;
        bool make_folder;
        bool refuse;
        std::string line;     // the line that ends the save
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"written", true, false, "Updated etc/field_map.txt", ""},
        {"no etc folder", false, false,
         "Unable to open etc/field_map.txt: No such file or directory",
         without + "Unable to open etc/field_map.txt: No such file or directory"},
        {"refused", true, true,
         "Error 3 requesting field_map.txt: Unable to request field_map.txt, NO_FILE: none",
         without + "Error 3 requesting field_map.txt: Unable to request field_map.txt, NO_FILE: "
                   "none"},
    };
    // The log as it stood when the outcome came, taken on the thread that received it.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable cv;
        bool came = false;
        Error error;
        std::vector<std::string> lines;

        void take(const Error& outcome) {
            std::lock_guard<std::mutex> lock(mutex);
            came = true;
            error = outcome;
            lines = LogLines::instance().all();
            cv.notify_all();
        }
        static void on_event(const Event& event, void* closure) {
            if (event.type() == Event::LOGIN) {
                static_cast<Outcome*>(closure)->take(event.error());
            }
        }
        bool wait() {
            std::unique_lock<std::mutex> lock(mutex);
            return cv.wait_for(lock, kGuard, [this] { return came; });
        }
        size_t count(const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            return static_cast<size_t>(std::count_if(
                lines.begin(), lines.end(),
                [&](const std::string& line) { return line.find(text) != std::string::npos; }));
        }
    };
    build();
    // Six sessions: after the first, the counter file goes on from where the last one left it.
    const auto& account = env_->auth().options().account;
    bool first = true;
    for (const Case& c : cases) {
        for (const bool async : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (async ? ", asynchronous" : ", synchronous"));
            ASSERT_EQ(std::system("rm -rf etc"), 0);
            if (c.make_folder) {
                ASSERT_EQ(mkdir("etc", 0755), 0);
            }
            server().set_reply(BroadcastServer::CONFIGURATION,
                               c.refuse ? BroadcastServer::Reply::refuse("NO_FILE", "none")
                                        : BroadcastServer::Reply());
            LogLines::instance().clear();
            ASSERT_EQ(engine_->authenticate(env_->auth().auth_host(), account.user, account.serial,
                                            account.key_id, env_->auth().key_hex(), "0", dir_,
                                            first, false),
                      Error::NoError);
            first = false;
            ASSERT_EQ(engine_->connect(false), Error::NoError);
            Outcome outcome;
            if (async) {
                ASSERT_EQ(engine_->log_in(true, true, {&Outcome::on_event, &outcome}),
                          Error::NoError);
                ASSERT_TRUE(outcome.wait());
            } else {
                outcome.take(engine_->log_in(true, false));
            }
            EXPECT_EQ(outcome.error, Error::NoError);
            EXPECT_TRUE(engine_->logged_in());
            // The line, and the warning that names it again.
            EXPECT_EQ(outcome.count(c.line), c.warning.empty() ? 1u : 2u);
            EXPECT_EQ(outcome.count(without), c.warning.empty() ? 0u : 1u);
            if (!c.warning.empty()) {
                EXPECT_EQ(outcome.count(c.warning), 1u);
            }
            ASSERT_EQ(engine_->disconnect(false), Error::NoError);
        }
    }
}

// The save writes the one file the engine asks for by itself, whatever name an event carries.
TEST_F(RequestsTest, TheSaveWritesNoOtherName) {
    ASSERT_EQ(mkdir("etc", 0755), 0);
    const std::vector<std::string> names = {"other.txt", "../field_map.txt", "etc/field_map.txt",
                                            "field_map.txt/..", ""};
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        Event event;
        event.init(Event::REQUEST_FILE, boost::uuids::uuid{}, Error::NoError,
                   {{"FILENAME", names[i]}, {"CONTENTS", "X 1 INT\n"}}, EventHandler{});
        QXConsumerImpl::save_requested_file(event, nullptr);
        EXPECT_EQ(LogLines::instance().count("Refusing to write requested file "), i + 1);
    }
    EXPECT_EQ(std::system("test -z \"$(ls -A etc)\" && test ! -e field_map.txt"), 0);
}

TEST_F(RequestsTest, ALogInWithoutFilesRequestsNone) {
    build();
    log_in(false);
    drain();
    const std::vector<std::string> connections = server().connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(server().count_requests(connections[0], "configuration_request"), 0u);
}

}  // namespace
}  // namespace Norvane::Quessel
