#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "auth/BlockingTcpClient.h"
#include "otp/HostResolver.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/SilentResolver.h"
#include "testservers/TestListener.h"

using Norvane::Quessel::BlockingTcpClient;
using Norvane::Quessel::Error;
using Norvane::Quessel::TestServers::process_loopback_address;
using Norvane::Quessel::TestServers::ServerConnection;
using Norvane::Quessel::TestServers::SilentResolver;
using Norvane::Quessel::TestServers::StalledListener;
using Norvane::Quessel::TestServers::TestListener;

namespace {

const boost::posix_time::time_duration kLimit = boost::posix_time::seconds(10);
// Long enough for any answer that does come, short enough to wait for one that does not.
const boost::posix_time::time_duration kShortLimit = boost::posix_time::milliseconds(300);
const char kNoScheme[] = "the host is written without a scheme (such as tcp:// or https://)";

// A server that reads the client's message up to "}" and then does what the test says.
class BlockingTcpClientTest : public ::testing::Test {
protected:
    void serve(std::function<void(ServerConnection&)> behaviour) {
        listener_.reset(new TestListener(process_loopback_address(0), 0,
                                         [behaviour](ServerConnection& connection) {
                                             std::string request;
                                             if (connection.read_until("}", 65536, request)) {
                                                 behaviour(connection);
                                             }
                                         }));
    }
    // Connects and sends one message; the server's behaviour starts once it is in.
    void connect_and_ask(BlockingTcpClient& client) {
        ASSERT_EQ(client.connect(listener_->host_port(), kLimit), Error::NoError);
        ASSERT_EQ(client.write("{\"ask\":1}", kLimit), Error::NoError);
    }

    std::unique_ptr<TestListener> listener_;
};

}  // namespace

TEST_F(BlockingTcpClientTest, HostWithoutPortIsRefusedWithoutNetwork) {
    BlockingTcpClient client;
    EXPECT_EQ(client.connect("localhost", kLimit),
              Error(Error::INVALID, "No port found in host localhost"));
}

