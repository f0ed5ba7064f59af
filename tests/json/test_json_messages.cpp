// The JSON message base: the base members, the timestamp, compact output and
// the parsing rules every message shares.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "json/JsonMessage.h"
#include "zarn/zarn_text.h"

using Norvane::Quessel::Error;
using Norvane::Quessel::JsonMessages::format_utc_timestamp;
using Norvane::Quessel::JsonMessages::get_string_member;
using Norvane::Quessel::JsonMessages::get_whole_string_member;
using Norvane::Quessel::JsonMessages::JsonMessage;

namespace {

// Stands in for the clock reading, so expected JSON can be written out as literal text. It is the
// instant 1668504600 in the table of known times below.
const char kStamp[] = "20221115T093000";

// The constructor stamps the message from the clock, so the stamp is overwritten here. Otherwise
// two messages built on either side of a second boundary would serialize differently, and every
// comparison with fixed().serialize() would fail now and then.
JsonMessage fixed(const std::string& type = "login_request") {
    JsonMessage message(type);
    message.message_timestamp = kStamp;
    return message;
}

// Reads the fields as UTC through timegm; mktime would apply the machine's time zone. strptime is
// content with a matching prefix, so text after the seconds goes unnoticed here, and the caller
// checks the full shape first.
std::time_t parse_utc(const std::string& stamp) {
    std::tm tm = {};
    const char* end = strptime(stamp.c_str(), "%Y%m%dT%H%M%S", &tm);
    EXPECT_NE(nullptr, end);
    return timegm(&tm);
}

}  // namespace

TEST(JsonMessage, NewMessageHasVersionTwoAndCurrentUtcSecond) {
    // The message reads the system clock; time() reads a coarser one that can lag it.
    const auto now = [] {
        return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    };
    // The two readings bracket the construction, so the test also holds when the second ticks over
    // in between.
    const std::time_t before = now();
    JsonMessage message("heartbeat");
    const std::time_t after = now();
    EXPECT_EQ("heartbeat", message.message_type);
    EXPECT_EQ(2, message.protocol_version);
    // An ASSERT, because parse_utc needs text of this shape. regex_match must cover the whole
    // string, so extra characters before or after the stamp fail too.
    ASSERT_TRUE(std::regex_match(message.message_timestamp, std::regex("[0-9]{8}T[0-9]{6}")))
        << message.message_timestamp;
    const std::time_t stamped = parse_utc(message.message_timestamp);
    EXPECT_LE(before, stamped);
    EXPECT_GE(after, stamped);
}

// Serializing writes the stored timestamp and does not read the clock again: the text follows a
// change to the member, and a copy gives the same text as its source.
TEST(JsonMessage, TimestampIsFixedAtConstruction) {
    JsonMessage message("heartbeat");
    const std::string first = message.serialize();
    message.message_timestamp = "19990101T000000";
    EXPECT_NE(first, message.serialize());
    JsonMessage copy = message;
    EXPECT_EQ(message.serialize(), copy.serialize());
    EXPECT_EQ(copy.serialize(), copy.serialize());
}

TEST(JsonMessage, UtcTimestampOfKnownTimes) {
    // The value -1 must step back into 1969 and not round towards zero. 2000 is a leap year
    // because 400 divides it, while 2100 is not: 4107499200 is noon on 28 February, and 43200
    // seconds later it is already 1 March. The last entry is the final second that fits a
    // four-digit year.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "19700101T000000"},
        {-1, "19691231T235959"},
        {1668504600, "20221115T093000"},
        {951782400, "20000229T000000"},
        {1709251199, "20240229T235959"},
        {946684799, "19991231T235959"},
        {4107499200, "21000228T120000"},
        {4107542400, "21000301T000000"},
        {253402300799, "99991231T235959"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, format_utc_timestamp(c.first)) << c.first;
}

TEST(JsonMessage, UtcTimestampAgreesWithTheCLibrary) {
    // Steps of a prime number of seconds cover every hour, minute, second and
    // the calendar's leap rules between 1970 and 2200.
    for (std::int64_t t = 0; t < 7258118400; t += 999983) {
        // A step of 999983 seconds is 11 days, 13:46:23, so the date and the time of day both
        // shift on each round, in about 7259 rounds.
        const std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm = {};
        ASSERT_NE(nullptr, gmtime_r(&tt, &tm));
        char expected[32];
        std::strftime(expected, sizeof(expected), "%Y%m%dT%H%M%S", &tm);
        // ASSERT stops at the first difference; a broken calendar rule would otherwise report
        // thousands of them.
        ASSERT_EQ(expected, format_utc_timestamp(t)) << t;
    }
}

