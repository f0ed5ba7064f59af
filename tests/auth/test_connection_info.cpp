// The session state: initial values, endpoints, the authentication reset and the all-connected
// rule over the components' reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "auth/ConnectionInfo.h"
#include "auth/HostNameLookup.h"
#include "channels/ChannelMapping.h"
#include "otp/HostResolver.h"
#include "testservers/JsonText.h"

namespace Norvane::Quessel {
namespace {

using Channel = ConsumerChannelTypes::Channel;

TEST(ConnectionInfo, StartsWithNothing) {
    ConnectionInfo info(std::make_shared<ChannelMapping>());
    EXPECT_FALSE(info.authenticated());
    EXPECT_FALSE(info.connected());
    EXPECT_FALSE(info.logged_in());
    EXPECT_TRUE(info.get_connection_id().is_nil());
    EXPECT_EQ(info.get_control_endpoint(), "");
    for (const Channel type :
         {ConsumerChannelTypes::CONTROL, ConsumerChannelTypes::RECOVERY,
          ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT, ConsumerChannelTypes::MARKET_DATA}) {
        std::string text = "unchanged";
        EXPECT_FALSE(info.get_endpoint(type, text));
        EXPECT_EQ(text, "unchanged");
    }
    EXPECT_FALSE(info.all_channels_connected());
}

TEST(ConnectionInfo, EndpointsByType) {
    ConnectionInfo info(std::make_shared<ChannelMapping>());
    info.set_endpoint(ConsumerChannelTypes::CONTROL, "tcp://control:5000");
    info.set_endpoint(ConsumerChannelTypes::RECOVERY, "tcp://recovery:5001");
    info.set_endpoint(ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT, "tcp://snapshot:5002");
    info.set_endpoint(ConsumerChannelTypes::MARKET_DATA, "tcp://broadcast");
    std::string text;
    EXPECT_EQ(info.get_control_endpoint(), "tcp://control:5000");
    EXPECT_FALSE(info.get_endpoint(ConsumerChannelTypes::CONTROL, text));
    EXPECT_TRUE(info.get_recovery_endpoint(text));
    EXPECT_EQ(text, "tcp://recovery:5001");
    EXPECT_TRUE(info.get_snapshot_endpoint(text));
    EXPECT_EQ(text, "tcp://snapshot:5002");
    EXPECT_TRUE(info.get_market_data_host(text));
    EXPECT_EQ(text, "tcp://broadcast");
    info.set_endpoint(ConsumerChannelTypes::RECOVERY, "");
    text = "kept";
    EXPECT_FALSE(info.get_recovery_endpoint(text));
    EXPECT_EQ(text, "kept");
}

TEST(ConnectionInfo, ResetAuthenticationKeepsIdAndEndpoints) {
    ConnectionInfo info(std::make_shared<ChannelMapping>());
    const boost::uuids::uuid id = boost::uuids::random_generator()();
    info.set_connection_id(id);
    info.set_endpoint(ConsumerChannelTypes::CONTROL, "tcp://control:5000");
    info.set_endpoint(ConsumerChannelTypes::MARKET_DATA, "tcp://broadcast");
    info.set_authenticated(true);
    info.set_connected(true);
    info.set_logged_in(true);
    info.reset_authentication();
    EXPECT_FALSE(info.authenticated());
    EXPECT_TRUE(info.connected());
    EXPECT_TRUE(info.logged_in());
    EXPECT_EQ(info.get_connection_id(), id);
    EXPECT_EQ(info.get_control_endpoint(), "tcp://control:5000");
    std::string host;
    EXPECT_TRUE(info.get_market_data_host(host));
}

// The components of the rule's cases: the three channels, a subscriber, and an id the channel
// mapping does not know.
enum Component { CONTROL, RECOVERY, SNAPSHOT, SUBSCRIBER, UNKNOWN };

struct RuleCase {
    std::string name;
    std::vector<Channel> configured;  // endpoints the discovery named
    std::vector<std::pair<Component, bool>> reports;
    bool expected;
    bool subscriber_in_use = true;  // a subscription uses its port
};

class AllConnectedRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AllConnectedRule, Answers) {
    auto mapping = std::make_shared<ChannelMapping>();
    boost::uuids::random_generator generate;
    const std::vector<boost::uuids::uuid> ids = {generate(), generate(), generate(), generate(),
                                                 generate()};
    ASSERT_TRUE(mapping->add({ids[CONTROL], ConsumerChannelTypes::CONTROL}));
    ASSERT_TRUE(mapping->add({ids[RECOVERY], ConsumerChannelTypes::RECOVERY}));
    ASSERT_TRUE(mapping->add({ids[SNAPSHOT], ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT}));
    ASSERT_TRUE(mapping->add({ids[SUBSCRIBER], ConsumerChannelTypes::MARKET_DATA}));
    ConnectionInfo info(mapping);
    if (GetParam().subscriber_in_use) {
        info.set_subscribers_in_use({ids[SUBSCRIBER]});
    }
    for (const Channel type : GetParam().configured) {
        info.set_endpoint(type, "tcp://somewhere");
    }
    for (const auto& [component, connected] : GetParam().reports) {
        info.set_channel_connected(ids[component], connected);
    }
    EXPECT_EQ(info.all_channels_connected(), GetParam().expected);
}

const Channel kRecovery = ConsumerChannelTypes::RECOVERY;
const Channel kSnapshot = ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT;
const Channel kHost = ConsumerChannelTypes::MARKET_DATA;

INSTANTIATE_TEST_SUITE_P(
    Cases, AllConnectedRule,
    ::testing::Values(
        RuleCase{"NoReportYet", {kRecovery, kSnapshot, kHost}, {}, false},
        RuleCase{"ControlUp", {}, {{CONTROL, true}}, true},
        RuleCase{"ControlDown", {}, {{CONTROL, false}}, false},
        RuleCase{"RecoveryDownWithoutEndpoint", {}, {{CONTROL, true}, {RECOVERY, false}}, true},
        RuleCase{
            "RecoveryDownWithEndpoint", {kRecovery}, {{CONTROL, true}, {RECOVERY, false}}, false},
        RuleCase{"RecoveryUpWithEndpoint", {kRecovery}, {{CONTROL, true}, {RECOVERY, true}}, true},
        RuleCase{
            "SnapshotDownWithEndpoint", {kSnapshot}, {{CONTROL, true}, {SNAPSHOT, false}}, false},
        RuleCase{"SubscriberDownWithoutHost", {}, {{CONTROL, true}, {SUBSCRIBER, false}}, true},
        RuleCase{"SubscriberDownWithHost", {kHost}, {{CONTROL, true}, {SUBSCRIBER, false}}, false},
        RuleCase{"UnusedSubscriberDownWithHost",
                 {kHost},
                 {{CONTROL, true}, {SUBSCRIBER, false}},
                 true,
                 false},
        RuleCase{"UnusedSubscriberUpDoesNotExcuseTheControl",
                 {kHost},
                 {{CONTROL, false}, {SUBSCRIBER, true}},
                 false,
                 false},
        RuleCase{"EndpointDoesNotExcuseTheControl",
                 {kRecovery},
                 {{CONTROL, false}, {RECOVERY, true}},
                 false},
        RuleCase{"UnknownIdDownIgnored", {}, {{CONTROL, true}, {UNKNOWN, false}}, true},
        RuleCase{"OnlyUnknownIds", {}, {{UNKNOWN, false}}, true},
        RuleCase{"LatestReportCounts", {}, {{CONTROL, false}, {CONTROL, true}}, true},
        RuleCase{"LatestReportCountsDown", {}, {{CONTROL, true}, {CONTROL, false}}, false},
        RuleCase{"AllUp",
                 {kRecovery, kSnapshot, kHost},
                 {{CONTROL, true}, {RECOVERY, true}, {SNAPSHOT, true}, {SUBSCRIBER, true}},
                 true}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// The library's host-name lookups for the scope, with no name server involved: the names in
// `missing` do not exist, those in `failing` meet a name server that fails, those in `silent` get
// no answer until the scope ends, and any other resolves to 127.0.0.1. Counts the names asked.
class StandInLookups {
public:
    StandInLookups(std::set<std::string> missing = {}, std::set<std::string> failing = {},
                   std::set<std::string> silent = {})
        : state_(std::make_shared<State>()) {
        HostResolver::set_lookup([state = state_, missing, failing, silent](
                                     const std::string& host, const std::string& service,
                                     HostResolver::Results& results) {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->asked.push_back(host);
            if (silent.count(host) != 0) {
                state->released.wait(lock, [&state] { return state->released_all; });
                return boost::system::error_code(boost::asio::error::host_not_found);
            }
            if (missing.count(host) != 0) {
                return boost::system::error_code(boost::asio::error::host_not_found);
            }
            if (failing.count(host) != 0) {
                return boost::system::error_code(boost::asio::error::host_not_found_try_again);
            }
            results = HostResolver::Results::create(
                boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                               static_cast<unsigned short>(std::stoi(service))),
                host, service);
            return boost::system::error_code();
        });
    }
    ~StandInLookups() {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->released_all = true;
        }
        state_->released.notify_all();
        HostResolver::set_lookup(nullptr);
    }
    std::vector<std::string> asked() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->asked;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        bool released_all = false;
        std::vector<std::string> asked;
    };
    std::shared_ptr<State> state_;  // shared with lookups that may end after the scope
};

