// The session state: initial values, endpoints, the authentication reset and the all-connected
// rule over the components' reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "auth/ConnectionInfo.h"
#include "channels/ChannelMapping.h"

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

const std::string kNoAnswer = ", whose connection attempt has had no answer yet";
const std::string kRefused = ", whose connection attempts are refused or fail, and are retried";
const std::string kLost = ", which lost its connection and has not connected again";

// What a connect that timed out names: each component that was asked to connect (it has an
// address), counts as the rule counts it, and has not reported itself connected, with why as far
// as its reports tell.
TEST(ConnectionInfo, UnconnectedChannelsAreTheCountedOnesWithAnAddressThatAreNotUp) {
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
// elsewhere and whose attempts at a new address fail never connected there.
TEST(ConnectionInfo, TheReasonComesFromTheReportsAtTheCurrentAddress) {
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
