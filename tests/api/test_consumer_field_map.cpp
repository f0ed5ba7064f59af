// The field map that decodes the records, as a new application meets it: a dictionary loaded
// (empty) by the first message, before the log-in fetched the server's field map, is filled by
// that fetch, so the records that follow carry their fields; a dictionary that already holds
// other fields is kept, with a warning that says how to reload it.
//
// The test servers share the process, and with it the dictionary: the broadcast server builds
// its records with the fields the dictionary knows when they are sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "QXConsumer.h"
#include "md/MD_FieldMap.h"
#include "support/ConsumerTestSupport.h"

namespace Norvane::Quessel {
namespace {

using consumer_test_support::ConsumerSessionTest;
using TestServers::BroadcastServer;

// The dictionary's default load looks only in ./etc of the test's own working directory, where
// nothing is until the log-in saves the server's field map. The dictionary of the previous test
// goes before this test's servers start: only a replacement in one step (as the consumer makes
// it) may happen while they run.
class FieldMapFetchTest : public ConsumerSessionTest {
protected:
    void SetUp() override {
        if (const char* path = std::getenv("CONFIG_PATH")) {
            saved_config_path_ = path;
        }
        setenv("CONFIG_PATH", "./etc", 1);
        MD::MD_FieldMap::destroy();
        install_before_servers();
        ConsumerSessionTest::SetUp();
    }
    virtual void install_before_servers() {}
    void TearDown() override {
        ConsumerSessionTest::TearDown();
        if (saved_config_path_) {
            setenv("CONFIG_PATH", saved_config_path_->c_str(), 1);
        } else {
            unsetenv("CONFIG_PATH");
        }
    }

    // Authenticated and connected, then logged in asking for the field map, with etc/ ready
    // for it.
    void log_in_with_files() {
        ASSERT_EQ(mkdir("etc", 0755), 0);
        ASSERT_EQ(authenticate(), Error::NoError);
        ASSERT_EQ(consumer_->connect(), Error::NoError);
        ASSERT_EQ(consumer_->log_in(true), Error::NoError);
    }

    // Subscribes to the two instruments of 7|EQ|GB| with a snapshot and waits for its end; the
    // snapshot records, and the updates published after it, then wait in the data log.
    void subscribe_with_snapshot(Event& complete) {
        hold_snapshot_ends();
        ASSERT_EQ(consumer_->subscribe("7|EQ|GB|", QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME),
                  Error::NoError);
        release_snapshot_ends();
        ASSERT_TRUE(events_.wait_type(Event::SNAPSHOT_COMPLETE, complete));
    }

    std::optional<std::string> saved_config_path_;
};

TEST_F(FieldMapFetchTest, ADictionaryLoadedEmptyBeforeTheLogInIsFilledByTheFetch) {
    // What any message made or decoded before the log-in does.
    ASSERT_EQ(MD::MD_FieldMap::instance().size(), 0);
    build(2);
    log_in_with_files();

    Event complete;
    subscribe_with_snapshot(complete);
    EXPECT_EQ(complete.error(), Error::NoError);
    server().publish({"7|EQ|GB|"}, 3);
    const std::vector<std::string> gb = server().instruments("7|EQ|GB|");
    ASSERT_EQ(gb.size(), 2u);
    // Every record carries its fields: the snapshot's update number 0, then 1, 2 and 3.
    ASSERT_TRUE(dispatch_until([&] {
        return consumer_test_support::snapshot_then_updates(data_.of(QXConsumer::MARKET_DATA), gb,
                                                            3);
    })) << consumer_test_support::snapshot_then_updates(data_.of(QXConsumer::MARKET_DATA), gb, 3)
               .message();
    EXPECT_EQ(MD::MD_FieldMap::instance().nameToId("MSG_GENESIS"), 1409);
    ASSERT_EQ(consumer_->disconnect(), Error::NoError);
}

// A log-in that asks for files ends once the fetched field map is loaded: an application looks
// its fields up as soon as log_in(true) returns, or in its LOGIN event, without waiting.
class FieldMapAtLogInTest : public FieldMapFetchTest, public ::testing::WithParamInterface<bool> {
protected:
    // What the dictionary held when the LOGIN event came, read on the event thread.
    struct AtLogIn {
        std::mutex mutex;
        std::condition_variable cv;
        bool came = false;
        Error error;
        unsigned fields = 0;
        bool found_bid = false;

