/*
 * Checks how the process-wide field dictionary is filled from text and XML files, looked up by id,
 * compact id and name, and replaced while in use. Most tests write a small file into a private
 * temporary directory, load it through a static function of MD_FieldMap, and compare the entries
 * in compact-id order with an expected list. The dictionary is shared state that outlives a test,
 * so the fixture destroys it before and after, and tests that need a first use destroy it
 * themselves. CONFIG_PATH points at the temporary directory, which keeps the default search away
 * from files elsewhere.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "md/FieldType.h"
#include "md/MD_FieldMap.h"

namespace fs = std::filesystem;
using MD::MD_FieldMap;

namespace {

// name, id, type code; listed in compact-id order.
typedef std::tuple<std::string, int, int> Entry;

// The dictionary's entries in compact-id order, checking on the way that each one is
// found again by its id and that the compact ids are dense.
std::vector<Entry> entriesOf(const MD_FieldMap& map) {
    std::vector<Entry> out;
    for (unsigned c = 0; c < map.size(); ++c) {
        MD_FieldMap::const_iterator it = map.findByCompact(static_cast<unsigned short>(c));
        if (it == map.end()) {
            ADD_FAILURE() << "no entry for compact id " << c;
            // Stop here, because the lines below would dereference end().
            break;
        }
        EXPECT_EQ(it->compact, c);
        EXPECT_TRUE(map.findById(it->id) == it) << it->id;
        out.emplace_back(it->name, it->id, it->type);
    }
    // Compact ids run from 0 to size - 1, so the size itself is the first one that must not be
    // found.
    EXPECT_TRUE(map.findByCompact(map.size()) == map.end());
    return out;
}

// Gives each test an empty directory, a CONFIG_PATH that names it and no dictionary. The order in
// SetUp matters: the path must be set before a test first calls instance(), since that call runs
// the default search.
class FieldMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "field_map_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and the directory's
        // real name is in pattern only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        if (const char* v = std::getenv("CONFIG_PATH"))
            m_savedConfigPath = v;
        // The default search looks only in the (so far empty) temporary directory.
        setenv("CONFIG_PATH", m_dir.c_str(), 1);
        MD_FieldMap::destroy();
    }
    // The dictionary goes first so that no entries of this test reach the next one, then the
    // environment is put back as it was found.
    void TearDown() override {
        MD_FieldMap::destroy();
        if (m_savedConfigPath) {
            setenv("CONFIG_PATH", m_savedConfigPath->c_str(), 1);
        } else {
            // The variable was not set before the test, which differs from being set to an empty
            // string, so it is removed.
            unsetenv("CONFIG_PATH");
        }
        fs::remove_all(m_dir);
    }

    std::string write(const std::string& name, const std::string& content) {
        const fs::path p = fs::path(m_dir) / name;
        // The name may contain a subdirectory, as in "message/field_map.txt", which has to exist
        // before the file can be opened.
        fs::create_directories(p.parent_path());
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // whole content is on disk before the path is handed to a loader.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    // Overwrites the same dict.txt on each call and reloads the shared dictionary, so a reference
    // from an earlier call shows the new content too, not the content it was obtained for.
    const MD_FieldMap& loadText(const std::string& content) {
        MD_FieldMap::reload_text(write("dict.txt", content));
        return MD_FieldMap::instance();
    }

    // The XML counterpart of loadText, with the same sharing between calls.
    const MD_FieldMap& loadXml(const std::string& content) {
        MD_FieldMap::reload_xml(write("dict.xml", content));
        return MD_FieldMap::instance();
    }

    std::string m_dir;
    // Empty when CONFIG_PATH was not set before the test.
    std::optional<std::string> m_savedConfigPath;
};

TEST_F(FieldMapTest, TextFileGivesDenseCompactIdsAndIdTable) {
    // Any arrangement of white space separates the triples.
    const MD_FieldMap& map = loadText("BID 22 DOUBLE\nASK\t25 DOUBLE\n  VOLUME\n31\n   INT64");
    EXPECT_EQ(entriesOf(map),
              (std::vector<Entry>{
                  {"BID", 22, MD::DOUBLE}, {"ASK", 25, MD::DOUBLE}, {"VOLUME", 31, MD::INT64}}));
    EXPECT_EQ(map.largest_id(), 31);
    // The misses cover different places: 23 is a gap between defined ids, 32 lies just past the
    // largest id 31, 40 lies further out, and 65535 is the last value the id type can hold.
    EXPECT_TRUE(map.findById(23) == map.end());
    EXPECT_TRUE(map.findById(32) == map.end());
    EXPECT_TRUE(map.findById(40) == map.end());
    EXPECT_TRUE(map.findById(65535) == map.end());
    EXPECT_EQ(map.idToType(25), 5);
    EXPECT_EQ(map.idToName(31), "VOLUME");
    EXPECT_EQ(map.nameToId("ASK"), 25);
    EXPECT_EQ(map.nameToType("VOLUME"), MD::INT64);
    EXPECT_TRUE(map.findByName("BID") == map.findById(22));
    // Names are matched with their case.
    EXPECT_TRUE(map.findByName("bid") == map.end());
}

struct TextCase {
    const char* label;
    const char* content;
    std::vector<Entry> expected;
};

// Two kinds of bad input behave differently. An unknown type name drops only its own triple: after
// NOPE is skipped, C gets compact id 1. An id that can't be read as a number from 0 to 65535 ends
// the reading, and what was read before it stays. That is why a header line gives an empty
// dictionary: "ID" is not a number.
TEST_F(FieldMapTest, TextFileReadingRules) {
    const TextCase cases[] = {
        {"unknown type name skipped without using a compact id",
         "A 1 INT\nB 2 NOPE\nC 3 SHORT\n",
         {{"A", 1, MD::INT}, {"C", 3, MD::SHORT}}},
        {"type names are case-sensitive", "A 1 double\nB 2 DOUBLE\n", {{"B", 2, MD::DOUBLE}}},
        {"first definition of an id wins",
         "BID 22 DOUBLE\nBID2 22 INT\nASK 25 DOUBLE\n",
         {{"BID", 22, MD::DOUBLE}, {"ASK", 25, MD::DOUBLE}}},
        {"header line ends the reading", "NAME ID TYPE\nA 1 INT\n", {}},
        {"id above 65535 ends the reading",
         "A 65534 INT\nB 65536 INT\nC 3 INT\n",
         {{"A", 65534, MD::INT}}},
        {"id that is not a number ends the reading",
         "A 1 INT\nB 2x INT\nC 3 INT\n",
         {{"A", 1, MD::INT}}},
        {"negative id ends the reading", "A -1 INT\nB 2 INT\n", {}},
        {"incomplete last triple ignored", "A 1 INT\nB 2\n", {{"A", 1, MD::INT}}},
        {"id 0 is an ordinary id", "ZERO 0 CHAR\n", {{"ZERO", 0, MD::CHAR}}},
        {"empty file", "", {}},
    };
    // The cases reload one dictionary in turn, so a case also fails if entries of the one before
    // it are left over.
    for (const TextCase& c : cases) {
        const MD_FieldMap& map = loadText(c.content);
        EXPECT_EQ(entriesOf(map), c.expected) << c.label;
    }
}

// The codes are written as numbers so that renumbering the constants would be noticed. OPTI_PRICE
// shares code 2 with INT, and no name has code 15 or 21.
TEST_F(FieldMapTest, EveryTypeNameHasItsCode) {
    const std::vector<std::pair<std::string, int>> names = {
        {"RAW", 0},        {"CHAR", 1},       {"INT", 2},        {"SHORT", 3},       {"FLOAT", 4},
        {"DOUBLE", 5},     {"STRING", 6},     {"VECTOR", 7},     {"MSG_T", 8},       {"DATE", 9},
        {"TIME", 10},      {"FRACTION", 11},  {"CHILD_MSG", 12}, {"FOLDED_INT", 13}, {"BUFFER", 14},
        {"OPTI_PRICE", 2}, {"UINT", 16},      {"LONG_INT", 17},  {"ULONG_INT", 18},  {"INT64", 19},
        {"DATETIME", 20},  {"EPOCH_NSEC", 22}};
    std::string content;
    // Row i becomes field "F<i>" with id 100 + i: row 5 gives the line "F5 105 DOUBLE". The id
    // leads back to the row in the check below.
    for (size_t i = 0; i < names.size(); ++i) {
        content +=
            "F" + std::to_string(i) + " " + std::to_string(100 + i) + " " + names[i].first + "\n";
    }
    const MD_FieldMap& map = loadText(content);
    // A type name the loader doesn't know would be skipped, and idToType would then throw for its
    // id, so the count is checked first.
    ASSERT_EQ(map.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(map.idToType(static_cast<unsigned short>(100 + i)), names[i].second)
            << names[i].first;
    }
}

// The file lists 12 before 10, so a rule by which the last line wins would give 10 and fail here.
// The smaller id keeps its entry and is still reached by id.
TEST_F(FieldMapTest, SharedNameResolvesToTheLargestId) {
    const MD_FieldMap& map = loadText("PX 12 INT\nPX 10 DOUBLE\n");
    EXPECT_EQ(map.nameToId("PX"), 12);
    EXPECT_EQ(map.nameToType("PX"), MD::INT);
    EXPECT_EQ(map.idToName(10), "PX");
}

// The find functions answer a miss with end(), whereas these four throw std::domain_error. The
// texts are compared in full because callers see them as they are. nameToId names the field and
// the dictionary size, the other three use a constant text.
TEST_F(FieldMapTest, UnknownLookupsThrowWithFixedTexts) {
    const MD_FieldMap& map = loadText("BID 22 DOUBLE\n");
    struct Case {
        std::function<void()> call;
        const char* text;
    };
    const Case cases[] = {
        {[&] { map.idToName(23); }, "Invalid id passed to MD_FieldMap::idToName()"},
        {[&] { map.idToType(65535); }, "Invalid id passed to MD_FieldMap::idToType()"},
        // The name looked for, quoted, with what could break a log line escaped.
        {[&] { map.nameToId("ASK"); },
         "MD_FieldMap::nameToId(): no field named \"ASK\" in the field map (size 1)"},
        {[&] { map.nameToId(""); },
         "MD_FieldMap::nameToId(): no field named \"\" in the field map (size 1)"},
        {[&] { map.nameToId("A\tB\nC\x01\x7f\"\\\xc3\xa9"); },
         "MD_FieldMap::nameToId(): no field named \"A\\tB\\nC\\x01\\x7f\\\"\\\\\xc3\xa9\" in "
         "the field map (size 1)"},
        // A C1 control (CSI) and a byte of no UTF-8 character, as every outside text shows them.
        {[&] {
             // The literal is split after \x9b because a hex escape takes in all the hex digits
             // that follow it: unsplit, the 2 would become part of the escape.
             map.nameToId(
                 "A\xc2\x9b"
                 "2J\x9b");
         },
         "MD_FieldMap::nameToId(): no field named \"A\\xc2\\x9b2J\\x9b\" in the field map (size "
         "1)"},
        {[&] { map.nameToType(""); }, "Invalid id passed to MD_FieldMap::nameToType()"},
    };
    for (const Case& c : cases) {
        try {
            // Only std::domain_error is caught below, so an exception of an unrelated type fails
            // the test as well.
            c.call();
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::domain_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST_F(FieldMapTest, MissingTextFileIsReported) {
    const std::string path = m_dir + "/absent.txt";
    try {
        MD_FieldMap::reload_text(path);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open file: " + path);
    }
    // The directory searched by default is empty too, so nothing else could have supplied entries.
    EXPECT_EQ(MD_FieldMap::instance().size(), 0);
}

// Every id from 0 to 65535 defined: the 16-bit entry count has room for 65535 entries, so
// the last one is dropped instead of wrapping the count to 0.
TEST_F(FieldMapTest, EntryCountNeverWraps) {
    std::string content;
    // The counter is wider than 16 bits on purpose: an unsigned short would wrap from 65535 to 0
    // and the loop would never end.
    for (unsigned id = 0; id <= 65535; ++id)
        content += "F " + std::to_string(id) + " INT\n";
    const MD_FieldMap& map = loadText(content);
    EXPECT_EQ(map.size(), 65535);
    EXPECT_EQ(map.largest_id(), 65534);
    EXPECT_TRUE(map.findById(65535) == map.end());
    // Must hold before the next line dereferences the iterator. With 65535 entries the last
    // compact id is 65534.
    ASSERT_TRUE(map.findByCompact(65534) != map.end());
    EXPECT_EQ(map.findByCompact(65534)->id, 65534);
    EXPECT_TRUE(map.findByCompact(65535) == map.end());
}

// The compact ids follow the order of the entries in the file, not their ids: LAST_PRICE with id 6
// comes after ASK with id 25.
TEST_F(FieldMapTest, XmlSampleFile) {
    MD_FieldMap::reload_xml(TEST_DATA_DIR "/FieldDefinition.xml");
    const MD_FieldMap& map = MD_FieldMap::instance();
    // Only the first FieldDefinition counts; other elements and attributes are ignored.
    EXPECT_EQ(entriesOf(map), (std::vector<Entry>{{"BID", 22, MD::DOUBLE},
                                                  {"ASK", 25, MD::DOUBLE},
                                                  {"LAST_PRICE", 6, MD::INT},
                                                  {"SYMBOL", 3, MD::STRING},
                                                  {"TRADE_TIME", 1010, MD::DATETIME}}));
    EXPECT_EQ(map.largest_id(), 1010);
}

std::string entryXml(const std::string& inner) {
    return "<Entry>" + inner + "</Entry>";
}

// FieldDefinition is placed directly below the root element, where the loader looks for it.
std::string dictionaryXml(const std::string& entries) {
    return "<Root><FieldDefinition>" + entries + "</FieldDefinition></Root>";
}

// The document is a std::string, unlike the content of a TextCase, because it is put together at
// run time by the helpers above.
struct XmlCase {
    const char* label;
    std::string document;
    std::vector<Entry> expected;
};

// XML codes are read more leniently than ids in a text file: leading digits are enough, and the
// number is cut to 16 bits instead of ending the reading. So 65558 becomes 65558 - 65536 = 22 and
// -2 becomes 65534. An entry that can't be used is skipped and the ones after it are still read.
TEST_F(FieldMapTest, XmlReadingRules) {
    // Placed after the entries that must be skipped, to show that reading goes on past them. In
    // the cases without a usable FieldDefinition it shows that a valid entry in the wrong place is
    // not picked up.
    const std::string good = entryXml("<Name>OK</Name><Code>5</Code><Type>INT</Type>");
    const XmlCase cases[] = {
        {"code with trailing letters",
         dictionaryXml(entryXml("<Name>A</Name><Code>22abc</Code><Type>INT</Type>")),
         {{"A", 22, MD::INT}}},
        {"code above 65535 keeps its low 16 bits",
         dictionaryXml(entryXml("<Name>A</Name><Code>65558</Code><Type>INT</Type>")),
         {{"A", 22, MD::INT}}},
        {"code with sign and spaces",
         dictionaryXml(entryXml("<Name>A</Name><Code> +7</Code><Type>INT</Type>") +
                       entryXml("<Name>B</Name><Code>-2</Code><Type>INT</Type>")),
         {{"A", 7, MD::INT}, {"B", 65534, MD::INT}}},
        {"code without digits is 0",
         dictionaryXml(entryXml("<Name>A</Name><Code>x1</Code><Type>CHAR</Type>")),
         {{"A", 0, MD::CHAR}}},
        {"unknown type and duplicate id",
         dictionaryXml(entryXml("<Name>A</Name><Code>1</Code><Type>WIDE</Type>") +
                       entryXml("<Name>B</Name><Code>2</Code><Type>INT</Type>") +
                       entryXml("<Name>C</Name><Code>2</Code><Type>DOUBLE</Type>") +
                       entryXml("<Name>D</Name><Code>3</Code><Type>SHORT</Type>")),
         {{"B", 2, MD::INT}, {"D", 3, MD::SHORT}}},
        {"entries missing Name, Code or Type are skipped",
         dictionaryXml(entryXml("<Code>1</Code><Type>INT</Type>") +
                       entryXml("<Name>N</Name><Type>INT</Type>") +
                       entryXml("<Name>N</Name><Code>3</Code>") + good),
         {{"OK", 5, MD::INT}}},
        {"entries with an empty Name, Code or Type are skipped",
         dictionaryXml(entryXml("<Name/><Code>1</Code><Type>INT</Type>") +
                       entryXml("<Name>N</Name><Code></Code><Type>INT</Type>") +
                       entryXml("<Name>N</Name><Code>3</Code><Type/>") + good),
         {{"OK", 5, MD::INT}}},
        {"empty FieldDefinition", dictionaryXml(""), {}},
        {"no FieldDefinition", "<Root><Other>" + good + "</Other></Root>", {}},
        {"FieldDefinition below the first element only",
         "<FieldDefinition>" + good + "</FieldDefinition>",
         {}},
        {"no element at all", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", {}},
    };
    for (const XmlCase& c : cases) {
        const MD_FieldMap& map = loadXml(c.document);
        EXPECT_EQ(entriesOf(map), c.expected) << c.label;
    }
}

// 65535 marks the end of a message's field ids (the iterator stops there), so a field with
// that id could never be reached: it is refused, with a line on the standard error stream.
TEST_F(FieldMapTest, IdOf65535IsRefusedAndReported) {
    // Both formats must end up with the same entries and the same message. Unlike 65536, which
    // ends the reading of a text file, 65535 drops only its own entry, so B still follows with
    // compact id 1.
    const struct {
        const char* label;
        std::function<const MD_FieldMap&()> load;
    } cases[] = {
        {"text",
         [&]() -> const MD_FieldMap& { return loadText("A 1 INT\nEND 65535 INT\nB 2 INT\n"); }},
        {"XML code -1",
         [&]() -> const MD_FieldMap& {
             // Cut to 16 bits, -1 is 65535, so an XML file can reach the reserved id without
             // spelling it out.
             return loadXml(
                 dictionaryXml(entryXml("<Name>A</Name><Code>1</Code><Type>INT</Type>") +
                               entryXml("<Name>END</Name><Code>-1</Code><Type>INT</Type>") +
                               entryXml("<Name>B</Name><Code>2</Code><Type>INT</Type>")));
         }},
    };
    for (const auto& c : cases) {
        // The capture surrounds the load alone, so the text compared below holds nothing printed
        // by the checks.
        testing::internal::CaptureStderr();
        const MD_FieldMap& map = c.load();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(entriesOf(map), (std::vector<Entry>{{"A", 1, MD::INT}, {"B", 2, MD::INT}}))
            << c.label;
        EXPECT_TRUE(map.findById(65535) == map.end()) << c.label;
        EXPECT_EQ(err,
                  "Field END has id 65535, which marks the end of a message's fields: "
                  "skipped\n")
            << c.label;
    }
}

TEST_F(FieldMapTest, UnreadableXmlIsReported) {
    // FieldDefinition is never closed, so the document is not well formed.
    const std::string malformed = write("bad.xml", "<Root><FieldDefinition></Root>");
    const std::string absent = m_dir + "/absent.xml";
    // A file that can't be parsed and one that doesn't exist give the same text, which names only
    // the path.
    for (const std::string& path : {malformed, absent}) {
        try {
            MD_FieldMap::reload_xml(path);
            ADD_FAILURE() << "no exception for " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to load field def file: " + path);
        }
    }
    // reload takes an XML path too.
    EXPECT_THROW(MD_FieldMap::reload(malformed), std::runtime_error);
}

// The XML parser recurses once per level: a file nested deeply enough would overflow the stack
// of the thread that reads it. One nested deeper than MAX_XML_DEPTH is refused before it is
// parsed, with the reason, as a malformed one is.
TEST_F(FieldMapTest, XmlNestedTooDeeplyIsRefusedBeforeItIsParsed) {
    const std::string entry = entryXml("<Name>A</Name><Code>1</Code><Type>INT</Type>");
    // The field definitions, and beside them a chain of elements reaching `depth` in all.
    const auto document = [&](std::size_t depth) {
        // Root is the first level, so the chain adds depth - 1 elements: for depth 5 it is Root
        // with four nested <a>. The definitions themselves reach four levels, down to Name, so the
        // chain sets the total only from depth 4 upwards.
        std::string chain;
        for (std::size_t i = 1; i < depth; ++i)
            chain += "<a>";
        for (std::size_t i = 1; i < depth; ++i)
            chain += "</a>";
        return "<Root><FieldDefinition>" + entry + "</FieldDefinition>" + chain + "</Root>";
    };
    const std::size_t limit = MD_FieldMap::MAX_XML_DEPTH;
    // The limit itself is still accepted, and the chain beside the definitions doesn't disturb
    // them.
    EXPECT_EQ(entriesOf(loadXml(document(limit))), (std::vector<Entry>{{"A", 1, MD::INT}}));

    // The first depth is the smallest one refused. The second is far beyond it, where a recursive
    // parse would be likely to exhaust the stack.
    for (const std::size_t depth : {limit + 1, std::size_t{200000}}) {
        const std::string path = write("deep.xml", document(depth));
        try {
            MD_FieldMap::reload_xml(path);
            ADD_FAILURE() << "no exception at depth " << depth;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to load field def file: " + path +
                                                 ": elements nest more than " +
                                                 std::to_string(limit) + " deep");
        }
        // The document also holds a valid entry, which must not be taken over from a refused file.
        EXPECT_EQ(MD_FieldMap::instance().size(), 0u) << depth;
        // load_file reads only when no dictionary exists and would return -1 here, so the one left
        // by reload_xml has to go first. It reports as -2 what reload_xml throws.
        MD_FieldMap::destroy();
        EXPECT_EQ(MD_FieldMap::load_file(path), -2) << depth;
        MD_FieldMap::destroy();
    }
}

TEST_F(FieldMapTest, ReloadReplacesTheContent) {
    // Starts with more entries than the next file holds, so that leftovers such as B would show.
    loadText("A 1 INT\nB 2 INT\nC 3 INT\n");
    const MD_FieldMap& map = loadText("Z 9 DOUBLE\nA 1 CHAR\n");
    EXPECT_EQ(entriesOf(map), (std::vector<Entry>{{"Z", 9, MD::DOUBLE}, {"A", 1, MD::CHAR}}));
    EXPECT_TRUE(map.findByName("B") == map.end());

    // The reference taken above is used again after this call: a reload refills the same object
    // instead of installing another one.
    MD_FieldMap::reload(TEST_DATA_DIR "/FieldDefinition.xml");
    EXPECT_EQ(map.size(), 5);
    EXPECT_EQ(map.nameToId("TRADE_TIME"), 1010);

    // An empty path empties the dictionary for reload_xml.
    MD_FieldMap::reload_xml("");
    EXPECT_EQ(map.size(), 0);
    EXPECT_TRUE(map.findById(0) == map.end());
}

// field_map.txt, then message/field_map.txt, then FieldDefinition.xml; destroy makes the
// next use create and load a new dictionary.
TEST_F(FieldMapTest, DefaultSearchOrder) {
    // With nothing to find, the first use still succeeds and installs an empty dictionary.
    EXPECT_EQ(MD_FieldMap::instance().size(), 0);

    // The files are added from the lowest to the highest priority and none is removed, so each
    // search has to prefer the new file over those already there. Each gives id 1 another name,
    // which tells where the entry came from.
    write("FieldDefinition.xml",
          dictionaryXml(entryXml("<Name>FROM_XML</Name><Code>1</Code><Type>INT</Type>")));
    EXPECT_EQ(MD_FieldMap::instance().size(), 0);  // loaded once, not searched again
    MD_FieldMap::destroy();
    EXPECT_EQ(MD_FieldMap::instance().idToName(1), "FROM_XML");

    write("message/field_map.txt", "FROM_SUBDIR 1 INT\n");
    MD_FieldMap::destroy();
    EXPECT_EQ(MD_FieldMap::instance().idToName(1), "FROM_SUBDIR");

    write("field_map.txt", "FROM_TEXT 1 INT\n");
    MD_FieldMap::reload("");  // an empty path reloads by the default search
    EXPECT_EQ(MD_FieldMap::instance().idToName(1), "FROM_TEXT");
}

// The exception reaches the caller that triggered the load, but the dictionary is installed all
// the same. The second call to instance() therefore neither throws nor tries the malformed file
// again.
TEST_F(FieldMapTest, FailedDefaultLoadLeavesAnEmptyInstalledDictionary) {
    const std::string path = write("FieldDefinition.xml", "<Root><FieldDefinition><Entry></Root>");
    try {
        MD_FieldMap::instance();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to load field def file: " + path);
    }
    EXPECT_EQ(MD_FieldMap::instance().size(), 0);
}

// load_file reports by its result and not by an exception: 0 when it has installed a dictionary,
// -1 when one existed already, -2 when the file could not be read.
TEST_F(FieldMapTest, LoadFile) {
    EXPECT_EQ(MD_FieldMap::load_file(TEST_DATA_DIR "/FieldDefinition.xml"), 0);
    EXPECT_EQ(MD_FieldMap::instance().size(), 5);
    // A dictionary exists already: nothing is read.
    EXPECT_EQ(MD_FieldMap::load_file(write("other.xml", dictionaryXml(""))), -1);
    EXPECT_EQ(MD_FieldMap::instance().size(), 5);

    // A failed read leaves an installed, empty dictionary that the default search (which
    // would find a file here) does not fill afterwards.
    MD_FieldMap::destroy();
    write("field_map.txt", "A 1 INT\n");
    EXPECT_EQ(MD_FieldMap::load_file(write("bad.xml", "<Root>")), -2);
    EXPECT_EQ(MD_FieldMap::instance().size(), 0);

    MD_FieldMap::destroy();
    // An empty path counts as success and gives an empty dictionary. It doesn't start the default
    // search, which would have found field_map.txt from above and given one entry.
    EXPECT_EQ(MD_FieldMap::load_file(""), 0);
    EXPECT_EQ(MD_FieldMap::instance().size(), 0);
}

TEST_F(FieldMapTest, ConcurrentFirstUseGetsOneLoadedDictionary) {
    write("field_map.txt", "A 1 INT\nB 2 DOUBLE\n");
    // Each thread writes only its own element and the vectors are not resized, so no lock is
    // needed. They are read after the joins.
    std::vector<const MD_FieldMap*> seen(8, nullptr);
    std::vector<unsigned> sizes(8, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes i while the threads run.
        threads.emplace_back([&, i] {
            const MD_FieldMap& map = MD_FieldMap::instance();
            seen[i] = &map;
            // Read straight after instance() returns, so a thread that was given the dictionary
            // before its entries were loaded would record a size other than 2.
            sizes[i] = map.size();
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Equal pointers collapse in the set, so one element means that the eight threads got the same
    // object.
    EXPECT_EQ(std::set<const MD_FieldMap*>(seen.begin(), seen.end()).size(), 1u);
    for (unsigned s : sizes)
        EXPECT_EQ(s, 2u);
}

// load_text_if_empty fills only a dictionary that holds no field, and says how one that holds
// fields compares with the file.
TEST_F(FieldMapTest, LoadTextIfEmpty) {
    const std::string fetched = write("fetched.txt", "BID 22 DOUBLE\nASK 25 DOUBLE\n");
    struct Case {
        const char* label;
        std::function<void()> before;  // leaves the dictionary as the case needs it
        MD_FieldMap::TextLoad result;
        std::vector<Entry> after;
    };
    const std::vector<Entry> fetchedEntries = {{"BID", 22, MD::DOUBLE}, {"ASK", 25, MD::DOUBLE}};
    const std::vector<Case> cases = {
        {"no dictionary yet", [] {}, MD_FieldMap::LOADED, fetchedEntries},
        {"loaded empty by the default search", [] { MD_FieldMap::instance(); }, MD_FieldMap::LOADED,
         fetchedEntries},
        {"emptied by a reload", [this] { loadText(""); }, MD_FieldMap::LOADED, fetchedEntries},
        // Ids, names and types decide, not the order or the layout of the file.
        {"the same fields",
         [this] { loadText("ASK\t25 DOUBLE BID 22 DOUBLE"); },
         MD_FieldMap::UNCHANGED,
         {{"ASK", 25, MD::DOUBLE}, {"BID", 22, MD::DOUBLE}}},
        {"another type",
         [this] { loadText("BID 22 DOUBLE\nASK 25 FLOAT\n"); },
         MD_FieldMap::DIFFERENT,
         {{"BID", 22, MD::DOUBLE}, {"ASK", 25, MD::FLOAT}}},
        {"another name",
         [this] { loadText("BID 22 DOUBLE\nOFFER 25 DOUBLE\n"); },
         MD_FieldMap::DIFFERENT,
         {{"BID", 22, MD::DOUBLE}, {"OFFER", 25, MD::DOUBLE}}},
        {"one field more",
         [this] { loadText("BID 22 DOUBLE\nASK 25 DOUBLE\nX 1 INT\n"); },
         MD_FieldMap::DIFFERENT,
         {{"BID", 22, MD::DOUBLE}, {"ASK", 25, MD::DOUBLE}, {"X", 1, MD::INT}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Must come before the case's own preparation, so that "no dictionary yet" really starts
        // without one.
        MD_FieldMap::destroy();
        c.before();
        EXPECT_EQ(MD_FieldMap::load_text_if_empty(fetched), c.result);
        EXPECT_EQ(entriesOf(MD_FieldMap::instance()), c.after);
    }

    // A file that cannot be opened, or holds no field, changes nothing.
    MD_FieldMap::destroy();
    const MD_FieldMap& empty = MD_FieldMap::instance();
    EXPECT_THROW(MD_FieldMap::load_text_if_empty(m_dir + "/missing.txt"), std::runtime_error);
    // Comparing addresses shows that the same object is still installed. A size of 0 alone would
    // not tell it from a new empty dictionary.
    EXPECT_EQ(&MD_FieldMap::instance(), &empty);
    EXPECT_EQ(MD_FieldMap::load_text_if_empty(write("none.txt", "")), MD_FieldMap::UNCHANGED);
    EXPECT_EQ(&MD_FieldMap::instance(), &empty);
}

// The replaced empty dictionary stays as it was for whoever still holds it: messages and
// indexes made before keep their pointer to it.
TEST_F(FieldMapTest, TheReplacedDictionaryStaysValid) {
    // This call creates the empty dictionary that is replaced below. Unlike a reload,
    // load_text_if_empty installs another object, so this reference goes on showing the empty one
    // and only a new call to instance() sees the loaded fields.
    const MD_FieldMap& before = MD_FieldMap::instance();
    ASSERT_EQ(MD_FieldMap::load_text_if_empty(write("f.txt", "A 1 INT\n")), MD_FieldMap::LOADED);
    EXPECT_NE(&MD_FieldMap::instance(), &before);
    EXPECT_EQ(before.size(), 0);
    EXPECT_TRUE(before.findById(1) == before.end());
    EXPECT_EQ(MD_FieldMap::instance().idToName(1), "A");
}

// Threads that read the dictionary while it is replaced see the empty one or the loaded one,
// whole (and ThreadSanitizer sees no race).
TEST_F(FieldMapTest, ReadersSeeEitherDictionaryWholeWhileItIsLoaded) {
    std::string text;
    for (int id = 1; id <= 200; ++id)
        text += "F" + std::to_string(id) + " " + std::to_string(id) + " INT\n";
    const std::string path = write("f.txt", text);
    // Creates the empty dictionary before the readers start, so what they race with is its
    // replacement and not the first use.
    ASSERT_EQ(MD_FieldMap::instance().size(), 0);
    std::atomic<bool> loaded{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            bool last = false;
            while (!last) {
                // The flag is read before the checks, not after them. A reader that finds it set
                // makes one more full pass, so even a thread that starts late checks the loaded
                // dictionary at least once.
                last = loaded.load();
                // Taken once for each pass, so that the size and the 200 lookups concern the same
                // object. Calling instance() again in between could mix the two dictionaries and
                // count a false tear.
                const MD_FieldMap& map = MD_FieldMap::instance();
                const unsigned size = map.size();
                unsigned known = 0;
                for (unsigned short id = 1; id <= 200; ++id) {
                    unsigned short compact;
                    unsigned char type;
                    // Only whether the id was found matters here. The compact id and type are
                    // required outputs that this test doesn't use.
                    known += map.lookup(id, compact, type) ? 1 : 0;
                }
                // A whole dictionary gives 0 and 0 or 200 and 200. Size 200 with 150 ids found,
                // for example, would be one seen half filled.
                if ((size != 0 && size != 200) || known != size)
                    ++torn;
            }
        });
    }
    // A check that lets the test go on is needed here: returning early would leave the flag unset
    // and destroy threads that are still joinable, which ends the program.
    EXPECT_EQ(MD_FieldMap::load_text_if_empty(path), MD_FieldMap::LOADED);
    loaded = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(MD_FieldMap::instance().size(), 200);
}

// Uses an object of its own and not the shared dictionary, so it needs no fixture. Constructing
// one reads no file.
TEST(FieldMapObjectTest, NewObjectIsEmptyAndClears) {
    MD_FieldMap map;
    EXPECT_EQ(map.size(), 0);
    // An empty dictionary reports 0 as its largest id, the same as one whose only field has id 0,
    // so the size has to tell them apart.
    EXPECT_EQ(map.largest_id(), 0);
    EXPECT_TRUE(map.findById(0) == map.end());
    EXPECT_TRUE(map.findByCompact(0) == map.end());
    EXPECT_TRUE(map.findByName("") == map.end());
    // Clearing an object that is already empty must be harmless.
    MD_FieldMap::clear_data_structures(&map);
    EXPECT_EQ(map.size(), 0);
}

}  // namespace
