// The control channel's binary responses: [header][field frames...], written out byte by byte
// as the broadcast server sends them.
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

#include "protocol/ConfigurationResponse.h"
#include "protocol/ErrorableResponse.h"
#include "protocol/ForceDisconnect.h"
#include "protocol/Heartbeat.h"
#include "protocol/LoginResponse.h"
#include "protocol/LogoutResponse.h"
#include "protocol/RecoveryPermissionResponse.h"
#include "protocol/RecoveryResponse.h"
#include "protocol/RequestResponse.h"
#include "protocol/ServerMessage.h"
#include "protocol/ServerMessages.h"
#include "protocol/SnapshotPermissionResponse.h"
#include "protocol/SnapshotResponse.h"
#include "protocol/SubscribePermissionResponse.h"
#include "protocol/SubscribeResponse.h"
#include "protocol/UnsubscribeResponse.h"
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

// Fixture for the control channel tests. The base ErrorLogTest supplies clear_log() and errors(),
// through which the tests read back the ERROR lines a parse has logged.
class ControlResponses : public server_message_test_support::ErrorLogTest {
protected:
    // Shortcut for tests that look only at the resulting message: the multipart lives just for
    // this call, so a test that must inspect the frames after parsing has to build its own, as the
    // table test does. The result is null when the parse fails, so callers cast it and assert
    // before dereferencing.
    static std::shared_ptr<NQ::ServerMessage> parse(const std::vector<Frame>& frames) {
        auto mp = multipart(frames);
        // The source argument selects the framing. With CONTROL the header is read from frame 0;
        // there is no topic frame ahead of it.
        return SM::parse(mp, SM::CONTROL);
    }
};

// Request ids as the server sends them, and as they print.
const Frame ID = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// The sixteen bytes print in wire order, two lowercase hex digits each, with dashes after bytes 4,
// 6, 8 and 10. No group is byte-swapped: 00 11 22 33 prints as 00112233, not 33221100.
const char* const ID_TEXT = "00112233-4455-6677-8899-aabbccddeeff";
// Differs from ID at each of the sixteen positions, so a case that expects this id cannot pass
// with bytes taken from the other one.
const Frame ID2 = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                   0x0F, 0xED, 0xCB, 0xA9, 0x87, 0x65, 0x43, 0x21};
const char* const ID2_TEXT = "12345678-9abc-def0-0fed-cba987654321";

// One row of the table. A row describes either a success, with type and printed filled in, or a
// failure, with type null and log filled in; the loop branches on type and reads only the fields
// that belong to that branch.
struct Case {
    // Goes into SCOPED_TRACE, so it is what identifies the row in a failure report.
    const char* name;
    // Frame 0 is the header. In responses that carry a request id it is frame 1, followed by the
    // response code in frame 2 and the response key in frame 3; class-specific fields start at
    // frame 4. Subscribe and unsubscribe responses put the one-time topic in frame 1 instead.
    std::vector<Frame> frames;
    const std::type_info* type;  // the class parsed, or nullptr when the parse must fail
    // Compared as a whole string, so spacing, field order and escaping are all part of the
    // expectation. Binary fields such as the iv appear as hex (DE AD BE EF gives deadbeef), text
    // fields with control characters escaped.
    std::string printed;         // operator<< of the parsed message
    // Compared as a prefix. For a missing frame the text names the first index that could not be
    // read: a successful subscribe permission with five frames has indexes 0 to 4, needs the port
    // at 5, and so reports index 5 for size 5. For a frame that is too short it names the size
    // needed, the frame and its actual size.
    std::string log;             // the one ERROR line of a failure
};

// Turns a literal into a std::string so that + can append ID_TEXT. Without it the expression would
// add two character pointers, which does not compile. Adjacent literals inside the parentheses are
// joined before the call.
std::string S(const std::string& s) {
    return s;
}

