// Every JSON message of the authentication server and the control channel:
// the exact text of each request and the reading of each reply.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "json/JsonMessages.h"

using Norvane::Quessel::Error;
using Norvane::Quessel::QXConsumer;
namespace jm = Norvane::Quessel::JsonMessages;

namespace {

// The same stamp is spelled out again in base(), and the two must change together.
const std::string kStamp = "20221115T093000";

// Returns the start of a message without its closing brace, so a caller adds either "}" or a
// comma, further members and the brace. The first raw string ends with the quote that opens the
// type's value, and the second begins with the quote that closes it. The type is inserted
// unescaped, so it must be plain text.
std::string base(const std::string& type) {
    return R"({"message_type":")" + type +
           R"(","protocol_version":2,"message_timestamp":"20221115T093000")";
}

// Fixes the timestamp while the concrete type is known, then hands the message over as a pointer
// to the base class. Callers from here on use only that pointer, so serialize and deserialize have
// to dispatch to the derived class for its own members to appear.
template <typename T>
std::unique_ptr<jm::JsonMessage> stamped(std::unique_ptr<T> message) {
    message->message_timestamp = kStamp;
    return message;
}

// Holds a factory and not a message, because a vector filled from a braced list copies its
// elements and a unique_ptr cannot be copied. It also means each message is built only when its
// case runs.
struct RequestCase {
    const char* name;
    std::function<std::unique_ptr<jm::JsonMessage>()> make;
    std::string text;
};

}  // namespace

