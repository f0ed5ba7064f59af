// Endpoint discovery: the response's checks and what is stored, the override file, the
// authentication server asked over TCP, and the replay URL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "auth/BlockingTcpClient.h"
#include "channels/HostPort.h"
#include "support/AuthTestSupport.h"
#include "testservers/JsonText.h"
#include "zarn/zarn_text.h"

namespace Norvane::Quessel {
namespace {

using TestServers::AuthServer;
using TestServers::json_object_text;

using Members = std::vector<std::pair<std::string, std::string>>;

// The baseline response: eight members that parse together, so a test can change one and know what
// caused a refusal. The order matters to ValidResponseReplacesEverything, which reaches the last
// member, orvo_auth_service, through back(). The two broadcast literals show both host forms with
// a port, an IPv4 address and a bracketed IPv6 one, while the auth hosts carry neither scheme nor
// port.
Members good_members() {
    return {{"broadcast_host", "tcp://bc.example"},
            {"broadcast_control", "tcp://bc.example:7001"},
            {"broadcast_recovery", "tcp://10.1.2.3:7002"},
            {"broadcast_snapshot", "tcp://[::1]:7003"},
            {"otp_auth_host", "otp.example.com"},
            {"otp_auth_service", "api/v1/otp-login"},
            {"orvo_auth_host", "192.0.2.7"},
            {"orvo_auth_service", "session/token"}};
}

// Copies good_members, overwrites the value under the given key and turns the result into JSON
// text. The key has to be spelled as in good_members: one that matches nothing changes nothing,
// and the test would then run on the plain good response.
std::string response_with(const std::string& key, const std::string& value) {
    Members members = good_members();
    for (auto& member : members) {
        if (member.first == key) {
            member.second = value;
        }
    }
    return json_object_text("endpoints_response", members);
}

// Adds nothing to AuthTest but a suite name of its own; info_, env_ and dir_ come from the base.
// googletest builds a new fixture object for each TEST_F, and the tests depend on starting fresh:
// they compare the server's connection count with absolute numbers such as 0 and 1.
class EndpointsTest : public AuthTest {};

// Parses a complete response, then one with the three optional endpoints left out, on the same
// object. The second half shows that a response replaces the stored set as a whole instead of
// being merged into it.
TEST_F(EndpointsTest, ValidResponseReplacesEverything) {
    // The value passed is the one good_members already holds, so this is the unchanged good
    // response.
    const std::string response = response_with("orvo_auth_service", "session/token");
    ASSERT_EQ(info_->parse_endpoints_response(response), Error::NoError);
    std::string text;
    EXPECT_EQ(info_->get_control_endpoint(), "tcp://bc.example:7001");
    // The control endpoint is mandatory and returned directly. The optional endpoints have getters
    // that return whether there is one and fill the argument, so the result is asserted before the
    // text is compared.
    ASSERT_TRUE(info_->get_market_data_host(text));
    EXPECT_EQ(text, "tcp://bc.example");
    ASSERT_TRUE(info_->get_recovery_endpoint(text));
    EXPECT_EQ(text, "tcp://10.1.2.3:7002");
    ASSERT_TRUE(info_->get_snapshot_endpoint(text));
    EXPECT_EQ(text, "tcp://[::1]:7003");

    // A later response without the optional endpoints drops them.
    Members members;
    // Keeps the four auth members and broadcast_control, five in total; 9 is the length of
    // "broadcast". The loop preserves the order, so back() below is still orvo_auth_service.
    for (const auto& m : good_members()) {
        if (m.first.compare(0, 9, "broadcast") != 0 || m.first == "broadcast_control") {
            members.push_back(m);
        }
    }
    members.back().second = "session/token";
    ASSERT_EQ(info_->parse_endpoints_response(json_object_text("endpoints_response", members)),
              Error::NoError);
    // A marker value: a getter that returns false must leave its argument alone, so the marker has
    // to survive the three calls below.
    text = "unchanged";
    EXPECT_FALSE(info_->get_market_data_host(text));
    EXPECT_FALSE(info_->get_recovery_endpoint(text));
    EXPECT_FALSE(info_->get_snapshot_endpoint(text));
    EXPECT_EQ(text, "unchanged");
}

// An IPv6 address goes in brackets in every broadcast endpoint, with the port after them (the
// market-data host without one), and is stored as given.
TEST_F(EndpointsTest, IPv6EndpointsInBracketsAreAccepted) {
    // Each row replaces one endpoint of the good response. Between them they cover a compressed
    // address, one with eight full groups, one ending in dotted IPv4 form, a link-local address
    // without a zone id, and 65535, the highest port.
    const struct {
        std::string key;
        std::string value;
    } cases[] = {
        {"broadcast_control", "tcp://[2001:db8::5]:7001"},
        {"broadcast_host", "tcp://[::1]"},
        {"broadcast_host", "tcp://[fd00:1:2:3:4:5:6:7]"},
        {"broadcast_recovery", "tcp://[::ffff:10.1.2.3]:7002"},
        {"broadcast_snapshot", "tcp://[fe80::1]:65535"},
    };
    for (const auto& c : cases) {
        // The rounds share one object, so a refusal has to end the test here: the getters below
        // would otherwise answer with the endpoints of an earlier round.
        ASSERT_EQ(info_->parse_endpoints_response(response_with(c.key, c.value)), Error::NoError)
            << c.key << " = " << c.value;
        // Declared inside the loop so that it starts empty each round. A getter that fails then
        // leaves a text that cannot equal the expected value.
        std::string stored;
        if (c.key == "broadcast_control") {
            stored = info_->get_control_endpoint();
        } else if (c.key == "broadcast_host") {
            EXPECT_TRUE(info_->get_market_data_host(stored));
        } else if (c.key == "broadcast_recovery") {
            EXPECT_TRUE(info_->get_recovery_endpoint(stored));
        } else {
            // The last branch takes whatever key is left, which is broadcast_snapshot in this
            // table. A row with a new key needs its own branch, or it would be compared with the
            // snapshot endpoint.
            EXPECT_TRUE(info_->get_snapshot_endpoint(stored));
        }
        EXPECT_EQ(stored, c.value) << c.key;
    }
}

// One rule for a host, wherever it is given: the services' hosts and the broadcast endpoints (from
// the server or the override file) and the host given to authenticate take and refuse the same
// names, for the same reason. A final dot makes a name fully qualified; '_' is found in names
// that resolve (service and container names), though not in names of machines.
TEST_F(EndpointsTest, EveryHostFollowsOneRule) {
    // These reasons are compared in full, so a change of wording in the host check has to be made
    // here too, and in the tests below that spell out the same sentences.
    const std::string form =
        "a host name is labels of letters, digits, '-' and '_' joined by dots (one more dot may "
        "end it), no label empty or beginning or ending with '-'";
    const std::string four_numbers =
        "an IPv4 address must be four decimal numbers from 0 to 255 without leading zeros, as in "
        "127.0.0.91";
    const std::string too_long = "a host name must be at most 253 characters long";
    const std::string label =
        "each label of a host name (the parts between dots) must be at most 63 characters long";
    const std::string control =
        "the host must not hold white space, a NUL or another control character";
    // Exactly at the limit: 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters. The row with a dot
    // added is accepted at 254, so the final dot does not count. The row with "e" added is refused
    // at 254 although its last label has just 62 characters, so the total length alone is at
    // fault.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    // Number labels are fine in front of a name (1.2.3.4.example), but a host made up of nothing
    // but numbers is judged as an IPv4 address, even with a final dot or five parts. The non-ASCII
    // name is split into two literals because a hex escape takes in all hex digits that follow:
    // "\xbc" directly before "cher" would swallow the 'c'.
    const struct {
        std::string host;
        std::string why;  // "" when every place takes it
    } cases[] = {
        {"otp.example.com", ""},
        {"otp.example.com.", ""},
        {"localhost.", ""},
        {"otp_1.example", ""},
        {"_session._tcp.example", ""},
        {"a", ""},
        {"1.example", ""},
        {"1.2.3.4.example", ""},
        {"xn--bcher-kva.example", ""},
        {"192.0.2.7", ""},
        {longest, ""},
        {longest + ".", ""},
        {std::string(63, 'a') + ".example", ""},
        {"otp..example", form},
        {".otp.example", form},
        {"otp.example..", form},
        {".", form},
        {"-otp.example", form},
        {"otp-.example", form},
        {"otp.-example", form},
        {"otp!.example", form},
        {"user@otp.example", form},
        {"otp.example/path", form},
        {"*", form},
        {"eth0;otp.example", form},
        {"b\xc3\xbc"
         "cher.example",
         form},
        {"127.0.0.1.", four_numbers},
        // More than four numbers: no address, and no name that a name server holds.
        {"1.2.3.4.5", four_numbers},
        {"127.0.0.1.5", four_numbers},
        {"0x7f.0.0.1.5", four_numbers},
        {"127.1", four_numbers},
        {"0x7f00005b.", four_numbers},
        {longest + "e", too_long},
        {std::string(64, 'a') + ".example", label},
        {"otp example", control},
    };
    // Runs each host through seven places: the six members of a response and the host:port text
    // that BlockingTcpClient splits. A host added to the table is thereby checked everywhere, and
    // its reason has to read the same in all of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Wraps the host in the form its key expects: bare for the services, with scheme and port
        // for three broadcast endpoints, with the scheme alone for the market-data host. What
        // differs in the error is the middle part, "blamed"; the reason after it comes from the
        // host's row.
        const struct {
            std::string key;
            std::string value;
            std::string blamed;
        } places[] = {
            {"otp_auth_host", c.host, " is not a host name or address: "},
            {"orvo_auth_host", c.host, " is not a host name or address: "},
            {"broadcast_control", "tcp://" + c.host + ":7001", " is not tcp://host:port: "},
            {"broadcast_host", "tcp://" + c.host, " is not tcp://host: "},
            {"broadcast_recovery", "tcp://" + c.host + ":7002", " is not tcp://host:port: "},
            {"broadcast_snapshot", "tcp://" + c.host + ":7003", " is not tcp://host:port: "},
        };
        for (const auto& place : places) {
            // An expectation that does not stop the test, so one place that departs from the rule
            // does not hide the others. The key is added to the message, and the trace above
            // supplies the host.
            EXPECT_EQ(info_->parse_endpoints_response(response_with(place.key, place.value)),
                      c.why.empty() ? Error::NoError
                                    : Error(Error::INVALID,
                                            "Invalid response from authentication server: \"" +
                                                place.key + "\"" + place.blamed + c.why))
                << place.key;
        }
        std::string host;
        std::string port;
        // The host for authenticate arrives joined with a port, so a valid port 7000 is added to
        // leave the host as the one possible cause of refusal. The expected text quotes the input
        // through HostPort::shown itself, so this test does not fix how that function displays it.
        EXPECT_EQ(BlockingTcpClient::split_host_port(c.host + ":7000", host, port),
                  c.why.empty()
                      ? Error::NoError
                      : Error(Error::INVALID,
                              "Invalid host " + HostPort::shown(c.host + ":7000") + ": " + c.why));
    }
}

// Every value decides where something goes: each malformed one is refused with the server
// blamed, the key and why (the value itself shown only in the form that works, as address
// characters), and leaves the earlier endpoints as they were.
TEST_F(EndpointsTest, MissingOrMalformedValuesAreRefused) {
    // Stores a good set first, since the loop checks after each refusal that the control endpoint
    // is still the one from here. Asserted, because without it that check would have nothing to
    // compare with.
    ASSERT_EQ(info_->parse_endpoints_response(response_with("orvo_auth_service", "s")),
              Error::NoError);
    // The leading space belongs to the text: these parts are appended directly after the closing
    // quote of the key.
    const std::string missing = " is missing, empty or not a string";
    const std::string endpoint = " is not tcp://host:port: ";
    const std::string host = " is not tcp://host: ";
    const std::string bad_port = "the port must be a number from 1 to 65535";
    const std::string no_address = "the brackets must hold an IPv6 address, without a zone id";
    const std::string no_tcp = "it must begin with tcp://";
    const std::string no_scheme =
        "the host is written without a scheme (such as tcp:// or https://)";
    // Two texts for an unwanted port, because the reason differs: the market-data host gets its
    // ports added later, while a service is reached on 443.
    const std::string with_port = "it takes no port (the data ports are added to it)";
    const std::string service_port = "it takes no port (the service is reached on port 443)";
    const std::string four_numbers =
        "an IPv4 address must be four decimal numbers from 0 to 255 without leading zeros, as in "
        "127.0.0.91";
    const std::string not_host = " is not a host name or address: ";
    const std::string control =
        "the host must not hold white space, a NUL or another control character";
    const std::string too_long = "a host name must be at most 253 characters long";
    const std::string label =
        "each label of a host name (the parts between dots) must be at most 63 characters long";
    const std::string name_form =
        "a host name is labels of letters, digits, '-' and '_' joined by dots (one more dot may "
        "end it), no label empty or beginning or ending with '-'";
    const struct {
        std::string key;
        std::string value;
        std::string why;  // after the key
    } cases[] = {
        {"broadcast_control", "", missing},
        {"otp_auth_host", "", missing},
        {"otp_auth_service", "", missing},
        {"orvo_auth_host", "", missing},
        {"orvo_auth_service", "", missing},
        {"broadcast_control", "udp://bc.example:7001", endpoint + no_tcp},
        {"broadcast_control", "tcp://bc.example", endpoint + "the port is missing"},
        {"broadcast_control", "tcp://*:7001", endpoint + name_form},
        {"broadcast_control", "tcp://eth0;bc.example:7001", endpoint + name_form},
        {"broadcast_control", "tcp://:7001", endpoint + "the host must not be empty"},
        {"broadcast_control", "tcp://bc.example:7001:5", endpoint + bad_port},
        {"broadcast_control", "tcp://bc.example::7001", endpoint + bad_port},
        {"broadcast_control", "tcp://tcp://bc.example:7001",
         endpoint + no_scheme + ", as in tcp://bc.example:7001"},
        {"broadcast_recovery", "tcp://http://[::1]:7002",
         endpoint + no_scheme + ", as in tcp://[::1]:7002"},
        {"broadcast_snapshot", "tcp://https://bc.example",
         endpoint + no_scheme + ", and the port is missing"},
        {"broadcast_host", "tcp://tcp://bc.example", host + no_scheme + ", as in tcp://bc.example"},
        {"broadcast_host", "tcp://http://bc.example:7000", host + no_scheme + ", and " + with_port},
        {"broadcast_host", "tcp://bc.example:7000", host + with_port},
        {"broadcast_host", "bc.example", host + no_tcp},
        {"broadcast_host", "ipc:///tmp/x", host + no_tcp},
        {"broadcast_host", "tcp://", host + "the host must not be empty"},
        {"broadcast_recovery", "tcp://bc.example:0", endpoint + bad_port},
        {"broadcast_snapshot", "tcp://bc.example:70000", endpoint + bad_port},
        {"broadcast_snapshot", "tcp://bc.example:7003abc", endpoint + bad_port},
        {"broadcast_control", "tcp://::1:7001",
         endpoint + "an IPv6 address goes in brackets, as in tcp://[::1]:7001"},
        {"broadcast_control", "tcp://fe80::1%eth0:7001",
         endpoint + "an IPv6 address goes in brackets, without a zone id, as in "
                    "tcp://[fe80::1]:7001"},
        {"broadcast_recovery", "tcp://::1:\r\n",
         endpoint + "an IPv6 address goes in brackets, as in tcp://[::1]:<port>"},
        {"broadcast_control", "tcp://[1]:7001", endpoint + no_address},
        {"broadcast_control", "tcp://[::1]7001",
         endpoint + "the ']' must be followed by ':' and the port"},
        {"broadcast_host", "tcp://::1",
         host + "an IPv6 address goes in brackets, as in tcp://[::1]"},
        {"broadcast_host", "tcp://[::1::2]", host + no_address},
        {"broadcast_host", "tcp://[::1]:7000", host + with_port},
        {"broadcast_recovery", "tcp://[127.0.0.1]:7002", endpoint + no_address},
        {"broadcast_recovery", "tcp://[::1:7002", endpoint + "the '[' has no ']'"},
        {"broadcast_snapshot", "tcp://[fe80::1%eth0]:7003", endpoint + no_address},
        {"broadcast_snapshot", "tcp://[]:7003", endpoint + no_address},
        // Written as a URL or with a port, as the broadcast endpoints are: told so, with the
        // form that works when the rest is right.
        {"otp_auth_host", "otp.example.com:443",
         not_host + service_port + ", as in otp.example.com"},
        {"orvo_auth_host", "127.0.0.1:8443", not_host + service_port + ", as in 127.0.0.1"},
        {"otp_auth_host", "https://otp.example.com",
         not_host + no_scheme + ", as in otp.example.com"},
        {"orvo_auth_host", "https://session.example:443",
         not_host + no_scheme + ", and " + service_port + ", as in session.example"},
        {"otp_auth_host", "https://", not_host + no_scheme + ", and the host must not be empty"},
        {"otp_auth_host", "[::1]",
         not_host + "an IPv6 address goes without brackets here, as in ::1"},
        {"orvo_auth_host", "[2001:db8::5]:443", not_host + service_port + ", as in 2001:db8::5"},
        {"otp_auth_host", "[fe80::1%eth0]", not_host + no_address},
        {"otp_auth_host", "[::1", not_host + "the '[' has no ']'"},
        {"otp_auth_host", "[::1]x", not_host + "the ']' must end the host"},
        {"otp_auth_host", "otp.example.com/path", not_host + name_form},
        {"otp_auth_host", "user@otp.example.com", not_host + name_form},
        {"otp_auth_host", "-otp.example.com", not_host + name_form},
        {"otp_auth_host", "otp..example.com", not_host + name_form},
        {"orvo_auth_host", "fe80::1%eth0", not_host + "the address must have no zone id"},
        {"orvo_auth_host", "a b", not_host + control},
        {"otp_auth_host", std::string(250, 'a') + ".com", not_host + too_long},
        {"orvo_auth_host", "otp." + std::string(64, 'a') + ".example", not_host + label},
        // Read whole: control characters and white space, and names beyond their lengths.
        {"broadcast_control", "tcp://bc\texample:7001", endpoint + control},
        {"broadcast_host", "tcp://bc.example\n", host + control},
        {"broadcast_recovery", "tcp://bc example:7002", endpoint + control},
        {"broadcast_snapshot", "tcp://bc.example\x01:7003", endpoint + control},
        {"otp_auth_host", "otp.example\t", not_host + control},
        {"orvo_auth_host", "session\x7f.example", not_host + control},
        {"broadcast_host", "tcp://" + std::string(250, 'b') + ".com", host + too_long},
        {"broadcast_control", "tcp://" + std::string(100000, 'b') + ":7001", endpoint + too_long},
        {"broadcast_recovery", "tcp://bc." + std::string(64, 'b') + ".example:7002",
         endpoint + label},
        // Numbers that the C library reads as an IPv4 address, but not as one is written.
        {"broadcast_control", "tcp://2130706523:7001", endpoint + four_numbers},
        {"broadcast_host", "tcp://127.1", host + four_numbers},
        {"broadcast_recovery", "tcp://0x7f00005b:7002", endpoint + four_numbers},
        {"broadcast_snapshot", "tcp://010.0.0.1:7003", endpoint + four_numbers},
        {"otp_auth_host", "0x7f00005b", not_host + four_numbers},
        {"orvo_auth_host", "127.1", not_host + four_numbers},
        {"otp_auth_service", "otp login", " is not a URL path"},
        {"otp_auth_service", "otp\r\nX-Injected: 1", " is not a URL path"},
        {"otp_auth_service", "otp#fragment", " is not a URL path"},
        {"orvo_auth_service", "session?x=1", " is not a URL path"},
        {"orvo_auth_service", std::string("a\tb"), " is not a URL path"},
    };
    for (const auto& c : cases) {
        // Cleared for each row because some rows expect the same text, such as the two
        // broadcast_control rows with a bad port. A line left from the earlier one would satisfy
        // the log check of the later one.
        zarn_test::LogCapture::clear();
        const std::string text =
            "Invalid response from authentication server: \"" + c.key + "\"" + c.why;
        // The same text is expected twice, as the returned error and as a log line, so what the
        // caller sees and what the log says cannot drift apart.
        EXPECT_EQ(info_->parse_endpoints_response(response_with(c.key, c.value)),
                  Error(Error::INVALID, text))
            << c.key << " = " << c.value;
        EXPECT_TRUE(logged(text)) << c.key << " = " << c.value;
        // For the rows that malform broadcast_control, a value stored before the check was
        // finished would show up here.
        EXPECT_EQ(info_->get_control_endpoint(), "tcp://bc.example:7001");
    }
    // Mistyped values count as missing; text that is not one JSON object is not parsed.
    EXPECT_EQ(info_->parse_endpoints_response(
                  R"({"broadcast_control":7001,"otp_auth_host":"h","otp_auth_service":"s",)"
                  R"("orvo_auth_host":"h","orvo_auth_service":"s"})"),
              Error(Error::INVALID,
                    "Invalid response from authentication server: "
                    "\"broadcast_control\"" +
                        missing));
    // "[1]" is valid JSON but no object. For a server's answer the error quotes the text without a
    // position; line and column are given for the override file, as a later test checks.
    EXPECT_EQ(info_->parse_endpoints_response("[1]"),
              Error(Error::INVALID, "Could not parse json message: [1]"));
}

TEST_F(EndpointsTest, AskedFromTheServerOverTcp) {
    // The second argument is what the request reports as "inhouse_request", which is why true is
    // looked for below.
    ASSERT_EQ(info_->request_endpoints(env_->auth_host(), true), Error::NoError);
    EXPECT_EQ(info_->get_control_endpoint(), env_->options().broadcast_control);
    const auto received = env_->auth_server().received();
    // Asserted because received[0] is read next, and indexing an empty vector is undefined. The
    // size of 1 also shows that one discovery sends one request.
    ASSERT_EQ(received.size(), 1u);
    // The searched texts have no space after the colon, so they match the request only as long as
    // it is written as compact JSON.
    EXPECT_NE(received[0].find("\"message_type\":\"endpoints_request\""), std::string::npos);
    EXPECT_NE(received[0].find("\"inhouse_request\":true"), std::string::npos);
}

// With a usable override file no server is needed. The host passed lies under .invalid, a
// top-level domain reserved so that it does not resolve, so an attempt to ask it would fail
// instead of returning NoError; the test's own server must also have seen no connection.
TEST_F(EndpointsTest, OverrideFileTakesTheServersPlace) {
    // The file has to be in place before the call, since request_endpoints looks for it when it is
    // called.
    write_text("endpoints_override.cfg", env_->endpoints_json());
    ASSERT_EQ(info_->request_endpoints("unused.invalid:1", false), Error::NoError);
    EXPECT_EQ(info_->get_control_endpoint(), env_->options().broadcast_control);
    EXPECT_EQ(env_->auth_server().connections(), 0u);
    EXPECT_TRUE(logged("Overriding endpoints response with the contents of " + dir_ +
                       "/endpoints_override.cfg: " + env_->endpoints_json()));
}

// An empty file stands in for nothing: the log says that it is empty and which server is asked in
// its place, and that server's endpoints are the ones used.
TEST_F(EndpointsTest, AnEmptyOverrideFileIsToldAsEmptyAndTheServerIsAsked) {
    // Empty means zero bytes. A file holding just blanks is not treated this way:
    // AnOverrideFileThatIsNotJsonIsLocatedByLineAndColumn expects a parse error for it and no
    // request to the server.
    write_text("endpoints_override.cfg", "");
    ASSERT_EQ(info_->request_endpoints(env_->auth_host(), false), Error::NoError);
    EXPECT_EQ(info_->get_control_endpoint(), env_->options().broadcast_control);
    EXPECT_EQ(env_->auth_server().connections(), 1u);
    EXPECT_TRUE(logged("The endpoint override file " + dir_ +
                       "/endpoints_override.cfg is empty: asking the authentication server " +
                       env_->auth_host() + " for the endpoints"));
    // The log must not also claim that the file was used, since the endpoints came from the
    // server.
    EXPECT_FALSE(logged("Overriding endpoints response"));
}

// The file's contents are quoted in the log escaped: a line in it starts no line of the log.
TEST_F(EndpointsTest, OverrideFileIsLoggedEscaped) {
    // Real CR and LF characters are written to the file, and the expected log text below has them
    // as backslash escapes. The result of the call is ignored because the text after the object is
    // there for the log alone.
    write_text("endpoints_override.cfg", env_->endpoints_json() + "\r\nERROR forged line\n");
    info_->request_endpoints("unused.invalid:1", false);
    EXPECT_TRUE(logged("/endpoints_override.cfg: " + env_->endpoints_json() +
                       "\\r\\nERROR forged line\\n"));
    // Looks through every captured text, not just the line that quotes the file, so an error
    // message repeating the contents has to be escaped as well.
    for (const std::string& text : zarn_test::LogCapture::texts()) {
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

// The override file is the user's own: what is wrong with it is told where the caller sees it,
// naming the file, the member and why (with the form that works), and not blamed on the server,
// which is never asked. Nothing stored changes.
TEST_F(EndpointsTest, AMalformedOverrideFileIsNamedWithTheMemberAndWhy) {
    // Stores the endpoints that have to survive the refusals below.
    ASSERT_EQ(info_->parse_endpoints_response(response_with("orvo_auth_service", "s")),
              Error::NoError);
    const std::string file = "Invalid endpoint override file " + dir_ + "/endpoints_override.cfg: ";
    // Most rows break one member of a good response. The port 72536 is 65536 + 7000, so a check
    // made after narrowing to 16 bits would see a valid 7000. In "no}" the parser expects null
    // after the 'n', so the 'o' in column 2 is the first character it cannot take.
    const struct {
        std::string contents;
        std::string error;
    } cases[] = {
        {response_with("broadcast_control", "tcp://::1:35100"),
         file + "\"broadcast_control\" is not tcp://host:port: an IPv6 address goes in brackets, "
                "as in tcp://[::1]:35100"},
        {response_with("broadcast_control", "tcp://[fe80::1%lo]:35100"),
         file + "\"broadcast_control\" is not tcp://host:port: the brackets must hold an IPv6 "
                "address, without a zone id"},
        {response_with("broadcast_host", "tcp://2001:db8::5"),
         file + "\"broadcast_host\" is not tcp://host: an IPv6 address goes in brackets, as in "
                "tcp://[2001:db8::5]"},
        {response_with("broadcast_snapshot", "tcp://bc.example:72536"),
         file + "\"broadcast_snapshot\" is not tcp://host:port: the port must be a number from 1 "
                "to 65535"},
        {response_with("otp_auth_host", "otp.example.com:443"),
         file + "\"otp_auth_host\" is not a host name or address: it takes no port (the service "
                "is reached on port 443), as in otp.example.com"},
        {response_with("orvo_auth_host", "2130706523"),
         file + "\"orvo_auth_host\" is not a host name or address: an IPv4 address must be four "
                "decimal numbers from 0 to 255 without leading zeros, as in 127.0.0.91"},
        {response_with("otp_auth_host", "otp example"),
         file + "\"otp_auth_host\" is not a host name or address: the host must not hold white "
                "space, a NUL or another control character"},
        {response_with("broadcast_control", "tcp://" + std::string(300, 'b') + ":35100"),
         file + "\"broadcast_control\" is not tcp://host:port: a host name must be at most 253 "
                "characters long"},
        {response_with("broadcast_host", "tcp://127.1"),
         file + "\"broadcast_host\" is not tcp://host: an IPv4 address must be four decimal "
                "numbers from 0 to 255 without leading zeros, as in 127.0.0.91"},
        {response_with("orvo_auth_service", ""),
         file + "\"orvo_auth_service\" is missing, empty or not a string"},
        {"no}", file + "Could not parse json message at line 1, column 2: Invalid value: no}"},
    };
    for (const auto& c : cases) {
        // Rewritten in each round: request_endpoints reads the file anew on each call, so one
        // object can go through the whole table.
        write_text("endpoints_override.cfg", c.contents);
        zarn_test::LogCapture::clear();
        // A server that works is passed on purpose. If a bad file led to asking it, the call would
        // succeed, so the expected error shows that there is no such fallback.
        EXPECT_EQ(info_->request_endpoints(env_->auth_host(), false),
                  Error(Error::INVALID, c.error));
        EXPECT_TRUE(logged(c.error)) << c.error;
        EXPECT_FALSE(logged("Invalid response from authentication server")) << c.error;
        EXPECT_EQ(info_->get_control_endpoint(), "tcp://bc.example:7001");
    }
    // Counted once after the loop, since a connection made in any round would leave the count
    // above 0.
    EXPECT_EQ(env_->auth_server().connections(), 0u);
}

// A value is read whole: one holding a NUL (written \u0000 in JSON) would be cut there by every
// reader of C strings, and the host or path before it used, so it is refused, naming the key and
// the NUL, whether the override file or the server's answer holds it; nothing is stored and no
// server is asked.
TEST_F(EndpointsTest, AValueHoldingANulIsRefusedNamingTheKey) {
    ASSERT_EQ(info_->parse_endpoints_response(response_with("orvo_auth_service", "s")),
              Error::NoError);
    // Built from a count and a character because std::string("\0") stops at the terminator and
    // would be empty.
    const std::string nul(1, '\0');
    const struct {
        std::string key;
        std::string value;
    } cases[] = {
        {"otp_auth_host", "127.0.0.177" + nul + ".attacker.example"},
        {"orvo_auth_host", "127.0.0.177" + nul + ".attacker.example"},
        {"otp_auth_service", "otp/login" + nul + "/elsewhere"},
        {"orvo_auth_service", "session/token" + nul},
        {"broadcast_control", "tcp://a" + nul + "b:48990"},
        {"broadcast_host", "tcp://127.0.0.177" + nul + ".attacker.example"},
        {"broadcast_recovery", "tcp://bc.example:7002" + nul},
        {"broadcast_snapshot", "tcp://bc.example" + nul + ":7003"},
        {"otp_auth_host", nul},  // not missing: a NUL
    };
    const std::string file = "Invalid endpoint override file " + dir_ + "/endpoints_override.cfg: ";
    const std::string server = "Invalid response from authentication server: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string why = "\"" + c.key + "\" holds a NUL character (U+0000)";
        zarn_test::LogCapture::clear();
        // The same JSON is given first as the server's answer and then as the override file. Just
        // the prefix of the error may differ, which shows that both ways in apply the same check.
        EXPECT_EQ(info_->parse_endpoints_response(response_with(c.key, c.value)),
                  Error(Error::INVALID, server + why));
        EXPECT_TRUE(logged(server + why));
        write_text("endpoints_override.cfg", response_with(c.key, c.value));
        EXPECT_EQ(info_->request_endpoints(env_->auth_host(), false),
                  Error(Error::INVALID, file + why));
        EXPECT_EQ(info_->get_control_endpoint(), "tcp://bc.example:7001");
    }
    EXPECT_EQ(env_->auth_server().connections(), 0u);
}

// Text in the override file that is not one JSON object is located, in the error and in its log
// line: the line and column of the first character the parser could not take (both from 1; a
// column counts characters, a multi-byte UTF-8 one as one, a tab as one) and why, before the
// text, which is escaped as any text from outside (its line ends, tabs and NUL included). Lines
// end at a line feed, so a file saved with CR LF counts its lines alike.
TEST_F(EndpointsTest, AnOverrideFileThatIsNotJsonIsLocatedByLineAndColumn) {
    const std::string file = "Invalid endpoint override file " + dir_ + "/endpoints_override.cfg: ";
    // Columns can be recounted from the literals. In the unclosed object, "{" is 1, the quoted
    // name 2 to 16, the colon 17, the space 18 and "h" with its quotes 19 to 21, so the end of the
    // text is column 22. In the row with the two-byte letter, x is character 26 but byte 27. The
    // NUL row passes its length, 22, because a string built from the literal alone would end at
    // the NUL in column 18.
    const struct {
        const char* name;
        std::string contents;
        std::string where;  // what follows "Could not parse json message at "
    } cases[] = {
        {"comma missing between members",
         "{\"broadcast_control\": \"tcp://h:1\"\n \"broadcast_host\": \"tcp://h\"}",
         "line 2, column 2: Missing a comma or '}' after an object member"},
        {"comma after the last member", "{\n  \"otp_auth_host\": \"h\",\n}",
         "line 3, column 1: Missing a name for object member"},
        {"no closing brace", "{\"otp_auth_host\": \"h\"",
         "line 1, column 22: Missing a comma or '}' after an object member"},
        {"characters, not bytes", "{\"otp_auth_host\": \"h\xc3\xb4te\" x}",
         "line 1, column 26: Missing a comma or '}' after an object member"},
        {"tab and CR LF", "{\r\n\t\"otp_auth_host\" \"h\"}",
         "line 2, column 18: Missing a colon after a name of object member"},
        {"a second value", "{}\n{}",
         "line 2, column 1: The document root must not be followed by other values"},
        {"not an object", "\n  [1]", "line 2, column 3: not a JSON object"},
        {"a NUL byte", std::string("{\"otp_auth_host\":\0\"h\"}", 22),
         "line 1, column 18: a NUL byte"},
        {"empty but for blanks", " \n", "line 2, column 1: The document is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text("endpoints_override.cfg", c.contents);
        zarn_test::LogCapture::clear();
        // The contents are put through the same zarn::printable_excerpt that the error is expected
        // to use, so this test fixes the position and the reason but leaves the details of the
        // excerpt to that function.
        const std::string expected = file + "Could not parse json message at " + c.where + ": " +
                                     zarn::printable_excerpt(c.contents);
        EXPECT_EQ(info_->request_endpoints(env_->auth_host(), false),
                  Error(Error::INVALID, expected));
        EXPECT_TRUE(logged(expected));
    }
    EXPECT_EQ(env_->auth_server().connections(), 0u);
}

// Only a small regular file stands in for the server: anything else at the name is refused with
// the reason and the server is asked instead, without waiting on a FIFO for a writer.
TEST_F(EndpointsTest, OverrideFileThatIsNotASmallRegularFileIsRefused) {
    const std::string override_file = dir_ + "/endpoints_override.cfg";
    const std::string elsewhere = dir_ + "/elsewhere.json";
    // Each row plants something at the override file's name that would otherwise work or block.
    // The link leads to a good response, and the large file is a good response followed by 70000
    // spaces, which JSON allows, so neither can be refused for its contents.
    const struct {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    } cases[] = {
        {"symlink",
         [&] {
             write_text(elsewhere, env_->endpoints_json());
             // An ASSERT inside a lambda returns from the lambda, not from the test. If planting
             // fails, the failure is recorded and the loop still carries on with the request.
             ASSERT_EQ(symlink(elsewhere.c_str(), override_file.c_str()), 0);
         },
         "a symbolic link, which is not followed"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(override_file.c_str(), 0600), 0); }, "not a regular file"},
        {"too large",
         [&] { write_text(override_file, env_->endpoints_json() + std::string(70000, ' ')); },
         "too large"},
    };
    // Grows by one per row, because each refused file has to lead to exactly one request to the
    // server.
    size_t connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the name before the next row. symlink and mkfifo fail when it already exists, and
        // opening the FIFO left by the second row for writing would block the third. Removing a
        // symbolic link deletes the link and not the file it leads to. In the first round there is
        // nothing to remove, and the result is ignored.
        std::remove(override_file.c_str());
        c.plant();
        zarn_test::LogCapture::clear();
        // Runs on a thread of its own so that a call stuck on the FIFO fails the test instead of
        // hanging it. launch::async is needed: a deferred task would not start until get(), and
        // wait_for would report deferred, not ready.
        auto requested = std::async(
            std::launch::async, [&] { return info_->request_endpoints(env_->auth_host(), false); });
        if (requested.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "discovery waits on the override file";
            // Opening the write end releases a reader blocked in open, and closing it at once
            // gives that reader an end of file. This has to come before get(), which would
            // otherwise wait forever.
            close(open(override_file.c_str(), O_WRONLY));  // lets the reader go
        }
        // The refused file is not an error for the caller: discovery succeeds with the server's
        // answer, and the reason is found in the log.
        EXPECT_EQ(requested.get(), Error::NoError);
        EXPECT_TRUE(logged("Unable to read " + override_file + ": " + c.reason))
            << ::testing::PrintToString(zarn_test::LogCapture::texts());
        EXPECT_FALSE(logged("Overriding endpoints response"));
        EXPECT_EQ(env_->auth_server().connections(), ++connections);
    }
}

