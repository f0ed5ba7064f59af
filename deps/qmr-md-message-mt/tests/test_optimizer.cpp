// The field index on its own: what set records and refuses, erase, clear and copy, an index made
// before a reload that added entries, and a message whose field was recorded by its offset alone.

#include <string>
#include <vector>

#include "MessageTestFixture.h"
#include "md/IterMap.h"
#include "md/MsgT.h"
#include "md/Optimizer.h"
#include "md/mInt.h"

using namespace mdtest;
using MD::MD_Message;
using MD::Optimizer;

namespace {

class OptimizerTest : public MessageTest {};

TEST_F(OptimizerTest, SetRecordsAFieldOfTheDictionaryAndRefusesWhatItCannotHold) {
    Optimizer index;
    const struct {
        const char* label;
        unsigned short id;
        int type;  // -1: the form without a type
        size_t offset;
        bool recorded;
    } cases[] = {
        {"its dictionary type", BID, MD::INT, 5, true},
        {"another type", PRICE, MD::FLOAT, 9, false},
        {"an id the dictionary does not know", UNKNOWN, MD::INT, 9, false},
        {"offset 0, which marks an absent field", NAME, MD::STRING, 0, false},
        {"an offset past what an entry holds", NAME, MD::STRING, Optimizer::MAX_OFFSET + 1, false},
        {"the furthest offset an entry holds", NAME, MD::STRING, Optimizer::MAX_OFFSET, true},
        {"no type: the dictionary's", PRICE, -1, 20, true},
        {"no type, an id the dictionary does not know", UNKNOWN, -1, 3, false},
        {"a field recorded already, elsewhere", BID, MD::INT, 7, true},
    };
    for (const auto& c : cases) {
        const size_t before = index.get(c.id);
        const bool recorded = c.type < 0
                                  ? index.set(c.id, c.offset)
                                  : index.set(c.id, static_cast<unsigned char>(c.type), c.offset);
        EXPECT_EQ(recorded, c.recorded) << c.label;
        EXPECT_EQ(index.get(c.id), c.recorded ? c.offset : before) << c.label;
    }
    EXPECT_EQ(index.get_field_count(), 3u);
    EXPECT_EQ(index.get(BID), 7u);
    EXPECT_EQ(index.get(ASK), 0u);
}

TEST_F(OptimizerTest, EraseClearAndCopyKeepTheCount) {
    Optimizer index;
    ASSERT_TRUE(index.set(BID, 5));
    ASSERT_TRUE(index.set(NAME, 9));
    ASSERT_TRUE(index.set(PRICE, 20));

    index.erase(NAME);
    index.erase(NAME);     // absent now: nothing to take off the count
    index.erase(UNKNOWN);  // unknown to the dictionary
    EXPECT_EQ(index.get(NAME), 0u);
    EXPECT_EQ(index.get_field_count(), 2u);

    Optimizer copy;
    ASSERT_TRUE(copy.set(ASK, 30));
    copy = index;
    EXPECT_EQ(copy.get(ASK), 0u);
    EXPECT_EQ(copy.get(BID), 5u);
    EXPECT_EQ(copy.get(PRICE), 20u);
    EXPECT_EQ(copy.get_field_count(), 2u);

    index.clear();
    EXPECT_EQ(index.get(BID), 0u);
    EXPECT_EQ(index.get(PRICE), 0u);
    EXPECT_EQ(index.get_field_count(), 0u);
    EXPECT_EQ(copy.get(BID), 5u);

    // Erase and set again, many times over: the count follows.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(index.set(BID, 5 + i));
        index.erase(BID);
    }
    ASSERT_TRUE(index.set(BID, 5));
    EXPECT_EQ(index.get_field_count(), 1u);
}

// Fields erased and recorded again stay in the list of the slots that were set (clear and
// erase_from go by it) until it is full and made again from the table: however many such cycles,
// erase_from and clear forget what they should, and a copy holds what the index held.
TEST_F(OptimizerTest, EraseAndRecordCyclesLeaveClearEraseFromAndCopiesRight) {
    Optimizer index;
    const unsigned short ids[] = {BID, ASK, LAST, PRICE, NAME};
    for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < 5; ++i)
            ASSERT_TRUE(index.set(ids[i], 10 + i));
        index.erase(ids[round % 5]);
    }
    EXPECT_EQ(index.get(NAME), 0u);  // erased last
    EXPECT_EQ(index.get_field_count(), 4u);
    const Optimizer copy(index);

    index.erase_from(12);
    EXPECT_EQ(index.get(BID), 10u);
    EXPECT_EQ(index.get(ASK), 11u);
    EXPECT_EQ(index.get(LAST), 0u);
    EXPECT_EQ(index.get(PRICE), 0u);
    EXPECT_EQ(index.get_field_count(), 2u);
    index.clear();
    for (unsigned short id : ids)
        EXPECT_EQ(index.get(id), 0u) << id;
    EXPECT_EQ(index.get_field_count(), 0u);

    EXPECT_EQ(copy.get(BID), 10u);
    EXPECT_EQ(copy.get(PRICE), 13u);
    EXPECT_EQ(copy.get(NAME), 0u);
    EXPECT_EQ(copy.get_field_count(), 4u);
}