TEST(JsonRequests, ExactText) {
    // The texts are compared whole, so a changed key order, an added blank or a number in place of
    // a string fails. The expected text is written out by hand and not built from the message's
    // members.
    const std::vector<RequestCase> cases = {
        {"login", [] { return stamped(std::make_unique<jm::LoginRequest>()); },
         base("login_request") + "}"},
        {"logout", [] { return stamped(std::make_unique<jm::LogoutRequest>()); },
         base("logout_request") + "}"},
        {"heartbeat", [] { return stamped(std::make_unique<jm::Heartbeat>()); },
         base("heartbeat") + "}"},
        {"endpoints", [] { return stamped(std::make_unique<jm::EndpointsRequest>()); },
         base("endpoints_request") + "}"},
        {"endpoints in-house",
         [] {
             auto m = std::make_unique<jm::EndpointsRequest>();
             // This key is written only when the flag is true: the plain endpoints case above
             // expects no inhouse_request at all, not a false one.
             m->inhouse_request = true;
             return stamped(std::move(m));
         },
         base("endpoints_request") + R"(,"inhouse_request":true})"},
        {"public key", [] { return stamped(std::make_unique<jm::PublicKeyMessage>("04a1ff")); },
         base("public_key") + R"(,"public_key":"04a1ff","error":""})"},
        {"public key empty", [] { return stamped(std::make_unique<jm::PublicKeyMessage>()); },
         base("public_key") + R"(,"public_key":"","error":""})"},
        {"authentication",
         [] {
             // The first argument goes to "iv" and the second to "payload". Both are strings, so
             // swapping them would still compile; the different values here expose it.
             return stamped(std::make_unique<jm::AuthenticationRequest>(
                 "000102030405060708090a0b0c0d0e0f", "deadbeef"));
         },
         base("authentication_request") +
             R"(,"iv":"000102030405060708090a0b0c0d0e0f","payload":"deadbeef"})"},
        {"configuration",
         [] { return stamped(std::make_unique<jm::ConfigurationRequest>("field_map.txt")); },
         base("configuration_request") + R"(,"key":"field_map.txt"})"},
        {"subscribe snapshot canned compressed",
         [] {
             // The enumerators and the flag become text: SNAPSHOT and true are each written as
             // "Y", and CANNED as "CANNED".
             return stamped(std::make_unique<jm::SubscribeRequest>("IBM|", QXConsumer::SNAPSHOT,
                                                                   QXConsumer::CANNED, true));
         },
         base("subscribe_request") +
             R"(,"topic":"IBM|","snapshot_required":"Y","data_mode":"CANNED","compress":"Y"})"},
        {"subscribe plain",
         [] {
             // The opposite choices: both switches are written as "N" and not left out, and
             // REAL_TIME is shortened to "RT".
             return stamped(std::make_unique<jm::SubscribeRequest>("A.B", QXConsumer::NO_SNAPSHOT,
                                                                   QXConsumer::REAL_TIME, false));
         },
         base("subscribe_request") +
             R"(,"topic":"A.B","snapshot_required":"N","data_mode":"RT","compress":"N"})"},
        {"subscribe out-of-range modes",
         [] {
             // Values that name no enumerator must still give well-formed JSON. An unknown
             // snapshot mode counts as no snapshot, "N", and an unknown data mode gives an empty
             // string.
             return stamped(std::make_unique<jm::SubscribeRequest>(
                 "T", static_cast<QXConsumer::SnapshotMode>(2),
                 static_cast<QXConsumer::DataMode>(7), false));
         },
         base("subscribe_request") +
             R"(,"topic":"T","snapshot_required":"N","data_mode":"","compress":"N"})"},
        {"subscribe negative data mode",
         [] {
             // A value below the range is as unknown as one above it. Checking only the upper
             // bound would let -1 through.
             return stamped(std::make_unique<jm::SubscribeRequest>(
                 "T", QXConsumer::SNAPSHOT, static_cast<QXConsumer::DataMode>(-1), true));
         },
         base("subscribe_request") +
             R"(,"topic":"T","snapshot_required":"Y","data_mode":"","compress":"Y"})"},
        {"snapshot delayed",
         [] { return stamped(std::make_unique<jm::SnapshotRequest>("X|", QXConsumer::DELAYED)); },
         base("snapshot_request") + R"(,"topic":"X|","data_mode":"DL"})"},
        {"time recovery",
         [] {
             // The epochs are 64-bit integers in the constructor but quoted decimal strings in the
             // JSON, so -5 is written as "-5".
             return stamped(
                 std::make_unique<jm::TimeRecoveryRequest>("R|", -5, 1234, QXConsumer::REAL_TIME));
         },
         base("time_recovery_request") +
             R"(,"topic":"R|","start_epoch":"-5","end_epoch":"1234","data_mode":"RT"})"},
        {"time recovery limits",
         [] {
             // Both ends of the 64-bit range must keep every digit. The minimum is the awkward
             // one: its positive counterpart does not fit the type, so a conversion that negates
             // first would overflow.
             return stamped(std::make_unique<jm::TimeRecoveryRequest>(
                 "R|", std::numeric_limits<std::int64_t>::min(),
                 std::numeric_limits<std::int64_t>::max(), QXConsumer::CANNED));
         },
         base("time_recovery_request") +
             R"(,"topic":"R|","start_epoch":"-9223372036854775808","end_epoch":"9223372036854775807","data_mode":"CANNED"})"},
        {"topic needing escapes",
         [] {
             return stamped(std::make_unique<jm::SnapshotRequest>(
                 std::string("q\"b\\s\t\x1f/\0tail", 13), QXConsumer::REAL_TIME));
         },
         base("snapshot_request") + R"(,"topic":"q\"b\\s\t\u001F/","data_mode":"RT"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.make()->serialize()) << c.name;
    }
}

TEST(JsonRequests, ReplyClassesWriteTheirKeysInOrder) {
    // Only the first and last of the class's own members are set, so the six between them show
    // that an empty string is still written with its key, in its fixed place.
    jm::EndpointsResponse endpoints;
    endpoints.message_timestamp = kStamp;
    endpoints.broadcast_host = "tcp://h:1";
    endpoints.orvo_auth_service = "443";
    EXPECT_EQ(base("endpoints_response") +
                  R"(,"broadcast_host":"tcp://h:1","broadcast_control":"","broadcast_recovery":"",)"
                  R"("broadcast_snapshot":"","otp_auth_host":"","otp_auth_service":"",)"
                  R"("orvo_auth_host":"","orvo_auth_service":"443"})",
              endpoints.serialize());

    // An empty error is written too, unlike the in-house flag of the endpoints request, which
    // disappears when false.
    jm::KeyExchangeComplete complete;
    complete.message_timestamp = kStamp;
    EXPECT_EQ(base("key_exchange_complete") + R"(,"error":""})", complete.serialize());

    jm::AuthenticationResponse response;
    response.message_timestamp = kStamp;
    response.connection_id = "c";
    EXPECT_EQ(
        base("authentication_response") + R"(,"error":"","connection_id":"c","expire_time":""})",
        response.serialize());
}

