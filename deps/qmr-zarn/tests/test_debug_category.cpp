// Debug categories, their filters, the debug statements and the dotted pattern match.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_subject_match.h"

namespace {

using zarn_test::LogCapture;
using zarn_test::LoggerTest;

// Checks the dotted pattern matcher first, then the bar-separated form built from such patterns,
// then the logger's debug state that uses filters of that form. A debug category is a bit mask: a
// setting call adds bits to the logger's mask and may attach a filter to each of them, and a debug
// statement consults both before it formats anything. The fixture-based tests work on state shared
// by the whole logger and read the outcome back through LogCapture, so the order of setting,
// clearing and logging inside a test matters.
TEST(SubjectMatchTest, PatternTable) {
    const struct {
        const char* subject;
        const char* pattern;
        bool match;
    } cases[] = {
        // Exact elements.
        {"", "", true},
        {"A", "", false},
        {"", "A", false},
        {"A", "A", true},
        {"A", "B", false},
        {"A.B", "A.B", true},
        {"A.B", "A.C", false},
        {"AB.C", "A.C", false},
        {"A.BC", "A.B", false},
        {"A.B", "A", false},
        {"A", "A.B", false},
        // "*": exactly one element.
        {"X.Y.Z", "X.*.Z", true},
        {"X.Y.W.Z", "X.*.Z", false},
        {"X", "*", true},
        {"X.Y", "*", false},
        {"X.Y", "*.Y", true},
        {"X.Y", "*.Z", false},
        // ">": one or more elements.
        {"X.Y", "X.>", true},
        {"X.Y.Z", "X.>", true},
        {"X", "X.>", false},
        {"Y.Z", "X.>", false},
        {"X", ">", true},
        {"X.Y.Z", ">", true},
        // "+": zero or more elements.
        {"X", "X.+", true},
        {"X.Y", "X.+", true},
        {"X.Y.Z", "X.+", true},
        {"Y", "X.+", false},
        {"X", "*.+", true},
        {"X.Y.Z", "+", true},
        // Only the first character of an element makes it a wildcard.
        {"X.Y.Z", "X.*abc.Z", true},
        {"X.Y", "X.>abc", true},
        {"X.Y", "X.Y*", false},
        {"X.Y*", "X.Y*", true},
        // Upper- and lower-case differ.
        {"POSTOFFICE", "postoffice", false},
        // After a "+" the rest of the pattern is not looked at.
        {"X", "X.+.Q", true},
    };
    // The expectations do not stop the loop, so one run reports each failing row with its subject
    // and pattern.
    for (const auto& c : cases) {
        EXPECT_EQ(zarn::subject_match(c.subject, c.pattern), c.match)
            << "subject \"" << c.subject << "\" pattern \"" << c.pattern << "\"";
    }
}

// Each piece between bars is a whole pattern of its own, an empty piece included: "" matches "A|"
// through the empty piece after the bar, while "A" does not match "". Pieces are not joined, so
// "AB" fails against "A|B".
TEST(MatchAlternativesTest, AnyBarSeparatedPatternMayMatch) {
    const struct {
        const char* text;
        const char* filter;
        bool match;
    } cases[] = {
        {"A", "A|B", true},   {"B", "A|B", true},   {"C", "A|B", false}, {"A.X", "B|A.*", true},
        {"A", "", false},     {"", "", true},       {"", "A||B", true},  {"", "A|", true},
        {"AB", "A|B", false}, {"X.Y", "Z|>", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zarn::match_alternatives(c.text, c.filter), c.match)
            << "text \"" << c.text << "\" filter \"" << c.filter << "\"";
    }
}

// Positions are one-based so that 0 can mean that no bit is set. For 0x6, binary 110, the lowest
// set bit is bit 1 and the result is 2.
TEST(DebugCategoryTest, LowestBitCountsFromOne) {
    EXPECT_EQ(zarn::lowest_bit(0), 0);
    EXPECT_EQ(zarn::lowest_bit(1), 1);
    EXPECT_EQ(zarn::lowest_bit(0x6), 2);
    // The top bit makes the int negative; the answer must still be 32.
    EXPECT_EQ(zarn::lowest_bit(static_cast<int>(0x80000000u)), 32);
    EXPECT_EQ(zarn::lowest_bit(-1), 1);
}

// Bit n sits at index n + 1 of the table, whereas debug_bit_name takes the zero-based bit itself.
// A bit number of 32 is past the mask and yields an empty name, not a failure.
TEST(DebugCategoryTest, TableNamesEveryBitInOrder) {
    for (int bit = 0; bit < 32; ++bit) {
        EXPECT_EQ(zarn::debug_categories[bit + 1].mask, 1u << bit) << "bit " << bit;
    }
    EXPECT_STREQ(zarn::debug_bit_name(0), "INIT");
    EXPECT_STREQ(zarn::debug_bit_name(30), "APP");
    EXPECT_STREQ(zarn::debug_bit_name(31), "OPEN");
    EXPECT_STREQ(zarn::debug_bit_name(32), "");
    EXPECT_STREQ(zarn::debug_categories[35].name, "");
    EXPECT_EQ(zarn::debug_categories[35].mask, 0u);
}

class DebugTest : public LoggerTest {
protected:
    // The base set-up runs first, so the sink installed here is the one in place when a test body
    // starts.
    void SetUp() override {
        LoggerTest::SetUp();
        zarn::Logger::set_sink(&LogCapture::sink);
    }
};

TEST_F(DebugTest, SetDebugAllLogsEveryBitFromInitToOpen) {
    zarn::Logger::set_debug(zarn::DEB_ALL);
    EXPECT_EQ(zarn::Logger::debug_mask.load(), 0xffffffffu);
    const auto texts = LogCapture::texts();
    // Stops the test on a wrong count, since front(), back() and the index below need a filled
    // vector.
    ASSERT_EQ(texts.size(), 32u);
    EXPECT_EQ(texts.front(), "Debug set for category: INIT");
    EXPECT_EQ(texts[1], "Debug set for category: TRACE");
    EXPECT_EQ(texts.back(), "Debug set for category: OPEN");
    for (const auto& r : LogCapture::records()) {
        EXPECT_EQ(r.level, zarn::ZARN_LOG_INFO);
    }
}

// The second call comes after the threshold was raised to WARN: its bit still joins the mask, but
// its info line is not logged, so only the APP line is captured.
TEST_F(DebugTest, SetDebugAddsToTheMaskAndIsQuietAboveInfo) {
    zarn::Logger::set_debug(zarn::DEB_APP);
    zarn::Logger::severity = zarn::ZARN_LOG_WARN;
    zarn::Logger::set_debug(zarn::DEB_TRACE);
    EXPECT_EQ(zarn::Logger::debug_mask.load(), zarn::DEB_APP | zarn::DEB_TRACE);
    EXPECT_EQ(LogCapture::texts(), std::vector<std::string>{"Debug set for category: APP"});
}

// The lines come out in ascending bit order, TRACE (bit 1) before INPUT (bit 2), although the call
// names INPUT first. The numbers given to filter and has_filter are zero-based bits.
TEST_F(DebugTest, FilterIsStoredUpperCasedForEachBitOfTheMask) {
    zarn::Logger::set_debug(zarn::DEB_INPUT | zarn::DEB_TRACE, "a|b");
    EXPECT_EQ(zarn::Logger::debug_mask.load(), zarn::DEB_INPUT | zarn::DEB_TRACE);
    EXPECT_EQ(zarn::Logger::filter(1), "A|B");
    EXPECT_EQ(zarn::Logger::filter(2), "A|B");
    EXPECT_FALSE(zarn::Logger::has_filter(0));
    const std::vector<std::string> expected = {"Debug set for cat: TRACE filt: A|B",
                                               "Debug set for cat: INPUT filt: A|B"};
    EXPECT_EQ(LogCapture::texts(), expected);

    // Setting a bit without a filter removes its filter; the other bit keeps its own.
    zarn::Logger::set_debug(zarn::DEB_TRACE);
    EXPECT_FALSE(zarn::Logger::has_filter(1));
    EXPECT_EQ(zarn::Logger::filter(2), "A|B");
}

TEST_F(DebugTest, CloseClearsTheMaskAndEveryFilter) {
    // Gives all 32 bits a filter, so the loop below would notice one that close left in place.
    zarn::Logger::set_debug(zarn::DEB_ALL, "x");
    zarn::Logger::close();
    EXPECT_EQ(zarn::Logger::debug_mask.load(), 0u);
    for (int bit = 0; bit < 32; ++bit) {
        EXPECT_FALSE(zarn::Logger::has_filter(bit)) << "bit " << bit;
    }
}

// One enabled bit of the category is enough, but only the filter of its lowest bit counts. INPUT
// with OUTPUT fails because INPUT has no filter, though OUTPUT's would match; OUTPUT with APP
// passes although APP was not enabled.
TEST_F(DebugTest, IsDebugNeedsTheBitAndAMatchingFilterOfItsLowestBit) {
    zarn::Logger::set_debug(zarn::DEB_OUTPUT, "POSTOFFICE");
    zarn::Logger::set_debug(zarn::DEB_INPUT);
    const struct {
        uint32_t category;
        const char* key;
        bool expected;
    } cases[] = {
        {zarn::DEB_OUTPUT, "postoffice", true},  // the key is upper-cased
        {zarn::DEB_OUTPUT, "POSTOFFICE", true},
        {zarn::DEB_OUTPUT, "TIMER", false},
        {zarn::DEB_INPUT, "POSTOFFICE", false},                     // enabled without a filter
        {zarn::DEB_TRACE, "POSTOFFICE", false},                     // not enabled
        {zarn::DEB_INPUT | zarn::DEB_OUTPUT, "POSTOFFICE", false},  // INPUT is the lowest bit
        {zarn::DEB_OUTPUT | zarn::DEB_APP, "POSTOFFICE", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zarn::Logger::is_debug(c.category, c.key), c.expected)
            << "category 0x" << std::hex << c.category << " key " << c.key;
    }
}

// A zero category or an empty key drops its part altogether. Each part present ends in a space, so
// the message can follow directly.
TEST_F(DebugTest, PrefixNamesTheLowestBitAndTheKey) {
    EXPECT_EQ(zarn::Logger::debug_prefix(zarn::DEB_APP | zarn::DEB_TRACE, ""), "cat:TRACE ");
    EXPECT_EQ(zarn::Logger::debug_prefix(0, "POSTOFFICE"), "flt:POSTOFFICE ");
    EXPECT_EQ(zarn::Logger::debug_prefix(zarn::DEB_INPUT, "POSTOFFICE"),
              "cat:INPUT flt:POSTOFFICE ");
    EXPECT_EQ(zarn::Logger::debug_prefix(0, ""), "");
}

TEST_F(DebugTest, FindCategoryMatchesNamesExactly) {
    EXPECT_EQ(zarn::Logger::find_category("TRACE"), static_cast<uint32_t>(zarn::DEB_TRACE));
    EXPECT_EQ(zarn::Logger::find_category("DB_ALL"), static_cast<uint32_t>(zarn::DEB_DB_ALL));
    EXPECT_EQ(zarn::Logger::find_category("ALL"), static_cast<uint32_t>(zarn::DEB_ALL));
    // Has to stand before the failing lookups, which do log; it shows that a successful lookup is
    // silent.
    EXPECT_TRUE(LogCapture::records().empty());

    for (const char* bad : {"NONE", "trace", "", "TRACE "}) {
        // Without this, records of earlier names would add up and the count of one would fail from
        // the second name on.
        LogCapture::clear();
        EXPECT_EQ(zarn::Logger::find_category(bad), 0u) << bad;
        const auto records = LogCapture::records();
        ASSERT_EQ(records.size(), 1u) << bad;
        EXPECT_EQ(records[0].level, zarn::ZARN_LOG_ERROR);
        EXPECT_EQ(records[0].text, std::string("Invalid debug category: ") + bad);
    }
}

// In the last row only APP is enabled, yet the statement is made and its prefix says TRACE, the
// lowest bit of the category and not the enabled one.
TEST_F(DebugTest, DebugStatementNeedsTheCategoryBitAndADebugThreshold) {
    const struct {
        uint32_t mask;
        uint32_t threshold;
        uint32_t category;
        bool made;
    } cases[] = {
        {0, zarn::ZARN_LOG_ALL, zarn::DEB_TRACE, false},
        {zarn::DEB_APP, zarn::ZARN_LOG_ALL, zarn::DEB_TRACE, false},
        {zarn::DEB_TRACE, zarn::ZARN_LOG_ALL, zarn::DEB_TRACE, true},
        {zarn::DEB_TRACE, zarn::ZARN_LOG_DEBUG, zarn::DEB_TRACE, true},
        {zarn::DEB_TRACE, zarn::ZARN_LOG_INFO, zarn::DEB_TRACE, false},
        {zarn::DEB_ALL, zarn::ZARN_LOG_NONE, zarn::DEB_APP, false},
        {zarn::DEB_APP, zarn::ZARN_LOG_ALL, zarn::DEB_APP | zarn::DEB_TRACE, true},
    };
    for (const auto& c : cases) {
        // Assigned directly, because set_debug would add to the previous row's mask instead of
        // replacing it.
        zarn::Logger::debug_mask = c.mask;
        zarn::Logger::severity = c.threshold;
        LogCapture::clear();
        // Counts evaluations of the message expression: none when the statement is suppressed,
        // exactly one when it is made. Arguments with side effects therefore run only for
        // statements that are logged.
        int formatted = 0;
        ZARN_DEBUG(c.category, "hello " << ++formatted);
        EXPECT_EQ(formatted, c.made ? 1 : 0);
        const auto records = LogCapture::records();
        ASSERT_EQ(records.size(), c.made ? 1u : 0u);
        if (c.made) {
            EXPECT_EQ(records[0].level, zarn::ZARN_LOG_DEBUG);
            EXPECT_EQ(records[0].text, zarn::Logger::debug_prefix(c.category, "") + "hello 1");
        }
    }
}

TEST_F(DebugTest, FilteredStatementNeedsItsKeyToMatchTheFilter) {
    zarn::Logger::set_debug(zarn::DEB_INPUT, "POSTOFFICE|BUS.>");
    // Drops the line that set_debug itself logged, which would otherwise be counted with the
    // statements.
    LogCapture::clear();
    const char bytes[] = "ab";
    ZARN_DEBUG_FILTERED(zarn::DEB_INPUT, "postoffice", "in " << zarn::HexDump{bytes, 2, 8, 16});
    ZARN_DEBUG_FILTERED(zarn::DEB_INPUT, "OTHER", "dropped");
    ZARN_DEBUG_FILTERED(zarn::DEB_INPUT, "bus.a.b", "bus");
    ZARN_DEBUG_FILTERED(zarn::DEB_OUTPUT, "POSTOFFICE", "not enabled");
    const auto texts = LogCapture::texts();
    ASSERT_EQ(texts.size(), 2u);
    // rfind with position 0 tests for a prefix, so the rest of the dump row is left unchecked. The
    // key appears as the caller wrote it, in lower case, although it is matched in upper case.
    EXPECT_EQ(texts[0].rfind("cat:INPUT flt:postoffice in 0008    61 62 ", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1], "cat:INPUT flt:bus.a.b bus");
}

}  // namespace