TEST_F(EndpointsTest, ServerFailuresAreTheClientsErrors) {
    // Set before the requests because the silent server's row expects "timed out after 1000 ms".
    // It also limits how long that row takes.
    info_->set_step_time_limit(std::chrono::seconds(1));
    // A host without a port is an INVALID argument, unlike the CONNECTION_ERROR of a server that
    // was reached but gave no usable reply.
    EXPECT_EQ(info_->request_endpoints("localhost", false),
              Error(Error::INVALID, "No port found in host localhost"));
    // A read that fails names the server it waited for.
    const std::string from = " (from " + env_->auth_host() + ")";
    // Three rows fail while reading and name the server; the fourth is read completely and fails
    // in the parser, so it has no "(from ...)". Its text ends in "}" because the client reads up
    // to that character, as the oversize row's message shows: without it the row would end in a
    // read error and not reach the parser.
    const struct {
        AuthServer::Reply reply;
        Error error;
    } cases[] = {
        {AuthServer::Reply::misbehave(AuthServer::Reply::SILENCE),
         Error(Error::CONNECTION_ERROR,
               "Unable to read from socket: timed out after 1000 ms" + from +
                   "; the server there accepted the connection but did not answer the endpoints "
                   "request in time")},
        {AuthServer::Reply::misbehave(AuthServer::Reply::OVERSIZE),
         Error(Error::CONNECTION_ERROR,
               "Unable to read from socket: no \"}\" within 65536 bytes" + from)},
        {AuthServer::Reply::misbehave(AuthServer::Reply::CLOSE),
         Error(Error::CONNECTION_ERROR, "Unable to read from socket: End of file" + from)},
        {AuthServer::Reply::custom("not json}"),
         Error(Error::INVALID, "Could not parse json message: not json}")},
    };
    for (const auto& c : cases) {
        env_->auth_server().set_reply(AuthServer::ENDPOINTS, c.reply);
        EXPECT_EQ(info_->request_endpoints(env_->auth_host(), false), c.error);
        // Nothing was stored before in this test, so a failed discovery has to leave the control
        // endpoint empty.
        EXPECT_EQ(info_->get_control_endpoint(), "");
    }
}

