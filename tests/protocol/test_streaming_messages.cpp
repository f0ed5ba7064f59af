// Snapshot and recovery messages: [topic][header][field frames...], written out byte by byte
// as the broadcast servers send them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>
#include <zmq_addon.hpp>

#include "protocol/FinalSnapshotMessage.h"
#include "protocol/RecoveryComplete.h"
#include "protocol/ServerMessage.h"
#include "protocol/ServerMessages.h"
#include "protocol/SnapshotComplete.h"
#include "protocol/SnapshotError.h"
#include "protocol/SnapshotUpdate.h"
#include "support/ServerMessageTestSupport.h"
#include "zarn/zarn_Log.h"

namespace SM = Norvane::Quessel::ServerMessages;
namespace NQ = Norvane::Quessel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using server_message_test_support::Frame;
using server_message_test_support::frames_of;
using server_message_test_support::multipart;
using server_message_test_support::text;

// Sends whole snapshot and recovery messages through SM::parse and checks the class built, its
// printed form, the log and what remains in the multipart. The caller names the source, the
// header's type selects the class within that source, and the class takes its fields from frame 2
// onwards by index, so a missing or short frame ends in null. The later tests go beyond parsing:
// the payload changing owner, the message counts set by the receiver, objects built without any
// frames, and the dispatch functions called directly.
class StreamingMessages : public server_message_test_support::ErrorLogTest {};

// Sixteen different bytes, so that a swapped or shifted one would show against ID_TEXT, the same
// id in printed form.
const Frame ID = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const std::string ID_TEXT = "00112233-4455-6677-8899-aabbccddeeff";
// A recovery message has no request id frame; its topic is itself a uuid, sent as 36 characters of
// text and not as 16 raw bytes like ID.
const std::string RECOVERY_TOPIC = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// One message and its expected outcome. The type field decides which half applies: with a class
// set, the printed form is compared and the log must be empty; with nullptr, the printed form is
// unused and the log text applies.
struct Case {
    const char* name;
    SM::MessageSource source;
    std::vector<Frame> frames;
    // A type_info cannot be copied, so the row holds its address, which stays valid until the
    // program ends.
    const std::type_info* type;  // the class parsed, or nullptr when nothing is built
    // A payload prints with its size, readable bytes as characters and others in hex: 'a', 'b',
    // 0x01 becomes [size 003] ( ab 01).
    std::string printed;         // operator<< of the parsed message
    std::string log;             // the ERROR line of a failure; empty for a silent one
};