// An IPv6 address holds ':' itself, so it is given in brackets: "[address]:port". Names and IPv4
// addresses are split as they always were (runs of ':' as one, a further ':' and what follows it
// ignored). Either way the host must be there and the port be a number from 1 to 65535 (the
// resolver would wrap a larger one, take 0 or look a name up as a service); whatever cannot be
// one host and one port is refused before any lookup, and an IPv6 address without brackets is
// shown in the form that works.
TEST(SplitHostPort, HostsAndPortsAsConnectTakesThem) {
    const struct {
        std::string text;
        std::string host;
        std::string port;
    } split[] = {
        {"127.0.0.5:4000", "127.0.0.5", "4000"},
        {"auth.example:9000", "auth.example", "9000"},
        {"auth.example::9000", "auth.example", "9000"},
        {"auth.example:9000:x", "auth.example", "9000"},
        {"auth.example:::65535:", "auth.example", "65535"},
        {"[::1]:7000", "::1", "7000"},
        {"[2001:db8::5]:65535", "2001:db8::5", "65535"},
        {"[::ffff:127.0.0.5]:1", "::ffff:127.0.0.5", "1"},
    };
    for (const auto& c : split) {
        std::string host = "unchanged";
        std::string port = "unchanged";
        EXPECT_EQ(BlockingTcpClient::split_host_port(c.text, host, port), Error::NoError) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }

    const struct {
        std::string text;
        std::string error;
    } refused[] = {
        {"localhost", "No port found in host localhost"},
        {"[::1]", "No port found in host [::1]"},
        {"::1:7000", "Invalid host ::1:7000: an IPv6 address goes in brackets, as in [::1]:7000"},
        {"2001:db8::5:443",
         "Invalid host 2001:db8::5:443: an IPv6 address goes in brackets, as in [2001:db8::5]:443"},
        {"fe80::1",
         "Invalid host fe80::1: an IPv6 address goes in brackets, as in [fe80::1]:<port>"},
        {"[::1]x", "Invalid host [::1]x: the ']' must be followed by ':' and the port"},
        {"[::1]x:7000", "Invalid host [::1]x:7000: the ']' must be followed by ':' and the port"},
        {"[::1:7000", "Invalid host [::1:7000: the '[' has no ']'"},
        {"[]:1", "Invalid host []:1: the brackets must hold an IPv6 address, without a zone id"},
        {"[127.0.0.5]:1",
         "Invalid host [127.0.0.5]:1: the brackets must hold an IPv6 address, without a zone id"},
        {"[::1::2]:1",
         "Invalid host [::1::2]:1: the brackets must hold an IPv6 address, without a zone id"},
        {"[fe80::1%lo]:1",
         "Invalid host [fe80::1%lo]:1: the brackets must hold an IPv6 address, without a zone id"},
        {"[::1]:", "Invalid host [::1]:: the port must be a number from 1 to 65535"},
        {"[::1]:0", "Invalid host [::1]:0: the port must be a number from 1 to 65535"},
        {"[::1]:65536", "Invalid host [::1]:65536: the port must be a number from 1 to 65535"},
        {"[::1]:https", "Invalid host [::1]:https: the port must be a number from 1 to 65535"},
        {"[::1]:7000:1", "Invalid host [::1]:7000:1: the port must be a number from 1 to 65535"},
        {"127.0.0.5:72536",
         "Invalid host 127.0.0.5:72536: the port must be a number from 1 to 65535"},
        {"127.0.0.5:0", "Invalid host 127.0.0.5:0: the port must be a number from 1 to 65535"},
        {"127.0.0.5:+80", "Invalid host 127.0.0.5:+80: the port must be a number from 1 to 65535"},
        {"127.0.0.5:7000abc",
         "Invalid host 127.0.0.5:7000abc: the port must be a number from 1 to 65535"},
        {"127.0.0.5:https",
         "Invalid host 127.0.0.5:https: the port must be a number from 1 to 65535"},
        {"127.0.0.5:", "Invalid host 127.0.0.5:: the port must be a number from 1 to 65535"},
        {"127.0.0.5::", "Invalid host 127.0.0.5::: the port must be a number from 1 to 65535"},
        {":7000", "Invalid host :7000: the host must not be empty"},
        // A scheme before the host, as the broadcast endpoints are written, is the mistake, not
        // the port that follows it; the form that works is shown when the rest is one.
        {"tcp://127.0.0.113:42010", "Invalid host tcp://127.0.0.113:42010: " +
                                        std::string(kNoScheme) + ", as in 127.0.0.113:42010"},
        {"https://[::1]:7000",
         "Invalid host https://[::1]:7000: " + std::string(kNoScheme) + ", as in [::1]:7000"},
        {"tcp://tcp://auth.example:7000:5",
         "Invalid host tcp://tcp://auth.example:7000:5: " + std::string(kNoScheme) +
             ", as in auth.example:7000"},
        {"http://auth.example", "Invalid host http://auth.example: " + std::string(kNoScheme) +
                                    ", and the port is missing"},
        {"x-y+z.1://auth.example:https",
         "Invalid host x-y+z.1://auth.example:https: " + std::string(kNoScheme) +
             ", and the port must be a number from 1 to 65535"},
        {"fe80::1%lo:7000",
         "Invalid host fe80::1%lo:7000: an IPv6 address goes in brackets, without a zone id, as in "
         "[fe80::1]:7000"},
    };
    for (const auto& c : refused) {
        std::string host;
        std::string port;
        EXPECT_EQ(BlockingTcpClient::split_host_port(c.text, host, port),
                  Error(Error::INVALID, c.error))
            << c.text;
        // Refused before any lookup: connect gives the same error.
        BlockingTcpClient client;
        EXPECT_EQ(client.connect(c.text, kLimit), Error(Error::INVALID, c.error)) << c.text;
    }
}

// The C library reads numbers joined by dots as an IPv4 address in forms that other readers take
// for a name or another address: one number, fewer than four, octal after a leading 0,
// hexadecimal after 0x. Whichever address was meant cannot be told, so each is refused before any
// lookup, with the form that works; four decimal numbers, and names that merely hold digits, are
// taken as before.
TEST(SplitHostPort, AnIPv4AddressIsFourDecimalNumbers) {
    const std::string four_numbers =
        ": an IPv4 address must be four decimal numbers from 0 to 255 without leading zeros, as in "
        "127.0.0.91";
    // Each of them the C library reads as an IPv4 address (the first five as 127.0.0.91).
    const char* const read_as_addresses[] = {
        "2130706523", "0x7f00005b", "0X7F00005B",  "127.91",      "127.0.91",   "127.1",
        "0177.0.0.1", "010.0.0.1",  "127.0.0.010", "127.000.0.1", "0x7f.0.0.1", "0",
    };
    for (const char* host : read_as_addresses) {
        in_addr address{};
        ASSERT_NE(inet_aton(host, &address), 0) << host << " is no address to the C library";
        const std::string text = std::string(host) + ":7000";
        std::string out_host;
        std::string port;
        EXPECT_EQ(BlockingTcpClient::split_host_port(text, out_host, port),
                  Error(Error::INVALID, "Invalid host " + text + four_numbers));
        // Refused before any lookup: connect gives the same error.
        BlockingTcpClient client;
        EXPECT_EQ(client.connect(text, kLimit),
                  Error(Error::INVALID, "Invalid host " + text + four_numbers));
    }
    // Numbers only, but no address to anyone (beyond 255, or more than four of them): a typing
    // mistake, told as plainly.
    for (const char* host :
         {"127.0.0.256", "300.1.2.3", "99999999999", "4294967296", "1.2.3.4.5", "127.0.0.1.5"}) {
        const std::string text = std::string(host) + ":7000";
        std::string out_host;
        std::string port;
        EXPECT_EQ(BlockingTcpClient::split_host_port(text, out_host, port),
                  Error(Error::INVALID, "Invalid host " + text + four_numbers));
    }
    for (const char* host : {"127.0.0.91", "0.0.0.0", "255.255.255.255", "10.200.0.9",
                             "1.2.3.4.example", "123.example", "0x7f.example", "1e5", "0x"}) {
        std::string out_host;
        std::string port;
        EXPECT_EQ(BlockingTcpClient::split_host_port(std::string(host) + ":7000", out_host, port),
                  Error::NoError)
            << host;
        EXPECT_EQ(out_host, host);
    }
}