        static void on_event(const Event& event, void* closure) {
            auto* self = static_cast<AtLogIn*>(closure);
            if (event.type() != Event::LOGIN) {
                return;
            }
            const MD::MD_FieldMap& map = MD::MD_FieldMap::instance();
            std::lock_guard<std::mutex> lock(self->mutex);
            self->came = true;
            self->error = event.error();
            self->fields = map.size();
            self->found_bid = map.findByName("BID") != map.end();
            self->cv.notify_all();
        }
        bool wait() {
            std::unique_lock<std::mutex> lock(mutex);
            return cv.wait_for(lock, consumer_test_support::kGuard, [this] { return came; });
        }
    };
};

TEST_P(FieldMapAtLogInTest, TheFetchedMapIsLoadedWhenTheLogInEnds) {
    const bool async = GetParam();
    build();
    ASSERT_EQ(mkdir("etc", 0755), 0);
    ASSERT_EQ(authenticate(), Error::NoError);
    ASSERT_EQ(consumer_->connect(), Error::NoError);
    if (async) {
        AtLogIn at_log_in;
        consumer_->event_cb(&AtLogIn::on_event, &at_log_in);
        consumer_->log_in_async(true);
        ASSERT_TRUE(at_log_in.wait());
        consumer_->event_cb(&consumer_test_support::EventRecorder::on_event, &events_);
        std::lock_guard<std::mutex> lock(at_log_in.mutex);
        EXPECT_EQ(at_log_in.error, Error::NoError);
        EXPECT_EQ(at_log_in.fields, 10u);
        EXPECT_TRUE(at_log_in.found_bid);
    } else {
        ASSERT_EQ(consumer_->log_in(true), Error::NoError);
        // At once: no sleep, no wait.
        EXPECT_EQ(MD::MD_FieldMap::instance().size(), 10);
        EXPECT_EQ(MD::MD_FieldMap::instance().nameToId("BID"), 22);
    }
    ASSERT_EQ(consumer_->disconnect(), Error::NoError);
}

INSTANTIATE_TEST_SUITE_P(Fetch, FieldMapAtLogInTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Asynchronous" : "Synchronous";
                         });

// A dictionary that holds fields already is kept: when the fetched file says otherwise, one
// warning says how to change over; when it says the same, nothing is logged.
struct InUseCase {
    const char* label;
    std::string in_use;
    bool warned;
};

class FieldMapInUseTest : public FieldMapFetchTest,
                          public ::testing::WithParamInterface<InUseCase> {
protected:
    void install_before_servers() override {
        ASSERT_TRUE(BroadcastServer::install_field_map(GetParam().in_use));
    }
};

TEST_P(FieldMapInUseTest, IsKeptAndADifferentFetchIsWarnedAbout) {
    const std::string warning = "etc/field_map.txt differs from the field map in use";
    const MD::MD_FieldMap* in_use = &MD::MD_FieldMap::instance();
    const unsigned short fields = in_use->size();
    ASSERT_NE(fields, 0);
    build();
    log_in_with_files();
    Event complete;
    subscribe_with_snapshot(complete);  // queued behind the fetch, so it has been handled
    EXPECT_EQ(complete.error(), Error::NoError);
    const auto lines = consumer_test_support::LogRecorder::instance().lines_with(warning);
    EXPECT_EQ(lines.size(), GetParam().warned ? 1u : 0u);
    if (!lines.empty()) {
        EXPECT_NE(lines[0].find("MD::MD_FieldMap::reload_text(\"etc/field_map.txt\")"),
                  std::string::npos)
            << lines[0];
    }
    EXPECT_EQ(&MD::MD_FieldMap::instance(), in_use);
    EXPECT_EQ(MD::MD_FieldMap::instance().size(), fields);
    ASSERT_EQ(consumer_->disconnect(), Error::NoError);
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, FieldMapInUseTest,
    ::testing::Values(InUseCase{"TheSameFields", BroadcastServer::default_field_map(), false},
                      InUseCase{"OneFieldMore",
                                BroadcastServer::default_field_map() + "EXTRA 2000 INT\n", true}),
    [](const ::testing::TestParamInfo<InUseCase>& info) { return info.param.label; });

// Records decoded while the dictionary holds no field lose every field: the consumer's log
// says so once, and records decoded with fields afterwards add nothing to it.
TEST_F(FieldMapFetchTest, RecordsDecodedWithAnEmptyDictionaryAreReportedOnce) {
    const std::string warning = "Received records are decoded with a field map that holds no field";
    ASSERT_EQ(MD::MD_FieldMap::instance().size(), 0);
    build(2);
    log_in();  // without asking for files
    ASSERT_EQ(consumer_->subscribe("7|EQ|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    const std::vector<std::string> instruments = server().instruments("7|EQ|");
    ASSERT_EQ(instruments.size(), 4u);
    // Each instrument's updates, as the data callback read their numbers: -1 without fields.
    auto numbers_arrived = [&](size_t count, long long number) {
        return dispatch_until([&] {
            auto received = data_.of(QXConsumer::MARKET_DATA);
            for (const std::string& instrument : instruments) {
                const std::vector<long long>& numbers = received[instrument];
                if (std::count(numbers.begin(), numbers.end(), number) <
                    static_cast<std::ptrdiff_t>(count)) {
                    return false;
                }
            }
            return true;
        });
    };
    server().publish({"7|EQ|"}, 3);
    ASSERT_TRUE(numbers_arrived(3, -1));
    const auto lines = consumer_test_support::LogRecorder::instance().lines_with(warning);
    ASSERT_EQ(lines.size(), 1u);
    // The line says where the map was looked for, under the search path in use, and how the
    // log-in fetches it.
    for (const char* part :
         {"No field map was loaded", "field_map.txt, message/field_map.txt and FieldDefinition.xml",
          "CONFIG_PATH \"./etc\"", "log_in(true)", "etc/field_map.txt"}) {
        EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in: " << lines[0];
    }

    const std::string path = dir_->path() + "/field_map.txt";
    std::ofstream(path) << BroadcastServer::default_field_map();
    ASSERT_EQ(MD::MD_FieldMap::load_text_if_empty(path), MD::MD_FieldMap::LOADED);
    server().publish({"7|EQ|"}, 1);
    ASSERT_TRUE(numbers_arrived(1, 4));
    EXPECT_EQ(consumer_test_support::LogRecorder::instance().lines_with(warning).size(), 1u);
    ASSERT_EQ(consumer_->disconnect(), Error::NoError);
}

}  // namespace
}  // namespace Norvane::Quessel