TEST_F(OptimizerTest, AnIndexMadeBeforeAReloadThatAddsEntriesRecordsTheNewOnes) {
    Optimizer index;
    ASSERT_TRUE(index.set(BID, 5));
    loadDictionary("EXTRA 900 INT\n");
    EXPECT_TRUE(index.set(900, MD::INT, 40));
    EXPECT_EQ(index.get(900), 40u);
    EXPECT_EQ(index.get(BID), 5u);
    EXPECT_EQ(index.get_field_count(), 2u);
    loadDictionary();
}

// An index a pool readied with memory of its own uses it (too little is refused), keeps it when it
// is cleared and copied, and makes a table of its own, leaving that memory alone, when a reload
// asks for a larger one (the memory is a stack buffer here: freeing it would crash the test).
TEST_F(OptimizerTest, AnIndexReadiedWithMemoryOfItsOwnNeverFreesIt) {
    alignas(16) unsigned char memory[4096];
    const size_t bytes = Optimizer::ready_bytes();
    ASSERT_GT(bytes, 0u);
    ASSERT_LE(bytes, sizeof memory);
    {
        Optimizer refused;
        refused.make_ready(memory, bytes - 1);
        ASSERT_TRUE(refused.set(BID, 5));  // its own table
    }
    Optimizer index;
    index.make_ready(memory, bytes);
    ASSERT_TRUE(index.set(BID, 5));
    ASSERT_TRUE(index.set(PRICE, 17));
    EXPECT_EQ(index.get(PRICE), 17u);
    const Optimizer copy(index);
    EXPECT_EQ(copy.get(BID), 5u);
    index.clear();
    ASSERT_TRUE(index.set(BID, 9));
    loadDictionary("EXTRA 900 INT\n");
    EXPECT_TRUE(index.set(900, MD::INT, 40));
    EXPECT_EQ(index.get(900), 40u);
    EXPECT_EQ(index.get(BID), 9u);
    EXPECT_EQ(copy.get(BID), 5u);
    loadDictionary();
}

// A message whose index the test can reach.
template <typename M>
class Indexed : public M {
public:
    Optimizer& index() { return *this->m_index; }
};

template <typename M>
class OffsetOnlyEntry : public MessageTest {};

using Formats = ::testing::Types<MD::IterMap, MD::mInt, MD::MsgT>;
TYPED_TEST_SUITE(OffsetOnlyEntry, Formats);

// An entry recorded with only an offset knows neither the field's header nor its payload size:
// every operation takes them from the bytes.
TYPED_TEST(OffsetOnlyEntry, EveryOperationTakesTheFieldFromTheBytes) {
    Indexed<TypeParam> m;
    ASSERT_TRUE(m.add(BID, 7));
    ASSERT_TRUE(m.add(NAME, "abc"));
    ASSERT_TRUE(m.add(PRICE, 2.5));
    const size_t offset = m.index().get(NAME);
    m.index().erase(NAME);
    ASSERT_FALSE(m.exists(NAME));
    ASSERT_TRUE(m.index().set(NAME, MD::STRING, offset));

    MD_Message::String s{nullptr, 0};
    ASSERT_TRUE(m.get(NAME, s));
    EXPECT_EQ(std::string(s.data, s.length), "abc");
    unsigned char type = 0;
    unsigned int size = 0;
    const char* raw = m.getRaw(NAME, type, size);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(type, MD::STRING);
    EXPECT_EQ(std::string(raw, size), std::string("abc", 4));

    ASSERT_TRUE(m.update(NAME, "xyz"));  // in place
    ASSERT_TRUE(m.get(NAME, s));
    EXPECT_EQ(std::string(s.data, s.length), "xyz");

    ASSERT_TRUE(m.index().set(PRICE, m.index().get(PRICE)));
    ASSERT_TRUE(m.erase(PRICE));
    ASSERT_TRUE(m.update(NAME, "a longer text"));  // moved to the end
    const std::unique_ptr<MD_Message> fresh = decode(bytesOf(m));
    ASSERT_TRUE(fresh->get(NAME, s));
    EXPECT_EQ(std::string(s.data, s.length), "a longer text");
    int v = 0;
    EXPECT_TRUE(fresh->get(BID, v));
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(fresh->exists(PRICE));
    EXPECT_EQ(m.fieldCount(), fresh->fieldCount());
}

}  // namespace