TEST(JsonRequests, RequestsReadBackWhatTheyWrite) {
    // Built without a fixed stamp: the timestamp is one of the members that must travel through
    // the text.
    jm::TimeRecoveryRequest sent("R|", -5, 1234, QXConsumer::DELAYED);
    // Each argument differs from the sender's, so equal texts afterwards can only come from
    // reading the members back. A member that was written but not read would keep its starting
    // value and show up here.
    jm::TimeRecoveryRequest received("", 0, 0, QXConsumer::REAL_TIME);
    ASSERT_EQ(Error::NoError, received.deserialize(sent.serialize()));
    EXPECT_EQ(sent.serialize(), received.serialize());
    // The member holds the decimal text itself, not a number, and data_mode below likewise holds
    // "DL" and not the enumerator.
    EXPECT_EQ("-5", received.start_epoch);
    EXPECT_EQ("DL", received.data_mode);

    // The same check with all four arguments opposed, so both "Y" values must replace an "N".
    jm::SubscribeRequest subscribe("IBM|", QXConsumer::SNAPSHOT, QXConsumer::CANNED, true);
    jm::SubscribeRequest into("", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false);
    ASSERT_EQ(Error::NoError, into.deserialize(subscribe.serialize()));
    EXPECT_EQ(subscribe.serialize(), into.serialize());
}

// ---------------------------------------------------------------------------
// Replies. Each kind of message lists its members as text, base members first.

namespace {

// Lets one table test different message classes: make builds the message behind a base pointer,
// and members turns it back into a list of strings that can be compared in one step. Both
// functions of a Kind must name the same class, because with_base casts without a check.
struct Kind {
    const char* name;
    std::function<std::unique_ptr<jm::JsonMessage>()> make;
    std::function<std::vector<std::string>(const jm::JsonMessage&)> members;
};

// This order is the one the expected lists follow: type, version, timestamp. The version becomes
// text to fit a list of strings, so 2 is compared as "2".
std::vector<std::string> base_members(const jm::JsonMessage& m) {
    return {m.message_type, std::to_string(m.protocol_version), m.message_timestamp};
}

// Puts the class's own members after the base ones. The static_cast is unchecked, so the message
// must really be a T. Callers name T explicitly because it cannot be deduced from a lambda passed
// as a std::function.
template <typename T>
std::vector<std::string> with_base(const jm::JsonMessage& m,
                                   std::function<std::vector<std::string>(const T&)> own) {
    std::vector<std::string> all = base_members(m);
    for (auto& s : own(static_cast<const T&>(m)))
        all.push_back(s);
    return all;
}

// The eight strings come in the order the class serializes them. Expected lists are positional, so
// a new member must be added at the same place in every endpoints_response case.
const Kind kEndpoints = {
    "endpoints_response", [] { return stamped(std::make_unique<jm::EndpointsResponse>()); },
    [](const jm::JsonMessage& m) {
        return with_base<jm::EndpointsResponse>(m, [](const jm::EndpointsResponse& r) {
            return std::vector<std::string>{
                r.broadcast_host, r.broadcast_control, r.broadcast_recovery, r.broadcast_snapshot,
                r.otp_auth_host,  r.otp_auth_service,  r.orvo_auth_host,     r.orvo_auth_service};
        });
    }};

// The key comes before the error, so a refusal from the server shows as an empty fourth entry and
// a filled fifth.
const Kind kPublicKey = {
    "public_key", [] { return stamped(std::make_unique<jm::PublicKeyMessage>()); },
    [](const jm::JsonMessage& m) {
        return with_base<jm::PublicKeyMessage>(m, [](const jm::PublicKeyMessage& r) {
            return std::vector<std::string>{r.public_key, r.error};
        });
    }};

const Kind kKeyExchange = {
    "key_exchange_complete", [] { return stamped(std::make_unique<jm::KeyExchangeComplete>()); },
    [](const jm::JsonMessage& m) {
        return with_base<jm::KeyExchangeComplete>(
            m, [](const jm::KeyExchangeComplete& r) { return std::vector<std::string>{r.error}; });
    }};

// Here the error comes first, ahead of connection_id and expire_time, as in the serialized text.
const Kind kAuthentication = {
    "authentication_response",
    [] { return stamped(std::make_unique<jm::AuthenticationResponse>()); },
    [](const jm::JsonMessage& m) {
        return with_base<jm::AuthenticationResponse>(m, [](const jm::AuthenticationResponse& r) {
            return std::vector<std::string>{r.error, r.connection_id, r.expire_time};
        });
    }};

// The flag is spelled as text only to fit the list. It starts false, so "false" in a case can mean
// read as false or left alone; a separate test below tells these apart.
const Kind kEndpointsRequest = {
    "endpoints_request", [] { return stamped(std::make_unique<jm::EndpointsRequest>()); },
    [](const jm::JsonMessage& m) {
        return with_base<jm::EndpointsRequest>(m, [](const jm::EndpointsRequest& r) {
            return std::vector<std::string>{r.inhouse_request ? "true" : "false"};
        });
    }};

// Built with empty strings, so any text found in iv or payload afterwards was read from the JSON.
const Kind kAuthenticationRequest = {
    "authentication_request",
    [] { return stamped(std::make_unique<jm::AuthenticationRequest>("", "")); },
    [](const jm::JsonMessage& m) {
        return with_base<jm::AuthenticationRequest>(m, [](const jm::AuthenticationRequest& r) {
            return std::vector<std::string>{r.iv, r.payload};
        });
    }};

// The members are given for refused texts too: they are then the starting values, which proves
// that nothing was half applied. The kind is a pointer to one of the constants above.
struct ReplyCase {
    const Kind* kind;
    std::string text;
    bool ok;
    std::vector<std::string> members;
};

using V = std::vector<std::string>;

}  // namespace

