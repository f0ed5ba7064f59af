// MsgT: self-describing big-endian layout, wire-typed reads and its parser.

#include "MessageTestFixture.h"
#include "md/MsgT.h"

using namespace mdtest;
using MD::MD_Message;

namespace {

// Pins the layout of MsgT and how it treats types. Behind a four-byte header each field has a
// two-byte id, a two-byte type, a four-byte length and its payload, all big-endian. Because the
// type is in the bytes, decode can compare it with the dictionary, and get, add and update report
// a mismatch on stderr, which the tests capture and mostly compare word for word. Received
// messages are written out by hand so that they can hold what add would refuse.
class MsgTTest : public MessageTest {};

const Bytes kHeader = {'N', 'V', 'Q', '1'};

TEST_F(MsgTTest, WireTypeOtherThanTheDictionaryIsStrippedWhole) {
    // BID sent as DOUBLE, then ASK = 3.
    const Bytes in = cat({kHeader,
                          {0x00, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
                          {0x00, 0x17, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 3}});
    testing::internal::CaptureStderr();
    std::unique_ptr<MD_Message> r = decode(in);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r->exists(BID));
    int v = 0;
    EXPECT_TRUE(r->get(ASK, v));
    EXPECT_EQ(v, 3);
    // What remains is the 4-byte header and ASK with 8 bytes of field header and 4 of payload; all
    // 16 bytes of BID are gone.
    EXPECT_EQ(r->size(), 16u);
    EXPECT_EQ(err,
              "Error: Bad Field on wire!  Skipping!\n"
              "  Field id:   10\n  Field type: 5\n  Field size: 8\n"
              "Remainder of message after stripping fields:\n"
              "  ASK                    = 3\n\n");
}

TEST_F(MsgTTest, HeaderBytesAfterTheFirstAreKept) {
    // 78 is `N`, the first byte of the usual header; the three bytes after it may differ and are
    // not rewritten.
    const Bytes in = {78,   'x',  'y',  'z',  0x00, 0x0A, 0x00, 0x02,
                      0x00, 0x00, 0x00, 0x04, 0,    0,    1,    0};
    std::unique_ptr<MD_Message> r = decode(in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getPB(), MD::PB_MSG_T);
    EXPECT_EQ(bytesOf(*r), in);
    int v = 0;
    EXPECT_TRUE(r->get(BID, v));
    // 0 0 1 0 is 256 when read high byte first; the other order would give 65536.
    EXPECT_EQ(v, 256);
}

TEST_F(MsgTTest, PayloadRunningPastTheEndIsIndexedButNotReadable) {
    // BID claims 4 bytes, 2 are there.
    const Bytes in = cat({kHeader,
                          {0x00, 0x17, 0x00, 0x02, 0, 0, 0, 4, 0, 0, 0, 1},
                          {0x00, 0x0A, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01}});
    std::unique_ptr<MD_Message> r = decode(in);
    EXPECT_TRUE(r->exists(BID));
    int v = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r->get(BID, v));
    // A payload cut short is reported like a wrong type, with the claimed size 4 and not the 2
    // bytes present.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MsgT Error: Attempting to GET a field of incorrect type!\n"
              "  Field id:   10\n  Field type: 2\n  Field size: 4\n");
    unsigned char type = 0;
    unsigned int size = 0;
    EXPECT_EQ(r->getRaw(BID, type, size), nullptr);
    // Erasing it stops at the end of the message.
    EXPECT_TRUE(r->erase(BID));
    // The message had 4 + 12 + 10 = 26 bytes. BID claims 12 but only 10 are there, so erase takes
    // 10 and leaves 16.
    EXPECT_EQ(r->size(), 16u);
    EXPECT_TRUE(r->get(ASK, v));
    EXPECT_EQ(v, 1);
}

TEST_F(MsgTTest, GetOfAnotherTypeWritesTheGetError) {
    MD::MsgT m;
    ASSERT_TRUE(m.add(BID, 5));
    // Both targets start with a recognisable value, so that a failed get which wrote to them would
    // show.
    float f = 1.0f;
    std::string s = "kept";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.get(BID, f));
    EXPECT_FALSE(m.get(BID, s));
    const std::string report =
        "MsgT Error: Attempting to GET a field of incorrect type!\n"
        "  Field id:   10\n  Field type: 2\n  Field size: 4\n";
    // Both reports are the same because they name the stored field's type and size, not those of
    // the variable asked for.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), report + report);
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(s, "kept");
}

TEST_F(MsgTTest, UpdateTestsTheWireTypeFirst) {
    MD::MsgT m;
    ASSERT_TRUE(m.add(BID, 5));
    testing::internal::CaptureStderr();
    // The report mixes two sources: type 2 is the one stored for BID, size 8 that of the double
    // offered.
    EXPECT_FALSE(m.update(BID, 2.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MsgT Error: Attempting to UPDATE a field with an incorrect type!\n"
              "  Field id:   10\n  Field type: 2\n  Field size: 8\n");
    int v = 0;
    EXPECT_TRUE(m.get(BID, v));
    EXPECT_EQ(v, 5);

    testing::internal::CaptureStderr();
    // Id 1010 is not in the dictionary, so add refuses it although an int is a valid type.
    EXPECT_FALSE(m.add(BID + 1000, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MsgT Error: Attempting to ADD a field with incorrect id or type!\n"
              "  Field id:   1010\n  Field type: 2\n  Field size: 4\n");
}

TEST_F(MsgTTest, UpdateOfShortReceivedIntIsWrittenAnew) {
    // BID with a 2-byte payload, then ASK.
    const Bytes in = cat({kHeader,
                          {0x00, 0x0A, 0x00, 0x02, 0, 0, 0, 2, 0x00, 0x07},
                          {0x00, 0x17, 0x00, 0x02, 0, 0, 0, 4, 0, 0, 0, 1}});
    std::unique_ptr<MD_Message> r = decode(in);
    int v = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r->get(BID, v));  // shorter than an INT: not read
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    // The type matches, so update goes ahead, but four bytes do not fit in the two stored: the
    // field is erased and added again, which puts it behind ASK with length 4.
    EXPECT_TRUE(r->update(BID, 9));
    EXPECT_EQ(bytesOf(*r), cat({kHeader,
                                {0x00, 0x17, 0x00, 0x02, 0, 0, 0, 4, 0, 0, 0, 1},
                                {0x00, 0x0A, 0x00, 0x02, 0, 0, 0, 4, 0, 0, 0, 9}}));
}

}  // namespace