// The host is read whole: a NUL, a control character or white space anywhere in the text given
// (the resolver would stop at a NUL and connect to what came before it, or look up a name that
// no one typed), a name longer than 253 characters or a label longer than 63 are refused before
// any network step, and the text is shown escaped (a very long one cut).
TEST(SplitHostPort, HostsWithControlCharactersWhiteSpaceOrTooLongAreRefusedFirst) {
    TestListener listener(process_loopback_address(0), 0, [](ServerConnection&) {});
    const std::string address = listener.address();
    const std::string port = std::to_string(listener.port());
    std::atomic<int> looked_up{0};
    Norvane::Quessel::HostResolver::set_lookup(
        [&looked_up](const std::string&, const std::string&,
                     Norvane::Quessel::HostResolver::Results&) {
            looked_up.fetch_add(1);
            return boost::system::error_code(boost::asio::error::host_not_found);
        });
    const std::string control =
        ": the host must not hold white space, a NUL or another control "
        "character";
    const std::string too_long = ": a host name must be at most 253 characters long";
    const std::string label =
        ": each label of a host name (the parts between dots) must be at "
        "most 63 characters long";
    const std::string long_name = std::string(250, 'a') + ".com";
    const std::string huge_name(100000, 'a');
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {address + std::string(1, '\0') + ":" + port + ":PORT",
         "Invalid host " + address + "\\x00:" + port + ":PORT" + control},
        {std::string("auth.example\0.evil:", 19) + port,
         "Invalid host auth.example\\x00.evil:" + port + control},
        {"auth.example :" + port, "Invalid host auth.example :" + port + control},
        {" auth.example:" + port, "Invalid host  auth.example:" + port + control},
        {"auth example:" + port, "Invalid host auth example:" + port + control},
        {"auth\texample:" + port, "Invalid host auth\\texample:" + port + control},
        {"auth.example\n:" + port, "Invalid host auth.example\\n:" + port + control},
        {"auth\x7f.example:" + port, "Invalid host auth\\x7f.example:" + port + control},
        {"auth.example:" + port + ":\r\nX: 1",
         "Invalid host auth.example:" + port + ":\\r\\nX: 1" + control},
        {"[::1]:" + port + "\n",
         "Invalid host [::1]:" + port + "\\n: the port must be a number from 1 to 65535"},
        {long_name + ":" + port, "Invalid host " + long_name + ":" + port + too_long},
        {huge_name + ":" + port, "Invalid host " + huge_name.substr(0, 64) + "... (" +
                                     std::to_string(huge_name.size() + 1 + port.size()) +
                                     " characters)" + too_long},
        {"auth." + std::string(64, 'b') + ".example:" + port,
         "Invalid host auth." + std::string(64, 'b') + ".example:" + port + label},
    };
    for (const auto& c : cases) {
        std::string host;
        std::string out_port;
        EXPECT_EQ(BlockingTcpClient::split_host_port(c.text, host, out_port),
                  Error(Error::INVALID, c.error))
            << c.text;
        BlockingTcpClient client;
        EXPECT_EQ(client.connect(c.text, kLimit), Error(Error::INVALID, c.error)) << c.text;
    }
    // At the limits, and a name of digits and letters, still taken.
    const std::string label_63 = std::string(63, 'c');
    for (const std::string& name :
         {label_63 + "." + label_63 + "." + label_63 + "." + std::string(61, 'd'),
          "x." + label_63 + ".example", std::string("0a.example")}) {
        std::string host;
        std::string out_port;
        EXPECT_EQ(BlockingTcpClient::split_host_port(name + ":" + port, host, out_port),
                  Error::NoError)
            << name;
        EXPECT_EQ(host, name);
    }
    Norvane::Quessel::HostResolver::set_lookup(nullptr);
    EXPECT_EQ(looked_up.load(), 0);
    EXPECT_EQ(listener.accepted(), 0u);
}

