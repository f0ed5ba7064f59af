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

TEST_F(Printer, FieldThatCannotBeReadIsEmptyNotThePreviousValue) {
    // PRICE = 1.5, then a field the variant read cannot take: it must not show 1.5.
    const Bytes header = {'N', 'V', 'Q', '1'};
    const Bytes price = {0x00, 0x0E, 0x00, 0x05, 0, 0, 0, 8, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* name;
        Bytes field;
        const char* line;
    } cases[] = {
        {"SHORT field", {0x00, 0x12, 0x00, 0x03, 0, 0, 0, 2, 0x00, 0x07}, "SIZE16"},
        {"INT running past the end", {0x00, 0x0A, 0x00, 0x02, 0, 0, 0, 4, 0x00, 0x01}, "BID"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<MD_Message> r = decode(cat({header, price, c.field}));
        ASSERT_TRUE(r) << c.name;
        testing::internal::CaptureStderr();
        MD_Message::const_iterator it = r->begin();
        ASSERT_EQ(it->first, PRICE) << c.name;
        EXPECT_EQ(it->second.asDouble(), 1.5) << c.name;
        ++it;
        ASSERT_NE(it, r->end()) << c.name;
        EXPECT_EQ(it->second.type(), -1) << c.name;
        const std::string text = printed(*r);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, "PRICE                  = 1.5\n" + std::string(c.line) +
                            std::string(23 - std::string(c.line).size(), ' ') + "= <VARIANT>\n")
            << c.name;
    }
}

}  // namespace
