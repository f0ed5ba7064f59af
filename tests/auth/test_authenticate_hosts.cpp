// Descriptor 0 holds whatever the application keeps there (its standard input, or a file, socket
// or library descriptor that took the number since): authentications and host-name lookups must
// leave it open. The program puts its own getaddrinfo in front of the C library's, as test
// harnesses and lookup caches do, so that the library's lookup threads meet a lookup that the
// C library's resolver never took part in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FileAtDescriptorZero.h"
#include "auth/BlockingTcpClient.h"
#include "support/ConsumerTestSupport.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/TestListener.h"

namespace {

// Names under this domain are answered by the program itself, with this process's loopback
// address 0 (where the test servers listen).
const char kInterposedDomain[] = ".interposed.test";
std::atomic<unsigned> interposed_answers{0};

bool is_interposed(const char* name) {
    if (name == nullptr) {
        return false;
    }
    const std::string text(name);
    const size_t domain = sizeof(kInterposedDomain) - 1;
    return text.size() > domain &&
           text.compare(text.size() - domain, domain, kInterposedDomain) == 0;
}

}  // namespace

// The C library reads an address without its resolver, so the answer for an interposed name
// leaves the calling thread's resolver state as never set up.
extern "C" int getaddrinfo(const char* name, const char* service, const struct addrinfo* hints,
                           struct addrinfo** found) noexcept {
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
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
using TestServers::ServerConnection;
using TestServers::TestListener;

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

}  // namespace
}  // namespace Norvane::Quessel
