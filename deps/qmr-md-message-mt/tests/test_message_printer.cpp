// Plain printing of a message: one line per field, name at width 22.

#include <sstream>

#include "MessageTestFixture.h"
#include "md/MsgT.h"
#include "md/PriceOutput.h"

using namespace mdtest;
using MD::MD_Message;

namespace {

// Checks the text a message streams as, in the plain form of `os << m` and in the price mode of
// `os << MD::PriceOutput(m)`. A test fills an MsgT with add, or decodes hand-written bytes, prints
// it to a string through printed or inPriceMode and compares exact text, spaces included. Names
// and types come from the field dictionary, which the tests share: one that reloads it changes
// what later tests see, so it has to load the usual entries back.
class Printer : public MessageTest {};

std::string printed(const MD_Message& m) {
    std::ostringstream os;
    os << m;
    return os.str();
}

TEST_F(Printer, OneLinePerFieldInByteOrder) {
    MD::MsgT m;
    // The buffer prints as text up to its first zero byte, so of these three bytes only `A` (0x41)
    // shows.
    const char blob[] = {0x41, 0x00, 0x42};
    ASSERT_TRUE(m.add(BID, 5));
    ASSERT_TRUE(m.add(CHR, 'z'));
    ASSERT_TRUE(m.add(NAME, "text"));
    ASSERT_TRUE(m.add(BLOB, MD_Message::Buffer{blob, 3}));
    ASSERT_TRUE(m.add(NOTE, ""));
    // The suffixes decide which type add sees: -12LL is a long long and 0.5f a float, where plain
    // literals would be int and double.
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

TEST_F(Printer, DoublesPrintAsTheShortDecimalTheyStandFor) {
    // The second row holds the double just below 3: it prints rounded, and keeps one decimal as
    // `3.0`.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},     {2.9999999999999996, "3.0"},       {1234567.125, "1234567.125"},
        {-0.05, "-0.05"}, {1e300, "-9223372036854775808.0"},
    };
    for (const auto& c : cases) {
        MD::MsgT m;
        ASSERT_TRUE(m.add(PRICE, c.value));
        EXPECT_EQ(printed(m), std::string("PRICE                  = ") + c.text + "\n");
    }
}

// Price mode, with a dictionary that adds a stem without numerator (QX) and a _WHOLE field that
// is not an INT (RX).
class PricePrinter : public ::testing::Test {
protected:
    // Runs once, before the suite's first test. QX and RX stay known only until the dictionary is
    // loaded without them, which is why the test that reloads it comes last.
    static void SetUpTestSuite() {
        loadDictionary(
            "QX_WHOLE 30 INT\n"
            "RX_WHOLE 31 DOUBLE\n"
            "RX_NUM 32 INT\n"
            "RX_DENOM 33 INT\n");
    }
    static std::string inPriceMode(const MD_Message& m) {
        std::ostringstream os;
        os << MD::PriceOutput(m);
        return os.str();
    }
};

TEST_F(PricePrinter, WholeNumeratorAndDenominatorPrintAsOneNumber) {
    // The value is whole + numerator / denominator: 12 + 3/4 = 12.75. A missing denominator counts
    // as 100, giving 12 + 3/100 = 12.03, while a zero or negative one makes the whole price 0.
    // Without a numerator the denominator is ignored and 12 remains.
    const struct {
        const char* what;
        bool withNum;
        int denom;  // -1: absent
        const char* expected;
    } cases[] = {
        {"three fields", true, 4, "PX                     = 12.75\n"},
        {"no denominator: 100", true, -1, "PX                     = 12.03\n"},
        {"denominator 0", true, 0, "PX                     = 0\n"},
        {"negative denominator", true, -4, "PX                     = 0\n"},
        {"no numerator", false, 4, "PX                     = 12\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MD::MsgT m;
        // BID and PRICE stand on either side of the PX fields to show that these collapse into one
        // line in their place and leave the neighbours alone.
        ASSERT_TRUE(m.add(BID, 5));
        ASSERT_TRUE(m.add(PX_WHOLE, 12));
        if (c.withNum) {
            ASSERT_TRUE(m.add(PX_NUM, 3));
        }
        if (c.denom != -1) {
            ASSERT_TRUE(m.add(PX_DENOM, c.denom));
        }
        ASSERT_TRUE(m.add(PRICE, 0.1));
        EXPECT_EQ(inPriceMode(m), std::string("BID                    = 5\n") + c.expected +
                                      "PRICE                  = 0.1\n");
    }
}

TEST_F(PricePrinter, PartsAloneAndOddWholeFields) {
    MD::MsgT m;
    // The price is printed at its _WHOLE field; numerator and denominator get no line of their
    // own, so without the whole nothing comes out.
    ASSERT_TRUE(m.add(PX_NUM, 3));
    ASSERT_TRUE(m.add(PX_DENOM, 4));
    EXPECT_EQ(inPriceMode(m), "");

    // A stem without a numerator entry in the dictionary: the plain line.
    MD::MsgT q;
    ASSERT_TRUE(q.add(30, 7));
    EXPECT_EQ(inPriceMode(q), "QX_WHOLE               = 7\n");

    // A _WHOLE field that is not an INT is never read as one.
    MD::MsgT r;
    ASSERT_TRUE(r.add(31, 2.5));
    // RX_NUM is left out of the output even though RX_WHOLE was not combined with it.
    ASSERT_TRUE(r.add(32, 1));
    EXPECT_EQ(inPriceMode(r), "RX_WHOLE               = 2.5\n");
}

TEST_F(PricePrinter, IdTheDictionaryNoLongerKnowsThrows) {
    MD::MsgT m;
    // ASK must be added before the reload, since add refuses an id the dictionary does not know.
    ASSERT_TRUE(m.add(ASK, 9));
    // The dictionary is reloaded without ASK: plain printing shows the id, price mode throws.
    std::string withoutAsk = dictionaryText();
    // The line is 11 characters with its newline. Were it not in the text, find would return npos
    // and erase would throw, so the test cannot go on with ASK still known.
    withoutAsk.erase(withoutAsk.find("ASK 23 INT\n"), 11);
    TempDir dir;
    MD::MD_FieldMap::reload_text(dir.write("field_map.txt", withoutAsk));
    // 25 characters are the 22 columns of the name and ` = `; the value after them is not
    // compared.
    EXPECT_EQ(printed(m).substr(0, 25), "23                     = ");
    EXPECT_THROW(inPriceMode(m), std::domain_error);
    loadDictionary();
}

TEST_F(Printer, EmptyMessageAndEmptyBuffer) {
    MD::MsgT m;
    EXPECT_EQ(printed(m), "");
    // An empty buffer prints a placeholder, unlike an empty string, which prints nothing after the
    // equals sign.
    ASSERT_TRUE(m.add(BLOB, MD_Message::Buffer{nullptr, 0}));
    EXPECT_EQ(printed(m), "BLOB                   = <BUFFER>\n");
}

TEST_F(Printer, FieldThatCannotBeReadIsEmptyNotThePreviousValue) {
    // PRICE = 1.5, then a field the variant read cannot take: it must not show 1.5.
    const Bytes header = {'N', 'V', 'Q', '1'};
    // Big-endian id 14 (PRICE), type 5, length 8, then the double 0x3FF8000000000000, which is
    // 1.5.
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
        // The first field has to read as 1.5, or there would be no earlier value that could show
        // up in the next one.
        EXPECT_EQ(it->second.asDouble(), 1.5) << c.name;
        ++it;
        ASSERT_NE(it, r->end()) << c.name;
        // Type -1 is a variant that holds no value; it prints as `<VARIANT>`.
        EXPECT_EQ(it->second.type(), -1) << c.name;
        const std::string text = printed(*r);
        testing::internal::GetCapturedStderr();
        // Name and padding fill 23 columns before the equals sign: for BID, 3 letters and 20
        // spaces.
        EXPECT_EQ(text, "PRICE                  = 1.5\n" + std::string(c.line) +
                            std::string(23 - std::string(c.line).size(), ' ') + "= <VARIANT>\n")
            << c.name;
    }
}

}  // namespace
