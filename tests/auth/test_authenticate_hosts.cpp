// The host that an application gives authenticate. Descriptor 0 holds whatever the application
// keeps there (its standard input, or a file, socket or library descriptor that took the number
// since): authentications and host-name lookups must leave it open. Host strings that are not one
// host and one port are refused before any network step; service hosts from the override file
// are taken in the forms that every host takes. The program puts its own getaddrinfo in
// front of the C library's, as test harnesses and lookup caches do, so that the library's lookup
// threads meet a lookup that the C library's resolver never took part in, and every lookup of the
// process is counted. Broadcast endpoints whose names do not resolve, or whose name server has
// stopped answering, are told as such when a call times out.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "FileAtDescriptorZero.h"
#include "auth/BlockingTcpClient.h"
#include "otp/HostResolver.h"
#include "support/ConsumerTestSupport.h"
#include "support/LockingLoggingCallback.h"
#include "testservers/JsonText.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/TestListener.h"

namespace {

// Names under this domain are answered by the program itself, with this process's loopback
// address 0 (where the test servers listen).
const char kInterposedDomain[] = ".interposed.test";
// Names under this one do not exist, says the program, to the library and to the messaging
// library's own lookups alike, without any name server.
const char kMissingDomain[] = ".nxdomain.test";
// Names under this one (which does not exist either) get no answer from the library's own
// lookups while a StalledNames is in scope, as from a name server that has stopped answering.
const char kStalledDomain[] = ".stalled.nxdomain.test";
std::atomic<unsigned> interposed_answers{0};
// Every call of getaddrinfo in the process.
std::atomic<unsigned> lookups{0};

bool is_under(const char* name, const std::string& domain) {
    if (name == nullptr) {
        return false;
    }
    const std::string text(name);
    return text.size() > domain.size() &&
           text.compare(text.size() - domain.size(), domain.size(), domain) == 0;
}

bool is_interposed(const char* name) {
    return is_under(name, kInterposedDomain);
}

}  // namespace

// The C library reads an address without its resolver, so the answer for an interposed name
// leaves the calling thread's resolver state as never set up. Visible outside the program (whose
// other symbols are hidden), so that the messaging library's lookups come here too.
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* name,
                                                                  const char* service,
                                                                  const struct addrinfo* hints,
                                                                  struct addrinfo** found) {
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    lookups.fetch_add(1);
    if (is_under(name, kMissingDomain)) {
        return EAI_NONAME;
    }
    if (!is_interposed(name)) {
        return next(name, service, hints, found);
    }
    struct addrinfo numeric {};
    if (hints != nullptr) {
        numeric = *hints;
    }
    numeric.ai_flags |= AI_NUMERICHOST;
    const std::string address = Norvane::Quessel::TestServers::process_loopback_address(0);
    interposed_answers.fetch_add(1);
    return next(address.c_str(), service, &numeric, found);
}

namespace Norvane::Quessel {
namespace {

using consumer_test_support::ConsumerSessionTest;
using consumer_test_support::kGuard;
using test_support::LockingLoggingCallback;
using TestServers::ServerConnection;
using TestServers::TestListener;

// The library's own host-name lookups for the scope (HostResolver::set_lookup): a name under
// kStalledDomain gets no answer until the scope ends; any other goes to getaddrinfo (the one
// above). The messaging library's lookups never come here: the program tells it at once that such
// a name does not exist.
class StalledNames {
public:
    StalledNames() : state_(std::make_shared<State>()) {
        HostResolver::set_lookup([state = state_](const std::string& host,
                                                  const std::string& service,
                                                  HostResolver::Results& results) {
            boost::system::error_code ec;
            if (!is_under(host.c_str(), kStalledDomain)) {
                boost::asio::io_context context;
                boost::asio::ip::tcp::resolver resolver(context);
                results = resolver.resolve(host, service, ec);
                return ec;
            }
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->stalled;
            state->changed.notify_all();
            state->changed.wait(lock, [&state] { return state->released; });
            return boost::system::error_code(boost::asio::error::host_not_found);
        });
    }
    ~StalledNames() {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
        HostResolver::set_lookup(nullptr);
    }
    StalledNames(const StalledNames&) = delete;
    StalledNames& operator=(const StalledNames&) = delete;

