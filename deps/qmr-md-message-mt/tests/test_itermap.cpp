// IterMap: dictionary-typed layout, its error reports and its parser.

#include "MessageTestFixture.h"
#include "md/IterMap.h"

using namespace mdtest;
using MD::MD_Message;

namespace {

// Checks a format whose bytes hold a two-byte id and a payload but no type, so the dictionary
// decides how a payload is read. Tests start from the fresh message in m or hand raw bytes to
// decode. Refused calls are checked by their result, by the exact text on stderr and by what the
// message still holds afterwards.
class IterMapTest : public MessageTest {
protected:
    MD::IterMap m;
};

TEST_F(IterMapTest, GetOfAnotherTypeWritesTheGetError) {
    ASSERT_TRUE(m.add(BID, 5));
    float f = 1.0f;
    testing::internal::CaptureStderr();
    // An int and a float both take four bytes, so the size cannot tell them apart; the type has to
    // refuse this read.
    EXPECT_FALSE(m.get(BID, f));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "IterMap Error: Attempting to GET a field of incorrect type OR overflow error\n"
              "  Field id:   10\n  Field type: 2\n  Field size: 4\n");
    EXPECT_EQ(f, 1.0f);
}

TEST_F(IterMapTest, UpdateOfAnotherTypeSameSizeKeepsTheField) {
    ASSERT_TRUE(m.add(BID, 5));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.update(BID, 2.0f));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "IterMap Error: Attempting to UPDATE a field with incorrect type\n"
              "  Field id:   10\n  Field type: 2\n  Field size: 4\n");
    int v = 0;
    EXPECT_TRUE(m.get(BID, v));
    EXPECT_EQ(v, 5);
}

