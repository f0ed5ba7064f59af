// The index keeps what parsing learnt of each field (where it starts, its header and payload
// sizes, its type): reads must stay right through the changes that move bytes, and follow the
// dictionary after a reload as they did when they decoded the field's header each time.

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MessageTestFixture.h"

using namespace mdtest;
using MD::MD_Message;

namespace {

const unsigned short kIds[] = {BID,  CHR, VOLUME, RATIO, PRICE, BLOB,   STAMP,
                               WHEN, ASK, LAST,   NAME,  NOTE,  SIZE16, PX_WHOLE};

// Everything a reader can see of a message: each field's raw payload, type and size, and the
// typed values as printed (every field read through its dictionary type).
std::string reads(const MD_Message& m) {
    std::ostringstream out;
    for (unsigned short id : kIds) {
        unsigned char type = 0;
        unsigned int size = 0;
        const char* raw = m.getRaw(id, type, size);
        out << id << (m.exists(id) ? " present" : " absent");
        if (raw != nullptr)
            out << " type " << int(type) << " size " << size << " " << std::string(raw, size);
        out << '\n';
    }
    out << m << "fields " << m.fieldCount() << '\n';
    return out.str();
}

class IndexEntries : public MessageTest, public ::testing::WithParamInterface<unsigned char> {};

TEST_P(IndexEntries, ReadsAfterEveryChangeMatchAFreshDecodeOfTheBytes) {
    std::unique_ptr<MD_Message> m = MD_Message::createFromPB(GetParam());
    ASSERT_TRUE(m->add(BID, 7));
    ASSERT_TRUE(m->add(NAME, "short"));
    ASSERT_TRUE(m->add(PRICE, 2.5));
    ASSERT_TRUE(m->add(BLOB, MD_Message::Buffer{"\x01\x02\x03", 3}));
    ASSERT_TRUE(m->add(CHR, 'c'));
    ASSERT_TRUE(m->add(VOLUME, 1234567890123LL));
    ASSERT_TRUE(m->add(STAMP, MD::MD_EpochNS(42)));
    ASSERT_TRUE(m->add(WHEN, MD::MD_DateTime(20240105, 93000, 0)));
    ASSERT_TRUE(m->add(LAST, 5));

    const struct {
        const char* change;
        bool (*apply)(MD_Message&);
    } changes[] = {
        {"update in place", [](MD_Message& x) { return x.update(BID, 9); }},
        {"longer text moves to the end",
         [](MD_Message& x) { return x.update(NAME, "a longer name"); }},
        {"erase in the middle", [](MD_Message& x) { return x.erase(PRICE); }},
        {"erase two apart",
         [](MD_Message& x) {
             return x.erase(std::vector<unsigned short>{CHR, STAMP});
         }},
        {"longer buffer moves to the end",
         [](MD_Message& x) {
             return x.update(BLOB, MD_Message::Buffer{"\x04\x05\x06\x07", 4});
         }},
        {"wider int moves or stays by format", [](MD_Message& x) { return x.update(LAST, 70000); }},
        {"add after moves", [](MD_Message& x) { return x.add(NOTE, "note"); }},
        {"erase the first field", [](MD_Message& x) { return x.erase(BID); }},
        {"erase the last field", [](MD_Message& x) { return x.erase(NOTE); }},
        {"re-add an erased field", [](MD_Message& x) { return x.add(PRICE, 3.75); }},
        {"erase a set with an absent id",
         [](MD_Message& x) {
             return !x.erase(std::set<unsigned short>{VOLUME, ASK});
         }},
    };
    for (const auto& c : changes) {
        ASSERT_TRUE(c.apply(*m)) << c.change;
        const Bytes bytes = bytesOf(*m);
        EXPECT_EQ(reads(*m), reads(*decode(bytes))) << c.change;
        EXPECT_EQ(reads(*m->clone()), reads(*m)) << c.change;
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, IndexEntries,
                         ::testing::Values(MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T));

class IndexAfterReload : public MessageTest {
protected:
    void TearDown() override { loadDictionary(); }

    // The test dictionary with the entry of `name` replaced by `replacement` (empty: removed).
    static void reloadWith(const std::string& name, const std::string& replacement) {
        std::string text = dictionaryText();
        const size_t at = text.find(name + " ");
        text.replace(at, text.find('\n', at) + 1 - at, replacement);
        TempDir dir;
        MD::MD_FieldMap::reload_text(dir.write("field_map.txt", text));
    }
};

TEST_F(IndexAfterReload, EntriesAddedAtTheEndLeaveEveryFieldReadable) {
    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        std::unique_ptr<MD_Message> m = MD_Message::createFromPB(pb);
        ASSERT_TRUE(m->add(BID, 7));
        ASSERT_TRUE(m->add(NAME, "abc"));
        ASSERT_TRUE(m->add(PRICE, 2.5));
        const std::string before = reads(*m);
        loadDictionary("EXTRA1 900 INT\nEXTRA2 901 STRING\n");
        EXPECT_EQ(reads(*m), before) << int(pb);
        loadDictionary();
    }
}

TEST_F(IndexAfterReload, IterMapReadsTheFieldAsTheCurrentDictionaryTypesIt) {
    // NAME = "abc" is written with a 16-bit prefix. Typed as a BUFFER, its prefix is read as
    // 32 bits (04 00 'a' 'b'), which runs past the end: the field cannot be read.
    std::unique_ptr<MD_Message> m = MD_Message::createFromPB(MD::PB_ITER_MAP);
    ASSERT_TRUE(m->add(NAME, "abc"));
    ASSERT_TRUE(m->add(BID, 7));
    reloadWith("NAME", "NAME 258 BUFFER\n");
    MD_Message::Buffer b{nullptr, 0};
    MD_Message::String s{nullptr, 0};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m->get(NAME, b));
    EXPECT_FALSE(m->get(NAME, s));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(errors, "IterMap Error: Attempting to GET"), 2u);
    unsigned char type = 0;
    unsigned int size = 0;
    EXPECT_EQ(m->getRaw(NAME, type, size), nullptr);

    // Typed back as a STRING, it reads as it was written.
    loadDictionary();
    ASSERT_TRUE(m->get(NAME, s));
    EXPECT_EQ(std::string(s.data, s.length), "abc");
    int v = 0;
    EXPECT_TRUE(m->get(BID, v));
    EXPECT_EQ(v, 7);
}

