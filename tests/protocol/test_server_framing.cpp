// Header decoding, field readers, type names and the entry point of the binary server messages,
// with the frames written out as a server sends them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include <zmq_addon.hpp>

#include "protocol/Heartbeat.h"
#include "protocol/ServerMessage.h"
#include "protocol/ServerMessages.h"
#include "protocol/SnapshotComplete.h"
#include "support/ServerMessageTestSupport.h"
#include "zarn/zarn_Log.h"

namespace SM = Norvane::Quessel::ServerMessages;
using Norvane::Quessel::ServerMessage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

using server_message_test_support::Frame;
using server_message_test_support::multipart;
using server_message_test_support::text;

// Checks the lowest layer of decoding: the nine-byte header, the readers that fetch one field from
// one frame by index, and SM::parse, which turns a multipart into a message object or returns
// null. Control messages begin with the header, while streaming and recovery messages carry a
// topic frame before it. The fixture gives access to the ERROR lines, so the tests compare a
// failure's log text as well as its result. A field reader that fails must leave its output as it
// was.
class Framing : public server_message_test_support::ErrorLogTest {};

// One header frame and what it decodes to. Byte 0 holds the version in its high four bits and the
// type in its low four, so 0x1F is version 1, type 15, and 0xF0 is version 15, type 0. Bytes 1 to
// 8 are the timestamp, most significant first; a 1 in byte 4 alone therefore gives 4294967296.
struct HeaderCase {
    const char* name;
    Frame frame;
    bool ok;
    // Version and type are compared for refused headers too: one byte is enough to decode them, so
    // the lone 0x25 still yields 2 and 5.
    unsigned version;
    unsigned type;
    uint64_t timestamp;
    std::string log;  // the one ERROR line of a failure
};

