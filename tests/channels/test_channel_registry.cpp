// The consumer's registry of connection components and the printed names of channel types.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "channels/ChannelRegistry.h"

namespace Norvane {
namespace Quessel {
namespace {

using Details = ChannelMapping::Details;

// Checks that the registry keeps ids and addresses unique, hands out shared records that later
// changes leave alone, and holds up when several threads update it. Each registry test fills its
// own ChannelMapping with records built from small seeds through this helper. Byte i of an id is
// seed * 31 + i cut to eight bits, so seed 1 gives 31 to 46 and seed 2 starts at 62. The same seed
// gives an equal id again, so tests rebuild ids instead of keeping them. A refused add changes
// nothing, while a refused update can remove the component.
boost::uuids::uuid make_id(unsigned char seed) {
    boost::uuids::uuid id{};
    for (size_t i = 0; i < id.size(); ++i) {
        id.data[i] = static_cast<unsigned char>(seed * 31 + i);
    }
    return id;
}

// Types are plain ints here, so numbers outside the enumeration can be asked for: 4 is one past
// MARKET_DATA and -1 lies below CONTROL.
TEST(ConsumerChannelTypesTest, NamesOfEveryTypeAndOfUnknownNumbers) {
    struct Case {
        int type;
        const char* name;
    };
    const std::vector<Case> cases = {
        {ConsumerChannelTypes::CONTROL, "Control Channel"},
        {ConsumerChannelTypes::RECOVERY, "Recovery Channel"},
        {ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT, "Out of Band Snapshot Channel"},
        {ConsumerChannelTypes::MARKET_DATA, "Market Data Channel"},
        {4, "Unknown Channel"},
        {-1, "Unknown Channel"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.name, ConsumerChannelTypes::channel_name(c.type)) << c.type;
    }
    // Counted after the lookups of 4 and -1, so a lookup that inserted the unknown number into the
    // table would show up as a larger size.
    EXPECT_EQ(4u, ConsumerChannelTypes::channel_names().size());
    EXPECT_EQ(0, ConsumerChannelTypes::CONTROL);
    EXPECT_EQ(3, ConsumerChannelTypes::MARKET_DATA);
}

// An absent address and an empty one are different states: std::nullopt prints just the type name,
// while an empty string counts as an address and prints "(Address: )".
TEST(ChannelDetailsTest, AddressAndPrintedForm) {
    struct Case {
        int type;
        std::optional<std::string> address;
        const char* address_text;
        const char* printed;
    };
    const std::vector<Case> cases = {
        {ConsumerChannelTypes::RECOVERY, std::nullopt, "<No Address>", "Recovery Channel"},
        {ConsumerChannelTypes::MARKET_DATA, std::string("tcp://h:7001"), "tcp://h:7001",
         "Market Data Channel (Address: tcp://h:7001)"},
        {9, std::nullopt, "<No Address>", "Unknown Channel"},
        {ConsumerChannelTypes::CONTROL, std::string(), "", "Control Channel (Address: )"},
    };
    for (const Case& c : cases) {
        const Details details(make_id(1), c.type, c.address);
        EXPECT_EQ(c.address_text, details.get_address());
        EXPECT_EQ(c.address.has_value(), details.has_address());
        EXPECT_EQ(c.printed, details.to_string());
        EXPECT_EQ(c.type, details.get_type());
        EXPECT_EQ(make_id(1), details.get_id());
    }
}

TEST(ChannelMappingTest, RegisteredRecordIsFoundByIdAsACopy) {
    ChannelMapping mapping;
    const Details control(make_id(1), ConsumerChannelTypes::CONTROL);
    EXPECT_TRUE(mapping.add(control));
    const auto found = mapping.get(make_id(1));
    ASSERT_TRUE(found);
    // The registry holds its own record, so the caller's Details may go out of scope after add.
    EXPECT_NE(&control, found.get());
    EXPECT_EQ(ConsumerChannelTypes::CONTROL, found->get_type());
    EXPECT_EQ("<No Address>", found->get_address());
    EXPECT_EQ("Control Channel", found->to_string());
    EXPECT_EQ(found, mapping.get(make_id(1)));  // the same shared record each time
    EXPECT_FALSE(mapping.get(make_id(2)));
}

// An add must pass both the id check and the address check before anything is kept. Each refusal
// is followed by an add that reuses the other half of the refused record, which would fail if that
// half had been left behind.
TEST(ChannelMappingTest, DuplicateIdOrAddressIsRefusedWithoutTrace) {
    ChannelMapping mapping;
    ASSERT_TRUE(mapping.add(Details(make_id(1), ConsumerChannelTypes::MARKET_DATA, "tcp://a:1")));
    // Kept to compare pointers later: the refused add must leave this very record in place, not an
    // equal one.
    const auto first = mapping.get(make_id(1));

    // Same id, other type and address: refused, the first record stays.
    EXPECT_FALSE(mapping.add(Details(make_id(1), ConsumerChannelTypes::RECOVERY, "tcp://b:2")));
    EXPECT_EQ(first, mapping.get(make_id(1)));
    // The refused record's address was not kept: another component may use it.
    EXPECT_TRUE(mapping.add(Details(make_id(3), ConsumerChannelTypes::MARKET_DATA, "tcp://b:2")));

    // Other id, same address: refused, nothing under its id.
    EXPECT_FALSE(mapping.add(Details(make_id(2), ConsumerChannelTypes::MARKET_DATA, "tcp://a:1")));
    EXPECT_FALSE(mapping.get(make_id(2)));
    // ...and its id was not kept either.
    EXPECT_TRUE(mapping.add(Details(make_id(2), ConsumerChannelTypes::MARKET_DATA)));

    // Records without address never clash with each other.
    EXPECT_TRUE(mapping.add(Details(make_id(4), ConsumerChannelTypes::MARKET_DATA)));
}

// An update puts a new record in place of the old one and does not edit it. Whoever holds a
// pointer from an earlier get therefore keeps reading the old values and has to call get again to
// see the new address.
TEST(ChannelMappingTest, UpdateReplacesTheRecordAndLeavesHandedOutOnesAlone) {
    ChannelMapping mapping;
    ASSERT_TRUE(mapping.add(Details(make_id(1), ConsumerChannelTypes::MARKET_DATA)));
    const auto before = mapping.get(make_id(1));

    ASSERT_TRUE(mapping.update(
        make_id(1), Details(make_id(1), ConsumerChannelTypes::MARKET_DATA, "tcp://h:1")));
    const auto after = mapping.get(make_id(1));
    ASSERT_TRUE(after);
    EXPECT_NE(before, after);
    EXPECT_EQ("tcp://h:1", after->get_address());
    EXPECT_EQ("<No Address>", before->get_address());

    // The old address is released by the next update, so another component can take it.
    ASSERT_TRUE(mapping.update(make_id(1), Details(make_id(1), ConsumerChannelTypes::MARKET_DATA)));
    EXPECT_FALSE(mapping.get(make_id(1))->has_address());
    EXPECT_TRUE(mapping.add(Details(make_id(2), ConsumerChannelTypes::MARKET_DATA, "tcp://h:1")));
}

// Update does not register: an id has to be added first, and a false result for an unknown id
// leaves the registry without it.
TEST(ChannelMappingTest, UpdateOfUnknownIdAddsNothing) {
    ChannelMapping mapping;
    EXPECT_FALSE(mapping.update(make_id(5), Details(make_id(5), ConsumerChannelTypes::RECOVERY)));
    EXPECT_FALSE(mapping.get(make_id(5)));
}

// A clash on update is harsher than one on add. Component 2 was registered without an address, and
// after asking for the one component 1 holds it is gone altogether, not back at its earlier
// record. A caller that gets false here has to add the component again.
TEST(ChannelMappingTest, UpdateToAnAddressInUseRemovesTheComponent) {
    ChannelMapping mapping;
    ASSERT_TRUE(mapping.add(Details(make_id(1), ConsumerChannelTypes::MARKET_DATA, "tcp://h:1")));
    ASSERT_TRUE(mapping.add(Details(make_id(2), ConsumerChannelTypes::MARKET_DATA)));
    EXPECT_FALSE(mapping.update(
        make_id(2), Details(make_id(2), ConsumerChannelTypes::MARKET_DATA, "tcp://h:1")));
    EXPECT_FALSE(mapping.get(make_id(2)));
    // The holder of the contested address is not affected by the failed update.
    EXPECT_EQ("tcp://h:1", mapping.get(make_id(1))->get_address());
}

// A component closed for good leaves the registry: its id and address can be registered again,
// and a record handed out before stays readable.
TEST(ChannelMappingTest, RemoveFreesTheIdAndTheAddress) {
    ChannelMapping mapping;
    ASSERT_TRUE(mapping.add(Details(make_id(1), ConsumerChannelTypes::MARKET_DATA, "tcp://h:1")));
    ASSERT_TRUE(mapping.add(Details(make_id(2), ConsumerChannelTypes::MARKET_DATA, "tcp://h:2")));
    // Taken before the removal, so that the record has an owner outside the registry when its
    // entry goes.
    const auto handed_out = mapping.get(make_id(1));

    EXPECT_TRUE(mapping.remove(make_id(1)));
    EXPECT_FALSE(mapping.get(make_id(1)));
    EXPECT_EQ("tcp://h:1", handed_out->get_address());
    EXPECT_EQ("tcp://h:2", mapping.get(make_id(2))->get_address());
    // A second remove of the same id finds nothing and returns false, and an update cannot bring
    // the component back either.
    EXPECT_FALSE(mapping.remove(make_id(1)));
    EXPECT_FALSE(
        mapping.update(make_id(1), Details(make_id(1), ConsumerChannelTypes::MARKET_DATA)));

    // The freed address goes to a different id and the freed id comes back without an address, so
    // each is shown to be released by itself.
    EXPECT_TRUE(mapping.add(Details(make_id(3), ConsumerChannelTypes::MARKET_DATA, "tcp://h:1")));
    EXPECT_TRUE(mapping.add(Details(make_id(1), ConsumerChannelTypes::MARKET_DATA)));
}

// Each thread updates just its own id with its own address, so no update can clash and each must
// return true. A false result or a missing record would mean that the threads disturbed each other
// inside the registry.
TEST(ChannelMappingTest, ConcurrentUpdatesKeepEveryComponentRegistered) {
    ChannelMapping mapping;
    constexpr int kComponents = 4;
    constexpr int kRounds = 200;
    for (int i = 0; i < kComponents; ++i) {
        ASSERT_TRUE(mapping.add(Details(make_id(i), ConsumerChannelTypes::MARKET_DATA)));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kComponents; ++i) {
        threads.emplace_back([&mapping, i] {
            const std::string address = "tcp://h:" + std::to_string(i);
            for (int round = 0; round < kRounds; ++round) {
                std::optional<std::string> next;
                // Even rounds set the address and odd rounds clear it, so the thread claims the
                // same address again every second round. That works only if the clearing update
                // released it.
                if (round % 2 == 0) {
                    next = address;
                }
                EXPECT_TRUE(mapping.update(
                    make_id(i), Details(make_id(i), ConsumerChannelTypes::MARKET_DATA, next)));
                const auto record = mapping.get(make_id(i));
                // A failed ASSERT returns from this lambda alone: it ends this thread's rounds,
                // while the other threads and the test go on.
                ASSERT_TRUE(record);
                EXPECT_EQ(round % 2 == 0, record->has_address());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The last round is 199, an odd one, so each component must end up registered and without an
    // address.
    for (int i = 0; i < kComponents; ++i) {
        ASSERT_TRUE(mapping.get(make_id(i)));
        EXPECT_FALSE(mapping.get(make_id(i))->has_address());
    }
}

}  // namespace
}  // namespace Quessel
}  // namespace Norvane
