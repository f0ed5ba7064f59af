// Children forked from a process whose threads are at work in every part of the library at once:
// each child makes a consumer of its own, authenticates by host name, logs and ends, within
// seconds. The services are named localhost and listen on 127.0.0.1:443, one address for every
// test process: ctest runs this program under the resource lock "localhost_443". They run in a
// process of their own (the program nvqqx_testserver), so that the parent's only users of OpenSSL
// are the library's threads: a thread of the application inside OpenSSL at a fork may leave one
// of OpenSSL's locks taken in the child, which no library can prevent.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "md/MD_Message.h"
#include "md/ReusableContainer.h"
#include "otp/HostResolver.h"
#include "support/EngineSessionSupport.h"
#include "support/ForkedChildren.h"
#include "support/ScopedWorkingDirectory.h"
#include "support/TestServerProcess.h"
#include "zarn/zarn_Log.h"

// A sanitizer build's leak checker asks this hook first: a forked child must not scan the heap
// (see the consumer facade's tests for why).
extern "C" int __lsan_is_turned_off() {
    return Norvane::Quessel::test_support::ForkedChildren::in_child() ? 1 : 0;
}

namespace Norvane::Quessel {
namespace {

using test_support::ForkedChildren;
using test_support::TestServerProcess;

const ::testing::Environment* const field_map =
    ::testing::AddGlobalTestEnvironment(new engine_test_support::FieldMapEnvironment);

// How long a child may take from its fork to its exit: far above what one takes on a loaded
// machine, so that only a child that hangs comes near it.
constexpr unsigned kChildAlarmSeconds = 20;
constexpr int kChildren = 100;
// Children at work at once: they take the counter file in turn, and the server process serves
// them.
constexpr int kChildrenAtOnce = 4;

// What authenticate is given: the authentication server by name, the account of the test
// services, and the folder of the counter file, which the parent and every child share.
struct Login {
    std::string auth_host;
    std::string user;
    std::string serial;
    std::string key_id;
    std::string key;
    std::string folder;