const std::string kNoAnswer = ", whose connection attempt has had no answer yet";
const std::string kRefused = ", whose connection attempts are refused or fail, and are retried";
const std::string kLost = ", which lost its connection and has not connected again";

// What a connect that timed out names: each component that was asked to connect (it has an
// address), counts as the rule counts it, and has not reported itself connected, with why as far
// as its reports tell.
TEST(ConnectionInfo, UnconnectedChannelsAreTheCountedOnesWithAnAddressThatAreNotUp) {
    const StandInLookups names;  // every name resolves
    boost::uuids::random_generator generate;
    const struct {
        const char* name;
        std::vector<Channel> configured;
        std::vector<std::pair<Component, bool>> reports;
        std::vector<Component> without_address;
        bool subscriber_in_use;
        std::vector<std::string> expected;
    } cases[] = {
        {"none reported",
         {kRecovery, kSnapshot, kHost},
         {},
         {},
         true,
         {"Control Channel (Address: tcp://c:1)" + kNoAnswer,
          "Recovery Channel (Address: tcp://r:2)" + kNoAnswer,
          "Out of Band Snapshot Channel (Address: tcp://s:3)" + kNoAnswer,
          "Market Data Channel (Address: tcp://h:4)" + kNoAnswer}},
        {"all up",
         {kRecovery, kSnapshot, kHost},
         {{CONTROL, true}, {RECOVERY, true}, {SNAPSHOT, true}, {SUBSCRIBER, true}},
         {},
         true,
         {}},
        {"control down",
         {},
         {{CONTROL, false}, {CONTROL, false}},
         {},
         true,
         {"Control Channel (Address: tcp://c:1)" + kRefused}},
        {"last report counts",
         {},
         {{CONTROL, true}, {CONTROL, false}},
         {},
         true,
         {"Control Channel (Address: tcp://c:1)" + kLost}},
        {"data subscriber never up",
         {kHost},
         {{CONTROL, true}, {SUBSCRIBER, false}},
         {},
         true,
         {"Market Data Channel (Address: tcp://h:4)" + kRefused}},
        {"no endpoints configured", {}, {{CONTROL, true}}, {}, true, {}},
        {"subscriber not in use", {kHost}, {{CONTROL, true}}, {}, false, {}},
        {"not asked to connect", {kRecovery}, {}, {CONTROL, RECOVERY}, true, {}},
        {"unknown id", {}, {{CONTROL, true}, {UNKNOWN, false}}, {}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mapping = std::make_shared<ChannelMapping>();
        const std::vector<boost::uuids::uuid> ids = {generate(), generate(), generate(), generate(),
                                                     generate()};
        const std::pair<int, std::string> registered[] = {
            {ConsumerChannelTypes::CONTROL, "tcp://c:1"},
            {ConsumerChannelTypes::RECOVERY, "tcp://r:2"},
            {ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT, "tcp://s:3"},
            {ConsumerChannelTypes::MARKET_DATA, "tcp://h:4"}};
        for (int component = CONTROL; component <= SUBSCRIBER; ++component) {
            const bool addressed = std::find(c.without_address.begin(), c.without_address.end(),
                                             component) == c.without_address.end();
            ASSERT_TRUE(
                mapping->add({ids[component], registered[component].first,
                              addressed ? std::optional<std::string>(registered[component].second)
                                        : std::nullopt}));
        }
        ConnectionInfo info(mapping);
        if (c.subscriber_in_use) {
            info.set_subscribers_in_use({ids[SUBSCRIBER]});
        }
        for (const Channel type : c.configured) {
            info.set_endpoint(type, "tcp://somewhere");
        }
        for (const auto& [component, connected] : c.reports) {
            info.set_channel_connected(ids[component], connected);
        }
        EXPECT_EQ(info.unconnected_channels(ids), c.expected);
    }
}

// Why a component is not connected is judged at the address it has now: one that was connected
// elsewhere and whose attempts at a new address fail never connected there. And by the reports of
// the attempt under way: a new attempt at the same address (after a disconnect, which reports the
// component not connected) has had none until its own come.
TEST(ConnectionInfo, TheReasonComesFromTheReportsAtTheCurrentAddress) {
    const StandInLookups names;  // every name resolves
    auto mapping = std::make_shared<ChannelMapping>();
    boost::uuids::random_generator generate;
    const boost::uuids::uuid control = generate();
    ASSERT_TRUE(mapping->add({control, ConsumerChannelTypes::CONTROL, "tcp://c:1"}));
    ConnectionInfo info(mapping);
    info.set_channel_connected(control, true);
    info.set_channel_connected(control, false);
    EXPECT_EQ(info.unconnected_channels({control}),
              std::vector<std::string>{"Control Channel (Address: tcp://c:1)" + kLost});

    ASSERT_TRUE(mapping->update(control, {control, ConsumerChannelTypes::CONTROL, "tcp://c:9"}));
    EXPECT_EQ(info.unconnected_channels({control}),
              std::vector<std::string>{"Control Channel (Address: tcp://c:9)" + kNoAnswer});
    info.set_channel_connected(control, false);
    EXPECT_EQ(info.unconnected_channels({control}),
              std::vector<std::string>{"Control Channel (Address: tcp://c:9)" + kRefused});
    info.set_channel_connected(control, true);
    EXPECT_TRUE(info.unconnected_channels({control}).empty());
    info.set_channel_connected(control, false);
    EXPECT_EQ(info.unconnected_channels({control}),
              std::vector<std::string>{"Control Channel (Address: tcp://c:9)" + kLost});

    info.start_attempt(control);
    EXPECT_FALSE(info.all_channels_connected());  // the last state still counts
    EXPECT_EQ(info.unconnected_channels({control}),
              std::vector<std::string>{"Control Channel (Address: tcp://c:9)" + kNoAnswer});
    info.set_channel_connected(control, false);
    EXPECT_EQ(info.unconnected_channels({control}),
              std::vector<std::string>{"Control Channel (Address: tcp://c:9)" + kRefused});
    info.set_channel_connected(control, true);
    info.start_attempt(control);
    EXPECT_TRUE(info.all_channels_connected());
    info.set_channel_connected(control, false);
    EXPECT_EQ(info.unconnected_channels({control}),
              std::vector<std::string>{"Control Channel (Address: tcp://c:9)" + kRefused});
}

// A name that does not resolve starts no connection attempt, so its component reports nothing,
// as one whose attempt waits for the host's answer: its name is looked up to tell the two apart.
// Only a component without a report at its address is looked up, and only by name; a lookup that
// fails otherwise says why, and one that does not end within its limit changes nothing.
TEST(ConnectionInfo, AComponentWhoseHostNameDoesNotResolveIsToldSo) {
    const StandInLookups names({"locahost", "md.missing.example"}, {"dns-down.example"},
                               {"slow.example"});
    auto mapping = std::make_shared<ChannelMapping>();
    boost::uuids::random_generator generate;
    struct Component {
        int type;
        std::string address;
        std::optional<bool> report;
        std::string why;
    };
    const std::vector<Component> components = {
        {ConsumerChannelTypes::CONTROL, "tcp://locahost:42200", std::nullopt,
         ", whose host name does not resolve"},
        {ConsumerChannelTypes::RECOVERY, "tcp://dns-down.example:42201", std::nullopt,
         ", whose host name could not be looked up: Host not found (non-authoritative), try "
         "again later"},
        {ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT, "tcp://slow.example:42202", std::nullopt,
         kNoAnswer},
        {ConsumerChannelTypes::MARKET_DATA, "tcp://md.missing.example:42203", std::nullopt,
         ", whose host name does not resolve"},
        {ConsumerChannelTypes::MARKET_DATA, "tcp://resolves.example:42204", std::nullopt,
         kNoAnswer},
        {ConsumerChannelTypes::MARKET_DATA, "tcp://127.0.0.1:42205", std::nullopt, kNoAnswer},
        {ConsumerChannelTypes::MARKET_DATA, "tcp://[::1]:42206", std::nullopt, kNoAnswer},
        // Reports came: the name resolved when the attempt was made.
        {ConsumerChannelTypes::MARKET_DATA, "tcp://locahost:42207", false, kRefused},
    };
    std::vector<boost::uuids::uuid> ids;
    std::set<boost::uuids::uuid> subscribers;
    for (const Component& c : components) {
        ids.push_back(generate());
        ASSERT_TRUE(mapping->add({ids.back(), c.type, c.address}));
        if (c.type == ConsumerChannelTypes::MARKET_DATA) {
            subscribers.insert(ids.back());
        }
    }
    ConnectionInfo info(mapping);
    info.set_endpoint(ConsumerChannelTypes::RECOVERY, "tcp://dns-down.example:42201");
    info.set_endpoint(ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT, "tcp://slow.example:42202");
    info.set_endpoint(ConsumerChannelTypes::MARKET_DATA, "tcp://anywhere");
    info.set_subscribers_in_use(subscribers);
    std::vector<std::string> expected;
    for (size_t i = 0; i < components.size(); ++i) {
        if (components[i].report) {
            info.set_channel_connected(ids[i], *components[i].report);
        }
        expected.push_back(mapping->get(ids[i])->to_string() + components[i].why);
    }
    EXPECT_EQ(info.unconnected_channels(ids), expected);
    std::vector<std::string> asked = names.asked();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"dns-down.example", "locahost", "md.missing.example",
                                               "resolves.example", "slow.example"}));

    // Where no lookup may wait (the timer thread), nothing is asked and the reports alone speak.
    for (size_t i = 0; i < components.size(); ++i) {
        if (!components[i].report) {
            expected[i] = mapping->get(ids[i])->to_string() + kNoAnswer;
        }
    }
    EXPECT_EQ(info.unconnected_channels(ids, false), expected);
    EXPECT_EQ(names.asked().size(), asked.size());
}