    // Waits until lookups of `count` stalled names have been asked, all told.
    bool wait_stalled(unsigned count) const {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, kGuard, [&] { return state_->stalled >= count; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        unsigned stalled = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;  // shared with lookups that end after the scope
};

class DescriptorZero : public ConsumerSessionTest {
protected:
    // The port of the authentication server, which listens on loopback address 0.
    std::string auth_port() const {
        const std::string host_port = env_->auth().auth_host();
        return host_port.substr(host_port.rfind(':') + 1);
    }
    Error authenticate_at(const std::string& host_port) {
        const auto& account = env_->auth().options().account;
        return consumer_->authenticate(host_port, account.user, account.serial, account.key_id,
                                       env_->auth().key_hex(), "0", dir_->path(), true);
    }
    // The override file's path as texts name it.
    std::string override_path() const { return dir_->path() + "/endpoints_override.cfg"; }
    // The endpoint override file, with the test services.
    void write_override(const std::string& control, const std::string& host,
                        const std::string& recovery, const std::string& snapshot) {
        const TestServers::AuthEnvironment::Options& o = env_->auth().options();
        std::ofstream("endpoints_override.cfg", std::ios::binary | std::ios::trunc)
            << TestServers::json_object_text("endpoints_response",
                                             {{"broadcast_control", control},
                                              {"broadcast_host", host},
                                              {"broadcast_recovery", recovery},
                                              {"broadcast_snapshot", snapshot},
                                              {"otp_auth_host", o.otp_host},
                                              {"otp_auth_service", o.otp_path},
                                              {"orvo_auth_host", o.session_host},
                                              {"orvo_auth_service", o.session_path}});
    }
    // The test broadcast server's control, recovery and snapshot endpoints with their hosts
    // replaced by "control", "recovery" and "snapshot" followed by `suffix`.
    void write_override_at(const std::string& suffix) {
        write_override(renamed("control", server().control_endpoint(), suffix),
                       server().broadcast_host(),
                       renamed("recovery", server().recovery_endpoint(), suffix),
                       renamed("snapshot", server().snapshot_endpoint(), suffix));
    }
    static std::string renamed(const std::string& host, const std::string& endpoint,
                               const std::string& suffix) {
        return "tcp://" + host + suffix + endpoint.substr(endpoint.rfind(':'));
    }

    // Made before the consumer and its descriptors, and put back after them.
    zarn_test::FileAtDescriptorZero file_;
};

// A whole authentication through a name that the interposed getaddrinfo answers (the
// authentication server looked up for the endpoints and again for the key exchange), then
// lookups of other names from several threads at once, each name on a lookup thread of its own.
TEST_F(DescriptorZero, LookupsTheCLibraryDidNotResolveLeaveIt) {
    ASSERT_TRUE(file_.ready());
    build();
    const unsigned answers_before = interposed_answers.load();
    ASSERT_EQ(authenticate_at("auth.interposed.test:" + auth_port()), Error::NoError);
    EXPECT_TRUE(consumer_->authenticated());
    EXPECT_TRUE(file_.still_held());

    TestListener listener(TestServers::process_loopback_address(0), 0, [](ServerConnection&) {});
    constexpr int kThreads = 4;
    constexpr int kRounds = 5;
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                BlockingTcpClient client;
                const std::string name =
                    "peer-" + std::to_string(t) + "-" + std::to_string(round) + kInterposedDomain;
                if (client.connect(name + ":" + std::to_string(listener.port()),
                                   boost::posix_time::seconds(20)) == Error::NoError) {
                    connected.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(connected.load(), kThreads * kRounds);
    // Every one of those names reached the interposed lookup (none was answered elsewhere).
    EXPECT_GE(interposed_answers.load() - answers_before, 2u + kThreads * kRounds);
    EXPECT_TRUE(file_.still_held());

    // The consumer still works on its own descriptors.
    EXPECT_EQ(consumer_->connect(), Error::NoError);
    EXPECT_EQ(consumer_->log_in(false), Error::NoError);
    EXPECT_TRUE(file_.still_held());
}

// The authentication server's address written as the C library also reads one: one decimal
// number, one hexadecimal number, "127." and a number for the other three bytes, octal quads. Such
// a host went to a lookup thread as a name, which the C library then read as an address without
// its resolver. Each is refused before any network step, and descriptor 0 keeps the test's file.
TEST_F(DescriptorZero, NumberFormHostsAreRefusedAndLeaveIt) {
    ASSERT_TRUE(file_.ready());
    build();
    in_addr address{};
    ASSERT_EQ(inet_pton(AF_INET, TestServers::process_loopback_address(0).c_str(), &address), 1);
    const uint32_t value = ntohl(address.s_addr);
    char octal[64];
    std::snprintf(octal, sizeof(octal), "0%o.0%o.0%o.0%o", value >> 24, (value >> 16) & 0xffu,
                  (value >> 8) & 0xffu, value & 0xffu);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08x", value);
    const std::string forms[] = {
        std::to_string(value),
        hex,
        "127." + std::to_string(value & 0xffffffu),
        octal,
    };
    const unsigned lookups_before = lookups.load();
    for (const std::string& form : forms) {
        const std::string host = form + ":" + auth_port();
        in_addr read{};
        ASSERT_NE(inet_aton(form.c_str(), &read), 0) << form;
        ASSERT_EQ(read.s_addr, address.s_addr) << form;
        EXPECT_EQ(authenticate_at(host),
                  Error(Error::INVALID, "Invalid host " + host +
                                            ": an IPv4 address must be four decimal numbers from "
                                            "0 to 255 without leading zeros, as in 127.0.0.91"));
        EXPECT_TRUE(file_.still_held()) << host;
    }
    EXPECT_FALSE(consumer_->authenticated());
    EXPECT_EQ(env_->auth().auth_server().connections(), 0u);
    EXPECT_EQ(lookups.load(), lookups_before);
}

// The host argument is read whole, as the std::string it is: a NUL inside it (which the C
// library's readers take for its end), control characters, white space, and names beyond their
// lengths are refused with code 8, the host shown escaped, before any lookup or connection.
TEST_F(DescriptorZero, HostsWithControlCharactersWhiteSpaceOrTooLongAreRefusedAtOnce) {
    build();
    const std::string address = TestServers::process_loopback_address(0);
    const std::string port = auth_port();
    const std::string control =
        ": the host must not hold white space, a NUL or another control character";
    const std::string too_long = ": a host name must be at most 253 characters long";
    const std::string huge(100000, 'h');
    const struct {
        std::string host;
        std::string error;
    } cases[] = {
        // The authentication server's own address before the NUL.
        {address + std::string(1, '\0') + ":" + port + ":PORT",
         "Invalid host " + address + "\\x00:" + port + ":PORT" + control},
        {address + " :" + port, "Invalid host " + address + " :" + port + control},
        {"auth\texample:" + port, "Invalid host auth\\texample:" + port + control},
        {"auth.example\n:" + port, "Invalid host auth.example\\n:" + port + control},
        {"auth example:" + port, "Invalid host auth example:" + port + control},
        {huge + ":" + port, "Invalid host " + huge.substr(0, 64) + "... (" +
                                std::to_string(huge.size() + 1 + port.size()) + " characters)" +
                                too_long},
        {"auth." + std::string(64, 'l') + ".example:" + port,
         "Invalid host auth." + std::string(64, 'l') + ".example:" + port +
             ": each label of a host name (the parts between dots) must be at most 63 characters "
             "long"},
    };
    const unsigned lookups_before = lookups.load();
    for (const auto& c : cases) {
        EXPECT_EQ(authenticate_at(c.host), Error(Error::INVALID, c.error));
    }
    EXPECT_FALSE(consumer_->authenticated());
    EXPECT_EQ(env_->auth().auth_server().connections(), 0u);
    EXPECT_EQ(lookups.load(), lookups_before);
}

// Services named localhost, on 127.0.0.1:443 (ctest runs this program under the resource lock
// "localhost_443"), with the authentication server on a port of the system's choosing.
class LocalhostServices : public ConsumerSessionTest {
protected:
    void SetUp() override {
        ConsumerSessionTest::SetUp();
        env_.reset();
        TestServers::LiveEnvironment::Options options;
        options.auth.otp_host = "localhost";
        options.auth.session_host = "localhost";
        env_ = std::make_unique<TestServers::LiveEnvironment>(options);
        env_->auth().trust_test_ca();
    }
};

// A service host that ends with a dot is a fully qualified name: the login reaches the service
// that the name without it gives, whose certificate names it without the dot, as a browser reads
// such a name. The C library does not take "localhost." for "localhost".
TEST_F(LocalhostServices, ServiceHostsWithAFinalDotLogIn) {
    build();
    TestServers::AuthEnvironment::Options endpoints = env_->auth().options();
    endpoints.otp_host = "localhost.";
    endpoints.session_host = "localhost.";
    const std::string override_file = TestServers::json_object_text(
        "endpoints_response", {{"broadcast_control", endpoints.broadcast_control},
                               {"otp_auth_host", endpoints.otp_host},
                               {"otp_auth_service", endpoints.otp_path},
                               {"orvo_auth_host", endpoints.session_host},
                               {"orvo_auth_service", endpoints.session_path}});
    std::ofstream("endpoints_override.cfg", std::ios::binary) << override_file;
    const Error error = authenticate();
    EXPECT_EQ(error, Error::NoError) << error.description();
    EXPECT_TRUE(consumer_->authenticated());
    EXPECT_EQ(env_->auth().otp().problems(), std::vector<std::string>());
    EXPECT_EQ(env_->auth().session().problems(), std::vector<std::string>());
}

// A broadcast endpoint whose host name does not resolve starts no connection attempt, which the
// messaging library keeps retrying silently: the call that times out says that the name does not
// resolve, for the control, recovery and snapshot endpoints, and for a data port. Each connect
// tells the cause of its own attempt: the channels' reports that the undoing of the one before
// left (its disconnect) say nothing of the next one's.
TEST_F(DescriptorZero, EndpointsWhoseNamesDoNotResolveAreToldSo) {
    build();
    consumer_->timeout_sec(1);
    const auto port_of = [](const std::string& endpoint) {
        return endpoint.substr(endpoint.rfind(':') + 1);
    };
    const std::string missing = std::string("tcp://locahost") + kMissingDomain;
    const std::string control = missing + ":" + port_of(server().control_endpoint());
    const std::string recovery = missing + ":" + port_of(server().recovery_endpoint());
    const std::string snapshot = missing + ":" + port_of(server().snapshot_endpoint());
    const std::string does_not_resolve = ", whose host name does not resolve";
    const std::string file = " of the endpoint override file " + override_path() + ")";

    write_override(control, server().broadcast_host(), recovery, snapshot);
    for (const char* attempt : {"first connect", "second connect, authenticated again"}) {
        SCOPED_TRACE(attempt);
        ASSERT_EQ(authenticate_at(env_->auth().auth_host()), Error::NoError);
        EXPECT_EQ(consumer_->connect(),
                  Error(Error::TIMEOUT,
                        "Timed out in CONNECT: still not connected: Control Channel (Address: " +
                            control + ", the broadcast_control" + file + does_not_resolve +
                            "; Recovery Channel (Address: " + recovery +
                            ", the broadcast_recovery" + file + does_not_resolve +
                            "; Out of Band Snapshot Channel (Address: " + snapshot +
                            ", the broadcast_snapshot" + file + does_not_resolve));
        EXPECT_FALSE(consumer_->connected());
    }

    const std::string data_host = std::string("tcp://md") + kMissingDomain;
    write_override(server().control_endpoint(), data_host, server().recovery_endpoint(),
                   server().snapshot_endpoint());
    ASSERT_EQ(authenticate_at(env_->auth().auth_host()), Error::NoError);
    ASSERT_EQ(consumer_->connect(), Error::NoError);
    ASSERT_EQ(consumer_->log_in(false), Error::NoError);
    const Error subscribed =
        consumer_->subscribe("7|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    EXPECT_EQ(subscribed.code(), Error::TIMEOUT);
    const std::string start =
        "Timed out in SUBSCRIBE: not connected: Market Data Channel (Address: " + data_host + ":";
    const std::string end = ", a data port on the broadcast_host" + file + does_not_resolve +
                            " (the server answers once the request has come through it)";
    const std::string& text = subscribed.description();
    EXPECT_TRUE(text.size() > start.size() + end.size() && text.rfind(start, 0) == 0 &&
                text.compare(text.size() - end.size(), end.size(), end) == 0)
        << text;
}

// The consumer destroyed while a synchronous connect that timed out waits for a name server to
// word its text: the call returns code 7, as every call still waiting at the destruction does,
// and touches nothing of the consumer afterwards; the destructor does not wait for the name
// server (which answers only after both have returned).
TEST_F(DescriptorZero, DestroyingTheConsumerWhileATimedOutConnectLooksANameUpReturnsSeven) {
    const StalledNames names;
    build();
    consumer_->timeout_sec(1);
    write_override_at(kStalledDomain);
    ASSERT_EQ(authenticate_at(env_->auth().auth_host()), Error::NoError);
    std::promise<Error> outcome;
    std::future<Error> connected = outcome.get_future();
    std::thread caller([&] { outcome.set_value(consumer_->connect()); });
    // The connect timed out and looks the endpoints' name up for its text.
    ASSERT_TRUE(names.wait_stalled(1));
    consumer_.reset();
    if (connected.wait_for(kGuard) != std::future_status::ready) {
        caller.detach();
        FAIL() << "connect did not return after the consumer was destroyed";
    }
    caller.join();
    EXPECT_EQ(connected.get(), Error(Error::OPERATION_FAILED, "Consumer is shutting down"));
}

// The destruction waits for a synchronous call to leave the consumer, so the call's own log lines
// (its time-out's) reach a logging callback only once it has left: the callback may take a lock
// of the application's under which another thread destroys the consumer.
TEST_F(DescriptorZero, ATimedOutCallLogsOutsideWhatTheDestructionWaitsFor) {
    build();
    consumer_->timeout_sec(1);
    const std::string nowhere = "tcp://" + TestServers::process_loopback_address(3) + ":7";
    write_override(nowhere, server().broadcast_host(), "", "");
    ASSERT_EQ(authenticate_at(env_->auth().auth_host()), Error::NoError);
    const LockingLoggingCallback application;
    LockingLoggingCallback::run([this] { EXPECT_EQ(consumer_->connect().code(), Error::TIMEOUT); },
                                "Timed out in CONNECT", [this] { consumer_.reset(); });
    EXPECT_TRUE(LockingLoggingCallback::triggered());
    EXPECT_EQ(LockingLoggingCallback::gave_up(), std::vector<std::string>{})
        << LockingLoggingCallback::deadlock_text("the destructor");
}

// The lookups that only word time-out texts never take the slots of the process's lookups from
// the application's own calls: with the library's lookups of nine names stalled by a name server
// that stopped answering (three connects that timed out, three endpoints each), authenticate
// with a host name still looks it up and succeeds. A text whose lookup found no slot free says
// what it knows without one, not that the name could not be looked up.
TEST_F(DescriptorZero, TimeOutTextsLeaveTheLookupSlotsToTheApplicationsCalls) {
    const StalledNames names;
    build();
    consumer_->timeout_sec(1);
    const std::string no_answer = ", whose connection attempt has had no answer yet";
    const std::string file = " of the endpoint override file " + override_path() + ")";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string suffix = "-" + std::to_string(round) + kStalledDomain;
        write_override_at(suffix);
        ASSERT_EQ(authenticate_at(env_->auth().auth_host()), Error::NoError);
        EXPECT_EQ(consumer_->connect(),
                  Error(Error::TIMEOUT,
                        "Timed out in CONNECT: still not connected: Control Channel (Address: " +
                            renamed("control", server().control_endpoint(), suffix) +
                            ", the broadcast_control" + file + no_answer +
                            "; Recovery Channel (Address: " +
                            renamed("recovery", server().recovery_endpoint(), suffix) +
                            ", the broadcast_recovery" + file + no_answer +
                            "; Out of Band Snapshot Channel (Address: " +
                            renamed("snapshot", server().snapshot_endpoint(), suffix) +
                            ", the broadcast_snapshot" + file + no_answer));
    }
    ASSERT_TRUE(names.wait_stalled(HostResolver::kMaxLookupsInFlight));
    std::remove("endpoints_override.cfg");
    const Error authenticated =
        authenticate_at("auth" + std::string(kInterposedDomain) + ":" + auth_port());
    EXPECT_EQ(authenticated, Error::NoError);
    EXPECT_TRUE(consumer_->authenticated());
}

}  // namespace
}  // namespace Norvane::Quessel