TEST(JsonReplies, ParsingTable) {
    // Expected wherever a reply carries no timestamp: the message keeps the one stamped() gave it.
    const std::string s = kStamp;
    // A missing or mistyped member keeps its starting value. With host "h", a numeric control 7001
    // and service "s", the endpoints list is the three base members, "h", six empty strings and
    // "s". A foreign message_type is stored and not refused, so whoever reads a reply has to
    // compare the type itself. A filled error member still parses successfully: it is the server's
    // answer, not a parsing failure.
    const std::vector<ReplyCase> cases = {
        // Endpoints response: full, partial, mistyped, malformed.
        {&kEndpoints,
         R"({"message_type":"endpoints_response","protocol_version":2,"message_timestamp":"20240101T000000",)"
         R"("broadcast_host":"tcp://b:7000","broadcast_control":"tcp://b:7001","broadcast_recovery":"tcp://b:7002",)"
         R"("broadcast_snapshot":"tcp://b:7003","otp_auth_host":"otp.example","otp_auth_service":"443",)"
         R"("orvo_auth_host":"orvo.example","orvo_auth_service":"https"})",
         true,
         V{"endpoints_response", "2", "20240101T000000", "tcp://b:7000", "tcp://b:7001",
           "tcp://b:7002", "tcp://b:7003", "otp.example", "443", "orvo.example", "https"}},
        {&kEndpoints, R"({"broadcast_host":"h","broadcast_control":7001,"orvo_auth_service":"s"})",
         true, V{"endpoints_response", "2", s, "h", "", "", "", "", "", "", "s"}},
        {&kEndpoints, R"({"broadcast_host":["h"],"otp_auth_host":{},"orvo_auth_host":false})", true,
         V{"endpoints_response", "2", s, "", "", "", "", "", "", "", ""}},
        {&kEndpoints, R"({"broadcast_host":"h")", false,
         V{"endpoints_response", "2", s, "", "", "", "", "", "", "", ""}},
        {&kEndpoints, R"(["broadcast_host","h"])", false,
         V{"endpoints_response", "2", s, "", "", "", "", "", "", "", ""}},

        // Public key: the server's key, its refusal, a foreign type name.
        {&kPublicKey, R"({"message_type":"public_key","public_key":"04ab","error":""})", true,
         V{"public_key", "2", s, "04ab", ""}},
        {&kPublicKey, R"({"message_type":"public_key","error":"bad curve"})", true,
         V{"public_key", "2", s, "", "bad curve"}},
        {&kPublicKey, R"({"message_type":"key_exchange_complete","public_key":1})", true,
         V{"key_exchange_complete", "2", s, "", ""}},
        {&kPublicKey, "", false, V{"public_key", "2", s, "", ""}},
        {&kPublicKey, "null", false, V{"public_key", "2", s, "", ""}},

        // Key exchange complete.
        {&kKeyExchange, R"({"message_type":"key_exchange_complete","error":""})", true,
         V{"key_exchange_complete", "2", s, ""}},
        {&kKeyExchange, R"({"error":"key rejected","protocol_version":3})", true,
         V{"key_exchange_complete", "3", s, "key rejected"}},
        {&kKeyExchange, R"({"error":null})", true, V{"key_exchange_complete", "2", s, ""}},
        {&kKeyExchange, R"({"error":"x"} trailing)", false, V{"key_exchange_complete", "2", s, ""}},

        // Authentication response.
        {&kAuthentication,
         R"({"message_type":"authentication_response","protocol_version":2,"message_timestamp":"20240101T000000",)"
         R"("error":"","connection_id":"00010203-0405-0607-0809-0a0b0c0d0e0f","expire_time":"20240102T000000"})",
         true,
         V{"authentication_response", "2", "20240101T000000", "",
           "00010203-0405-0607-0809-0a0b0c0d0e0f", "20240102T000000"}},
        {&kAuthentication,
         R"({"error":"token expired","connection_id":"c","expire_time":17040672})", true,
         V{"authentication_response", "2", s, "token expired", "c", ""}},
        {&kAuthentication, R"({"connection_id":"ab\u0000cd","connection_id":"second"})", true,
         V{"authentication_response", "2", s, "", "ab", ""}},
        {&kAuthentication, R"({"error":"unterminated)", false,
         V{"authentication_response", "2", s, "", "", ""}},
        {&kAuthentication, "\"authentication_response\"", false,
         V{"authentication_response", "2", s, "", "", ""}},

        // Endpoints request, as read back: only a JSON boolean sets the flag.
        {&kEndpointsRequest, R"({"inhouse_request":true})", true,
         V{"endpoints_request", "2", s, "true"}},
        {&kEndpointsRequest, R"({"inhouse_request":false})", true,
         V{"endpoints_request", "2", s, "false"}},
        {&kEndpointsRequest, R"({"inhouse_request":"true"})", true,
         V{"endpoints_request", "2", s, "false"}},
        {&kEndpointsRequest, R"({"inhouse_request":1})", true,
         V{"endpoints_request", "2", s, "false"}},

        // Authentication request, as read back.
        {&kAuthenticationRequest, R"({"iv":"00ff","payload":"beef"})", true,
         V{"authentication_request", "2", s, "00ff", "beef"}},
        {&kAuthenticationRequest, R"({"iv":0,"payload":"beef"})", true,
         V{"authentication_request", "2", s, "", "beef"}},
    };
    // The index goes into every failure message, since many cases share a kind and its name would
    // not tell them apart.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ReplyCase& c = cases[i];
        // A new message for each case, so nothing read by one case can satisfy the next.
        auto message = c.kind->make();
        const Error error = message->deserialize(c.text);
        if (c.ok) {
            EXPECT_EQ(Error::NoError, error) << c.kind->name << " case " << i;
        } else {
            EXPECT_EQ(Error::INVALID, error.code()) << c.kind->name << " case " << i;
            // The text can be compared unchanged because the refused texts in this table are short
            // and printable. Long or unprintable input would be cut or escaped in the description.
            EXPECT_EQ("Could not parse json message: " + c.text, error.description());
        }
        // Checked after failures as well: the text {"broadcast_host":"h" lacks only its closing
        // brace, yet "h" must not be stored.
        EXPECT_EQ(c.members, c.kind->members(*message)) << c.kind->name << " case " << i;
    }
}

// Starts from true, unlike the table above, so a flag that was kept can be told from one reset to
// its default. The string "N" leaves it true.
TEST(JsonReplies, EndpointsRequestFlagIsKeptWhenMistyped) {
    jm::EndpointsRequest request;
    request.inhouse_request = true;
    ASSERT_EQ(Error::NoError, request.deserialize(R"({"inhouse_request":"N"})"));
    EXPECT_TRUE(request.inhouse_request);
    // A real JSON false does clear the flag, so an earlier true does not stick when the same
    // message reads a second text.
    ASSERT_EQ(Error::NoError, request.deserialize(R"({"inhouse_request":false})"));
    EXPECT_FALSE(request.inhouse_request);
}
