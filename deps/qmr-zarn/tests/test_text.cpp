// The small text functions of the logger's commands, the post office and the topic parser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/zarn_text.h"

namespace {

TEST(Text, ParseBool) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"true", true}, {"TRUE", true}, {"Yes", true},    {"1", true},    {"42abc", true},
        {" 7", true},   {"-3", true},   {"false", false}, {"No", false},  {"0", false},
        {"", false},    {"on", false},  {"maybe", false}, {"0x1", false}, {"truex", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zarn::parse_bool(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(Text, StricmpIgnoresCaseAndOrdersByLength) {
    EXPECT_EQ(zarn::stricmp("usec", "USEC"), 0);
    EXPECT_LT(zarn::stricmp("abc", "ABD"), 0);
    EXPECT_GT(zarn::stricmp("b", "A"), 0);
    EXPECT_LT(zarn::stricmp("ab", "abc"), 0);
    // Texts are compared by their length, NUL bytes included.
    EXPECT_NE(zarn::stricmp(std::string("a\0b", 3), "a"), 0);
}

TEST(Text, SplitTrimAndSkip) {
    const struct {
        std::string text;
        bool trim;
        bool skip_empty;
        std::vector<std::string> expected;
    } cases[] = {
        {"a|b|c", false, false, {"a", "b", "c"}},
        {" a | b |", true, false, {"a", "b", ""}},
        {" a | b |", true, true, {"a", "b"}},
        {"||", false, false, {"", "", ""}},
        {"||", false, true, {}},
        {"", false, false, {""}},
        {" usec | utc ", true, true, {"usec", "utc"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out = {"kept"};
        const size_t n = zarn::split(c.text, '|', c.trim, c.skip_empty, out);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected) << '"' << c.text << '"';
        EXPECT_EQ(n, c.expected.size());
    }
}

TEST(Text, TrimCaseAndWords) {
    std::string t = " \t x y \r\n";
    zarn::trim(t);
    EXPECT_EQ(t, "x y");
    std::string u = "Logger.print-1";
    zarn::to_upper(u);
    EXPECT_EQ(u, "LOGGER.PRINT-1");
    zarn::to_lower(u);
    EXPECT_EQ(u, "logger.print-1");

    const char* text = "  TRACE  myqueue";
    const char* word = zarn::skip_space(text);
    EXPECT_STREQ(word, "TRACE  myqueue");
    EXPECT_STREQ(zarn::skip_word(word), "  myqueue");
    EXPECT_STREQ(zarn::skip_word("word"), "");
    EXPECT_EQ(zarn::to_string(4294967295u), "4294967295");
}

TEST(Text, FastAtoi) {
    const struct {
        std::string text;
        int expected;
    } cases[] = {
        {"", 0},
        {"0000", 0},
        {"  42", 42},
        {"007", 7},
        {"123456789", 123456789},
        // Up to nine characters are not checked: each weighs by its position.
        {"1a", 10 + ('a' - '0')},
        // Ten or more go through the standard conversion, which stops at a non-digit.
        {"1234567890", 1234567890},
        {"12345678901x", static_cast<int>(12345678901u & 0xffffffffu)},
        {"4294967295", -1},
        // Only the first 31 characters after the skipped ones are converted.
        {std::string(40, '9'), -1},
        // White space and zeros are skipped wherever they come before the first other character.
        {"  0  1", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zarn::fast_atoi(c.text.data(), c.text.size()), c.expected)
            << '"' << c.text << '"';
    }
    // Never reads past the given length.
    EXPECT_EQ(zarn::fast_atoi("12345", 2), 12);
}

TEST(Text, PrintableEscapesControlCharacters) {
    const struct {
        std::string text;
        std::string printed;
    } cases[] = {
        {"plain text, 1.2.3 [ok]", "plain text, 1.2.3 [ok]"},
        {"", ""},
        {"two\nlines", "two\\nlines"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        // A backslash is doubled, so that an escape in the text cannot pass for one made here.
        {"C:\\dir\\n", "C:\\\\dir\\\\n"},
        // UTF-8 text from U+00A0 up stays, to the last character there is.
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xf0\x9d\x84\x9e\xf4\x8f\xbf\xbf",
         "\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xf0\x9d\x84\x9e\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zarn::printable(c.text), c.printed) << c.printed;
    }
}

// A terminal takes the C1 controls (U+0080 to U+009F, CSI among them) as it takes ESC sequences,
// and some take a lone byte 0x80 to 0x9F as one too: each is escaped byte by byte, as is every
// byte that is no part of a well-formed UTF-8 character. A C1 control shows its two bytes, so that
// it reads differently from a lone byte of the same value.
TEST(Text, PrintableEscapesC1ControlsAndBytesThatAreNoUtf8) {
    const struct {
        const char* name;
        std::string text;
        std::string printed;
    } cases[] = {
        {"CSI",
         "\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},
        {"NEL",
         "a\xc2\x85"
         "b",
         "a\\xc2\\x85b"},
        {"first and last C1", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"a lone CSI byte",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"lone bytes", "\x80\xbf\xc0\xc1\xf5\xff", "\\x80\\xbf\\xc0\\xc1\\xf5\\xff"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong in three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"overlong in four bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
        {"overlong C1", "\xe0\x82\x9b", "\\xe0\\x82\\x9b"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a lead byte before text",
         "\xe2"
         "A\xc3",
         "\\xe2A\\xc3"},
        {"a character cut short at the end", "\xe2\x82", "\\xe2\\x82"},
        {"four bytes cut short at the end", "\xf0\x9d\x84", "\\xf0\\x9d\\x84"},
        {"a lead byte before a whole character", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zarn::printable(c.text), c.printed) << c.name;
    }
}

// Text escaped already (an error that quotes a peer's text among words of its own) is shown as it
// is, its backslashes included, so that a line quotes it as the error holds it and nothing is
// escaped twice; what is still a control character or no UTF-8 in it is escaped as printable
// escapes it, so that no text, escaped or not, starts a line or sends a control sequence.
TEST(Text, PrintableEscapedShowsEscapedTextAsItIs) {
    const std::string outside =
        std::string("\x1b[2J C:\\dir\\n\r\n\0 \xc2\x9b \x9b caf\xc3\xa9", 28);
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"escaped once", "answered Bad Request - 400: \"" + zarn::printable(outside) + "\"",
         "answered Bad Request - 400: \"" + zarn::printable(outside) + "\""},
        {"backslashes", R"(C:\dir\n \x1b \\)", R"(C:\dir\n \x1b \\)"},
        {"a line feed", "two\nlines", "two\\nlines"},
        {"ESC and DEL", "\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"a C1 control",
         "a\xc2\x9b"
         "2J",
         "a\\xc2\\x9b2J"},
        {"a lone byte",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zarn::printable_escaped(c.text), c.shown) << c.name;
        // What it shows is what it shows again: nothing is escaped twice.
        EXPECT_EQ(zarn::printable_escaped(c.shown), c.shown) << c.name;
    }
    // What printable and printable_excerpt give stays as it is, whatever they were given.
    for (const std::string& text : {outside, std::string(300, '\x9b'), std::string(300, '\\')}) {
        EXPECT_EQ(zarn::printable_escaped(zarn::printable(text)), zarn::printable(text));
        EXPECT_EQ(zarn::printable_escaped(zarn::printable_excerpt(text)),
                  zarn::printable_excerpt(text));
    }
}

// A peer's text as an error quotes it: escaped, and beyond 200 bytes cut there, never inside a
// UTF-8 character, with "..." after it; the longest result is that of 200 bytes that are each
// escaped (control characters, bytes that are no UTF-8).
TEST(Text, PrintableExcerptEscapesAndCutsOutsideText) {
    const std::string euro = "\xe2\x82\xac";      // three bytes
    const std::string clef = "\xf0\x9d\x84\x9e";  // four bytes
    std::string nul_escaped;
    std::string lone_escaped;
    for (int i = 0; i < 200; ++i) {
        nul_escaped += "\\x00";
        lone_escaped += "\\x80";
    }
    const struct {
        const char* name;
        std::string text;
        std::string excerpt;
    } cases[] = {
        {"short", "busy\r\nERROR x", "busy\\r\\nERROR x"},
        {"empty", "", ""},
        {"200 bytes, whole", std::string(200, 'a'), std::string(200, 'a')},
        {"201 bytes, cut", std::string(201, 'a'), std::string(200, 'a') + "..."},
        {"a page", std::string(60000, 'a'), std::string(200, 'a') + "..."},
        {"control characters", std::string(300, '\0'), nul_escaped + "..."},
        {"a character across the cut", std::string(199, 'a') + euro + "b",
         std::string(199, 'a') + "..."},
        {"a character ending at the cut", std::string(197, 'a') + euro + "b",
         std::string(197, 'a') + euro + "..."},
        {"four bytes across the cut", std::string(197, 'a') + clef + "b",
         std::string(197, 'a') + "..."},
        {"bytes that are no UTF-8", std::string(300, '\x80'), lone_escaped + "..."},
        // A C1 control across the cut goes whole, as any character: half of it would read as a
        // lone byte.
        {"a C1 control across the cut", std::string(199, 'a') + "\xc2\x9b" + "b",
         std::string(199, 'a') + "..."},
        {"a C1 control ending at the cut", std::string(198, 'a') + "\xc2\x9b" + "b",
         std::string(198, 'a') + "\\xc2\\x9b..."},
        // What only looks like the start of a character is cut where the limit is.
        {"an overlong form across the cut", std::string(199, 'a') + "\xe0\x80\xaf",
         std::string(199, 'a') + "\\xe0..."},
        {"a surrogate across the cut", std::string(198, 'a') + "\xed\xa0\x80",
         std::string(198, 'a') + "\\xed\\xa0..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zarn::printable_excerpt(c.text), c.excerpt) << c.name;
    }
    for (const char longest : {'\x01', '\x9b', '\xff'}) {
        EXPECT_EQ(zarn::printable_excerpt(std::string(300, longest)).size(),
                  4 * zarn::kExcerptLimit + 3)
            << int(static_cast<unsigned char>(longest));
    }
}

}  // namespace