TEST_F(IndexAfterReload, MsgTReadsByTheWireTypeWhateverTheDictionarySays) {
    std::unique_ptr<MD_Message> m = MD_Message::createFromPB(MD::PB_MSG_T);
    ASSERT_TRUE(m->add(BID, 7));
    reloadWith("BID", "BID 10 FLOAT\n");
    int v = 0;
    EXPECT_TRUE(m->get(BID, v));
    EXPECT_EQ(v, 7);
    float f = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m->get(BID, f));
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST_F(IndexAfterReload, AnIdTheDictionaryNoLongerKnowsIsAbsent) {
    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        std::unique_ptr<MD_Message> m = MD_Message::createFromPB(pb);
        ASSERT_TRUE(m->add(BID, 7));
        ASSERT_TRUE(m->add(LAST, 8));
        reloadWith("BID", "");
        int v = 0;
        EXPECT_FALSE(m->exists(BID)) << int(pb);
        EXPECT_FALSE(m->get(BID, v)) << int(pb);
        loadDictionary();
    }
}

TEST_F(IndexAfterReload, RenumberedDictionaryNeverReadsOutsideTheMessage) {
    // The same entries loaded in the opposite order: every compact id now names another field,
    // so the index made before points elsewhere. Reads may then find another field of the
    // message, but never bytes outside it; decoding the bytes again indexes them anew.
    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        std::unique_ptr<MD_Message> m = MD_Message::createFromPB(pb);
        ASSERT_TRUE(m->add(NAME, "a text of some length"));
        ASSERT_TRUE(m->add(BID, 7));
        ASSERT_TRUE(m->add(BLOB, MD_Message::Buffer{"\x01\x02", 2}));
        ASSERT_TRUE(m->add(PRICE, 2.5));
        const std::string expected = reads(*m);

        std::istringstream lines(dictionaryText());
        std::vector<std::string> entries;
        for (std::string line; std::getline(lines, line);)
            entries.push_back(line);
        std::string reversed;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            reversed += *it + "\n";
        TempDir dir;
        MD::MD_FieldMap::reload_text(dir.write("field_map.txt", reversed));

        testing::internal::CaptureStderr();
        reads(*m);  // every raw and typed read, for the sanitizers
        for (unsigned short id : kIds) {
            MD_Message::String s{nullptr, 0};
            MD_Message::Buffer b{nullptr, 0};
            if (m->get(id, s)) {
                EXPECT_GE(s.data, m->data()) << int(pb);
                EXPECT_LE(s.data + s.length, m->data() + m->size()) << int(pb);
            }
            if (m->get(id, b)) {
                EXPECT_GE(b.data, m->data()) << int(pb);
                EXPECT_LE(b.data + b.length, m->data() + m->size()) << int(pb);
            }
        }
        testing::internal::GetCapturedStderr();

        ASSERT_TRUE(
            m->fromBytes(reinterpret_cast<const unsigned char*>(m->clone()->data()), m->size()));
        EXPECT_EQ(reads(*m), expected) << int(pb);
        loadDictionary();
    }
}

}  // namespace