// The name lookup is part of the connect and ends with its limit: a name server that never
// answers must not hold the caller (the engine's socket thread) for good.
TEST_F(BlockingTcpClientTest, ASilentNameServerEndsTheConnectAtItsLimit) {
    auto resolver = std::make_unique<SilentResolver>();
    BlockingTcpClient client;
    auto connected = std::async(std::launch::async,
                                [&] { return client.connect("auth.example:9000", kShortLimit); });
    // A hang check: the fault is a connect that waits as long as the name server does.
    const bool ended = connected.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the connect waits for the name server";
    EXPECT_EQ(resolver->lookups(), 1u);
    resolver.reset();  // lets a lookup that is still waiting go
    const Error error = connected.get();
    EXPECT_EQ(error, Error(Error::CONNECTION_ERROR,
                           "Unable to connect to auth.example:9000: timed out after 300 ms"))
        << error.description();
}

TEST_F(BlockingTcpClientTest, RunsOfColonsCountAsOneSeparator) {
    serve([](ServerConnection& connection) { connection.write_all("{\"ok\":1}"); });
    BlockingTcpClient client;
    const std::string doubled = listener_->address() + "::" + std::to_string(listener_->port());
    ASSERT_EQ(client.connect(doubled, kLimit), Error::NoError);
    ASSERT_EQ(client.write("{}", kLimit), Error::NoError);
    std::string reply;
    EXPECT_EQ(client.read_until('}', kLimit, reply), Error::NoError);
    EXPECT_EQ(reply, "{\"ok\":1}");
}

TEST_F(BlockingTcpClientTest, ReplyInPiecesIsCollectedUpToTheFirstDelimiter) {
    serve([](ServerConnection& connection) {
        connection.write_all("{\"public_key\":");
        connection.write_all("\"04AB\"");
        connection.write_all(",\"error\":\"\"}");
    });
    BlockingTcpClient client;
    connect_and_ask(client);
    std::string reply;
    EXPECT_EQ(client.read_until('}', kLimit, reply), Error::NoError);
    EXPECT_EQ(reply, "{\"public_key\":\"04AB\",\"error\":\"\"}");
}

TEST_F(BlockingTcpClientTest, RepliesThatArriveTogetherAreReturnedTogether) {
    serve([](ServerConnection& connection) { connection.write_all("{\"a\":1}{\"b\":2}"); });
    BlockingTcpClient client;
    connect_and_ask(client);
    std::string reply;
    EXPECT_EQ(client.read_until('}', kLimit, reply), Error::NoError);
    EXPECT_EQ(reply, "{\"a\":1}{\"b\":2}");
}

TEST_F(BlockingTcpClientTest, TheServerReceivesWhatIsWritten) {
    std::string received;
    std::atomic<bool> done(false);
    listener_.reset(
        new TestListener(process_loopback_address(0), 0, [&](ServerConnection& connection) {
            connection.read_until("}", 65536, received);
            done = true;
            connection.write_all("}");
        }));
    BlockingTcpClient client;
    ASSERT_EQ(client.connect(listener_->host_port(), kLimit), Error::NoError);
    ASSERT_EQ(client.write("{\"message_type\":\"login_request\"}", kLimit), Error::NoError);
    std::string reply;
    ASSERT_EQ(client.read_until('}', kLimit, reply), Error::NoError);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(received, "{\"message_type\":\"login_request\"}");
}

// The cap is on what the client holds while it looks for the delimiter.
TEST_F(BlockingTcpClientTest, ReplyUpToTheCapIsTakenBeyondItRefused) {
    const size_t cap = BlockingTcpClient::kInputLimit;
    serve([cap](ServerConnection& connection) {
        connection.write_all(std::string(cap - 1, 'x') + "}");
    });
    {
        BlockingTcpClient client;
        connect_and_ask(client);
        std::string reply;
        EXPECT_EQ(client.read_until('}', kLimit, reply), Error::NoError);
        EXPECT_EQ(reply.size(), cap);
    }
    serve([cap](ServerConnection& connection) {
        connection.write_all(std::string(cap + 4000, 'x') + "}");
        connection.wait_for_peer_close();
    });
    BlockingTcpClient client;
    connect_and_ask(client);
    std::string reply = "stale";
    EXPECT_EQ(client.read_until('}', kLimit, reply),
              Error(Error::CONNECTION_ERROR,
                    "Unable to read from socket: no \"}\" within 65536 "
                    "bytes (from " +
                        listener_->host_port() + ")"));
    EXPECT_EQ(reply, "");
}

