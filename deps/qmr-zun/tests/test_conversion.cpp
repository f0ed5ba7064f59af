#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/TextCodec.h"
#include "zun/Conversion.h"

using ZUN::EncodingType;
using ZUN::ConvertDetail::toNarrow;
using ZUN::ConvertDetail::toWide;

namespace {

const std::string kPrefix =
    "deps/qmr-md-message-mt/deps/qmr-zun/source/zun/private/convert/Conversion: ";

// The what() text of the std::runtime_error that f throws; fails the test otherwise.
template <typename F>
std::string errorText(F f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no std::runtime_error thrown";
    return std::string();
}

struct CodePointCase {
    const char* label;
    std::string narrow;
    std::wstring wide;
};

class ValidText : public ::testing::TestWithParam<CodePointCase> {};

TEST_P(ValidText, ConvertsBothWaysInBothEncodings) {
    const CodePointCase& c = GetParam();
    for (EncodingType enc : {ZUN::SYSTEM_CODE_PAGE, ZUN::UTF8}) {
        EXPECT_EQ(toWide(c.narrow.c_str(), enc), c.wide) << c.label;
        EXPECT_EQ(toNarrow(c.wide, enc), c.narrow) << c.label;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Utf8, ValidText,
    ::testing::Values(CodePointCase{"ascii", "field_map.txt", L"field_map.txt"},
                      CodePointCase{"two bytes", "caf\xC3\xA9", L"caf\u00E9"},
                      CodePointCase{"three bytes",
                                    "\xE2\x82\xAC"
                                    "1",
                                    L"\u20AC"
                                    L"1"},
                      CodePointCase{"four bytes", "\xF0\x9F\x98\x80", L"\U0001F600"},
                      CodePointCase{"largest", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
                      CodePointCase{"edges", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF",
                                    L"\u007F\u0080\u07FF\u0800\uFFFF"}),
    [](const ::testing::TestParamInfo<CodePointCase>& info) {
        std::string name = info.param.label;
        for (char& ch : name) {
            if (ch == ' ')
                ch = '_';
        }
        return name;
    });

struct BadNarrowCase {
    const char* bytes;
    std::wstring wide;
};

// Each ill-formed sequence becomes one U+FFFD per maximal invalid subpart; the bytes after
// it decode on their own.
TEST(ConversionTest, IllFormedNarrowTextIsReplaced) {
    const BadNarrowCase cases[] = {
        {"\x80", L"\uFFFD"},
        {"a\xC3", L"a\uFFFD"},  // truncated at the end
        {"\xE2\x82"
         "A",
         L"\uFFFD"
         L"A"},                                             // truncated before ASCII
        {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong
        {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF0\x9F\x98", L"\uFFFD"},                        // truncated four-byte
        {"\xFF"
         "b\xFE",
         L"\uFFFD"
         L"b\uFFFD"},
    };
    for (const BadNarrowCase& c : cases) {
        EXPECT_EQ(toWide(c.bytes, ZUN::UTF8), c.wide) << c.bytes;
    }
}

TEST(ConversionTest, WideValuesThatAreNoCharactersBecomeReplacement) {
    const std::string replacement = "\xEF\xBF\xBD";
    const wchar_t values[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                              static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
    for (wchar_t v : values) {
        EXPECT_EQ(toNarrow(std::wstring(L"x") + v + L"y", ZUN::UTF8), "x" + replacement + "y")
            << static_cast<long>(v);
    }
}

// Results up to 128 units stay in the inline area, longer ones use the heap area; the wide
// area also reserves two spare units. Lengths around both limits must convert whole.
TEST(ConversionTest, LengthsAroundTheInlineAreaConvertWhole) {
    for (size_t length : {1u, 125u, 126u, 127u, 128u, 129u, 200u, 5000u}) {
        std::string narrow;
        std::wstring wide;
        for (size_t i = 0; i < length; ++i) {
            narrow += static_cast<char>('a' + i % 26);
            wide += static_cast<wchar_t>(L'a' + i % 26);
        }
        EXPECT_EQ(toWide(narrow.c_str(), ZUN::SYSTEM_CODE_PAGE), wide) << length;
        EXPECT_EQ(toNarrow(wide, ZUN::SYSTEM_CODE_PAGE), narrow) << length;
    }
    // 50 wide characters that need 150 narrow bytes: the narrow output outgrows the area.
    const std::wstring euros(50, L'\u20AC');
    std::string expected;
    for (int i = 0; i < 50; ++i)
        expected += "\xE2\x82\xAC";
    EXPECT_EQ(toNarrow(euros, ZUN::UTF8), expected);
    EXPECT_EQ(toWide(expected.c_str(), ZUN::UTF8), euros);
}

TEST(ConversionTest, ConversionStopsAtTheTerminatingNul) {
    const char text[] = "ab\0cd";
    EXPECT_EQ(toWide(text, ZUN::UTF8), L"ab");
}

TEST(ConversionTest, NullInputIsRefused) {
    EXPECT_EQ(errorText([] { toWide(nullptr, ZUN::UTF8); }), kPrefix + "Input string is NULL");
}

TEST(ConversionTest, UnknownEncodingIsRefusedOnlyForNonEmptyInput) {
    EXPECT_EQ(errorText([] { toWide("abc", static_cast<EncodingType>(2)); }),
              kPrefix + "Invalid encoding type: 2");
    EXPECT_EQ(errorText([] { toNarrow(L"abc", static_cast<EncodingType>(-1)); }),
              kPrefix + "Invalid encoding type: -1");
    EXPECT_EQ(toWide("", static_cast<EncodingType>(2)), L"");
    EXPECT_EQ(toNarrow(L"", static_cast<EncodingType>(2)), "");
}

// The code-page service under the layer: a size query, and a conversion into an area that
// is too small fails with a code instead of writing past it.
TEST(TextCodecTest, SizeQueryAndShortOutputArea) {
    namespace p = ZUN::platform;
    int error = 0;
    const std::wstring wide = L"a\u20AC";
    EXPECT_EQ(p::wideToNarrow(wide.data(), 2, nullptr, 0, &error), 4);
    char narrow[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
    EXPECT_EQ(p::wideToNarrow(wide.data(), 2, narrow, 3, &error), 0);
    EXPECT_EQ(error, p::kErrorInsufficientBuffer);
    EXPECT_EQ(narrow[3], '#');

    const char* text = "a\xE2\x82\xAC";
    EXPECT_EQ(p::narrowToWide(text, 4, nullptr, 0, &error), 2);
    wchar_t out[3] = {L'#', L'#', L'#'};
    EXPECT_EQ(p::narrowToWide(text, 4, out, 1, &error), 0);
    EXPECT_EQ(error, p::kErrorInsufficientBuffer);
    EXPECT_EQ(out[1], L'#');

    EXPECT_EQ(p::narrowToWide(text, -1, nullptr, 0, &error), 0);
    EXPECT_EQ(error, p::kErrorInvalidParameter);
}

}  // namespace
