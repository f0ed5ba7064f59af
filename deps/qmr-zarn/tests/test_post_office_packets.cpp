// The bus's wire format: six fields, each a 16-bit big-endian length and its bytes, at most 5000
// bytes in all. No socket is used here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BusTestSupport.h"
#include "LogCapture.h"
#include "zarn/zarn_PostOffice.h"

namespace {

using bus_test::datagram;
using zarn::PostOffice;
using Packet = PostOffice::Packet;
using zarn_test::LogCapture;

// Checks PostOffice::encode and decode directly on in-memory buffers, with the logger's sink
// redirected so that refusals can be read back as text. The tests go through two helpers: one
// turns a packet into bytes or a refusal marker, the other passes bytes with an explicit length.
// The capture is shared by the whole test, so it is cleared wherever messages are counted per
// case.
class PacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::clear();
        previous_ = zarn::Logger::set_sink(&LogCapture::sink);
    }
    void TearDown() override { zarn::Logger::set_sink(previous_); }

    static std::string encoded(const Packet& p, int capacity = PostOffice::MAX_DATAGRAM) {
        std::vector<char> buffer(capacity > 0 ? capacity : 1);
        int length = -1;
        if (PostOffice::encode(p, buffer.data(), capacity, &length) != 0) {
            // Cannot be mistaken for an encoding: the marker has 9 characters, while six length
            // prefixes alone take 12 bytes.
            return "<refused>";
        }
        return std::string(buffer.data(), length);
    }
    static int decoded(const std::string& bytes, Packet* out) {
        return PostOffice::decode(*out, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    }

    zarn::Logger::Sink previous_ = nullptr;
};

TEST_F(PacketTest, EncodesSixLengthPrefixedFieldsInOrder) {
    const std::string name = "?4242unknown1700000000?";
    const Packet p{"*", "*", name, "4242", "LOGGER.PRINT", ""};
    const std::string bytes = encoded(p);
    EXPECT_EQ(bytes.size(), 12u + 1 + 1 + name.size() + 4 + 12 + 0);
    EXPECT_EQ(bytes, datagram({"*", "*", name, "4242", "LOGGER.PRINT", ""}));
    // The explicit count is needed because the literal starts with a zero byte and would otherwise
    // make an empty string.
    EXPECT_EQ(bytes.substr(0, 3), std::string("\0\1*", 3));

    // A length above 255 uses the high byte.
    const Packet big{"", "", "", "", "S", std::string(300, 'd')};
    // Four empty fields take 8 bytes and "S" takes 3, so the data length sits at offset 11; 300 is
    // 0x012c.
    EXPECT_EQ(encoded(big).substr(11, 2), std::string("\x01\x2c", 2));
}

TEST_F(PacketTest, AtMostFiveThousandBytes) {
    Packet p{"a", "1", "n", "2", "SUBJ", ""};
    // The prefixes and the other fields take 20 bytes, leaving 4980 for data to reach exactly
    // 5000.
    p.data.assign(5000 - 12 - 1 - 1 - 1 - 1 - 4, 'x');
    EXPECT_EQ(encoded(p).size(), 5000u);

    p.data += 'x';
    EXPECT_EQ(encoded(p), "<refused>");
    const auto texts = LogCapture::texts();
    // One message in total also shows that the 5000-byte encoding before it logged nothing.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].substr(0, 48), "Unable to write message of size:5001m: a:1|n:2[S");

    // A field longer than 16 bits can count is refused too, never written with a wrapped length.
    p.data.assign(65536 + 5, 'y');
    // 65541 cut to 16 bits would be 5, a believable but false length.
    EXPECT_EQ(encoded(p), "<refused>");
    // So is a message larger than the caller's buffer.
    p.data = "small";
    // The message needs 25 bytes: 12 of prefixes, 8 in the first five fields and 5 of data.
    EXPECT_EQ(encoded(p, 20), "<refused>");
}

TEST_F(PacketTest, DecodeTable) {
    const std::string good = datagram({"App", "77", "?77unknown1?", "77", "logger.print", "d"});
    const std::string six_empty = datagram({"", "", "", "", "", ""});
    const struct {
        const char* what;
        std::string bytes;
        bool accepted;
        Packet expected;
    } cases[] = {
        {"application lower-cased, subject upper-cased",
         good,
         true,
         {"app", "77", "?77unknown1?", "77", "LOGGER.PRINT", "d"}},
        {"six empty fields", six_empty, true, {}},
        {"one byte after the sixth field", good + "!", false, {}},
        {"last length runs past the end", good.substr(0, good.size() - 1), false, {}},
        {"five fields", datagram({"a", "1", "n", "2", "S"}), false, {}},
        {"seven fields", datagram({"a", "1", "n", "2", "S", "d", "e"}), false, {}},
        {"a lone length byte after five fields",
         datagram({"a", "1", "n", "2", "S"}) + "\x00",
         false,
         {}},
        {"empty datagram", "", false, {}},
        {"first length says 65535", std::string("\xff\xff", 2) + "abc", false, {}},
        {"over 5000 bytes", datagram({"", "", "", "", "S", std::string(4990, 'z')}), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture::clear();
        // Each decode starts from nothing: no field keeps a value of an earlier datagram.
        Packet out{"old", "old", "old", "old", "OLD", "old"};
        EXPECT_EQ(decoded(c.bytes, &out), c.accepted ? 0 : -1);
        // Refused rows expect an empty packet, so fields parsed before the failure must not remain
        // in the output either.
        EXPECT_EQ(out, c.expected);
        const auto texts = LogCapture::texts();
        if (c.accepted) {
            EXPECT_TRUE(texts.empty());
        } else {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0].substr(0, 25), "PostOfffice: decode msg: ");
        }
    }
}

TEST_F(PacketTest, DataMayHoldAnyBytes) {
    std::string data;
    for (int i = 0; i < 256; ++i) {
        data += static_cast<char>(i);
    }
    // The application and subject are unaffected by decode's case changes, so the whole packet can
    // be compared; the data includes zero bytes and values above 127.
    const Packet p{"*", "*", "n", "1", "S.T", data};
    const std::string bytes = encoded(p);
    Packet back;
    ASSERT_EQ(decoded(bytes, &back), 0);
    EXPECT_EQ(back, p);
}

}  // namespace