TEST_F(BlockingTcpClientTest, PeerClosingBeforeTheDelimiterFailsTheRead) {
    serve([](ServerConnection& connection) { connection.write_all("{\"error\":\"cut"); });
    BlockingTcpClient client;
    connect_and_ask(client);
    std::string reply = "stale";
    const Error error = client.read_until('}', kLimit, reply);
    EXPECT_EQ(error.code(), Error::CONNECTION_ERROR);
    EXPECT_EQ(error.description(),
              "Unable to read from socket: End of file (from " + listener_->host_port() + ")");
    EXPECT_EQ(reply, "");
}

TEST_F(BlockingTcpClientTest, SilentServerFailsTheReadAtTheLimit) {
    serve([](ServerConnection& connection) { connection.wait_for_peer_close(); });
    BlockingTcpClient client;
    connect_and_ask(client);
    std::string reply = "stale";
    const Error error = client.read_until('}', kShortLimit, reply);
    EXPECT_EQ(error, Error(Error::CONNECTION_ERROR,
                           "Unable to read from socket: timed out after "
                           "300 ms (from " +
                               listener_->host_port() + ")"))
        << error.description();
    EXPECT_EQ(reply, "");
}

// A peer that takes nothing in: once the socket's buffers are full, the write ends at its limit.
TEST_F(BlockingTcpClientTest, AWriteThePeerDoesNotTakeEndsAtTheLimit) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    serve([released](ServerConnection&) { released.wait(); });
    BlockingTcpClient client;
    connect_and_ask(client);
    // Far more than the loopback connection's send and receive buffers hold.
    const Error error = client.write(std::string(64 << 20, 'x'), kShortLimit);
    EXPECT_EQ(error, Error(Error::CONNECTION_ERROR,
                           "Unable to write to socket: timed out after "
                           "300 ms (to " +
                               listener_->host_port() + ")"))
        << error.description();
    release.set_value();
}

// A full accept queue drops the SYN: the connect would hang in the kernel's
// retries; the client gives up at its own deadline.
TEST_F(BlockingTcpClientTest, ConnectStopsAtItsDeadline) {
    StalledListener stalled(process_loopback_address(0), 0);
    const std::string host_port =
        process_loopback_address(0) + ":" + std::to_string(stalled.port());
    BlockingTcpClient client;
    const Error error = client.connect(host_port, kShortLimit);
    EXPECT_EQ(error, Error(Error::CONNECTION_ERROR,
                           "Unable to connect to " + host_port + ": timed out after 300 ms"))
        << error.description();
}

TEST_F(BlockingTcpClientTest, ConnectFailuresNameHostAndReason) {
    // A port nothing listens on: a listener is made and closed to find one.
    uint16_t closed_port = 0;
    {
        TestListener probe(process_loopback_address(0), 0, [](ServerConnection&) {});
        closed_port = probe.port();
    }
    const std::string refused = process_loopback_address(0) + ":" + std::to_string(closed_port);
    // A service name is never looked up: a port is a number, and a mistyped one is not taken for
    // a network failure worth retrying.
    const std::string bad_service = process_loopback_address(0) + ":no-such-service";
    const struct {
        std::string host_port;
        Error error;
    } cases[] = {
        {refused, Error(Error::CONNECTION_ERROR,
                        "Unable to connect to " + refused + ": Connection refused")},
        {bad_service, Error(Error::INVALID, "Invalid host " + bad_service +
                                                ": the port must be a number from 1 to 65535")},
    };
    for (const auto& c : cases) {
        BlockingTcpClient client;
        EXPECT_EQ(client.connect(c.host_port, kLimit), c.error);
        // Nothing can be written on the connection that did not open.
        EXPECT_EQ(client.write("{}", kLimit).code(), Error::CONNECTION_ERROR);
    }
}

TEST_F(BlockingTcpClientTest, ReadAfterTheServerLeftFails) {
    serve([](ServerConnection&) {});
    BlockingTcpClient client;
    connect_and_ask(client);
    std::string reply;
    EXPECT_EQ(client.read_until('}', kLimit, reply).code(), Error::CONNECTION_ERROR);
}
