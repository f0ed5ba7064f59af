// mInt: one-byte lengths, INT width by value, its length limit and parser.

#include "MessageTestFixture.h"
#include "md/mInt.h"

using namespace mdtest;
using MD::MD_Message;

namespace {

// Pins the bytes, limits and error texts of mInt. After the opening byte 0x06 a field is a
// two-byte id, low byte first, one length byte and the value, so no value can exceed 255 bytes.
// The wire carries no type: reads take it from the dictionary and judge the value by its stored
// length. Tests either add to the fixture's message, which is new and empty for each test, or
// decode hand-written bytes to go through the parser.
class MIntTest : public MessageTest {
protected:
    MD::mInt m;
};

TEST_F(MIntTest, StringAndBufferLengthLimit) {
    // A string is stored with its terminating zero: 254 characters take 255 bytes, the most a
    // length byte can say, and 255 characters would need 256.
    EXPECT_TRUE(m.add(NAME, std::string(254, 'a')));
    unsigned char type = 0;
    unsigned int size = 0;
    ASSERT_NE(m.getRaw(NAME, type, size), nullptr);
    EXPECT_EQ(size, 255u);
    EXPECT_EQ(type, MD::STRING);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.add(NOTE, std::string(255, 'b')));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mInt Error: Attempting to ADD field of length 256 which is > max length 255\n");
    EXPECT_FALSE(m.exists(NOTE));
    EXPECT_EQ(m.fieldCount(), 1u);

    const std::string bytes(256, 'z');
    // A buffer has no terminator, so all 255 bytes are available to its data.
    EXPECT_TRUE(m.add(BLOB, MD_Message::Buffer{bytes.data(), 255}));
    // With the accepted buffer gone, the exists check at the end speaks for the refused add alone.
    EXPECT_TRUE(m.erase(BLOB));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.add(BLOB, MD_Message::Buffer{bytes.data(), 256}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mInt Error: Attempting to ADD field of length 256 which is > max length 255\n");
    EXPECT_FALSE(m.exists(BLOB));
}

TEST_F(MIntTest, AddOfWrongTypeWritesTheAddError) {
    testing::internal::CaptureStderr();
    // The value 300 would fit an INT, but the argument's type decides: a long long (type 19, 8
    // bytes) is not converted.
    EXPECT_FALSE(m.add(BID, 300LL));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mInt Error: Attempting to ADD a field with incorrect id!\n"
              "  Field id:   10\n  Field type: 19\n  Field size: 8\n");
    // Reads fail silently.
    ASSERT_TRUE(m.add(BID, 3));
    double d = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.get(BID, d));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(MIntTest, IntReadsByStoredLength) {
    struct Row {
        Bytes value;  // length byte and value
        bool ok;
        int expected;
    };
    // Values are signed and little-endian: 0x00 0x80 is 0x8000, or -32768 in two bytes. Lengths 3
    // and 0 are no INT width; the read fails silently and v keeps its initial 0.
    const Row rows[] = {
        {{0x01, 0xFF}, true, -1},
        {{0x02, 0x00, 0x80}, true, -32768},
        {{0x04, 0x01, 0x00, 0x00, 0x80}, true, static_cast<int>(0x80000001u)},
        {{0x03, 0x01, 0x02, 0x03}, false, 0},
        {{0x00}, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.value[0]));
        std::unique_ptr<MD_Message> r = decode(cat({{0x06, 0x0A, 0x00}, row.value}));
        int v = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(r->get(BID, v), row.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(v, row.expected);
    }
}

TEST_F(MIntTest, UpdateByStoredLength) {
    ASSERT_TRUE(m.add(BID, 5));      // 1 byte
    ASSERT_TRUE(m.add(ASK, 70000));  // 4 bytes
    ASSERT_TRUE(m.add(LAST, 6));     // 1 byte
    // A 1-byte INT is written anew (erase, add) with the width its value needs.
    EXPECT_TRUE(m.update(BID, 200));
    // A 4-byte INT is overwritten in place in 4 bytes, whatever the value.
    EXPECT_TRUE(m.update(ASK, 1));
    // BID went to the end because it was erased and added again. Its 200 takes two bytes, as a
    // signed byte stops at 127, while ASK keeps four bytes for the value 1.
    EXPECT_EQ(bytesOf(m), (Bytes{0x06, 0x17, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00,  // ASK
                                 0x18, 0x00, 0x01, 0x06,                          // LAST
                                 0x0A, 0x00, 0x02, 0xC8, 0x00}));                 // BID
    // Equal length decides alone: a char overwrites a 1-byte INT.
    EXPECT_TRUE(m.update(LAST, 'A'));
    int v = 0;
    EXPECT_TRUE(m.get(LAST, v));
    EXPECT_EQ(v, 'A');
}

TEST_F(MIntTest, UnknownFieldIsStrippedWhole) {
    // Id 0x0909 is 2313 and its length 3 covers AA BB CC; the parser needs that length to find BID
    // behind it.
    const Bytes in = {0x06, 0x09, 0x09, 0x03, 0xAA, 0xBB, 0xCC, 0x0A, 0x00, 0x01, 0x09};
    testing::internal::CaptureStderr();
    std::unique_ptr<MD_Message> r = decode(in);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bytesOf(*r), (Bytes{0x06, 0x0A, 0x00, 0x01, 0x09}));
    int v = 0;
    EXPECT_TRUE(r->get(BID, v));
    EXPECT_EQ(v, 9);
    EXPECT_EQ(err,
              "Error: Bad Field on wire!  Skipping!\n"
              "  Field id:   2313\n  Field type: 0\n  Field size: 3\n"
              "Remainder of message after stripping fields:\n"
              "  BID                    = 9\n\n");
}

TEST_F(MIntTest, ShortValuesDoNotReadPastTheirLength) {
    // A DOUBLE stored in 2 bytes at the very end, a CHAR of length 0.
    std::unique_ptr<MD_Message> r = decode({0x06, 0x0B, 0x00, 0x00, 0x0E, 0x00, 0x02, 0x01, 0x02});
    double d = 0;
    char c = 'k';
    // Reading a full 8-byte double here would run 6 bytes past the end of the message.
    EXPECT_FALSE(r->get(PRICE, d));
    EXPECT_FALSE(r->get(CHR, c));
    // A failed read leaves the caller's variable as it was.
    EXPECT_EQ(c, 'k');
}

}  // namespace
