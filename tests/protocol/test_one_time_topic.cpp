// One-time topics in logs: the UUID form, the prefix a log shows, and the one printer of
// frames for the log that every component uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zmq_addon.hpp>

#include "protocol/OneTimeTopic.h"

namespace NQ = Norvane::Quessel;

namespace {

// Checks how log text is shortened so that a one-time topic shows only its first eight characters.
// token_prefix makes the cut, is_uuid_text_at tells whether a UUID stands at an offset, and
// redact_tokens and describe_frames show the cut applied to a line of text and to a whole
// multipart message. The tests share nothing but this sample UUID.
const std::string kOtt = "4e341b49-6e99-4f88-a77a-d1425d7b3fe3";

TEST(OneTimeTopicTest, TokenPrefixShowsAtMostEightCharacters) {
    EXPECT_EQ("abcdefgh...", NQ::token_prefix("abcdefghijklmnop"));
    // Exactly eight characters come back without dots, so the dots always tell the reader that
    // something was cut.
    EXPECT_EQ("abcdefgh", NQ::token_prefix("abcdefgh"));
    EXPECT_EQ("abc", NQ::token_prefix("abc"));
    EXPECT_EQ("", NQ::token_prefix(""));
}

TEST(OneTimeTopicTest, UuidTextIsRecognisedWhereItStands) {
    const struct {
        std::string text;
        // Offset where the 36 characters must start. Offset 1 in kOtt leaves only 35, and 40 lies
        // past the end; both must give false.
        size_t at;
        bool uuid;
    } cases[] = {
        {kOtt, 0, true},
        {"x" + kOtt, 1, true},
        {"4E341B49-6E99-4F88-A77A-D1425D7B3FE3", 0, true},
        {kOtt.substr(0, 35), 0, false},
        {"4e341b49x6e99-4f88-a77a-d1425d7b3fe3", 0, false},
        {"4e341b49-6e99-4f88-a77a-d1425d7b3feg", 0, false},
        {kOtt, 1, false},
        {kOtt, 40, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NQ::is_uuid_text_at(c.text, c.at), c.uuid) << c.text << " at " << c.at;
    }
    EXPECT_EQ(NQ::redact_tokens("{topic " + kOtt + "|7|AB count 3 }"),
              "{topic 4e341b49...|7|AB count 3 }");
}

TEST(OneTimeTopicTest, FramesPrintWithOneTimeTopicsCut) {
    const struct {
        std::vector<std::string> frames;
        // Index of a frame to cut whatever it holds. SIZE_MAX matches no frame, so only UUID text
        // is cut.
        size_t token_frame;
        // The bracketed number is the uncut frame length: 36 + 12 characters give 048.
        std::string text;
    } cases[] = {
        {{kOtt + "|7|AB|GB|VOD"}, SIZE_MAX, "\n[048] 4e341b49...|7|AB|GB|VOD"},
        {{"a" + kOtt + kOtt}, SIZE_MAX, "\n[073] a4e341b49...4e341b49..."},
        {{kOtt.substr(0, 35)}, SIZE_MAX, "\n[035] " + kOtt.substr(0, 35)},
        {{"4e341b49x6e99-4f88-a77a-d1425d7b3fe3"},
         SIZE_MAX,
         "\n[036] 4e341b49x6e99-4f88-a77a-d1425d7b3fe3"},
        {{std::string("\x01\xff", 2), ""}, SIZE_MAX, "\n[002] 01ff\n[000] "},
        {{std::string(1000, 'x')}, SIZE_MAX, "\n[1000] ... (too big to print)"},
        // A frame that holds a token whatever its form shows only its first characters.
        {{"hdr", "SECRETTOKEN-0123", "OK"}, 1, "\n[003] hdr\n[016] SECRETTO...\n[002] OK"},
        {{"hdr", "short"}, 1, "\n[003] hdr\n[005] short"},
        {{std::string(20, '\x01')}, 0, "\n[020] 0101010101010101..."},
    };
    for (const auto& c : cases) {
        zmq::multipart_t message;
        for (const auto& f : c.frames) {
            message.addstr(f);
        }
        EXPECT_EQ(NQ::describe_frames(message, c.token_frame), c.text);
    }
}

}  // namespace
