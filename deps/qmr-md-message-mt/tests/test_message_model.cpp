// What the three encodings share: construction, add/get/update/erase, clear,
// clone, extract, swap, iteration, and the growth of the buffer.

#include <set>
#include <sstream>

#include "MessageTestFixture.h"
#include "md/IterMap.h"
#include "md/MsgT.h"
#include "md/mInt.h"

using namespace mdtest;
using MD::MD_Message;

namespace {

// Runs the same expectations against each of the three encodings, using the format byte as the
// test parameter, so a test here may rely only on behaviour they share. Most tests build the
// four-field message, change it through the MD_Message interface, then read the other fields back,
// which shows that the index still matches the bytes after they moved. Where sizes differ by
// format, tests compare with headerSize() or with an earlier size instead of a fixed number. The
// buffer's growth is tested apart, on one format, because it needs access to a protected member.
class Model : public MessageTest, public ::testing::WithParamInterface<unsigned char> {
protected:
    std::unique_ptr<MD_Message> make() const { return MD_Message::createFromPB(GetParam()); }
    size_t headerSize() const { return GetParam() == MD::PB_MSG_T ? 4 : 1; }

    // BID=1, NAME="middle", PRICE=2.5, LAST=4.
    std::unique_ptr<MD_Message> four() const {
        std::unique_ptr<MD_Message> m = make();
        // EXPECT, not ASSERT: a fatal assertion returns without a value, so it does not compile in
        // a function that returns a pointer.
        EXPECT_TRUE(m->add(BID, 1));
        EXPECT_TRUE(m->add(NAME, "middle"));
        EXPECT_TRUE(m->add(PRICE, 2.5));
        EXPECT_TRUE(m->add(LAST, 4));
        return m;
    }
};

// Exposes the capacity of a message's buffer.
class CapacityOf : public MD::IterMap {
public:
    size_t capacity() const { return m_buffer->capacity; }
};

TEST_P(Model, NewMessageHoldsOnlyItsHeader) {
    std::unique_ptr<MD_Message> m = make();
    EXPECT_EQ(m->getPB(), GetParam());
    EXPECT_EQ(m->size(), headerSize());
    EXPECT_EQ(static_cast<unsigned char>(m->data()[0]), GetParam());
    EXPECT_TRUE(m->empty());
    EXPECT_EQ(m->fieldCount(), 0u);
    EXPECT_TRUE(m->begin() == m->end());
}

TEST_P(Model, AddOfPresentFieldFailsSilentlyAndUpdateReplaces) {
    std::unique_ptr<MD_Message> m = four();
    testing::internal::CaptureStderr();
    // A refused duplicate is an ordinary answer, so nothing goes to stderr and the stored 1 stays.
    EXPECT_FALSE(m->add(BID, 99));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    int v = 0;
    EXPECT_TRUE(m->get(BID, v));
    EXPECT_EQ(v, 1);
    // Whether 100,000 still fits in the place of 1 depends on the format, so the field may move to
    // the end. The test therefore checks value and count but not order.
    EXPECT_TRUE(m->update(BID, 100000));
    EXPECT_TRUE(m->get(BID, v));
    EXPECT_EQ(v, 100000);
    EXPECT_EQ(m->fieldCount(), 4u);
}

TEST_P(Model, GetOfAbsentFieldFailsSilentlyAndLeavesOutput) {
    std::unique_ptr<MD_Message> m = four();
    testing::internal::CaptureStderr();
    int v = 42;
    // Absence is reported by the result alone; the output keeps what the caller put there, so a
    // default set beforehand survives a failed get.
    EXPECT_FALSE(m->get(ASK, v));
    std::string s = "kept";
    EXPECT_FALSE(m->getString(NOTE, s));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(v, 42);
    EXPECT_EQ(s, "kept");
}

TEST_P(Model, UpdateWithAnotherSizeMovesTheFieldToTheEnd) {
    std::unique_ptr<MD_Message> m = four();
    EXPECT_TRUE(m->update(NAME, "a much longer text"));
    std::vector<unsigned short> ids;
    m->get_field_ids(ids);
    // The new text does not fit the old place, so NAME is taken out and appended. PRICE and LAST
    // slide forward, and the reads below find them only if their index entries moved too.
    EXPECT_EQ(ids, (std::vector<unsigned short>{BID, PRICE, LAST, NAME}));
    std::string s;
    EXPECT_TRUE(m->get(NAME, s));
    EXPECT_EQ(s, "a much longer text");
    double d = 0;
    int i = 0;
    EXPECT_TRUE(m->get(PRICE, d));
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(m->get(LAST, i));
    EXPECT_EQ(i, 4);
    EXPECT_EQ(m->fieldCount(), 4u);

    // The same size writes in place.
    EXPECT_TRUE(m->update(PRICE, 7.25));
    // get_field_ids replaces what the vector held; if it appended, ids would now list eight
    // entries.
    m->get_field_ids(ids);
    EXPECT_EQ(ids, (std::vector<unsigned short>{BID, PRICE, LAST, NAME}));
}

TEST_P(Model, EraseInTheMiddleKeepsLaterFieldsReadable) {
    std::unique_ptr<MD_Message> m = four();
    const unsigned int before = m->size();
    EXPECT_TRUE(m->erase(NAME));
    EXPECT_FALSE(m->exists(NAME));
    EXPECT_EQ(m->fieldCount(), 3u);
    EXPECT_LT(m->size(), before);
    double d = 0;
    int i = 0;
    // PRICE and LAST lay behind NAME, so both are now read from a new position.
    EXPECT_TRUE(m->get(PRICE, d));
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(m->get(LAST, i));
    EXPECT_EQ(i, 4);
    EXPECT_FALSE(m->erase(NAME));
}

TEST_P(Model, EraseOfSeveralFields) {
    std::unique_ptr<MD_Message> m = four();
    // One present, one absent: the present one goes, the result is false.
    EXPECT_FALSE(m->erase(std::vector<unsigned short>{NAME, ASK}));
    EXPECT_FALSE(m->exists(NAME));
    EXPECT_EQ(m->fieldCount(), 3u);
    // Neighbours go together; the rest keeps its order and values.
    EXPECT_TRUE(m->erase(std::set<unsigned short>{BID, PRICE}));
    std::vector<unsigned short> ids;
    m->get_field_ids(ids);
    EXPECT_EQ(ids, std::vector<unsigned short>{LAST});
    int i = 0;
    EXPECT_TRUE(m->get(LAST, i));
    EXPECT_EQ(i, 4);
    // A field listed twice counts twice and is removed once.
    EXPECT_TRUE(m->erase(std::vector<unsigned short>{LAST, LAST}));
    EXPECT_TRUE(m->empty());
    EXPECT_EQ(m->size(), headerSize());

    std::unique_ptr<MD_Message> other = four();
    EXPECT_TRUE(other->erase(std::set<unsigned short>{}));
    // With no ids asked for, the result depends on the message: true for other, which has fields,
    // and false for m, which was emptied above.
    EXPECT_FALSE(m->erase(std::set<unsigned short>{}));
    EXPECT_FALSE(other->erase(std::vector<unsigned short>{ASK}));
}

TEST_P(Model, ClearEmptiesAndTheMessageCanBeRefilled) {
    std::unique_ptr<MD_Message> m = four();
    m->clear();
    EXPECT_TRUE(m->empty());
    EXPECT_EQ(m->fieldCount(), 0u);
    EXPECT_FALSE(m->exists(BID));
    // This add succeeds only if clear also emptied the index; a leftover entry for BID would make
    // it a refused duplicate.
    EXPECT_TRUE(m->add(BID, 3));
    int i = 0;
    EXPECT_TRUE(m->get(BID, i));
    EXPECT_EQ(i, 3);
}

TEST_P(Model, CloneIsIndependent) {
    std::unique_ptr<MD_Message> m = four();
    std::unique_ptr<MD_Message> c = m->clone();
    EXPECT_EQ(c->getPB(), GetParam());
    EXPECT_EQ(bytesOf(*c), bytesOf(*m));
    EXPECT_EQ(c->fieldCount(), 4u);
    std::string s;
    EXPECT_TRUE(c->get(NAME, s));
    EXPECT_EQ(s, "middle");
    // The clone is changed both by overwriting a value and by removing bytes; neither may show in
    // m.
    EXPECT_TRUE(c->update(BID, 77));
    EXPECT_TRUE(c->erase(PRICE));
    int i = 0;
    EXPECT_TRUE(m->get(BID, i));
    EXPECT_EQ(i, 1);
    EXPECT_TRUE(m->exists(PRICE));

    std::unique_ptr<MD_Message> e = m->createEmpty();
    EXPECT_EQ(e->getPB(), GetParam());
    EXPECT_TRUE(e->empty());
}

TEST_P(Model, ExtractTakesTheContentAndTheOldMessageCanBeRefilled) {
    std::unique_ptr<MD_Message> m = four();
    // Copied before extract, since afterwards the content belongs to the other message.
    const Bytes original = bytesOf(*m);
    std::unique_ptr<MD_Message> taken = m->extract();
    EXPECT_EQ(taken->getPB(), GetParam());
    EXPECT_EQ(bytesOf(*taken), original);
    EXPECT_EQ(taken->fieldCount(), 4u);
    double d = 0;
    EXPECT_TRUE(taken->get(PRICE, d));
    EXPECT_EQ(d, 2.5);

    std::unique_ptr<MD_Message> source = make();
    ASSERT_TRUE(source->add(ASK, 12));
    const Bytes next = bytesOf(*source);
    EXPECT_TRUE(m->fromBytes(next.data(), static_cast<unsigned int>(next.size())));
    int i = 0;
    EXPECT_TRUE(m->get(ASK, i));
    EXPECT_EQ(i, 12);
    // BID was in the content handed over, so finding it here would mean that m kept old index
    // entries.
    EXPECT_FALSE(m->exists(BID));
}

TEST_P(Model, SwapExchangesContent) {
    std::unique_ptr<MD_Message> a = four();
    std::unique_ptr<MD_Message> b = make();
    ASSERT_TRUE(b->add(ASK, 5));
    a->swap(*b);
    EXPECT_EQ(a->fieldCount(), 1u);
    EXPECT_TRUE(a->exists(ASK));
    EXPECT_EQ(b->fieldCount(), 4u);
    std::string s;
    // NAME reads correctly only if the index changed sides together with the bytes.
    EXPECT_TRUE(b->get(NAME, s));
    EXPECT_EQ(s, "middle");
}

TEST_P(Model, IteratorVisitsFieldsInByteOrderWithValues) {
    std::unique_ptr<MD_Message> m = four();
    std::vector<unsigned short> ids;
    std::ostringstream values;
    for (MD_Message::const_iterator it = m->begin(); it != m->end(); ++it) {
        ids.push_back(it->first);
        EXPECT_EQ(it.getId(), it->first);
        switch (it->second.type()) {
            case MD::INT:
                values << it->second.asInt() << ";";
                break;
            case MD::DOUBLE:
                values << it->second.asDouble() << ";";
                break;
            case MD::STRING:
                values << *it->second.asString() << ";";
                break;
            default:
                // An unexpected type leaves a mark in the text, so the comparison below fails
                // instead of passing over the field.
                values << "?;";
        }
    }
    EXPECT_EQ(ids, (std::vector<unsigned short>{BID, NAME, PRICE, LAST}));
    EXPECT_EQ(values.str(), "1;middle;2.5;4;");
    MD_Message::const_iterator it = m->begin();
    // The postfix form returns the old position, and that copy must keep its own field after it
    // has moved on.
    MD_Message::const_iterator before = it++;
    EXPECT_EQ(before->first, BID);
    EXPECT_EQ(it->first, NAME);
}

TEST_P(Model, ReceivedDuplicateIdKeepsBothAndReadsTheLater) {
    std::unique_ptr<MD_Message> a = make();
    ASSERT_TRUE(a->add(BID, 1));
    std::unique_ptr<MD_Message> b = make();
    ASSERT_TRUE(b->add(BID, 2));
    const Bytes second = bytesOf(*b);
    // add refuses a second BID, so the duplicate is made from bytes: the second message without
    // its header, appended to the first.
    const Bytes both = cat({bytesOf(*a), Bytes(second.begin() + headerSize(), second.end())});
    std::unique_ptr<MD_Message> m = decode(both);
    ASSERT_TRUE(m);
    int v = 0;
    EXPECT_TRUE(m->get(BID, v));
    EXPECT_EQ(v, 2);
    // The index has one entry per id, and the later field wins it, so the count is 1. The id list
    // and the iterator walk the bytes and meet both.
    EXPECT_EQ(m->fieldCount(), 1u);
    std::vector<unsigned short> ids;
    m->get_field_ids(ids);
    EXPECT_EQ(ids, (std::vector<unsigned short>{BID, BID}));
    int visited = 0;
    for (MD_Message::const_iterator it = m->begin(); it != m->end(); ++it)
        ++visited;
    EXPECT_EQ(visited, 2);
}

TEST_P(Model, TextLongerThanSixteenBitsIsRefusedNotCut) {
    std::unique_ptr<MD_Message> m = four();
    const std::string huge(70000, 'x');
    EXPECT_FALSE(m->add(NOTE, huge));
    EXPECT_FALSE(m->addString(NOTE, huge.c_str()));
    EXPECT_FALSE(m->exists(NOTE));
    // The length is refused before the old field is touched, so NAME keeps "middle". Cut to 16
    // bits, 70,000 would have become 4,464.
    EXPECT_FALSE(m->update(NAME, huge));
    std::string s;
    EXPECT_TRUE(m->get(NAME, s));
    EXPECT_EQ(s, "middle");
}

TEST_P(Model, AddAndGetStringForms) {
    std::unique_ptr<MD_Message> m = make();
    // The explicit length wins over the NUL: three of the six characters are stored.
    EXPECT_TRUE(m->addString(NAME, "abcdef", 3));
    EXPECT_TRUE(m->add(NOTE, std::string("xyz")));
    std::string s;
    EXPECT_TRUE(m->getString(NAME, s));
    EXPECT_EQ(s, "abc");
    EXPECT_TRUE(m->updateString(NOTE, "uvw"));
    EXPECT_TRUE(m->get(NOTE, s));
    EXPECT_EQ(s, "uvw");
    MD_Message::String view{nullptr, 0};
    EXPECT_TRUE(m->get(NOTE, view));
    EXPECT_EQ(std::string(view.data, view.length), "uvw");
}

// A format added here runs through every Model test; headerSize() must then know its header, as it
// answers 1 for anything but PB_MSG_T.
INSTANTIATE_TEST_SUITE_P(AllFormats, Model,
                         ::testing::Values(MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T));

class Growth : public MessageTest {};

TEST_F(Growth, BufferGrowsInStepsOf1024AndNeverShrinks) {
    std::unique_ptr<CapacityOf> m(new CapacityOf());
    EXPECT_EQ(m->capacity() % 1024, 0u);
    EXPECT_GE(m->capacity(), 1024u);
    const size_t start = m->capacity();
    // 1 header byte + 2 id + 2 prefix + 1495 characters and NUL = 1500 bytes in all.
    ASSERT_TRUE(m->add(NAME, std::string(1494, 'q')));
    EXPECT_EQ(m->size(), 1500u);
    // 1,500 bytes round up to two steps of 1024. The maximum allows for a buffer that starts
    // larger and so has no need to grow.
    EXPECT_EQ(m->capacity(), std::max<size_t>(start, 2048));
    // clear drops the fields but keeps the storage, so refilling up to the same size needs no new
    // growth.
    m->clear();
    EXPECT_EQ(m->capacity(), std::max<size_t>(start, 2048));
}

}  // namespace
