// Plain printing of a message: one line per field, name at width 22.

#include <sstream>

#include "MessageTestFixture.h"
#include "md/MsgT.h"

using namespace mdtest;
using MD::MD_Message;

namespace {

class Printer : public MessageTest {};

std::string printed(const MD_Message& m) {
    std::ostringstream os;
    os << m;
    return os.str();
}

TEST_F(Printer, OneLinePerFieldInByteOrder) {
    MD::MsgT m;
    const char blob[] = {0x41, 0x00, 0x42};
    ASSERT_TRUE(m.add(BID, 5));
    ASSERT_TRUE(m.add(CHR, 'z'));
    ASSERT_TRUE(m.add(NAME, "text"));
    ASSERT_TRUE(m.add(BLOB, MD_Message::Buffer{blob, 3}));
    ASSERT_TRUE(m.add(NOTE, ""));
    ASSERT_TRUE(m.add(VOLUME, -12LL));
    ASSERT_TRUE(m.add(RATIO, 0.5f));
    ASSERT_TRUE(m.add(PRICE, 2.25));
    ASSERT_TRUE(m.add(STAMP, MD::MD_EpochNS(1234)));
    EXPECT_EQ(printed(m),
              "BID                    = 5\n"
              "CHR                    = z\n"
              "NAME                   = text\n"
              "BLOB                   = A\n"
              "NOTE                   = \n"
              "VOLUME                 = -12\n"
              "RATIO                  = 0.5\n"
              "PRICE                  = 2.25\n"
              "STAMP                  = 1234\n");
}

TEST_F(Printer, EmptyMessageAndEmptyBuffer) {
    MD::MsgT m;
    EXPECT_EQ(printed(m), "");
    ASSERT_TRUE(m.add(BLOB, MD_Message::Buffer{nullptr, 0}));
    EXPECT_EQ(printed(m), "BLOB                   = <BUFFER>\n");
}

TEST_F(Printer, FieldThatCannotBeReadKeepsThePreviousValue) {
    // NAME is readable; BID runs past the end and shows the value read before it.
    const Bytes in = {'N', 'V', 'Q',  '1',  0x01, 0x02, 0x00, 0x06, 0, 0, 0, 2,
                      'x', 0,   0x00, 0x0A, 0x00, 0x02, 0,    0,    0, 4, 0};
    std::unique_ptr<MD_Message> r = decode(in);
    testing::internal::CaptureStderr();
    const std::string text = printed(*r);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(text,
              "NAME                   = x\n"
              "BID                    = x\n");
}

}  // namespace
