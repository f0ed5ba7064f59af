// The index keeps what parsing learnt of each field (where it starts, its header and payload
// sizes, its type): reads must stay right through the changes that move bytes, follow the
// dictionary's types after a reload, and never take one field for another when a reload has
// given the field's compact id to another field.

#include <gmock/gmock.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "MessageTestFixture.h"

using namespace mdtest;
using MD::MD_Message;

namespace {

const unsigned short kIds[] = {BID,  CHR, VOLUME, RATIO, PRICE, BLOB,   STAMP,
                               WHEN, ASK, LAST,   NAME,  NOTE,  SIZE16, PX_WHOLE};

// What a reader can see of one field: whether it is there, its raw payload, type and size.
std::string readsOf(const MD_Message& m, unsigned short id) {
    std::ostringstream out;
    unsigned char type = 0;
    unsigned int size = 0;
    const char* raw = m.getRaw(id, type, size);
    out << id << (m.exists(id) ? " present" : " absent");
    if (raw != nullptr)
        out << " type " << int(type) << " size " << size << " " << std::string(raw, size);
    return out.str();
}

// What readsOf shows of a field the message does not hold.
std::string absentReads(unsigned short id) {
    return std::to_string(id) + " absent";
}

// Everything a reader can see of a message: every field as readsOf shows it, then the message
// as printed (every field read through its dictionary type).
std::string reads(const MD_Message& m) {
    std::ostringstream out;
    for (unsigned short id : kIds)
        out << readsOf(m, id) << '\n';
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

// Two fields of one type, A and B, and values of that type: value n is the same at every call.
struct Kind {
    const char* name;
    unsigned short a, b;
    bool (*add)(MD_Message&, unsigned short, int n);
    bool (*update)(MD_Message&, unsigned short, int n);
    // The typed read as text; "absent" when it fails.
    std::string (*get)(const MD_Message&, unsigned short);
    std::string (*text)(int n);
};

template <typename T>
struct Values {
    static T make(int n);
};
template <>
char Values<char>::make(int n) {
    return static_cast<char>('a' + n);
}
template <>
int Values<int>::make(int n) {
    return 1000 + n;
}
template <>
long long Values<long long>::make(int n) {
    return (1LL << 40) + n;
}
template <>
float Values<float>::make(int n) {
    return 1.5f + n;
}
template <>
double Values<double>::make(int n) {
    return 2.25 + n;
}
template <>
MD_Message::String Values<MD_Message::String>::make(int n) {
    static const char* const kTexts[] = {"zero", "the first", "second"};
    return MD_Message::String{kTexts[n], static_cast<unsigned short>(std::strlen(kTexts[n]))};
}
template <>
MD_Message::Buffer Values<MD_Message::Buffer>::make(int n) {
    static const char kBytes[3][3] = {{0, 0, 0}, {1, 0, 2}, {3, 4, 0}};
    return MD_Message::Buffer{kBytes[n], 3};
}
template <>
MD::MD_DateTime Values<MD::MD_DateTime>::make(int n) {
    return MD::MD_DateTime(20240101 + n, 93000 + n, 60);
}
template <>
MD::MD_EpochNS Values<MD::MD_EpochNS>::make(int n) {
    return MD::MD_EpochNS(1700000000000000000ULL + n);
}

template <typename T>
std::string textOf(const T& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}
std::string textOf(const MD_Message::String& v) {
    return std::string(v.data, v.length);
}
std::string textOf(const MD_Message::Buffer& v) {
    return std::string(v.data, v.length);
}
std::string textOf(const MD::MD_EpochNS& v) {
    return std::to_string(v.get());
}

template <typename T>
Kind kind(const char* name, unsigned short a, unsigned short b) {
    return Kind{
        name,
        a,
        b,
        [](MD_Message& m, unsigned short id, int n) { return m.add(id, Values<T>::make(n)); },
        [](MD_Message& m, unsigned short id, int n) { return m.update(id, Values<T>::make(n)); },
        [](const MD_Message& m, unsigned short id) {
            T v{};
            return m.get(id, v) ? textOf(v) : std::string("absent");
        },
        [](int n) { return textOf(Values<T>::make(n)); }};
}

// A second field of each type, so that two fields of one type can trade compact ids.
enum : unsigned short {
    CHR2 = 31,
    VOLUME2 = 32,
    RATIO2 = 33,
    PRICE2 = 34,
    BLOB2 = 35,
    STAMP2 = 36,
    WHEN2 = 37
};
const char kSecondFields[] =
    "CHR2 31 CHAR\nVOLUME2 32 INT64\nRATIO2 33 FLOAT\nPRICE2 34 DOUBLE\n"
    "BLOB2 35 BUFFER\nSTAMP2 36 EPOCH_NSEC\nWHEN2 37 DATETIME\n";

const Kind kKinds[] = {
    kind<char>("char", CHR, CHR2),
    kind<int>("int", BID, ASK),
    kind<long long>("long long", VOLUME, VOLUME2),
    kind<float>("float", RATIO, RATIO2),
    kind<double>("double", PRICE, PRICE2),
    kind<MD_Message::String>("String", NAME, NOTE),
    kind<MD_Message::Buffer>("Buffer", BLOB, BLOB2),
    kind<MD::MD_DateTime>("MD_DateTime", WHEN, WHEN2),
    kind<MD::MD_EpochNS>("MD_EpochNS", STAMP, STAMP2),
};

// Every typed read of the field that succeeds, each as its kind and value.
std::string typedReads(const MD_Message& m, unsigned short id) {
    std::string out;
    for (const Kind& k : kKinds) {
        const std::string value = k.get(m, id);
        if (value != "absent")
            out += std::string(" ") + k.name + " " + value;
    }
    return out;
}

TEST_F(IndexAfterReload, RenumberedDictionaryReadsTheRightFieldOrNone) {
    // The same entries loaded in the opposite order: every compact id now names another field,
    // so each slot of the index made before holds another field's entry. A read finds the field
    // asked for or nothing, never another field of the message nor bytes outside it; decoding
    // the bytes again indexes them anew.
    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        std::unique_ptr<MD_Message> m = MD_Message::createFromPB(pb);
        ASSERT_TRUE(m->add(NAME, "a text of some length"));
        ASSERT_TRUE(m->add(BID, 7));
        ASSERT_TRUE(m->add(BLOB, MD_Message::Buffer{"\x01\x02", 2}));
        ASSERT_TRUE(m->add(PRICE, 2.5));
        const std::string expected = reads(*m);
        std::vector<std::string> before;
        for (unsigned short id : kIds)
            before.push_back(readsOf(*m, id) + typedReads(*m, id));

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
        for (size_t i = 0; i < std::size(kIds); ++i) {
            const std::string after = readsOf(*m, kIds[i]) + typedReads(*m, kIds[i]);
            EXPECT_THAT(after, testing::AnyOf(before[i], absentReads(kIds[i])))
                << int(pb) << " field " << kIds[i];
        }
        testing::internal::GetCapturedStderr();

        ASSERT_TRUE(
            m->fromBytes(reinterpret_cast<const unsigned char*>(m->clone()->data()), m->size()));
        EXPECT_EQ(reads(*m), expected) << int(pb);
        loadDictionary();
    }
}

// The dictionary with the entries of a and b in each other's place: each takes the other's
// compact id, and nothing else changes.
void reloadSwapped(unsigned short a, unsigned short b) {
    std::istringstream in(std::string(dictionaryText()) + kSecondFields);
    std::vector<std::string> lines;
    size_t at = 0, bt = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name;
        unsigned id = 0;
        fields >> name >> id;
        if (id == a)
            at = lines.size();
        if (id == b)
            bt = lines.size();
        lines.push_back(line);
    }
    std::swap(lines[at], lines[bt]);
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    TempDir dir;
    MD::MD_FieldMap::reload_text(dir.write("field_map.txt", text));
}