// A component at an endpoint of the last endpoints response is named with the endpoint's key and
// where the response came from, which is where a mistyped endpoint is put right; one at any other
// address (the endpoints changed since, replay mode) is named by its address alone.
TEST(ConnectionInfo, AnEndpointIsNamedWithItsKeyAndWhereItCameFrom) {
    const StandInLookups names;  // every name resolves
    auto mapping = std::make_shared<ChannelMapping>();
    boost::uuids::random_generator generate;
    ConnectionInfo info(mapping);
    ASSERT_EQ(info.parse_endpoints_response(TestServers::json_object_text(
                  "endpoints_response", {{"broadcast_control", "tcp://c:1"},
                                         {"broadcast_host", "tcp://h"},
                                         {"broadcast_recovery", "tcp://r:2"},
                                         {"broadcast_snapshot", "tcp://s:3"},
                                         {"otp_auth_host", "otp.example"},
                                         {"otp_auth_service", "otp"},
                                         {"orvo_auth_host", "orvo.example"},
                                         {"orvo_auth_service", "orvo"}})),
              Error::NoError);
    const std::string answer = " of the authentication server's answer)";
    const struct {
        int type;
        std::string address;
        std::string shown;
    } cases[] = {
        {ConsumerChannelTypes::CONTROL, "tcp://c:1",
         "Control Channel (Address: tcp://c:1, the broadcast_control" + answer},
        {ConsumerChannelTypes::RECOVERY, "tcp://r:2",
         "Recovery Channel (Address: tcp://r:2, the broadcast_recovery" + answer},
        {ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT, "tcp://s:3",
         "Out of Band Snapshot Channel (Address: tcp://s:3, the broadcast_snapshot" + answer},
        {ConsumerChannelTypes::MARKET_DATA, "tcp://h:4000",
         "Market Data Channel (Address: tcp://h:4000, a data port on the broadcast_host" + answer},
        {ConsumerChannelTypes::CONTROL, "tcp://c:9", "Control Channel (Address: tcp://c:9)"},
        {ConsumerChannelTypes::MARKET_DATA, "tcp://hh:4000",
         "Market Data Channel (Address: tcp://hh:4000)"},
    };
    std::vector<boost::uuids::uuid> ids;
    std::set<boost::uuids::uuid> subscribers;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        ids.push_back(generate());
        ASSERT_TRUE(mapping->add({ids.back(), c.type, c.address}));
        if (c.type == ConsumerChannelTypes::MARKET_DATA) {
            subscribers.insert(ids.back());
        }
        expected.push_back(c.shown + kNoAnswer);
    }
    info.set_subscribers_in_use(subscribers);
    EXPECT_EQ(info.unconnected_channels(ids), expected);
}