// The two sources treat types without a class differently. Streaming types 0, 4 and 15 give null
// with no log line, type 0 being raw data rather than an object, while recovery types 0 and 9 give
// null and one line naming the type. A field that is missing or too short is logged for either
// source, with the index of the frame concerned.
TEST_F(StreamingMessages, FramesParseIntoTheirClassOrFail) {
    // Counts are four bytes, least significant first: 10 27 00 00 is 0x2710, or 10000, and 00 01
    // 00 80 is 0x80000100, or 2147483904, which also shows that the count is unsigned and a fifth
    // byte is ignored. A recovery topic must be exactly the hyphenated 36-character form. Either
    // letter case passes and is kept as received; braces, a trailing blank, missing or moved
    // hyphens and a non-hex digit are refused.
    const std::vector<Case> cases = {
        {"snapshot update",
         SM::STREAMING,
         {text("EQ.XYZ"),
          {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("XYZ"),
          {'a', 'b', 0x01}},
         &typeid(NQ::SnapshotUpdate),
         "{ version [1] streaming type [SNAPSHOT_UPDATE] timestamp [42] topic [EQ.XYZ] request "
         "id [" +
             ID_TEXT + "] subject [XYZ] message binary [zmq::message_t [size 003] ( ab 01)] }",
         ""},
        {"snapshot update without payload frame",
         SM::STREAMING,
         {text("EQ.XYZ"), {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, ID, text("XYZ")},
         nullptr,
         "",
         "Index 4 is out of bounds for message of size 4"},
        {"snapshot update with short request id",
         SM::STREAMING,
         {text("EQ.XYZ"),
          {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          Frame(8, 0),
          text("XYZ"),
          text("payload")},
         nullptr,
         "",
         "Size of type boost::uuids::uuid (16) is larger than size of frame 2 (8)"},
        {"snapshot complete",
         SM::STREAMING,
         {text("EQ.XYZ"),
          {0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("ott-7"),
          {0x05, 0x00, 0x00, 0x00}},
         &typeid(NQ::SnapshotComplete),
         "{ version [1] streaming type [SNAPSHOT_COMPLETE] timestamp [42] topic [EQ.XYZ] request "
         "id [" +
             ID_TEXT + "] one time topic [ott-7] message count [5] }",
         ""},
        {"snapshot complete, count bytes little-endian",
         SM::STREAMING,
         {text("T"),
          {0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text(""),
          {0x00, 0x01, 0x00, 0x80, 0xEE}},
         &typeid(NQ::SnapshotComplete),
         "{ version [1] streaming type [SNAPSHOT_COMPLETE] timestamp [42] topic [T] request id [" +
             ID_TEXT + "] one time topic [] message count [2147483904] }",
         ""},
        {"snapshot complete with two-byte count",
         SM::STREAMING,
         {text("EQ.XYZ"),
          {0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("ott-7"),
          {0x05, 0x00}},
         nullptr,
         "",
         "Size of type unsigned int (4) is larger than size of frame 4 (2)"},
        {"snapshot complete without one-time topic",
         SM::STREAMING,
         {text("EQ.XYZ"), {0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, ID},
         nullptr,
         "",
         "Index 3 is out of bounds for message of size 3"},
        {"snapshot error with empty message",
         SM::STREAMING,
         {text("EQ.XYZ"),
          {0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("ott-7"),
          Frame{}},
         &typeid(NQ::SnapshotError),
         "{ version [1] streaming type [SNAPSHOT_ERROR] timestamp [42] topic [EQ.XYZ] request id "
         "[" +
             ID_TEXT + "] one time topic [ott-7] error message [] }",
         ""},
        {"snapshot error",
         SM::STREAMING,
         {text("EQ.XYZ"),
          {0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
          ID,
          text("ott-7"),
          text("not entitled")},
         &typeid(NQ::SnapshotError),
         "{ version [2] streaming type [SNAPSHOT_ERROR] timestamp [256] topic [EQ.XYZ] request "
         "id [" +
             ID_TEXT + "] one time topic [ott-7] error message [not entitled] }",
         ""},
        {"streaming update is raw data",
         SM::STREAMING,
         {text("EQ.XYZ"), {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, text("data")},
         nullptr,
         "",
         ""},
        {"streaming type 4",
         SM::STREAMING,
         {text("EQ.XYZ"), {0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, ID},
         nullptr,
         "",
         ""},
        {"streaming type 15",
         SM::STREAMING,
         {text("EQ.XYZ"), {0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, ID},
         nullptr,
         "",
         ""},
        {"streaming, topic frame only",
         SM::STREAMING,
         {text("EQ.XYZ")},
         nullptr,
         "",
         "Received message without header: "},
        {"streaming, short header",
         SM::STREAMING,
         {text("EQ.XYZ"), {0x12, 0x00, 0x00}, ID, text("ott"), {0x01, 0x00, 0x00, 0x00}},
         nullptr,
         "",
         "Received message with malformed header: frame length [3] read [1] expected to read [9]"},
        {"recovery complete",
         SM::RECOVERY,
         {text(RECOVERY_TOPIC),
          {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          {0x10, 0x27, 0x00, 0x00}},
         &typeid(NQ::RecoveryComplete),
         "{ version [1] recovery type [RECOVERY_COMPLETE] timestamp [42] topic [" + RECOVERY_TOPIC +
             "] expected message count [10000] actual message count [0] }",
         ""},
        {"recovery complete, upper-case topic",
         SM::RECOVERY,
         {text("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"),
          {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          {0x00, 0x00, 0x00, 0x00}},
         &typeid(NQ::RecoveryComplete),
         "{ version [1] recovery type [RECOVERY_COMPLETE] timestamp [42] topic "
         "[0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9] expected message count [0] actual message count "
         "[0] }",
         ""},
        {"recovery complete, braced topic",
         SM::RECOVERY,
         {text("{" + RECOVERY_TOPIC + "}"),
          {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          {0x01, 0x00, 0x00, 0x00}},
         nullptr,
         "",
         "RecoveryComplete topic {" + RECOVERY_TOPIC + "} is not a valid uuid"},
        {"recovery complete, trailing blank",
         SM::RECOVERY,
         {text(RECOVERY_TOPIC + " "),
          {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          {0x01, 0x00, 0x00, 0x00}},
         nullptr,
         "",
         "RecoveryComplete topic " + RECOVERY_TOPIC + "  is not a valid uuid"},
        {"recovery complete, digits without hyphens",
         SM::RECOVERY,
         {text("0a1b2c3d4e5f60718293a4b5c6d7e8f9"),
          {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          {0x01, 0x00, 0x00, 0x00}},
         nullptr,
         "",
         "RecoveryComplete topic 0a1b2c3d4e5f60718293a4b5c6d7e8f9 is not a valid uuid"},
        {"recovery complete, hyphen moved",
         SM::RECOVERY,
         {text("0a1b2c3d4-e5f-6071-8293-a4b5c6d7e8f9"),
          {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          {0x01, 0x00, 0x00, 0x00}},
         nullptr,
         "",
         "RecoveryComplete topic 0a1b2c3d4-e5f-6071-8293-a4b5c6d7e8f9 is not a valid uuid"},
        {"recovery complete, non-hex digit",
         SM::RECOVERY,
         {text("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg"),
          {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          {0x01, 0x00, 0x00, 0x00}},
         nullptr,
         "",
         "RecoveryComplete topic 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg is not a valid uuid"},
        {"recovery complete, three-byte count",
         SM::RECOVERY,
         {text(RECOVERY_TOPIC),
          {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          {0x10, 0x27, 0x00}},
         nullptr,
         "",
         "Size of type unsigned int (4) is larger than size of frame 2 (3)"},
        {"recovery complete without count",
         SM::RECOVERY,
         {text(RECOVERY_TOPIC), {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}},
         nullptr,
         "",
         "Index 2 is out of bounds for message of size 2"},
        {"recovery update is not an object",
         SM::RECOVERY,
         {text(RECOVERY_TOPIC),
          {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          text("data")},
         nullptr,
         "",
         "Received recovery message with unknown type 0"},
        {"recovery type 9",
         SM::RECOVERY,
         {text(RECOVERY_TOPIC), {0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}},
         nullptr,
         "",
         "Received recovery message with unknown type 9"},
        {"recovery, topic frame only",
         SM::RECOVERY,
         {text(RECOVERY_TOPIC)},
         nullptr,
         "",
         "Received message without header: "},
        {"recovery, empty header",
         SM::RECOVERY,
         {text(RECOVERY_TOPIC), Frame{}, {0x01, 0x00, 0x00, 0x00}},
         nullptr,
         "",
         "Received message with malformed header: frame length [0] read [0] expected to read [9]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        auto mp = multipart(c.frames);
        const auto message = SM::parse(mp, c.source);
        if (c.type == nullptr) {
            EXPECT_EQ(message, nullptr);
            // A refused message must still hold its frames unchanged. In the row with the
            // eight-byte request id, the payload would be gone here if it had been moved out
            // before the id was checked.
            EXPECT_EQ(frames_of(mp), c.frames);
            // An empty expected text demands silence; it does not skip the check.
            if (c.log.empty()) {
                EXPECT_THAT(errors(), IsEmpty());
            } else {
                const auto lines = errors();
                // Protects lines[0] below, and shows that a failure is reported once, not again by
                // each caller on the way out.
                ASSERT_EQ(lines.size(), 1u);
                // Only the start is compared, because the line for a missing header goes on with a
                // print of the frames.
                EXPECT_THAT(lines[0], ::testing::StartsWith(c.log));
            }
            continue;
        }
        // A fatal failure leaves the whole test, so later rows would not run, but going on would
        // dereference null.
        ASSERT_NE(message, nullptr);
        // typeid looks up the class built at run time only when given an object of a polymorphic
        // type; applied to the pointer it would name the pointer's own type.
        const NQ::ServerMessage& parsed = *message;
        // Demands the exact class, where a dynamic_pointer_cast would also accept one derived from
        // it.
        EXPECT_EQ(typeid(parsed), *c.type);
        EXPECT_EQ(message->get_source(), c.source);
        std::ostringstream os;
        os << *message;
        EXPECT_EQ(os.str(), c.printed);
        EXPECT_THAT(errors(), IsEmpty());
    }
}

TEST_F(StreamingMessages, SnapshotUpdateTakesOverThePayloadFrame) {
    // Large enough that the frame's bytes live outside the message object.
    const Frame payload(200, 0x5C);
    auto mp = multipart({text("EQ.XYZ"),
                         {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
                         ID,
                         text("XYZ"),
                         payload,
                         text("trailing")});
    // Must be read before the parse, which empties frame 4. A small payload would be stored inside
    // the message object, and its address would then change even when moved.
    const void* payload_bytes = mp[4].data();
    const auto update = std::dynamic_pointer_cast<NQ::SnapshotUpdate>(SM::parse(mp, SM::STREAMING));
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->get_topic(), "EQ.XYZ");
    // The payload's bytes leave the multipart but its frame stays behind empty, so the indices of
    // later frames hold. Whoever needs the payload after a successful parse must take it from the
    // update. The extra sixth frame is accepted and left alone.
    ASSERT_EQ(mp.size(), 6u);
    EXPECT_EQ(mp[4].size(), 0u);
    EXPECT_EQ(mp[5].to_string(), "trailing");
    zmq::message_t& binary = update->get_message_binary();
    EXPECT_EQ(binary.size(), payload.size());
    EXPECT_EQ(binary.data(), payload_bytes);  // moved, not copied
    EXPECT_THAT(update->to_string(),
                ::testing::HasSubstr("message binary [zmq::message_t [size 200]"));
}

// A snapshot ends with either a complete or an error message, and code that only needs to record
// the local count can handle both through FinalSnapshotMessage.
TEST_F(StreamingMessages, FinalSnapshotMessagesShareTheirBase) {
    auto complete = multipart({text("EQ.XYZ"),
                               {0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
                               ID,
                               text("ott-7"),
                               {0x03, 0x00, 0x00, 0x00}});
    auto error = multipart({text("EQ.XYZ"),
                            {0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
                            ID,
                            text("ott-8"),
                            text("boom")});
    // The list holds addresses because a multipart_t cannot be copied, which a list of values
    // would require.
    for (auto* mp : {&complete, &error}) {
        const auto final_message =
            std::dynamic_pointer_cast<NQ::FinalSnapshotMessage>(SM::parse(*mp, SM::STREAMING));
        ASSERT_NE(final_message, nullptr);
        // Starts at 0 even for the complete message whose last frame says 3: that number is the
        // sender's count, whereas this one is left for the receiver to set.
        EXPECT_EQ(final_message->get_actual_message_count(), 0);
        final_message->set_actual_message_count(3);
        EXPECT_EQ(final_message->get_actual_message_count(), 3);
        // The local count is not part of the printed form.
        EXPECT_THAT(final_message->to_string(), ::testing::Not(::testing::HasSubstr("actual")));
    }
}

TEST_F(StreamingMessages, RecoveryCompleteComparesItsCounts) {
    NQ::RecoveryComplete fresh;
    // With nothing parsed the two counts already agree, so true here does not prove that a
    // recovery message has arrived.
    EXPECT_TRUE(fresh.is_complete());
    // Source and type are in place from construction, before any header has been seen.
    EXPECT_EQ(fresh.get_source(), SM::RECOVERY);
    EXPECT_EQ(fresh.get_type(), SM::RECOVERY_COMPLETE);

    // The recovery channel builds the object itself and parses into it.
    NQ::RecoveryComplete received;
    auto mp = multipart({text(RECOVERY_TOPIC),
                         {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
                         {0x03, 0x00, 0x00, 0x00}});
    SM::Header header;
    // Parsing into an existing object bypasses SM::parse, so the caller has to decode the header
    // from frame 1 first, then pass it along with the whole multipart, topic included.
    ASSERT_TRUE(SM::parse_header(mp[1], header));
    ASSERT_TRUE(received.parse(header, mp));
    EXPECT_EQ(received.get_expected_message_count(), 3u);
    EXPECT_FALSE(received.is_complete());
    // The setter replaces the count and does not add to it: 2 followed by 3 ends as 3, which then
    // equals the expected 3.
    received.set_actual_message_count(2);
    EXPECT_FALSE(received.is_complete());
    received.set_actual_message_count(3);
    EXPECT_TRUE(received.is_complete());
    EXPECT_THAT(received.to_string(),
                ::testing::EndsWith(" expected message count [3] actual message count [3]"));
}

// A snapshot error can also be made locally, here for a timeout. It carries the same source and
// type as a parsed one, so it can be handled alike, but its topic is empty because the constructor
// receives only request id, one-time topic and text.
TEST_F(StreamingMessages, LocallyBuiltSnapshotError) {
    boost::uuids::uuid id{};
    // ID has exactly the 16 bytes that a uuid holds, so the copy fills it without running over.
    std::copy(ID.begin(), ID.end(), id.begin());
    const NQ::SnapshotError timeout(id, "ott-9", "Timed out waiting for snapshot");
    EXPECT_EQ(timeout.get_source(), SM::STREAMING);
    EXPECT_EQ(timeout.get_type(), SM::SNAPSHOT_ERROR);
    EXPECT_EQ(timeout.get_topic(), "");
    EXPECT_EQ(timeout.get_one_time_topic(), "ott-9");
    EXPECT_EQ(timeout.get_error_message(), "Timed out waiting for snapshot");
    EXPECT_EQ(timeout.get_actual_message_count(), 0);
    std::ostringstream os;
    os << timeout;
    // The constructor is given no timestamp, so any run of digits is accepted there. The rest is
    // fixed, including version 1, and the pattern must match the entire text; literal braces and
    // brackets are escaped because they are regex operators.
    EXPECT_THAT(os.str(),
                ::testing::MatchesRegex(
                    "\\{ version \\[1\\] streaming type \\[SNAPSHOT_ERROR\\] timestamp "
                    "\\[[0-9]+\\] topic \\[\\] request id "
                    "\\[00112233-4455-6677-8899-aabbccddeeff\\] one time topic "
                    "\\[ott-9\\] error message \\[Timed out waiting for snapshot\\] \\}"));
}

// Both functions take a header the caller has already decoded and look up its type only among
// those of their own kind, so the same header can succeed in one and fail in the other.
TEST_F(StreamingMessages, DispatchFunctionsChooseByTypeWithinTheirKind) {
    auto mp = multipart({text("EQ.XYZ"),
                         {0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
                         ID,
                         text("ott"),
                         {0x01, 0x00, 0x00, 0x00}});
    SM::Header header;
    ASSERT_TRUE(SM::parse_header(mp[1], header));
    EXPECT_NE(std::dynamic_pointer_cast<NQ::SnapshotComplete>(SM::parse_streaming(header, mp)),
              nullptr);
    // Type 2 means nothing to the recovery kind.
    EXPECT_EQ(SM::parse_recovery(header, mp), nullptr);
    // The successful streaming call adds no line, so the recovery refusal is the only entry.
    EXPECT_THAT(errors(), ElementsAre("Received recovery message with unknown type 2"));
}

}  // namespace