// Runs each row through the same steps: build the multipart, parse it, check that the input is
// unchanged, then check either the single ERROR line or the class, source and printed form. To
// cover a new response type, add a success row and one row for each frame whose absence must fail.
TEST_F(ControlResponses, FramesParseIntoTheirClassOrFailWithOneLine) {
    // The first header byte holds the version in its high four bits and the type in its low four:
    // 0x33 is version 3, type 3, and 0x1F is version 1, type 15. The next eight bytes are the
    // timestamp, most significant byte first, so a tail of 01 00 is 256. The port runs the other
    // way: 39 30 is 0x3039, or 12345. Types 11 and 12 parse into classes but print as numbers,
    // while 10, 13 and 14 are rejected as unknown.
    const std::vector<Case> cases = {
        {"login response, success",
         {{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, ID, text("OK"), text("")},
         &typeid(NQ::LoginResponse),
         S("{ version [1] control type [LOGIN_RESPONSE] timestamp [42] response code [OK] "
           "response key [] request id [") +
             ID_TEXT + "] }",
         ""},
        {"logout response, refused",
         {{0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
          ID2,
          text("REQUEST_FAIL_NO_CONNECTION"),
          text("not connected")},
         &typeid(NQ::LogoutResponse),
         S("{ version [1] control type [LOGOUT_RESPONSE] timestamp [256] response code "
           "[REQUEST_FAIL_NO_CONNECTION] response key [not connected] request id [") +
             ID2_TEXT + "] }",
         ""},
        {"request response, version 3, extra frames ignored",
         {{0x33, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07},
          ID,
          text("OK"),
          text("k"),
          text("ignored")},
         &typeid(NQ::RequestResponse),
         S("{ version [3] control type [REQUEST_RESPONSE] timestamp [7] response code [OK] "
           "response key [k] request id [") +
             ID_TEXT + "] }",
         ""},
        {"login response, request id one byte short",
         {{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          Frame(15, 0x01),
          text("OK"),
          text("")},
         nullptr,
         "",
         "Size of type boost::uuids::uuid (16) is larger than size of frame 1 (15)"},
        {"login response, no response key",
         {{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, ID, text("OK")},
         nullptr,
         "",
         "Index 3 is out of bounds for message of size 3"},
        {"subscribe permission, success",
         {{0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("OK"),
          text(""),
          text("EQ.XYZ"),
          {0x39, 0x30},
          {0xDE, 0xAD, 0xBE, 0xEF},
          {0x01, 0xAB, 0x00}},
         &typeid(NQ::SubscribePermissionResponse),
         S("{ version [1] control type [SUBSCRIBE_PERMISSION_RESPONSE] timestamp [42] response "
           "code [OK] response key [] request id [") +
             ID_TEXT +
             "] subscribed topic [EQ.XYZ] port [12345] iv [deadbeef] one time topic [01ab00] }",
         ""},
        {"subscribe permission, refused with five frames",
         {{0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("NOT_ENTITLED"),
          text("no entitlement"),
          text("EQ.XYZ")},
         &typeid(NQ::SubscribePermissionResponse),
         S("{ version [1] control type [SUBSCRIBE_PERMISSION_RESPONSE] timestamp [42] response "
           "code [NOT_ENTITLED] response key [no entitlement] request id [") +
             ID_TEXT + "] subscribed topic [EQ.XYZ] }",
         ""},
        {"subscribe permission, success with five frames",
         {{0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("OK"),
          text(""),
          text("EQ.XYZ")},
         nullptr,
         "",
         "Index 5 is out of bounds for message of size 5"},
        {"subscribe permission, four frames",
         {{0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("NOT_ENTITLED"),
          text("")},
         nullptr,
         "",
         "Index 4 is out of bounds for message of size 4"},
        {"subscribe permission, one-byte port",
         {{0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("OK"),
          text(""),
          text("EQ.XYZ"),
          {0x39},
          {0xDE},
          {0x01}},
         nullptr,
         "",
         "Size of type unsigned short (2) is larger than size of frame 5 (1)"},
        {"subscribe permission, no one-time topic",
         {{0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("OK"),
          text(""),
          text("EQ.XYZ"),
          {0x39, 0x30},
          {0xDE}},
         nullptr,
         "",
         "Index 7 is out of bounds for message of size 7"},
        {"subscribe permission, code OK followed by NUL is a refusal",
         {{0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          {'O', 'K', 0x00},
          text(""),
          text("EQ.XYZ")},
         &typeid(NQ::SubscribePermissionResponse),
         S("{ version [1] control type [SUBSCRIBE_PERMISSION_RESPONSE] timestamp [42] response "
           "code [OK\\x00] response key [] request id [") +
             ID_TEXT + "] subscribed topic [EQ.XYZ] }",
         ""},
        {"force disconnect",
         {{0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, text("server shutdown")},
         &typeid(NQ::ForceDisconnect),
         "{ version [1] control type [FORCE_DISCONNECT] timestamp [42] reason [server "
         "shutdown] }",
         ""},
        // What the server sends is printed escaped: it starts no line of the log.
        {"force disconnect, reason with a line end",
         {{0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          text("bye\r\nERROR [01/01 00:00:00.000] x.cpp:1 forged\x1b[0m")},
         &typeid(NQ::ForceDisconnect),
         "{ version [1] control type [FORCE_DISCONNECT] timestamp [42] reason "
         "[bye\\r\\nERROR [01/01 00:00:00.000] x.cpp:1 forged\\x1b[0m] }",
         ""},
        {"force disconnect without reason",
         {{0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}},
         nullptr,
         "",
         "Index 1 is out of bounds for message of size 1"},
        {"subscribe response: one-time topic in frame 1, topic in frame 4",
         {{0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          text("ott-1"),
          text("OK"),
          text(""),
          text("EQ.XYZ")},
         &typeid(NQ::SubscribeResponse),
         "{ version [1] control type [SUBSCRIBE_RESPONSE] timestamp [42] response code [OK] "
         "response key [] topic [EQ.XYZ] one time topic [ott-1] }",
         ""},
        {"unsubscribe response",
         {{0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          text("ott-2"),
          text("FAIL"),
          text("unknown"),
          text("EQ.ABC")},
         &typeid(NQ::UnsubscribeResponse),
         "{ version [1] control type [UNSUBSCRIBE_RESPONSE] timestamp [42] response code [FAIL] "
         "response key [unknown] topic [EQ.ABC] one time topic [ott-2] }",
         ""},
        {"unsubscribe response without topic",
         {{0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          text("ott-2"),
          text("OK"),
          text("")},
         nullptr,
         "",
         "Index 4 is out of bounds for message of size 4"},
        {"recovery permission, success",
         {{0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("OK"),
          text(""),
          text("EQ.XYZ"),
          {0x00, 0x0F},
          {0xF0, 0xFF}},
         &typeid(NQ::RecoveryPermissionResponse),
         S("{ version [1] control type [RECOVERY_PERMISSION_RESPONSE] timestamp [42] response "
           "code [OK] response key [] request id [") +
             ID_TEXT + "] topic [EQ.XYZ] iv [000f] one time topic [f0ff] }",
         ""},
        {"recovery permission, refused with five frames",
         {{0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("ok"),
          text("x"),
          text("EQ.XYZ")},
         &typeid(NQ::RecoveryPermissionResponse),
         S("{ version [1] control type [RECOVERY_PERMISSION_RESPONSE] timestamp [42] response "
           "code [ok] response key [x] request id [") +
             ID_TEXT + "] topic [EQ.XYZ] }",
         ""},
        {"recovery permission, success without one-time topic",
         {{0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("OK"),
          text(""),
          text("EQ.XYZ"),
          {0x00}},
         nullptr,
         "",
         "Index 6 is out of bounds for message of size 6"},
        {"recovery response",
         {{0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID2,
          text("OK"),
          text(""),
          text("EQ.XYZ")},
         &typeid(NQ::RecoveryResponse),
         S("{ version [1] control type [RECOVERY_RESPONSE] timestamp [42] response code [OK] "
           "response key [] request id [") +
             ID2_TEXT + "] topic [EQ.XYZ] }",
         ""},
        {"configuration response, success",
         {{0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("OK"),
          text(""),
          text("field_map.txt"),
          text("1 BID\n2 ASK\n")},
         &typeid(NQ::ConfigurationResponse),
         S("{ version [1] control type [CONFIGURATION_RESPONSE] timestamp [42] response code "
           "[OK] response key [] request id [") +
             ID_TEXT + "] description [field_map.txt] text [1 BID\\n2 ASK\\n] }",
         ""},
        {"configuration response, success without text",
         {{0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("OK"),
          text(""),
          text("field_map.txt")},
         nullptr,
         "",
         "Index 5 is out of bounds for message of size 5"},
        {"configuration response, refused without text",
         {{0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("NOT_FOUND"),
          text("no such file"),
          text("missing.txt")},
         &typeid(NQ::ConfigurationResponse),
         S("{ version [1] control type [CONFIGURATION_RESPONSE] timestamp [42] response code "
           "[NOT_FOUND] response key [no such file] request id [") +
             ID_TEXT + "] description [missing.txt] }",
         ""},
        {"snapshot permission has no printed type name",
         {{0x1B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("OK"),
          text(""),
          text("EQ.XYZ"),
          {0xAA},
          {0xBB, 0xCC}},
         &typeid(NQ::SnapshotPermissionResponse),
         S("{ version [1] control type [11] timestamp [42] response code [OK] response key [] "
           "request id [") +
             ID_TEXT + "] topic [EQ.XYZ] iv [aa] one time topic [bbcc] }",
         ""},
        {"snapshot response",
         {{0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("OK"),
          text(""),
          text("EQ.XYZ")},
         &typeid(NQ::SnapshotResponse),
         S("{ version [1] control type [12] timestamp [42] response code [OK] response key [] "
           "request id [") +
             ID_TEXT + "] topic [EQ.XYZ] }",
         ""},
        {"heartbeat from frame 1 alone",
         {{0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, ID},
         &typeid(NQ::Heartbeat),
         S("{ version [1] control type [HEARTBEAT] timestamp [42] request id [") + ID_TEXT +
             "] timed out [0] }",
         ""},
        {"heartbeat without request id",
         {{0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, Frame{}},
         nullptr,
         "",
         "Size of type boost::uuids::uuid (16) is larger than size of frame 1 (0)"},
        {"type 10",
         {{0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
          ID,
          text("OK"),
          text(""),
          text("t")},
         nullptr,
         "",
         "Received control message with unknown type 10"},
        {"type 13",
         {{0x1D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, ID},
         nullptr,
         "",
         "Received control message with unknown type 13"},
        {"type 14",
         {{0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, ID},
         nullptr,
         "",
         "Received control message with unknown type 14"},
        {"short header",
         {{0x10, 0x00, 0x00, 0x00, 0x00}, ID, text("OK"), text("")},
         nullptr,
         "",
         "Received message with malformed header: frame length [5] read [1] expected to read [9]"},
        {"no frames at all", {}, nullptr, "", "Received message without header: "},
    };
    for (const auto& c : cases) {
        // Attaches the row's name to failures raised during this iteration; the trace is removed
        // when the iteration ends.
        SCOPED_TRACE(c.name);
        // The rows share one fixture object and one log. Without clearing it here, the line logged
        // by one failing parse would still be counted in the next row, breaking both the count of
        // one and the check for no errors.
        clear_log();
        // A named multipart rather than the parse() helper, because its frames are compared with
        // the row's after the parse.
        auto mp = multipart(c.frames);
        const auto message = SM::parse(mp, SM::CONTROL);
        // Parsing neither adds, removes nor changes frames.
        EXPECT_EQ(frames_of(mp), c.frames);
        // A null type marks a row whose parse must fail. Skipping the rest with continue keeps the
        // null message from being dereferenced below.
        if (c.type == nullptr) {
            EXPECT_EQ(message, nullptr);
            const auto lines = errors();
            // Exactly one line: a failure that logs nothing, or logs again at an outer level, is
            // caught here. It also guards lines[0]. Being an ASSERT, it leaves the whole test, so
            // the rows after a failing one are not run.
            ASSERT_EQ(lines.size(), 1u);
            // A prefix match leaves room for text after the fixed part. The row with no frames
            // relies on this: its expectation stops after the colon, and whatever follows is not
            // pinned.
            EXPECT_THAT(lines[0], ::testing::StartsWith(c.log));
            continue;
        }
        ASSERT_NE(message, nullptr);
        // Binding a reference first gives typeid a plain expression. On a reference to a
        // polymorphic class it yields the dynamic type, not ServerMessage.
        const NQ::ServerMessage& parsed = *message;
        // Compares for the exact class. Unlike a dynamic cast, this would reject a subclass of the
        // expected one, so two types with the same layout cannot stand in for each other.
        EXPECT_EQ(typeid(parsed), *c.type);
        EXPECT_EQ(message->get_source(), SM::CONTROL);
        std::ostringstream os;
        os << *message;
        EXPECT_EQ(os.str(), c.printed);
        // A successful parse must log no ERROR line, even when frames are left unread, as with the
        // fifth frame of the version 3 request response.
        EXPECT_THAT(errors(), IsEmpty());
    }
}

// Checks the values behind the printed form: how the frames of a successful permission map to
// accessors, then that the same eight-frame layout with another response code leaves the success
// fields at their defaults.
TEST_F(ControlResponses, SubscribePermissionAccessorsCarryTheFrames) {
    const auto message = parse({{0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
                                ID,
                                text("OK"),
                                text(""),
                                text("EQ.XYZ"),
                                {0x39, 0x30, 0xFF},
                                {0xDE, 0xAD},
                                {0x00, 0x01, 0x02}});
    // The parser returns the base class, so the cast is needed to reach the specific accessors. It
    // also yields null if the parse failed, which lets one assertion cover both a failed parse and
    // a wrong class.
    const auto spr = std::dynamic_pointer_cast<NQ::SubscribePermissionResponse>(message);
    ASSERT_NE(spr, nullptr);
    EXPECT_FALSE(spr->is_error());
    EXPECT_EQ(spr->get_response_code(), "OK");
    // Compares the sixteen raw bytes in order, independently of how the id is printed. This form
    // of std::equal takes its length from the first range, so the id must have at least as many
    // bytes as ID.
    EXPECT_TRUE(std::equal(ID.begin(), ID.end(), spr->get_request_id().begin()));
    EXPECT_EQ(spr->get_subscribed_topic(), "EQ.XYZ");
    // The frame has three bytes, 39 30 FF, and only the first two are used: 0x30 * 256 + 0x39 =
    // 12288 + 57 = 12345. A port frame may therefore be longer than two bytes, but a shorter one
    // fails the parse, as the one-byte row of the table shows.
    EXPECT_EQ(spr->get_port(), 12345);
    // The extra parentheses are required: the preprocessor does not treat braces as grouping, so
    // the comma between the two bytes would otherwise split the macro's arguments.
    EXPECT_EQ(spr->get_iv(), (Frame{0xDE, 0xAD}));
    // The leading zero byte must survive. The one-time topic is binary and its length comes from
    // the frame, not from a terminator.
    EXPECT_EQ(spr->get_one_time_topic(), (Frame{0x00, 0x01, 0x02}));
    // None of the eight frames fills this field; it is still empty after a complete parse.
    EXPECT_EQ(spr->get_subscribe_argument(), "");
    EXPECT_EQ(spr->get_type(), SM::SUBSCRIBE_PERMISSION_RESPONSE);

    // Same header and frame count as above, with a code other than OK. The port, iv and one-time
    // topic frames are well formed, so only the code can explain why their accessors stay empty.
    const auto refused = std::dynamic_pointer_cast<NQ::SubscribePermissionResponse>(
        parse({{0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
               ID,
               text("DENIED"),
               text("why"),
               text("EQ.XYZ"),
               {0x39, 0x30},
               {0xDE},
               {0x01}}));
    ASSERT_NE(refused, nullptr);
    // A refusal does not read the success-only frames even when they are present.
    EXPECT_EQ(refused->get_port(), 0);
    // Frames 6 and 7 hold one byte each, so an empty result shows that they were not copied.
    // Callers must look at is_error() before using these fields, since an empty iv raises no error
    // by itself.
    EXPECT_THAT(refused->get_iv(), IsEmpty());
    EXPECT_THAT(refused->get_one_time_topic(), IsEmpty());
    // The response key in frame 3 is read whatever the code is, so a refusal still carries its
    // explanation.
    EXPECT_EQ(refused->get_response_key(), "why");
}

// Success means that the code frame is exactly the two bytes O and K. Case, trailing bytes and
// length all count, and whatever does not match is an error, including an empty code.
TEST_F(ControlResponses, OnlyTheExactCodeOkIsSuccess) {
    // The bool is the expected is_error(), so false means success and only the first entry has it.
    // The entry O, K, NUL has three bytes and must count as an error; comparing it as a C string
    // would stop at the NUL and accept it. "O" and "NOT_OK" rule out prefix and suffix matches in
    // the same way.
    const std::vector<std::pair<Frame, bool>> codes = {
        {text("OK"), false},        {text("ok"), true}, {text("OK "), true},    {text(""), true},
        {Frame{'O', 'K', 0}, true}, {text("O"), true},  {text("NOT_OK"), true},
    };
    for (const auto& [code, is_error] : codes) {
        const auto message =
            parse({{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, ID, code, text("")});
        // Casting to the shared base is enough, since is_error() and the code are read through
        // ErrorableResponse. An unusual code does not fail the parse: the message exists and
        // reports the error itself.
        const auto response = std::dynamic_pointer_cast<NQ::ErrorableResponse>(message);
        ASSERT_NE(response, nullptr);
        // The byte count is part of the failure text because a trailing NUL or space is hard to
        // see when the code is printed.
        EXPECT_EQ(response->is_error(), is_error)
            << "code of " << code.size() << " bytes: " << response->get_response_code();
    }
}

// The type in the header decides the class, even where the frames that follow are laid out alike.
// Code that dispatches by dynamic cast depends on this.
TEST_F(ControlResponses, ResponsesSharingALayoutAreDistinctClasses) {
    const auto login =
        parse({{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, ID, text("OK"), text("")});
    EXPECT_NE(std::dynamic_pointer_cast<NQ::LoginResponse>(login), nullptr);
    // A null cast to a sibling shows that the login class does not derive from it. If one response
    // were made a subclass or an alias of another, these two checks would fail.
    EXPECT_EQ(std::dynamic_pointer_cast<NQ::LogoutResponse>(login), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<NQ::RequestResponse>(login), nullptr);

    // Type 7 with a code other than OK, so five frames are enough; with OK the iv and one-time
    // topic in frames 5 and 6 would be required.
    const auto recovery = parse({{0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
                                 ID,
                                 text("DENIED"),
                                 text(""),
                                 text("t")});
    EXPECT_NE(std::dynamic_pointer_cast<NQ::RecoveryPermissionResponse>(recovery), nullptr);
    // Recovery and snapshot permissions have the same seven frames on success and differ only in
    // the type, 7 against 11.
    EXPECT_EQ(std::dynamic_pointer_cast<NQ::SnapshotPermissionResponse>(recovery), nullptr);
}

// Heartbeats and disconnects can also be constructed without any frames. These objects must look
// like parsed control messages to a handler, with the same type, source and field order, even
// though their header values come from the constructor.
TEST_F(ControlResponses, LocallyBuiltMessages) {
    // The argument is the timed-out flag. It is what separates this object from a heartbeat
    // received from the server, which has the flag unset.
    const NQ::Heartbeat silence(true);
    EXPECT_TRUE(silence.is_timed_out());
    EXPECT_EQ(silence.get_type(), SM::HEARTBEAT);
    EXPECT_EQ(silence.get_version(), 1);
    EXPECT_EQ(silence.get_source(), SM::CONTROL);
    // MatchesRegex must match the whole string. The timestamp is left as any run of digits because
    // its value is not fixed by the test, and the square brackets are escaped since they would
    // otherwise open a character class. to_string() begins with a space and has no braces; those
    // appear only in the operator<< output.
    EXPECT_THAT(silence.to_string(),
                ::testing::MatchesRegex(" version \\[1\\] control type \\[HEARTBEAT\\] timestamp "
                                        "\\[[0-9]+\\] request id "
                                        "\\[00000000-0000-0000-0000-000000000000\\] timed out "
                                        "\\[1\\]"));

    const NQ::ForceDisconnect renewal("Failed to renew otp authentication: expired");
    EXPECT_EQ(renewal.get_type(), SM::FORCE_DISCONNECT);
    EXPECT_EQ(renewal.get_reason(), "Failed to renew otp authentication: expired");
    // Only the end is checked, because the timestamp earlier in the string is not known in
    // advance.
    EXPECT_THAT(renewal.to_string(),
                ::testing::EndsWith(" reason [Failed to renew otp authentication: expired]"));

    // A parsed heartbeat keeps the flag of the server's heartbeats: not timed out.
    const auto parsed = std::dynamic_pointer_cast<NQ::Heartbeat>(
        parse({{0x2F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, ID2}));
    ASSERT_NE(parsed, nullptr);
    EXPECT_FALSE(parsed->is_timed_out());
    // The first byte, 0x2F, splits into version 2 and type 15, so the version comes from the
    // header and is not fixed at the 1 that the local constructor gives.
    EXPECT_EQ(parsed->get_version(), 2);
    EXPECT_TRUE(std::equal(ID2.begin(), ID2.end(), parsed->get_request_id().begin()));
}

}  // namespace