// A stop ends the wait for a name server at once, however long the limit, and a lookup after it
// asks nothing: the engine's destruction stops the lookups of the time-out texts being worded,
// and waits for their callers.
TEST(HostNameLookup, AStopEndsTheWaitAndLaterLookupsAskNothing) {
    const StandInLookups names({}, {}, {"slow.example"});
    NetworkStop stop;
    const std::vector<HostNameLookup::Name> lookups = {{"slow.example", "42200"}};
    std::future<std::vector<boost::system::error_code>> outcomes =
        std::async(std::launch::async,
                   [&] { return HostNameLookup::look_up(lookups, std::chrono::hours(1), &stop); });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (names.asked().empty() && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(names.asked(), std::vector<std::string>{"slow.example"});
    stop.request();
    ASSERT_EQ(outcomes.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(outcomes.get(), std::vector<boost::system::error_code>{
                                  boost::system::error_code(boost::asio::error::timed_out)});

    EXPECT_EQ(
        HostNameLookup::look_up({{"resolves.example", "42201"}}, std::chrono::hours(1), &stop),
        std::vector<boost::system::error_code>{
            boost::system::error_code(boost::asio::error::timed_out)});
    EXPECT_EQ(names.asked().size(), 1u);
}

// A component closed for good leaves no report behind, in use or not: the rule no longer sees
// it even while the channel mapping still knows it, and with no other report it answers as
// before any came.
TEST(ConnectionInfo, AForgottenChannelLeavesNoReport) {
    auto mapping = std::make_shared<ChannelMapping>();
    boost::uuids::random_generator generate;
    const boost::uuids::uuid control = generate();
    const boost::uuids::uuid subscriber = generate();
    ASSERT_TRUE(mapping->add({control, ConsumerChannelTypes::CONTROL}));
    ASSERT_TRUE(mapping->add({subscriber, ConsumerChannelTypes::MARKET_DATA}));
    ConnectionInfo info(mapping);
    info.set_endpoint(ConsumerChannelTypes::MARKET_DATA, "tcp://broadcast");
    info.set_subscribers_in_use({subscriber});
    info.set_channel_connected(control, true);
    info.set_channel_connected(subscriber, false);
    ASSERT_FALSE(info.all_channels_connected());

    info.forget_channel(subscriber);
    EXPECT_TRUE(info.all_channels_connected());
    info.set_channel_connected(subscriber, false);  // a report of the same id starts afresh,
    EXPECT_TRUE(info.all_channels_connected());     // and the id is no longer in use
    info.forget_channel(subscriber);
    info.forget_channel(control);
    EXPECT_FALSE(info.all_channels_connected());
}

// Reports from several component threads while the engine reads the rule and discovery changes
// the endpoints: the two mutexes are never held together, so nothing deadlocks.
TEST(ConnectionInfo, ReportsReadsAndEndpointChangesFromManyThreads) {
    auto mapping = std::make_shared<ChannelMapping>();
    boost::uuids::random_generator generate;
    const boost::uuids::uuid control = generate();
    const boost::uuids::uuid recovery = generate();
    ASSERT_TRUE(mapping->add({control, ConsumerChannelTypes::CONTROL}));
    ASSERT_TRUE(mapping->add({recovery, ConsumerChannelTypes::RECOVERY}));
    ConnectionInfo info(mapping);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            info.set_channel_connected(control, i % 2 == 0);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            info.set_channel_connected(recovery, i % 3 == 0);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            info.set_endpoint(ConsumerChannelTypes::RECOVERY, i % 2 == 0 ? "tcp://r:1" : "");
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            info.all_channels_connected();
        }
    });
    for (size_t i = 0; i + 1 < threads.size(); ++i) {
        threads[i].join();
    }
    stop = true;
    threads.back().join();
    info.set_channel_connected(control, true);
    info.set_channel_connected(recovery, true);
    EXPECT_TRUE(info.all_channels_connected());
}

}  // namespace
}  // namespace Norvane::Quessel