    Error authenticate(QXConsumer& consumer, bool force_input) const {
        return consumer.authenticate(auth_host, user, serial, key_id, key, "0", folder,
                                     force_input);
    }
};

// What the child does: makes a consumer, authenticates with the hosts given by name (the counter
// file's counter, which the earlier logins moved on), logs a line and ends through the process's
// normal exit. Returns the exit status.
int child_body(int number, const Login& login) {
    ForkedChildren::child_step("making its consumer");
    QXConsumerOptions options;
    options.set_worker_count(1);
    auto consumer = std::make_unique<QXConsumer>(options);
    ForkedChildren::child_step("authenticating by host name");
    const Error error = login.authenticate(*consumer, false);
    if (error != Error::NoError) {
        ForkedChildren::child_report("authentication failed: " + error.description());
        return 1;
    }
    ForkedChildren::child_step("logging");
    ZARN_LOG(zarn::ZARN_LOG_INFO, "child " << number << " authenticated");
    ForkedChildren::child_step("destroying its consumer");
    consumer.reset();
    ForkedChildren::child_step("exiting");
    return 0;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void record_message(const std::string&, MD::MD_Message&, void* closure) {
    static_cast<std::atomic<uint64_t>*>(closure)->fetch_add(1);
}

// The parent's threads, each at work in one part of the library until stopped.
class BusyParent {
public:
    explicit BusyParent(const Login& login) {
        // A session receiving data (which the test server publishes), served by a thread of its
        // own.
        QXConsumerOptions options;
        options.set_worker_count(2);
        session_ = std::make_unique<QXConsumer>(options);
        uint64_t socket = 0;
        ok_ =
            session_->register_callback("", &record_message, &received_, socket) == Error::NoError;
        ok_ = ok_ && login.authenticate(*session_, true) == Error::NoError &&
              session_->connect() == Error::NoError && session_->log_in(false) == Error::NoError &&
              session_->subscribe("7|EQ|GB|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME) ==
                  Error::NoError;
        if (!ok_) {
            return;
        }
        run([this] { session_->dispatch(20); });
        // Consumers made and destroyed.
        run([] {
            QXConsumerOptions churned;
            churned.set_worker_count(2);
            QXConsumer consumer(churned);
        });
        // Lines logged, to the asynchronous log.
        run([] {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "the parent is busy");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        // Host names looked up, on lookup threads of their own, several at once.
        run([] {
            boost::asio::io_context io_context;
            std::vector<std::unique_ptr<HostResolver>> resolvers;
            int answered = 0;
            for (const char* service : {"80", "443", "8080", "8443"}) {
                resolvers.push_back(std::make_unique<HostResolver>(io_context));
                resolvers.back()->async_resolve(
                    "localhost", service,
                    [&answered](const boost::system::error_code&, const HostResolver::Results&) {
                        ++answered;
                    });
            }
            while (answered < 4) {
                io_context.run_one_for(std::chrono::milliseconds(100));
            }
        });
        // Pools that go with many idle objects, which the pools' own thread deletes, and messages
        // from the process-wide pools.
        run([] {
            MD::ReusableContainer<std::array<char, 256>> pool(1);
            std::vector<std::array<char, 256>*> taken;
            for (size_t i = 0; i < MD::ReusableContainer<std::array<char, 256>>::RELEASE_AT; ++i) {
                taken.push_back(pool.take());
            }
            for (auto* object : taken) {
                pool.give(object);
            }
            std::vector<std::unique_ptr<MD::MD_Message>> messages;
            for (int i = 0; i < 1000; ++i) {
                messages.push_back(MD::MD_Message::createPreferred());
            }
        });
    }

    ~BusyParent() {
        stop_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
        session_.reset();
    }

    bool ok() const { return ok_; }
    uint64_t received() const { return received_.load(); }

private:
    template <typename Work>
    void run(Work work) {
        threads_.emplace_back([this, work] {
            while (!stop_.load()) {
                work();
            }
        });
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::unique_ptr<QXConsumer> session_;
    bool ok_ = false;
    std::vector<std::thread> threads_;
};

// The parent forks while its threads work in every part of the library: a session receiving data,
// consumers made and destroyed, lines logged to an asynchronous log, names looked up, pools
// deleting their surplus on their own thread. Each child makes a consumer, authenticates with the
// authentication server and the HTTPS services given by the name localhost, logs a line that
// reaches the log it inherited, and exits normally before its alarm. A child that hangs reports
// the step it hung in and its stack.
TEST(ConsumerAfterFork, ChildrenOfABusyProcessEachMakeAConsumerAuthenticateByNameAndLog) {
    ScopedWorkingDirectory dir("nvqqx_fork_");
    const std::string log = dir.path() + "/parent.log";
    ASSERT_EQ(QXConsumer::log_open(log, false), Error::NoError);
    {
        // Started before any thread of the parent; the authentication server on a port of the
        // system's choosing, the HTTPS services on 443, all of 127.0.0.1 and named localhost.
        TestServerProcess server({"--host", "localhost", "--auth-port", "0", "--ca-file",
                                  dir.path() + "/ca.pem", "--publish-rate", "2000"});
        ASSERT_TRUE(server.ready()) << "the test server program did not print ready";
        ASSERT_EQ(setenv("SSL_CERT_FILE", server.value("ca_file").c_str(), 1), 0);
        const std::string auth = server.value("auth_host");
        const Login login{"localhost:" + auth.substr(auth.rfind(':') + 1),
                          server.value("user"),
                          server.value("serial"),
                          server.value("key_id"),
                          server.value("key"),
                          dir.path()};

        BusyParent busy(login);
        ASSERT_TRUE(busy.ok()) << "the parent's session did not start";
        // Once data flows, every thread is at work.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (busy.received() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GT(busy.received(), 0u) << "no data reached the parent's session";

        ForkedChildren children(kChildAlarmSeconds,
                                [&login](int number) { return child_body(number, login); });
        int started = 0;
        const std::vector<std::string> failures = children.run(kChildren, kChildrenAtOnce, started);
        EXPECT_EQ(started, kChildren);
        if (children.stuck_in_sanitizer() != 0) {
            std::printf(
                "%d of %d children, which only exit here, were stuck in "
                "ThreadSanitizer's runtime and killed\n",
                children.stuck_in_sanitizer(), started);
        }
        EXPECT_TRUE(failures.empty())
            << failures.size() << " of " << started << " children failed:\n"
            << ForkedChildren::join(failures);
    }
    QXConsumer::log_close();
    const std::string written = read_file(log);
    int logged = 0;
    for (int i = 1; i <= kChildren; ++i) {
        if (written.find("child " + std::to_string(i) + " authenticated") != std::string::npos) {
            ++logged;
        }
    }
    EXPECT_EQ(logged, test_support::kForkedChildrenWork ? kChildren : 0)
        << "children's lines missing from the log they inherited";
}

}  // namespace
}  // namespace Norvane::Quessel