TEST_F(IterMapTest, UpdateOfAnotherTypeOtherSizeRemovesTheFieldAndFailsTheAdd) {
    ASSERT_TRUE(m.add(BID, 5));
    testing::internal::CaptureStderr();
    // A double takes eight bytes where the int had four, so update erases the field before adding
    // it anew. The add is then refused for its type, and the old value is already gone.
    EXPECT_FALSE(m.update(BID, 2.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "IterMap Error: Attempting to ADD a field with incorrect id or type\n"
              "  Field id:   10\n  Field type: 5\n  Field size: 8\n");
    EXPECT_FALSE(m.exists(BID));
    EXPECT_EQ(m.size(), 1u);
}

TEST_F(IterMapTest, AddOfUnknownIdWritesTheAddError) {
    testing::internal::CaptureStderr();
    // The type reported is that of the value offered, and the size counts the closing NUL: "ab"
    // gives 3.
    EXPECT_FALSE(m.add(UNKNOWN, MD_Message::String{"ab", 2}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "IterMap Error: Attempting to ADD a field with incorrect id or type\n"
              "  Field id:   2313\n  Field type: 6\n  Field size: 3\n");
    EXPECT_EQ(m.size(), 1u);
}

TEST_F(IterMapTest, UnknownIdIsStrippedTwoBytesAtATime) {
    // 01, unknown id 09 09 with 4 payload bytes (no known ids), then BID = 7.
    const Bytes in = {0x01, 0x09, 0x09, 0xEE, 0xEE, 0xEF, 0xEF, 0x0A, 0x00, 0x07, 0, 0, 0};
    testing::internal::CaptureStderr();
    // An unknown id has no type and so no size to skip by. The parser drops two bytes and tries
    // again: 09 09 (2313), EE EE (61166), EF EF (61423), then 0A 00 is BID.
    std::unique_ptr<MD_Message> r = decode(in);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(bytesOf(*r), (Bytes{0x01, 0x0A, 0x00, 0x07, 0, 0, 0}));
    int v = 0;
    EXPECT_TRUE(r->get(BID, v));
    EXPECT_EQ(v, 7);
    EXPECT_EQ(r->fieldCount(), 1u);
    EXPECT_EQ(err,
              "Error: Bad Field on wire!  Skipping!\n"
              "  Field id:   2313\n  Field type: 0\n  Field size: 0\n"
              "Error: Bad Field on wire!  Skipping!\n"
              "  Field id:   61166\n  Field type: 0\n  Field size: 0\n"
              "Error: Bad Field on wire!  Skipping!\n"
              "  Field id:   61423\n  Field type: 0\n  Field size: 0\n"
              "Remainder of message after stripping fields:\n"
              "  BID                    = 7\n\n");
}

TEST_F(IterMapTest, StringsUpToTheLimitOfThePrefix) {
    // With its NUL this needs a prefix of 40,001, more than a signed 16-bit number holds, so the
    // prefix must be read as unsigned.
    const std::string forty(40000, 's');
    ASSERT_TRUE(m.add(NAME, forty));
    ASSERT_TRUE(m.add(BID, 3));
    std::string back;
    EXPECT_TRUE(m.get(NAME, back));
    EXPECT_EQ(back, forty);
    std::unique_ptr<MD_Message> r = decode(bytesOf(m));
    EXPECT_TRUE(r->get(NAME, back));
    EXPECT_EQ(back.size(), 40000u);
    EXPECT_TRUE(r->erase(NAME));
    int v = 0;
    EXPECT_TRUE(r->get(BID, v));
    EXPECT_EQ(v, 3);
    EXPECT_EQ(r->size(), 7u);

    // 65,534 characters fit; 65,535 would need a prefix of 65,536 and are refused.
    EXPECT_TRUE(m.add(NOTE, std::string(65534, 'n')));
    // NOTE has to go first: add also refuses a field already present, which would hide the refusal
    // for length.
    EXPECT_TRUE(m.erase(NOTE));
    EXPECT_FALSE(m.add(NOTE, std::string(65535, 'n')));
    EXPECT_FALSE(m.exists(NOTE));
}

TEST_F(IterMapTest, ReceivedBufferLongerThanSixteenBits) {
    // The prefix 70 11 01 00 is little-endian: 0x00011170 is 70,000.
    Bytes in = {0x01, 0x0F, 0x00, 0x70, 0x11, 0x01, 0x00};  // 70,000 bytes
    in.resize(in.size() + 70000, 0x5A);
    std::unique_ptr<MD_Message> r = decode(in);
    unsigned char type = 0;
    unsigned int size = 0;
    EXPECT_NE(r->getRaw(BLOB, type, size), nullptr);
    EXPECT_EQ(type, MD::BUFFER);
    EXPECT_EQ(size, 70000u);
    MD_Message::Buffer b{nullptr, 0};
    EXPECT_TRUE(r->get(BLOB, b));
    EXPECT_EQ(b.length, 70000u & 0xFFFF);
}

TEST_F(IterMapTest, FieldViewReadsIdTypeAndValue) {
    ASSERT_TRUE(m.add(NAME, "xy"));
    ASSERT_TRUE(m.add(BID, -9));
    std::vector<char> bytes(m.data(), m.data() + m.size());
    MD::IterMap::Field name(&bytes[1]);
    EXPECT_EQ(name.id(), NAME);
    EXPECT_EQ(name.type(), MD::STRING);
    EXPECT_EQ(name.size(), 3u);
    MD_Message::String s = name;
    EXPECT_EQ(std::string(s.data, s.length), "xy");
    // Skips the header byte, then NAME's id (2), prefix (2) and "xy" with its NUL (3), so BID
    // starts at offset 8. An int has no prefix: its data follows the id directly.
    MD::IterMap::Field bid(&bytes[1 + 2 + 2 + 3]);
    EXPECT_EQ(bid.id(), BID);
    EXPECT_EQ(static_cast<int>(bid), -9);
    EXPECT_EQ(bid.data_ptr(), &bytes[1 + 2 + 2 + 3 + 2]);
}

}  // namespace
