// Factories, variant access, copyMsg and getWND.

#include <cmath>
#include <cstring>

#include "MessageTestFixture.h"
#include "md/BufferHolder.h"
#include "md/IterMap.h"
#include "md/MsgT.h"
#include "md/mInt.h"

using namespace mdtest;
using MD::MD_Message;
using MD::MD_Variant;

namespace {

class Factories : public MessageTest {};

// The factory must refuse input with no usable first byte: 0x02 names no message type, a null
// pointer holds nothing whatever length is claimed, and length 0 leaves no byte to look at even
// though the pointer is valid.
TEST_F(Factories, CreateFromBytesChoosesByTheFirstByte) {
    EXPECT_FALSE(decode({0x02, 0x0A, 0x00}));
    EXPECT_FALSE(MD_Message::createFromBytes(nullptr, 5));
    const unsigned char one = 1;
    EXPECT_FALSE(MD_Message::createFromBytes(&one, 0));

    std::unique_ptr<MD_Message> m = decode({0x01});
    ASSERT_TRUE(m);
    EXPECT_NE(dynamic_cast<MD::IterMap*>(m.get()), nullptr);
    // The lone type byte counts towards size() but is no field, so a message can have size 1 and
    // still be empty.
    EXPECT_EQ(m->size(), 1u);
    EXPECT_TRUE(m->empty());
    EXPECT_NE(dynamic_cast<MD::mInt*>(decode({0x06}).get()), nullptr);
    EXPECT_NE(dynamic_cast<MD::MsgT*>(decode({78, 0, 0, 0}).get()), nullptr);
}

TEST_F(Factories, CreateFromPB) {
    EXPECT_FALSE(MD_Message::createFromPB(2));
    EXPECT_FALSE(MD_Message::createFromPB(0));
    std::unique_ptr<MD_Message> t = MD_Message::createFromPB(78);
    ASSERT_TRUE(t);
    // 78 is the character code of 'N', so a new message of this type starts with the same byte
    // that createFromBytes chooses by.
    EXPECT_EQ(bytesOf(*t), (Bytes{'N', 'V', 'Q', '1'}));
    EXPECT_EQ(MD_Message::createFromPB(1)->getPB(), MD::PB_ITER_MAP);
    EXPECT_EQ(MD_Message::createFromPB(6)->getPB(), MD::PB_M_INT);
}

TEST_F(Factories, VariantGetReadsByTheDictionaryType) {
    // The same checks run against the three message types, so code that reads through MD_Message
    // need not know which one it holds.
    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        SCOPED_TRACE(static_cast<int>(pb));
        std::unique_ptr<MD_Message> m = MD_Message::createFromPB(pb);
        // The zero byte in the middle shows that a buffer goes by its stored length: treated as a
        // C string it would end after 'a', with size 1 instead of 3.
        const char blob[] = {'a', 0, 'b'};
        ASSERT_TRUE(m->add(BID, 12));
        ASSERT_TRUE(m->add(NAME, "text"));
        ASSERT_TRUE(m->add(BLOB, MD_Message::Buffer{blob, 3}));
        ASSERT_TRUE(m->add(STAMP, MD::MD_EpochNS(99)));
        // One variant is reused for the whole sequence, so a successful get has to replace both
        // the type and the value left by the one before.
        MD_Variant v;
        EXPECT_TRUE(m->get(BID, v));
        EXPECT_EQ(v.type(), MD::INT);
        EXPECT_EQ(v.asInt(), 12);
        EXPECT_TRUE(m->get(NAME, v));
        EXPECT_EQ(v.type(), MD::STRING);
        EXPECT_EQ(*v.asString(), "text");
        EXPECT_TRUE(m->get(BLOB, v));
        ASSERT_EQ(v.type(), MD::BUFFER);
        EXPECT_EQ(v.asBuffer()->size(), 3u);
        EXPECT_EQ(std::memcmp(v.asBuffer()->data(), blob, 3), 0);
        EXPECT_TRUE(m->get(STAMP, v));
        EXPECT_EQ(v.type(), MD::EPOCH_NSEC);
        EXPECT_EQ(v.asUInt64(), 99u);

        // Absent, unknown and typeless fields leave the variant as it was.
        EXPECT_FALSE(m->get(ASK, v));
        EXPECT_FALSE(m->get(UNKNOWN, v));
        EXPECT_FALSE(m->get(SIZE16, v));
        EXPECT_EQ(v.type(), MD::EPOCH_NSEC);
    }
}