TEST_F(IndexAfterReload, FieldsThatTradedCompactIdsAreNeverTakenForEachOther) {
    // Each operation is asked of A on a message made before the reload; the message holds B
    // (value 1), and A too (value 2) where the case says so. The message's own reads may find A
    // or miss it, but never answer with B, and B's bytes stay as they were.
    struct Case {
        const char* operation;
        bool holdsA;
        void (*check)(MD_Message& m, const Kind& k, const std::string& where);
    };
    const Case cases[] = {
        {"typed get of A and B", true,
         [](MD_Message& m, const Kind& k, const std::string& where) {
             EXPECT_THAT(k.get(m, k.a), testing::AnyOf(k.text(2), "absent")) << where;
             EXPECT_THAT(k.get(m, k.b), testing::AnyOf(k.text(1), "absent")) << where;
         }},
        {"typed get of A", false,
         [](MD_Message& m, const Kind& k, const std::string& where) {
             EXPECT_EQ(k.get(m, k.a), "absent") << where;
         }},
        {"raw get of A", false,
         [](MD_Message& m, const Kind& k, const std::string& where) {
             unsigned char type = 0;
             unsigned int size = 0;
             EXPECT_EQ(m.getRaw(k.a, type, size), nullptr) << where;
         }},
        {"exists of A", false,
         [](MD_Message& m, const Kind& k, const std::string& where) {
             EXPECT_FALSE(m.exists(k.a)) << where;
         }},
        {"update of A", false,
         [](MD_Message& m, const Kind& k, const std::string& where) {
             // As for an absent field: A is added, and B keeps its value.
             EXPECT_TRUE(k.update(m, k.a, 2)) << where;
             EXPECT_EQ(k.get(m, k.a), k.text(2)) << where;
             const auto fresh = decode(bytesOf(m));
             EXPECT_EQ(k.get(*fresh, k.a), k.text(2)) << where;
             EXPECT_EQ(k.get(*fresh, k.b), k.text(1)) << where;
         }},
        {"erase of A", false,
         [](MD_Message& m, const Kind& k, const std::string& where) {
             const Bytes before = bytesOf(m);
             EXPECT_FALSE(m.erase(k.a)) << where;
             EXPECT_FALSE(m.erase(std::vector<unsigned short>{k.a})) << where;
             EXPECT_FALSE(m.erase(std::set<unsigned short>{k.a})) << where;
             EXPECT_EQ(bytesOf(m), before) << where;
         }},
    };
    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        for (const Kind& k : kKinds) {
            for (const Case& c : cases) {
                const std::string where =
                    std::string(c.operation) + ", " + k.name + ", format " + std::to_string(pb);
                loadDictionary(kSecondFields);
                std::unique_ptr<MD_Message> m = MD_Message::createFromPB(pb);
                ASSERT_TRUE(m->add(LAST, 5)) << where;
                ASSERT_TRUE(k.add(*m, k.b, 1)) << where;
                if (c.holdsA) {
                    ASSERT_TRUE(k.add(*m, k.a, 2)) << where;
                }
                ASSERT_TRUE(m->add(PX_WHOLE, 6)) << where;
                reloadSwapped(k.a, k.b);
                testing::internal::CaptureStderr();
                c.check(*m, k, where);
                testing::internal::GetCapturedStderr();
                // The fields around them are untouched.
                const auto fresh = decode(bytesOf(*m));
                int v = 0;
                EXPECT_TRUE(fresh->get(LAST, v) && v == 5) << where;
                EXPECT_TRUE(fresh->get(PX_WHOLE, v) && v == 6) << where;
                EXPECT_EQ(k.get(*fresh, k.b), k.text(1)) << where;
            }
        }
    }
}

}  // namespace
