/*
 * Pins the value semantics and text forms of Error and Event: numeric codes, equality, copying,
 * key lookup, type names and callback dispatch. Events are mostly built by make_event, which gives
 * them one fixed request id, and then read back by key, as joined text, or through
 * invoke_callback. In the callback test that call reaches record, which writes what it saw into a
 * Seen object passed as the closure. The last test turns to how googletest prints both types, so
 * their printers are part of what is held fixed. Tests share no mutable state and can run in any
 * order.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Error.h"
#include "Event.h"

using Norvane::Quessel::Error;
using Norvane::Quessel::Event;
using Norvane::Quessel::EventHandler;

namespace {

// Byte i holds the value i, so the id's text is 00010203-0405-0607-0809-0a0b0c0d0e0f. With
// distinct bytes, a swapped or dropped one shows in the text, which an id of equal bytes would
// hide.
boost::uuids::uuid sequential_id() {
    boost::uuids::uuid id;
    for (std::size_t i = 0; i < id.size(); ++i)
        id.data[i] = static_cast<std::uint8_t>(i);
    return id;
}

// Default-constructs and then calls init, so tests that use it exercise init as well. Left at
// their defaults, the last two arguments give an event that carries no error and has no callback.
Event make_event(Event::EventType type, const std::map<std::string, std::string>& values,
                 const Error& error = Error::NoError, EventHandler handler = EventHandler()) {
    Event event;
    event.init(type, sequential_id(), error, values, handler);
    return event;
}

}  // namespace

TEST(Error, DefaultIsSuccessAndEqualsNoError) {
    Error error;
    EXPECT_EQ(Error::SUCCESS, error.code());
    EXPECT_EQ("", error.description());
    EXPECT_TRUE(error == Error::NoError);
    EXPECT_FALSE(error != Error::NoError);
    EXPECT_EQ(Error::SUCCESS, Error::NoError.code());
    EXPECT_TRUE(Error::NoError.description().empty());
}

TEST(Error, CodeValuesMatchTheWire) {
    // The codes travel as 32-bit integers between components and to applications.
    EXPECT_EQ(4u, sizeof(Error::ErrorCode));
    // The numbers are written out instead of being derived from the enum, so inserting or
    // reordering an enumerator fails here. The sequence has gaps (nothing is listed for 2, 4 or 6,
    // for instance), and closing one would shift the codes after it.
    const std::vector<std::pair<Error::ErrorCode, int>> codes = {
        {Error::SUCCESS, 0},
        {Error::UNKNOWN_REQUEST, 1},
        {Error::NOT_FOUND, 3},
        {Error::ALREADY_EXISTS, 5},
        {Error::OPERATION_FAILED, 7},
        {Error::INVALID, 8},
        {Error::FILE_DESCRIPTOR_FAILED, 9},
        {Error::CONNECTION_ERROR, 10},
        {Error::EXTERNAL_ERROR, 13},
        {Error::TIMEOUT, 14},
        {Error::UNSOLICITED_SUBSCRIBE_RESPONSE, 15},
        {Error::UNSOLICITED_UNSUBSCRIBE_RESPONSE, 16},
    };
    for (const auto& c : codes)
        EXPECT_EQ(c.second, static_cast<int>(c.first));
}

TEST(Error, EqualityNeedsCodeAndTextEqual) {
    struct Case {
        Error a;
        Error b;
        bool equal;
    };
    // The first case shows that a zero code alone does not make an Error equal to NoError: the
    // text counts too. The strings with an embedded NUL need the explicit length 3; without it
    // both would be cut to "a" and compare equal. With it they differ in the third byte, which a
    // comparison stopping at the NUL would miss.
    const std::vector<Case> cases = {
        {Error(Error::SUCCESS, "refused in replay mode"), Error::NoError, false},
        {Error(Error::SUCCESS, ""), Error::NoError, true},
        {Error(Error::INVALID, "bad"), Error(Error::OPERATION_FAILED, "bad"), false},
        {Error(Error::INVALID, "Bad"), Error(Error::INVALID, "bad"), false},
        {Error(Error::INVALID, "bad"), Error(Error::INVALID, "bad"), true},
        {Error(Error::INVALID, std::string("a\0b", 3)),
         Error(Error::INVALID, std::string("a\0c", 3)), false},
        {Error(static_cast<Error::ErrorCode>(-42), "x"),
         Error(static_cast<Error::ErrorCode>(-42), "x"), true},
    };
    // Checks ==, its negation and the swapped operands for each pair, so != cannot drift from ==
    // and the result cannot depend on which side is which.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.equal, c.a == c.b) << "case " << i;
        EXPECT_EQ(!c.equal, c.a != c.b) << "case " << i;
        EXPECT_EQ(c.equal, c.b == c.a) << "case " << i;
    }
}

// 123456 is not among the codes listed above. It must come back as the same number, not be mapped
// to some general failure code.
TEST(Error, UnknownCodeIsKeptUnchanged) {
    Error error(static_cast<Error::ErrorCode>(123456), "from a component");
    EXPECT_EQ(123456, static_cast<int>(error.code()));
}

// Code 0 with a text (the replay mode's answers) is not NoError, through copies and
// assignments in both directions.
TEST(Error, ASuccessCodeWithATextKeepsItsText) {
    const Error answered(Error::SUCCESS, "not run in replay mode");
    Error copy(answered);
    EXPECT_EQ("not run in replay mode", copy.description());
    EXPECT_NE(Error::NoError, copy);
    copy = Error::NoError;
    EXPECT_EQ(Error::NoError, copy);
    EXPECT_TRUE(copy.description().empty());
    // The copy has just been emptied by taking NoError, so this assignment has to bring a text
    // back where there was none.
    copy = answered;
    EXPECT_EQ(answered, copy);
    EXPECT_NE(Error::NoError, copy);
}

TEST(Error, CopiesAreIndependent) {
    Error original(Error::NOT_FOUND, "no such topic");
    Error copy(original);
    EXPECT_EQ(original, copy);
    // Overwrites the copy while the original is still in use. If the two shared one mutable state,
    // the original would now report TIMEOUT.
    copy = Error(Error::TIMEOUT, "Timed out in SUBSCRIBE");
    EXPECT_EQ(Error::NOT_FOUND, original.code());
    EXPECT_EQ("no such topic", original.description());
    EXPECT_EQ(Error::TIMEOUT, copy.code());

    Error assigned;
    assigned = original;
    // Changes the source after the assignment, the reverse of the check above: the assigned object
    // must hold its own code and text.
    original = Error::NoError;
    EXPECT_EQ(Error(Error::NOT_FOUND, "no such topic"), assigned);

    // Self-assignment goes through a reference so that compilers do not warn about it. An
    // operator= that released its old contents before reading the source would lose the text here.
    Error& self = assigned;
    assigned = self;
    EXPECT_EQ("no such topic", assigned.description());
}

TEST(Event, DefaultConstructed) {
    Event event;
    EXPECT_EQ(Event::STOP, event.type());
    EXPECT_EQ(Error::NoError, event.error());
    EXPECT_EQ("", event.id());
    EXPECT_EQ("", event.all_values());
    EXPECT_FALSE(event.has_value("TOPIC"));
    EXPECT_FALSE(event.has_value(""));
    // No callback: invoking it does nothing.
    event.invoke_callback();
}

TEST(Event, InitTakesTypeErrorAndRequestIdText) {
    const Error error(Error::EXTERNAL_ERROR, "server said no");
    Event event = make_event(Event::SUBSCRIBE, {{"TOPIC", "IBM|"}}, error);
    EXPECT_EQ(Event::SUBSCRIBE, event.type());
    EXPECT_EQ(error, event.error());
    EXPECT_EQ("00010203-0405-0607-0809-0a0b0c0d0e0f", event.id());

    // Bytes of 0xAB have the top bit set, so formatting them as signed values would produce extra
    // ff digits. The ids built by sequential_id stay below 0x10 and cannot reveal that.
    boost::uuids::uuid high;
    for (auto& b : high.data)
        b = 0xAB;
    Event other;
    other.init(Event::LOGIN, high, Error::NoError, {}, EventHandler());
    EXPECT_EQ("abababab-abab-abab-abab-abababababab", other.id());
    EXPECT_EQ("", other.all_values());
}

TEST(Event, LookupIgnoresCaseOfTheKey) {
    Event event = make_event(Event::SUBSCRIBE, {{"TOPIC", "IBM|"}, {"SNAPSHOTMODE", "1"}});
    for (const char* key : {"topic", "Topic", "TOPIC", "tOpIc"}) {
        EXPECT_TRUE(event.has_value(key)) << key;
        EXPECT_EQ("IBM|", event.get_value(key)) << key;
    }
    EXPECT_EQ("1", event.get_value("SnapshotMode"));
    EXPECT_FALSE(event.has_value("DataMode"));
    // Only case is ignored: a key with a trailing space is a different key, as lookup does not
    // trim.
    EXPECT_FALSE(event.has_value("TOPIC "));
}

TEST(Event, KeysAreStoredInUpperCase) {
    // A map built with mixed-case keys still answers every spelling, and its
    // text form shows the stored (upper-case) keys.
    Event event = make_event(Event::REQUEST_FILE, {{"Contents", "abc"}, {"key", "field_map.txt"}});
    EXPECT_EQ("abc", event.get_value("contents"));
    EXPECT_EQ("field_map.txt", event.get_value("KEY"));
    EXPECT_EQ("CONTENTS: abc, KEY: field_map.txt", event.all_values());
}

TEST(Event, MissingValueIsEmptyAndOutlivesTheEvent) {
    // get_value returns a reference, and this pointer is kept past the end of the event's scope.
    // The empty string for a missing key must therefore live outside the event; a reference to a
    // member or a temporary would dangle at the checks after the block.
    const std::string* missing = nullptr;
    {
        Event event = make_event(Event::CONNECT, {{"A", "x"}});
        missing = &event.get_value("nothing here");
        EXPECT_EQ("", *missing);
    }
    EXPECT_EQ("", *missing);
    EXPECT_EQ(0u, missing->size());
}

// The order comes from the sorted keys, not from insertion: B then A is written as "A: x, B: y". A
// key with an empty value still appears, so that text ends in a colon and a space.
TEST(Event, AllValuesFollowKeyOrder) {
    struct Case {
        std::map<std::string, std::string> values;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"CONNECTED", "1"}}, "CONNECTED: 1"},
        {{{"B", "y"}, {"A", "x"}}, "A: x, B: y"},
        {{{"TOPIC", "IBM|"}, {"DATAMODE", "1"}, {"SNAPSHOTMODE", "0"}},
         "DATAMODE: 1, SNAPSHOTMODE: 0, TOPIC: IBM|"},
        {{{"EMPTY", ""}, {"A", "x"}}, "A: x, EMPTY: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, make_event(Event::CONNECTION_CHANGED, c.values).all_values());
    }
}

TEST(Event, TypeNames) {
    // Values outside 0 to 13 have no name and come out as decimal text, negative ones included: 14
    // gives "14" and -3 gives "-3". The smallest int is spelled -2147483647 - 1 because 2147483648
    // does not fit in an int before the minus is applied.
    const std::vector<std::pair<int, std::string>> names = {
        {0, "STOP"},
        {1, "AUTHENTICATE"},
        {2, "CONNECTION_CHANGED"},
        {3, "CONNECTION_RECOVERY"},
        {4, "CONNECT"},
        {5, "DISCONNECT"},
        {6, "LOGIN"},
        {7, "SUBSCRIBE"},
        {8, "UNSUBSCRIBE"},
        {9, "REQUEST_FILE"},
        {10, "SNAPSHOT_COMPLETE"},
        {11, "RECOVER"},
        {12, "RECOVERY_COMPLETE"},
        {13, "REQUEST_SNAPSHOT"},
        {14, "14"},
        {-3, "-3"},
        {2147483647, "2147483647"},
        {-2147483647 - 1, "-2147483648"},
    };
    for (const auto& n : names) {
        EXPECT_EQ(n.second, Event::to_string(static_cast<Event::EventType>(n.first))) << n.first;
    }
}

TEST(Event, CopiesAreIndependentDeepCopies) {
    Event original = make_event(Event::RECOVER, {{"TOPIC", "A|"}}, Error(Error::INVALID, "no"));
    Event copy(original);
    EXPECT_EQ(original.id(), copy.id());
    EXPECT_EQ("A|", copy.get_value("topic"));
    EXPECT_EQ(original.error(), copy.error());

    Event assigned;
    assigned = original;
    // Resets the source after both a copy construction and an assignment were taken from it. The
    // checks below then show that type, values, error and id survive in the assigned event, and
    // the topic in the copy.
    original = Event();
    EXPECT_EQ(Event::STOP, original.type());
    EXPECT_FALSE(original.has_value("topic"));
    EXPECT_EQ(Event::RECOVER, assigned.type());
    EXPECT_EQ("A|", assigned.get_value("TOPIC"));
    EXPECT_EQ("TOPIC: A|", assigned.all_values());
    EXPECT_EQ(Error(Error::INVALID, "no"), assigned.error());
    EXPECT_EQ("00010203-0405-0607-0809-0a0b0c0d0e0f", assigned.id());
    EXPECT_EQ("A|", copy.get_value("TOPIC"));
}

namespace {

// Filled by record during the callback. The topic and type are copied out while the event is
// alive; the pointer is kept just to compare addresses, so it is not dereferenced later.
struct Seen {
    int calls = 0;
    const Event* event = nullptr;
    std::string topic;
    Event::EventType type = Event::STOP;
};

// The closure must point to a live Seen, since the void pointer is cast back without a check.
// Incrementing the count, instead of setting a flag, lets the test tell one call from two.
void record(const Event& event, void* closure) {
    auto* seen = static_cast<Seen*>(closure);
    ++seen->calls;
    seen->event = &event;
    seen->topic = event.get_value("topic");
    seen->type = event.type();
}

}  // namespace

TEST(Event, InvokeCallbackPassesEventAndClosure) {
    Seen seen;
    EventHandler handler;
    handler.callback = &record;
    handler.closure = &seen;
    Event event = make_event(Event::UNSUBSCRIBE, {{"TOPIC", "X|"}}, Error::NoError, handler);
    event.invoke_callback();
    EXPECT_EQ(1, seen.calls);
    // Comparing addresses proves that the callback receives the very event it was invoked on, not
    // a temporary copy.
    EXPECT_EQ(&event, seen.event);
    EXPECT_EQ("X|", seen.topic);
    EXPECT_EQ(Event::UNSUBSCRIBE, seen.type);

    // A copy carries the same handler.
    Event copy(event);
    // The copied handler still points to the same Seen, so the count goes from 1 to 2, while the
    // event passed is now the copy.
    copy.invoke_callback();
    EXPECT_EQ(2, seen.calls);
    EXPECT_EQ(&copy, seen.event);
}

// A failed comparison shows what an Error or an Event says (code, text, type, values), not the
// bytes of the pointer it holds.
TEST(Printing, FailuresReadAsCodeAndText) {
    // EXPECT_NONFATAL_FAILURE passes when the inner assertion fails once and its message contains
    // the given substring. Here 8 is the numeric value of INVALID, followed by the quoted text.
    EXPECT_NONFATAL_FAILURE(
        EXPECT_EQ(Error(Error::INVALID, "Must be logged in before subscribing"), Error::NoError),
        "8 \"Must be logged in before subscribing\"");
    EXPECT_NONFATAL_FAILURE(EXPECT_NE(Error::NoError, Error()), "0 \"\"");
    // The left side is a cast from 7, so googletest adds a "Which is:" line with the printed
    // value, and that must be the name SUBSCRIBE, not the number.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(static_cast<Event::EventType>(7), Event::UNSUBSCRIBE),
                            "Which is: SUBSCRIBE");

    const Event refused = make_event(Event::SUBSCRIBE, {{"TOPIC", "7|EQ|"}, {"DATAMODE", "0"}},
                                     Error(Error::EXTERNAL_ERROR, "refused"));
    // The form is type name, error code, quoted error text, then the values in braces in key
    // order. 13 is EXTERNAL_ERROR, and DATAMODE precedes TOPIC although it was given second. The
    // request id is left out.
    EXPECT_EQ("SUBSCRIBE 13 \"refused\" {DATAMODE: 0, TOPIC: 7|EQ|}",
              ::testing::PrintToString(refused));
    EXPECT_EQ("STOP 0 \"\" {}", ::testing::PrintToString(Event()));
}