// A replay URL takes the place of discovery: the URL itself becomes the control endpoint, and the
// same URL without its port becomes the market-data host.
TEST_F(EndpointsTest, ReplayUrl) {
    ASSERT_EQ(info_->set_server_url("tcp://replayhost:5500"), Error::NoError);
    EXPECT_EQ(info_->get_control_endpoint(), "tcp://replayhost:5500");
    std::string host;
    ASSERT_TRUE(info_->get_market_data_host(host));
    EXPECT_EQ(host, "tcp://replayhost");
    // The loop variable is a std::string, not a const char*, because the expected message is
    // joined with +, which needs a string on one side. The four URLs have a one-digit port,
    // another scheme, a trailing slash and no port. The port rule is stricter than in discovery,
    // where 5 lies within the accepted 1 to 65535.
    for (const std::string url : {"tcp://replayhost:5", "udp://replayhost:5500",
                                  "tcp://replayhost:5500/", "tcp://replayhost"}) {
        EXPECT_EQ(info_->set_server_url(url),
                  Error(Error::INVALID, "Invalid host:" + url +
                                            "Please enter URL like in this example: "
                                            "tcp://localhost:5500"));
    }
    // After four refusals the URL set at the start is still in use, so a bad URL does not clear or
    // replace a good one.
    EXPECT_EQ(info_->get_control_endpoint(), "tcp://replayhost:5500");
}

}  // namespace
}  // namespace Norvane::Quessel