TEST(JsonMessage, SerializesBaseKeysCompactInOrder) {
    EXPECT_EQ(
        R"({"message_type":"login_request","protocol_version":2,"message_timestamp":"20221115T093000"})",
        fixed().serialize());

    JsonMessage message = fixed("a\"b\\c\n\x01");
    message.protocol_version = -7;
    EXPECT_EQ(
        R"({"message_type":"a\"b\\c\n\u0001","protocol_version":-7,"message_timestamp":"20221115T093000"})",
        message.serialize());
}

TEST(JsonMessage, SerializedTextIsCutAtNul) {
    // The explicit lengths, 6 here and 20 below, are needed to get the NUL and its tail into the
    // strings, since construction from a bare literal would stop at the NUL.
    JsonMessage message = fixed(std::string("log\0in", 6));
    message.message_timestamp = std::string("20221115T093000\0junk", 20);
    EXPECT_EQ(
        R"({"message_type":"log","protocol_version":2,"message_timestamp":"20221115T093000"})",
        message.serialize());
}

TEST(JsonMessage, DeserializeReadsBaseKeys) {
    JsonMessage message = fixed();
    // Blanks around the object are allowed, and "t" is stored as the timestamp: the reader does
    // not check its format.
    EXPECT_EQ(Error::NoError,
              message.deserialize(
                  R"( {"message_type":"x","protocol_version":3,"message_timestamp":"t"} )"));
    EXPECT_EQ("x", message.message_type);
    EXPECT_EQ(3, message.protocol_version);
    EXPECT_EQ("t", message.message_timestamp);

    // An empty object, and unknown keys, change nothing.
    JsonMessage other = fixed();
    EXPECT_EQ(Error::NoError, other.deserialize("{}"));
    EXPECT_EQ(Error::NoError, other.deserialize(R"({"other":{"nested":[1,2,{}]},"z":null})"));
    EXPECT_EQ(fixed().serialize(), other.serialize());
}

TEST(JsonMessage, DeserializeRefusesWhatIsNotOneObject) {
    const std::vector<std::string> inputs = {
        "",
        " ",
        "[]",
        "[{}]",
        "\"text\"",
        "42",
        "true",
        "null",
        "{",
        "{}}",
        "{} {}",
        "{}x",
        std::string("{}\0", 3),
        std::string("{\"message_type\":\"x\0", 19),
        "{\"message_type\":}",
        "{'message_type':'x'}",
        "{\"message_type\":\"x\",}",
        "{\"a\":01}",
        "{\"a\":\"\\uD800\"}",
        "{\"a\":\"\\x\"}",
        "\xEF\xBB\xBF{}",
        "{\"a\":1}\n]",
        std::string(100000, '{'),
        std::string(1000000, '[') + std::string(1000000, ']'),
    };
    for (const auto& input : inputs) {
        JsonMessage message = fixed();
        const Error error = message.deserialize(input);
        EXPECT_EQ(Error::INVALID, error.code()) << input.substr(0, 40);
        // The text is quoted as every text a peer sends is: escaped, and cut when long.
        EXPECT_EQ("Could not parse json message: " + zarn::printable_excerpt(input),
                  error.description());
        // A refused text changes nothing, even when a valid member came before the error, as in
        // {"message_type":"x",}. Members may therefore be assigned only after the whole text has
        // parsed.
        EXPECT_EQ(fixed().serialize(), message.serialize()) << input.substr(0, 40);
    }
}

TEST(JsonMessage, DeepNestingInsideAnObjectIsSkipped) {
    // Deeply nested values are parsed without recursion and then ignored.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    JsonMessage message = fixed();
    // message_type comes after the deep value, so reading "x" proves that parsing went on past it.
    EXPECT_EQ(Error::NoError,
              message.deserialize("{\"deep\":" + deep + ",\"message_type\":\"x\"}"));
    EXPECT_EQ("x", message.message_type);
}