TEST_F(Framing, HeaderFramesDecodeOrFailWithOneLine) {
    const std::vector<HeaderCase> cases = {
        {"heartbeat type, small timestamp",
         {0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
         true,
         1,
         15,
         42,
         ""},
        {"byte 1 is the most significant",
         {0x21, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
         true,
         2,
         1,
         4294967296ULL,
         ""},
        {"all timestamp bytes distinct",
         {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
         true,
         15,
         0,
         0x0102030405060708ULL,
         ""},
        {"bytes after offset 8 ignored",
         {0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF},
         true,
         1,
         3,
         256,
         ""},
        {"eight bytes",
         {0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
         false,
         1,
         15,
         0,
         "Received message with malformed header: frame length [8] read [1] expected to read [9]"},
        {"one byte",
         {0x25},
         false,
         2,
         5,
         0,
         "Received message with malformed header: frame length [1] read [1] expected to read [9]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log so that the lines compared below belong to this case alone.
        clear_log();
        SM::Header header;
        // No case expects 99, so the 0 found after a short frame shows that parse_header wrote the
        // timestamp itself.
        header.timestamp = 99;
        EXPECT_EQ(SM::parse_header(zmq::message_t(c.frame.data(), c.frame.size()), header), c.ok);
        EXPECT_EQ(header.version, c.version);
        EXPECT_EQ(header.type, c.type);
        EXPECT_EQ(header.timestamp, c.timestamp);
        if (c.ok) {
            EXPECT_THAT(errors(), IsEmpty());
        } else {
            EXPECT_THAT(errors(), ElementsAre(c.log));
        }
    }
}

// With no first byte to split, nothing is decoded and all three preset values survive. This
// differs from a one-byte frame, which sets version and type and zeroes the timestamp.
TEST_F(Framing, EmptyHeaderFrameFailsAndLeavesTheOutputAlone) {
    SM::Header header;
    header.version = 7;
    header.type = 9;
    header.timestamp = 123;
    EXPECT_FALSE(SM::parse_header(zmq::message_t(), header));
    EXPECT_EQ(header.version, 7);
    EXPECT_EQ(header.type, 9);
    EXPECT_EQ(header.timestamp, 123u);
    EXPECT_THAT(errors(), ElementsAre("Received message with malformed header: frame length [0] "
                                      "read [0] expected to read [9]"));
}

TEST_F(Framing, HeaderTimestampIsBigEndianWhileFieldsAreLittleEndian) {
    // The same eight bytes in the header and, cut to four, in a count field.
    const Frame header = {0x12, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // Type 2 in the header selects SnapshotComplete, so the frames after it must be request id,
    // one-time topic and count, in that order.
    auto mp =
        multipart({text("topic"), header, Frame(16, 0x00), text("ott"), {0x01, 0x02, 0x03, 0x04}});
    const auto message = SM::parse(mp, SM::STREAMING);
    // Casting a null pointer gives null again, so the single assertion below covers both a failed
    // parse and a wrong class.
    const auto complete = std::dynamic_pointer_cast<Norvane::Quessel::SnapshotComplete>(message);
    ASSERT_NE(complete, nullptr);
    // Least significant byte first, 01 02 03 04 is 0x04030201, or 67305985. The header's eight
    // bytes, most significant first, are 0x0102030405060708, or 72623859790382856.
    EXPECT_EQ(complete->get_message_count(), 0x04030201u);
    EXPECT_THAT(complete->to_string(), ::testing::HasSubstr(" timestamp [72623859790382856]"));
    EXPECT_THAT(complete->to_string(), ::testing::HasSubstr(" message count [67305985]"));

    auto fields = multipart({{0x01, 0x02, 0x03, 0x04}, {0x34, 0x12}});
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    EXPECT_TRUE(SM::read_uint32_frame(fields, 0, u32));
    EXPECT_TRUE(SM::read_uint16_frame(fields, 1, u16));
    EXPECT_EQ(u32, 0x04030201u);
    EXPECT_EQ(u16, 4660);
}

// A frame must hold at least as many bytes as the type read from it; surplus bytes are ignored.
// Three bytes therefore do for a 16-bit value but not for a 32-bit one, and 20 bytes give a uuid
// from the first 16 while 15 are refused.
TEST_F(Framing, NumericAndUuidReadersCheckTheFrameSize) {
    Frame uuid20(20);
    for (size_t i = 0; i < uuid20.size(); ++i)
        uuid20[i] = static_cast<uint8_t>(i);
    auto mp = multipart({{0x34, 0x12, 0xFF}, {0x01, 0x02, 0x03}, uuid20, Frame(15, 0xAB), {0x07}});

    uint16_t u16 = 0;
    EXPECT_TRUE(SM::read_uint16_frame(mp, 0, u16));
    EXPECT_EQ(u16, 4660);  // the third byte is beyond the width

    uint32_t u32 = 77;
    EXPECT_FALSE(SM::read_uint32_frame(mp, 1, u32));
    EXPECT_EQ(u32, 77u);

    boost::uuids::uuid id{};
    EXPECT_TRUE(SM::read_uuid_frame(mp, 2, id));
    EXPECT_TRUE(std::equal(id.begin(), id.end(), uuid20.begin()));

    boost::uuids::uuid untouched{};
    // Frame 3 is filled with 0xAB, so 0x5A followed by zeros reveals any byte copied before the
    // size check.
    untouched.data[0] = 0x5A;
    EXPECT_FALSE(SM::read_uuid_frame(mp, 3, untouched));
    EXPECT_EQ(untouched.data[0], 0x5A);
    EXPECT_EQ(untouched.data[1], 0x00);

    u16 = 88;
    EXPECT_FALSE(SM::read_uint16_frame(mp, 4, u16));
    EXPECT_EQ(u16, 88);

    // Successful reads add no line, which leaves the three failures in call order. The text names
    // the underlying C++ type, so uint16_t appears as unsigned short.
    EXPECT_THAT(
        errors(),
        ElementsAre("Size of type unsigned int (4) is larger than size of frame 1 (3)",
                    "Size of type boost::uuids::uuid (16) is larger than size of frame 3 (15)",
                    "Size of type unsigned short (2) is larger than size of frame 4 (1)"));
}

TEST_F(Framing, ReadersRefuseIndicesBeyondTheMultipart) {
    auto mp = multipart({text("a"), text("b")});
    uint16_t u16 = 1;
    uint32_t u32 = 2;
    boost::uuids::uuid id{};
    std::string s = "keep";
    Frame bytes = {0x09};
    // Index 2 is the first one outside a two-frame message. check_frame_index writes the line
    // itself, and each reader fails with one line of the same form, so six calls leave six lines.
    EXPECT_FALSE(SM::check_frame_index(mp, 2));
    EXPECT_FALSE(SM::read_uint16_frame(mp, 2, u16));
    EXPECT_FALSE(SM::read_uint32_frame(mp, 3, u32));
    EXPECT_FALSE(SM::read_uuid_frame(mp, 100, id));
    EXPECT_FALSE(SM::read_string_frame(mp, 2, s));
    EXPECT_FALSE(SM::read_bytes_frame(mp, 2, bytes));
    EXPECT_EQ(u16, 1);
    EXPECT_EQ(u32, 2u);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(bytes, Frame{0x09});
    EXPECT_THAT(errors(), ElementsAre("Index 2 is out of bounds for message of size 2",
                                      "Index 2 is out of bounds for message of size 2",
                                      "Index 3 is out of bounds for message of size 2",
                                      "Index 100 is out of bounds for message of size 2",
                                      "Index 2 is out of bounds for message of size 2",
                                      "Index 2 is out of bounds for message of size 2"));
}

// Text and bytes have no fixed width, so an empty frame is a success that empties the output
// rather than an error, and a zero byte does not end the text.
TEST_F(Framing, TextAndByteReadersTakeTheWholeFrame) {
    const Frame raw = {'a', 0x00, 0xFF, 'z'};
    auto mp = multipart({Frame{}, raw});
    std::string s = "old";
    EXPECT_TRUE(SM::read_string_frame(mp, 0, s));
    EXPECT_EQ(s, "");
    EXPECT_TRUE(SM::read_string_frame(mp, 1, s));
    // The length is given because the literal holds a zero byte, at which the constructor without
    // a length would stop after one character.
    EXPECT_EQ(s, std::string("a\0\xFFz", 4));
    Frame bytes = {0x01};
    EXPECT_TRUE(SM::read_bytes_frame(mp, 0, bytes));
    EXPECT_THAT(bytes, IsEmpty());
    EXPECT_TRUE(SM::read_bytes_frame(mp, 1, bytes));
    EXPECT_EQ(bytes, raw);
    EXPECT_THAT(errors(), IsEmpty());
}

// A type number has a meaning only together with its source: 0 is LOGIN_RESPONSE, STREAMING_UPDATE
// or RECOVERY_UPDATE. Numbers without a name print in decimal, and a source outside the three
// kinds gives a fixed text.
TEST(FramingNames, TypeToStringUsesTheKindsTable) {
    struct Case {
        // Wider than the uint8_t the call takes, since a uint8_t would be streamed as a character
        // in the failure text.
        unsigned type;
        // Held as int so that the table can list 3 and -1; the cast happens only at the call.
        int source;
        const char* name;
    };
    const Case cases[] = {
        {0, SM::CONTROL, "LOGIN_RESPONSE"},
        {9, SM::CONTROL, "CONFIGURATION_RESPONSE"},
        {10, SM::CONTROL, "10"},
        {11, SM::CONTROL, "11"},
        {12, SM::CONTROL, "12"},
        {15, SM::CONTROL, "HEARTBEAT"},
        {255, SM::CONTROL, "255"},
        {0, SM::STREAMING, "STREAMING_UPDATE"},
        {3, SM::STREAMING, "SNAPSHOT_ERROR"},
        {5, SM::STREAMING, "5"},
        {0, SM::RECOVERY, "RECOVERY_UPDATE"},
        {1, SM::RECOVERY, "RECOVERY_COMPLETE"},
        {2, SM::RECOVERY, "2"},
        {1, 3, "<Unknown Source>"},
        {1, -1, "<Unknown Source>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SM::type_to_string(static_cast<uint8_t>(c.type),
                                     static_cast<SM::MessageSource>(c.source)),
                  c.name)
            << "type " << c.type << " source " << c.source;
    }
}

// One frame is not enough for streaming or recovery, because the first frame is the topic and the
// header would be the second.
TEST_F(Framing, MultipartWithoutHeaderFrameIsRefused) {
    zmq::multipart_t empty;
    EXPECT_EQ(SM::parse(empty, SM::CONTROL), nullptr);
    auto topic_only = multipart({text("some.topic")});
    EXPECT_EQ(SM::parse(topic_only, SM::STREAMING), nullptr);
    EXPECT_EQ(SM::parse(topic_only, SM::RECOVERY), nullptr);
    const auto lines = errors();
    // Must end the test on a wrong count, because lines[1] is read further down.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines)
        EXPECT_THAT(line, StartsWith("Received message without header: "));
    // The topic can carry a one-time token: only its first 8 characters are shown.
    EXPECT_THAT(lines[1], ::testing::EndsWith("some.top..."));
    EXPECT_THAT(lines[1], ::testing::Not(::testing::HasSubstr("some.topic")));
    // Refusing a message takes nothing out of it.
    EXPECT_EQ(topic_only.size(), 1u);
}

// The first byte already names a heartbeat, but without a full timestamp the whole message is
// refused. parse adds no line to the one from parse_header.
TEST_F(Framing, MalformedHeaderInsideAMultipartIsRefused) {
    auto mp = multipart({{0x1F, 0x00, 0x00}, Frame(16, 0x01)});
    EXPECT_EQ(SM::parse(mp, SM::CONTROL), nullptr);
    EXPECT_THAT(errors(), ElementsAre("Received message with malformed header: frame length [3] "
                                      "read [1] expected to read [9]"));
}

TEST_F(Framing, UnknownSourceYieldsNothingAndLogsNothing) {
    auto mp = multipart({{0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, Frame(16, 0x01)});
    // An unknown source gives null silently, unlike a missing or short header. The frames must
    // stay in place, as the next call parses the same multipart.
    EXPECT_EQ(SM::parse(mp, static_cast<SM::MessageSource>(3)), nullptr);
    EXPECT_THAT(errors(), IsEmpty());
    // The same frames as a control message are a well-formed heartbeat.
    EXPECT_NE(SM::parse(mp, SM::CONTROL), nullptr);
}

TEST_F(Framing, MessagesPrintThemselvesInBraces) {
    auto mp = multipart({{0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
                         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                          0xCC, 0xDD, 0xEE, 0xFF}});
    const auto message = SM::parse(mp, SM::CONTROL);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->get_source(), SM::CONTROL);
    EXPECT_EQ(message->get_version(), 1);
    EXPECT_EQ(message->get_type(), SM::HEARTBEAT);
    // to_string starts with a blank and has no braces; operator<< adds the braces and the closing
    // blank. The request id prints its bytes in frame order.
    const std::string fields =
        " version [1] control type [HEARTBEAT] timestamp [42]"
        " request id [00112233-4455-6677-8899-aabbccddeeff] timed out [0]";
    EXPECT_EQ(message->to_string(), fields);
    std::ostringstream os;
    os << *message;
    EXPECT_EQ(os.str(), "{" + fields + " }");
}

TEST_F(Framing, LargeTimestampPrintsInDecimal) {
    // The timestamp is 2 to the power of 32, one more than 32 bits can hold, so narrowing it on
    // the way to the text would print 0.
    auto fd = multipart({{0x24, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, text("bye")});
    const auto disconnect = SM::parse(fd, SM::CONTROL);
    ASSERT_NE(disconnect, nullptr);
    EXPECT_EQ(disconnect->to_string(),
              " version [2] control type [FORCE_DISCONNECT] timestamp [4294967296] reason [bye]");
}

}  // namespace
