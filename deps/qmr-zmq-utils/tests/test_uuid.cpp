// The locking UUID generator: version-4 layout, text form, and uniqueness across threads.

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemRandom.h"
#include "yrd/LockingUuidGenerator.h"

namespace {

// Checks each text by character position first and then through Boost's parser; the ASSERT macros
// stop the test at the first bad text, before the parser sees it.
TEST(LockingUuidGeneratorTest, TextIsALowerCaseVersion4UuidMatchingItsBytes) {
    yrd::LockingUuidGenerator generator;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = generator.generateString();
        ASSERT_EQ(text.size(), 36u);
        for (size_t c = 0; c < text.size(); ++c) {
            // The 8-4-4-4-12 grouping puts the hyphens at these indexes: 8, then 8 + 1 + 4 = 13,
            // and so on, for 32 digits plus 4 hyphens.
            if (c == 8 || c == 13 || c == 18 || c == 23) {
                ASSERT_EQ(text[c], '-') << text;
            } else {
                ASSERT_TRUE((text[c] >= '0' && text[c] <= '9') ||
                            (text[c] >= 'a' && text[c] <= 'f'))
                    << text;
            }
        }
        // Index 14 opens the third group and shows the high half of byte 6, the version.
        ASSERT_EQ(text[14], '4') << text;
        // Index 19 opens the fourth group. Its top two bits are binary 10, which leaves the digits
        // 8, 9, a and b.
        ASSERT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        // The text parses back to a version-4, RFC 4122 variant UUID.
        const boost::uuids::uuid parsed = boost::uuids::string_generator()(text);
        EXPECT_EQ(parsed.version(), boost::uuids::uuid::version_random_number_based);
        EXPECT_EQ(parsed.variant(), boost::uuids::uuid::variant_rfc_4122);
    }
}

TEST(LockingUuidGeneratorTest, BinaryUuidsCarryVersionAndVariantBits) {
    yrd::LockingUuidGenerator generator;
    for (int i = 0; i < 1000; ++i) {
        const boost::uuids::uuid uuid = generator.generate();
        // The masks keep only the fixed bits: the high four of byte 6 and, below, the top two of
        // byte 8.
        ASSERT_EQ(uuid.data[6] & 0xF0, 0x40);
        ASSERT_EQ(uuid.data[8] & 0xC0, 0x80);
        ASSERT_FALSE(uuid.is_nil());
    }
}

TEST(LockingUuidGeneratorTest, TwoThreadsSharingOneGeneratorGetDistinctValues) {
    constexpr int kPerThread = 10000;
    yrd::LockingUuidGenerator generator;
    std::vector<std::string> first(kPerThread);
    std::vector<std::string> second(kPerThread);
    // Each thread fills its own vector, sized beforehand, so the generator is the only object they
    // share.
    std::thread a([&] {
        for (auto& text : first) {
            text = generator.generateString();
        }
    });
    std::thread b([&] {
        for (auto& text : second) {
            text = generator.generateString();
        }
    });
    a.join();
    b.join();
    // The set drops duplicates, so it holds 20000 entries only if no value came twice, within one
    // thread or across both.
    std::set<std::string> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    EXPECT_EQ(all.size(), 2u * kPerThread);
}

TEST(SystemRandomTest, FillsLargeRequestsCompletely) {
    // Large requests can come back short from the kernel; every byte must still be filled.
    // Eight zero bytes in a row in 1 MiB of random data is practically impossible.
    std::vector<unsigned char> buffer(1 << 20, 0);
    ASSERT_EQ(yrd::platform::fillSystemRandom(buffer.data(), buffer.size()), 0);
    size_t zero_run = 0;
    size_t longest = 0;
    for (unsigned char byte : buffer) {
        // Bytes 0, 0, 5, 0 give runs 1, 2, 0, 1 and a longest of 2. As the buffer starts zeroed,
        // an unfilled stretch of eight or more bytes shows up here.
        zero_run = byte == 0 ? zero_run + 1 : 0;
        longest = std::max(longest, zero_run);
    }
    EXPECT_LT(longest, 8u);
    EXPECT_EQ(yrd::platform::fillSystemRandom(buffer.data(), 0), 0);
}

}  // namespace