TEST_F(Factories, VariantAddAndUpdateNeedTheFieldsType) {
    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        SCOPED_TRACE(static_cast<int>(pb));
        std::unique_ptr<MD_Message> m = MD_Message::createFromPB(pb);
        MD_Variant i;
        i.set(5);
        MD_Variant s;
        s.set(std::string("abc"));
        MD_Variant when;
        when.set(MD::MD_DateTime(20240101, 0, 0));
        MD_Variant b;
        b.set("xy", 2);
        EXPECT_FALSE(m->add(UNKNOWN, i));
        // A tag other than the dictionary's is refused: a STRING field is never
        // read from an INT payload, nor a DATETIME from a text.
        EXPECT_FALSE(m->add(NAME, i));
        EXPECT_FALSE(m->add(WHEN, s));
        EXPECT_FALSE(m->add(BLOB, s));
        EXPECT_FALSE(m->add(BID, s));
        // A refused add must leave no trace, not even a field without a value.
        EXPECT_TRUE(m->empty());

        EXPECT_TRUE(m->add(BID, i));
        EXPECT_TRUE(m->add(NAME, s));
        EXPECT_TRUE(m->add(WHEN, when));
        EXPECT_TRUE(m->add(BLOB, b));
        MD_Variant j;
        j.set(7);
        EXPECT_TRUE(m->update(BID, j));
        // NAME is a STRING field and j holds an INT, so the update is refused and the old text
        // "abc" must survive, as the get below confirms.
        EXPECT_FALSE(m->update(NAME, j));
        int v = 0;
        EXPECT_TRUE(m->get(BID, v));
        EXPECT_EQ(v, 7);
        std::string text;
        EXPECT_TRUE(m->get(NAME, text));
        EXPECT_EQ(text, "abc");
        MD::MD_DateTime dt;
        EXPECT_TRUE(m->get(WHEN, dt));
        EXPECT_EQ(dt.word(), when.asDateTime()->word());
    }
}

// Source and target are different message types, so the copy has to work field by field. NAME
// exists on both sides and is replaced, BID and PRICE are added, and ASK, which only the target
// has, stays: 4 fields.
TEST_F(Factories, CopyMsgAddsAndReplaces) {
    MD::MsgT from;
    ASSERT_TRUE(from.add(BID, 1));
    ASSERT_TRUE(from.add(NAME, "from"));
    ASSERT_TRUE(from.add(PRICE, 3.5));
    MD::IterMap to;
    ASSERT_TRUE(to.add(NAME, "old value"));
    ASSERT_TRUE(to.add(ASK, 9));
    to.copyMsg(from);
    std::string s;
    EXPECT_TRUE(to.get(NAME, s));
    EXPECT_EQ(s, "from");
    int v = 0;
    EXPECT_TRUE(to.get(BID, v));
    EXPECT_EQ(v, 1);
    double d = 0;
    EXPECT_TRUE(to.get(PRICE, d));
    EXPECT_EQ(d, 3.5);
    EXPECT_TRUE(to.get(ASK, v));
    EXPECT_EQ(v, 9);
    EXPECT_EQ(to.fieldCount(), 4u);
    // Copying a message onto itself must end and must not add its fields a second time.
    to.copyMsg(to);
    EXPECT_EQ(to.fieldCount(), 4u);
}

// The result is whole + numerator / denominator. Without a denominator field 25 counts as
// hundredths, so 5 and 25 give 5.25, while 12, 3 and 4 give 12.75. A missing whole part counts as
// 0. With none of the three fields present the call returns false and leaves the output at its
// earlier value, here -1.
TEST_F(Factories, GetWND) {
    struct Row {
        std::vector<std::pair<unsigned short, int>> fields;
        bool ok;
        double expected;
    };
    const Row rows[] = {
        {{{PX_WHOLE, 5}}, true, 5.0},
        {{{PX_WHOLE, 5}, {PX_NUM, 25}}, true, 5.25},
        {{{PX_WHOLE, 12}, {PX_NUM, 3}, {PX_DENOM, 4}}, true, 12.75},
        {{{PX_NUM, 1}, {PX_DENOM, 0}}, true, INFINITY},
        {{}, false, -1.0},
    };
    for (const Row& row : rows) {
        MD::mInt m;
        for (const auto& f : row.fields)
            ASSERT_TRUE(m.add(f.first, f.second));
        double out = -1.0;
        EXPECT_EQ(m.getWND(PX_WHOLE, PX_NUM, PX_DENOM, out), row.ok);
        EXPECT_EQ(out, row.expected);
    }
    // With only a zero denominator the numerator counts as 0, and 0/0 is NaN although the call
    // succeeds. NaN compares unequal even to itself, so this case needs isnan and can't be a row
    // of the table.
    MD::mInt zero;
    ASSERT_TRUE(zero.add(PX_DENOM, 0));
    double out = 0;
    EXPECT_TRUE(zero.getWND(PX_WHOLE, PX_NUM, PX_DENOM, out));
    EXPECT_TRUE(std::isnan(out));
}

}  // namespace
