// Topics are received bytes: the parser and the record's topic fields are checked against one
// table of well-formed and malformed topics.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "datapath/QueuedMessage.h"
#include "datapath/TopicHelpers.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"

namespace {

using Norvane::Quessel::parse_topic;
using Norvane::Quessel::ParsedTopic;
using Norvane::Quessel::QueuedMessage;
using Norvane::Quessel::topic_fault;
using Norvane::Quessel::TOPIC_ISO_CODE_FIELD;
using Norvane::Quessel::TOPIC_NUMBER_FIELD;
using Norvane::Quessel::TOPIC_SECOND_FIELD;
using Norvane::Quessel::TOPIC_VENDOR_SYMBOL_FIELD;

constexpr unsigned short PAYLOAD_FIELD = 10;

struct TopicCase {
    std::string topic;
    bool ok;
    int number;
    std::string second;
    std::string third;
    std::string fourth;
};

// Parts of rows that do not parse are not compared (only the number, which is produced first).
const std::vector<TopicCase> kTopics = {
    {"12|ABC|GB|VOD", true, 12, "ABC", "GB", "VOD"},
    {"X.7|P|Q|R", true, 7, "P", "Q", "R"},
    {"EUR.-5|P|Q|R", true, -5, "P", "Q", "R"},
    {" -3|P|Q|R", true, -3, "P", "Q", "R"},
    {"+42|P|Q|R", true, 42, "P", "Q", "R"},
    {"  0012|P|Q|R", true, 12, "P", "Q", "R"},
    {"1234567890|P|Q|R", true, 1234567890, "P", "Q", "R"},
    {"|P|Q|R", true, 0, "P", "Q", "R"},
    {"-|P|Q|R", true, 0, "P", "Q", "R"},
    {"12|P|Q|R|S|T", true, 12, "P", "Q", "R"},
    {"12|P|Q|", true, 12, "P", "Q", ""},
    {"12|||", true, 12, "", "", ""},
    // Not starting with a digit and the first '.' only after the first '|': no number part.
    {"AB|P|Q|R.9", true, 0, "P", "Q", "R.9"},
    {"AB|P.5|Q|R", true, 0, "P.5", "Q", "R"},
    {"|P|Q|.", true, 0, "P", "Q", "."},
    {".|P|Q|R", true, 0, "P", "Q", "R"},
    // Malformed: fewer than three '|'.
    {"12|P|Q", false, 12, "", "", ""},
    {"12|P", false, 12, "", "", ""},
    {"X.8|", false, 8, "", "", ""},
    {"12", false, 0, "", "", ""},
    {"AB.P.Q.R", false, 0, "", "", ""},
    {"", false, 0, "", "", ""},
    // Read as text: a NUL ends the topic.
    {std::string("12|P|Q\0|R", 9), false, 12, "", "", ""},
    {std::string("12|P|Q|R\0|X", 11), true, 12, "P", "Q", "R"},
    {std::string("\0"
                 "12|P|Q|R",
                 9),
     false, 0, "", "", ""},
};

std::string describe(const std::string& topic) {
    std::string out;
    for (char c : topic) {
        out += c == '\0' ? std::string("\\0") : std::string(1, c);
    }
    return "topic '" + out + "'";
}

const char* const kFieldMap =
    "PAYLOAD 10 INT\n"
    "TOPIC_NUMBER 4 INT\n"
    "ISO_CODE 17 STRING\n"
    "VENDOR_SYMBOL 1010 STRING\n"
    "TOPIC_SECOND 13129 STRING\n";

// Makes `text` the process's dictionary, in place.
void load_fields(const std::string& text) {
    char dir[] = "/tmp/topic_helpers_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/field_map.txt";
    std::ofstream(file) << text;
    MD::MD_FieldMap::reload_text(file);
    std::remove(file.c_str());
    rmdir(dir);
}

class TopicHelpers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { load_fields(kFieldMap); }

    // A record holding a message decoded from a frame, as a Worker makes it.
    static std::unique_ptr<QueuedMessage> record_for(const std::string& topic) {
        return record_for(topic, payload_frame());
    }
    static std::string payload_frame() {
        std::unique_ptr<MD::MD_Message> source = MD::MD_Message::createFromPB(MD::PB_MSG_T);
        EXPECT_TRUE(source->add(PAYLOAD_FIELD, 99));
        return std::string(source->data(), source->size());
    }
    static std::unique_ptr<QueuedMessage> record_for(const std::string& topic,
                                                     const std::string& bytes) {
        zmq::message_t frame(bytes.data(), bytes.size());
        auto record = std::make_unique<QueuedMessage>();
        EXPECT_TRUE(record->set_message(frame, MD::MD_Message::DEFAULT_ALLOCATOR));
        zmq::message_t topic_frame(topic.data(), topic.size());
        record->set_topic(topic_frame);
        return record;
    }

    static std::string text_field(const MD::MD_Message& m, unsigned short id) {
        std::string out;
        EXPECT_TRUE(m.get(id, out)) << "field " << id;
        return out;
    }
};

TEST_F(TopicHelpers, ParsesTheTableOfTopics) {
    for (const TopicCase& c : kTopics) {
        SCOPED_TRACE(describe(c.topic));
        const ParsedTopic parsed = parse_topic(c.topic);
        EXPECT_EQ(parsed.ok, c.ok);
        EXPECT_EQ(parsed.number, c.number);
        if (c.ok) {
            EXPECT_EQ(parsed.second, c.second);
            EXPECT_EQ(parsed.third, c.third);
            EXPECT_EQ(parsed.fourth, c.fourth);
        }
    }
}