TEST(JsonMessage, ProtocolVersionOnlyFromA32BitInteger) {
    // The message starts at 2, so an expected 2 means the value was ignored. 3.0 and 3e0 equal 3
    // but are not written as integers. 4294967296 is 2^32 and would turn into 0 if cut to 32 bits.
    // The smallest int is written as a subtraction because 2147483648 does not fit an int.
    const std::vector<std::pair<std::string, int>> cases = {
        {"3", 3},
        {"0", 0},
        {"-5", -5},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"3.5", 2},
        {"3.0", 2},
        {"3e0", 2},
        {"\"3\"", 2},
        {"true", 2},
        {"null", 2},
        {"[3]", 2},
        {"{\"v\":3}", 2},
        {"2147483648", 2},
        {"4294967296", 2},
        {"-2147483649", 2},
        {"18446744073709551616", 2},
    };
    for (const auto& c : cases) {
        JsonMessage message = fixed();
        ASSERT_EQ(Error::NoError, message.deserialize("{\"protocol_version\":" + c.first + "}"))
            << c.first;
        EXPECT_EQ(c.second, message.protocol_version) << c.first;
    }
}

TEST(JsonMessage, WrongTypesAreSkippedNotFatal) {
    JsonMessage message = fixed();
    EXPECT_EQ(Error::NoError,
              message.deserialize(
                  R"({"message_type":5,"protocol_version":"2","message_timestamp":null})"));
    EXPECT_EQ("login_request", message.message_type);
    EXPECT_EQ(2, message.protocol_version);
    EXPECT_EQ(kStamp, message.message_timestamp);
}

TEST(JsonMessage, StringMemberStopsAtEscapedNul) {
    JsonMessage message = fixed();
    // The NUL arrives as a JSON escape and appears only once the string is decoded, so the cut
    // must happen after parsing.
    EXPECT_EQ(Error::NoError, message.deserialize(R"({"message_type":"ab\u0000cd"})"));
    EXPECT_EQ("ab", message.message_type);
}

// A value read whole keeps a NUL and what follows it, for a check to refuse.
TEST(JsonMessage, WholeStringMemberKeepsEscapedNul) {
    rapidjson::Document document;
    document.Parse(R"({"h":"ab\u0000cd","n":1})");
    ASSERT_TRUE(document.IsObject());
    std::string out;
    EXPECT_TRUE(get_whole_string_member(document, "h", out));
    EXPECT_EQ(std::string("ab\0cd", 5), out);
    // A known value shows that a failed read leaves the output alone, for a wrong type as well as
    // for a missing key.
    out = "kept";
    EXPECT_FALSE(get_whole_string_member(document, "n", out));
    EXPECT_FALSE(get_whole_string_member(document, "missing", out));
    EXPECT_EQ("kept", out);
}

TEST(JsonMessage, FirstOccurrenceOfARepeatedKeyCounts) {
    JsonMessage message = fixed();
    // Repeated keys are not a parse error, and the rule holds for strings and integers alike.
    EXPECT_EQ(
        Error::NoError,
        message.deserialize(
            R"({"message_type":"first","message_type":"second","protocol_version":7,"protocol_version":9})"));
    EXPECT_EQ("first", message.message_type);
    EXPECT_EQ(7, message.protocol_version);
}

TEST(JsonMessage, GetStringMember) {
    rapidjson::Document document;
    document.Parse(R"({"s":"v","n":1,"z":null,"e":"","o":{"s":"inner"},"d":"a","d":"b"})");
    ASSERT_TRUE(document.IsObject());

    // The value is what the output holds after the call: the member's text if found, else the
    // "kept" it started with.
    struct Case {
        std::string key;
        bool found;
        std::string value;
    };
    // An empty string counts as found and overwrites the output. "S" fails because case matters,
    // and "o" fails because its value is an object; the "s" inside it is not searched.
    const std::vector<Case> cases = {
        {"s", true, "v"},           {"e", true, ""},      {"d", true, "a"},
        {"n", false, "kept"},       {"z", false, "kept"}, {"o", false, "kept"},
        {"missing", false, "kept"}, {"S", false, "kept"}, {"", false, "kept"},
    };
    for (const auto& c : cases) {
        std::string out = "kept";
        EXPECT_EQ(c.found, get_string_member(document, c.key, out)) << c.key;
        EXPECT_EQ(c.value, out) << c.key;
    }

    // A key that differs only after an embedded NUL is another key.
    std::string out = "kept";
    EXPECT_FALSE(get_string_member(document, std::string("s\0x", 3), out));
    EXPECT_EQ("kept", out);

    // Not an object: nothing is read.
    rapidjson::Document array;
    array.Parse("[\"s\"]");
    // RapidJSON's member lookup requires an object, so the type must be checked before any lookup.
    EXPECT_FALSE(get_string_member(array, "s", out));
    EXPECT_EQ("kept", out);
}