TEST_F(TopicHelpers, SetsTopicFieldsOnlyForParsedTopicsOfHeaderVersionOne) {
    for (const TopicCase& c : kTopics) {
        SCOPED_TRACE(describe(c.topic));
        std::unique_ptr<QueuedMessage> record = record_for(c.topic);
        EXPECT_EQ(record->topic, c.topic);

        EXPECT_FALSE(record->set_topic_fields(2));
        EXPECT_FALSE(record->message->exists(TOPIC_NUMBER_FIELD));

        EXPECT_EQ(record->set_topic_fields(1), c.ok);
        const MD::MD_Message& m = *record->message;
        if (c.ok) {
            int number = 0;
            EXPECT_TRUE(m.get(TOPIC_NUMBER_FIELD, number));
            EXPECT_EQ(number, c.number);
            EXPECT_EQ(text_field(m, TOPIC_SECOND_FIELD), c.second);
            EXPECT_EQ(text_field(m, TOPIC_ISO_CODE_FIELD), c.third);
            EXPECT_EQ(text_field(m, TOPIC_VENDOR_SYMBOL_FIELD), c.fourth);
        } else {
            for (unsigned short id : {TOPIC_NUMBER_FIELD, TOPIC_SECOND_FIELD, TOPIC_ISO_CODE_FIELD,
                                      TOPIC_VENDOR_SYMBOL_FIELD}) {
                EXPECT_FALSE(m.exists(id)) << "field " << id;
            }
        }
        int payload = 0;
        EXPECT_TRUE(m.get(PAYLOAD_FIELD, payload));
        EXPECT_EQ(payload, 99);
    }
}

TEST_F(TopicHelpers, RefusesWhatAMessageCannotHold) {
    // A part longer than a field's 16-bit length would be cut: the topic is refused whole.
    std::unique_ptr<QueuedMessage> record = record_for("1|P|Q|" + std::string(70000, 'V'));
    EXPECT_TRUE(parse_topic(record->topic).ok);
    EXPECT_FALSE(record->set_topic_fields(1));
    EXPECT_FALSE(record->message->exists(TOPIC_VENDOR_SYMBOL_FIELD));

    // A record without a message.
    QueuedMessage empty;
    empty.set_topic("12|ABC|GB|VOD", 13);
    EXPECT_FALSE(empty.set_topic_fields(1));
}

// The application's topics: C0, DEL and C1 (in UTF-8) are refused, the first one named; other
// UTF-8 text, and the empty topic, are not.
TEST(TopicFault, NamesTheFirstControlCharacterAndPassesOtherText) {
    const struct {
        std::string topic;
        std::string fault;
    } cases[] = {
        {"", ""},
        {"7|EQ|GB|", ""},
        {"7|EQ|DE|M\xc3\x9cNCHEN|", ""},  // U+00DC
        {"7|\xc2\xa0|", ""},              // U+00A0, the first character past C1
        {"7|\xc2", ""},                   // a lead byte at the end: no character
        {std::string("\0", 1),
         "Invalid topic '\\x00': it holds the control character U+0000 at offset 0"},
        {"7|\x1f\n|",
         "Invalid topic '7|\\x1f\\n|': it holds the control character U+001F at offset 2"},
        {"7|\x7f", "Invalid topic '7|\\x7f': it holds the control character U+007F at offset 2"},
        {"7|\xc2\x80|", "it holds the control character U+0080 at offset 2"},
        {"7|\xc2\x9f|", "it holds the control character U+009F at offset 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.topic));
        const std::string fault = topic_fault(c.topic);
        if (c.fault.empty()) {
            EXPECT_EQ(fault, "");
        } else {
            EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
        }
    }
    EXPECT_EQ(topic_fault("A\tB", "topic prefix"),
              "Invalid topic prefix 'A\\tB': it holds the control character U+0009 at offset 1");
}

// A session without a field map decodes every record to no field, and the fields the library adds
// to a record cannot be written either. The consumer's log says so once; the standard error stream
// must not get the message library's report of each failed write, record after record.
TEST_F(TopicHelpers, FieldsAddedToARecordDecodedWithoutAFieldMapWriteNoDiagnostics) {
    const std::string bytes = payload_frame();
    struct Restore {
        ~Restore() { load_fields(kFieldMap); }
    } restore;
    load_fields("");
    ASSERT_EQ(MD::MD_FieldMap::instance().size(), 0);
    // Decoding strips the unknown payload field, within the message library's own bound.
    std::unique_ptr<QueuedMessage> record = record_for("12|ABC|GB|VOD", bytes);
    ASSERT_TRUE(record->message);

    testing::internal::CaptureStderr();
    const bool set = record->set_topic_fields(1);
    record->set_genesis(1700000000000000000ULL);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(set);
    EXPECT_EQ(written, "");
    EXPECT_EQ(record->message->fieldCount(), 0u);
}

TEST_F(TopicHelpers, SetMessageDecodesKnownFormatsOnly) {
    std::unique_ptr<QueuedMessage> record = record_for("12|ABC|GB|VOD");
    ASSERT_TRUE(record->message);

    const unsigned char garbage[] = {0xEE, 1, 2, 3};
    zmq::message_t bad(garbage, sizeof(garbage));
    EXPECT_FALSE(record->set_message(bad, MD::MD_Message::DEFAULT_ALLOCATOR));
    EXPECT_FALSE(record->message);

    zmq::message_t empty_frame;
    EXPECT_FALSE(record->set_message(empty_frame, MD::MD_Message::DEFAULT_ALLOCATOR));
    EXPECT_FALSE(record->message);
}

}  // namespace
