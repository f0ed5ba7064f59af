// Children forked while the parent's threads are inside the library's own use of OpenSSL: HTTPS
// exchanges, the key exchange's key pairs and secrets, the shared-key cipher, and consumers that
// authenticate (all of these on their own thread, which ends with them) and go. OpenSSL keeps none
// of its locks across a fork, so a child forked while one of them is taken would wait for ever at
// its own first use of it: each child here makes a TLS context, encrypts and agrees keys, and
// exits, within seconds. The servers run in a process of their own, so that the parent's only
// OpenSSL users are the library's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "dh/DHWrapper.h"
#include "otp/HttpsStream.h"
#include "support/ForkedChildren.h"
#include "support/ScopedWorkingDirectory.h"
#include "support/TestServerProcess.h"
#include "testservers/LoopbackAddress.h"
#include "zarn/zarn_SharedKeyCipher.h"

namespace Norvane::Quessel {
namespace {

using test_support::ForkedChildren;
using test_support::TestServerProcess;

constexpr unsigned kChildAlarmSeconds = 10;
constexpr int kChildren = 150;
constexpr int kChildrenAtOnce = 4;

// One HTTPS request to the test program's services at host: a TLS context made, the trusted
// authorities loaded, a verified handshake, the request and its answer (whatever its status).
bool https_exchange(const std::string& host, std::string& error) {
    HttpsStream::Request request(boost::beast::http::verb::get, "/", 11);
    request.set(boost::beast::http::field::host, host);
    HttpsStream::Response response;
    return HttpsStream::exchange(host, "test", request, response, error,
                                 std::chrono::milliseconds(5000));
}

// A shared-key encryption, as every control request makes one.
bool encrypt(std::string& error) {
    zarn::SharedKeyCipher cipher;
    cipher.set_key(std::vector<unsigned char>(zarn::SharedKeyCipher::kKeyLength, 7));
    std::vector<unsigned char> cipher_text;
    std::vector<unsigned char> iv;
    return cipher.encrypt("a request", cipher_text, iv, error) == 0;
}

// One key agreement between two key pairs, as the key exchange makes it.
bool agree_keys(std::string& error) {
    DHWrapper ours;
    DHWrapper theirs;
    std::string their_public;
    return ours.generate_keys(error) == 0 && theirs.generate_keys(error) == 0 &&
           theirs.get_public_key(their_public, error) == 0 &&
           ours.compute_shared_secret(their_public, error) == 0;
}

// A TLS context made with the trusted authorities loaded, as each HTTPS exchange starts.
bool make_tls_context(std::string& error) {
    HttpsStream stream;
    const boost::system::error_code ec = stream.load_default_certificates();
    error = ec ? HttpsStream::describe(ec) : std::string();
    return !ec;
}

// What a child does: each use once; the exit status. It connects nowhere: a name or address
// lookup could wait for a lock of the system's resolver that a lookup of the parent held at the
// fork, which is not OpenSSL's.
int child_body() {
    std::string error;
    ForkedChildren::child_step("making a TLS context");
    if (!make_tls_context(error)) {
        ForkedChildren::child_report("the TLS context could not be made: " + error);
        return 1;
    }
    ForkedChildren::child_step("encrypting");
    if (!encrypt(error)) {
        ForkedChildren::child_report("the encryption failed: " + error);
        return 1;
    }
    ForkedChildren::child_step("agreeing keys");
    if (!agree_keys(error)) {
        ForkedChildren::child_report("the key agreement failed: " + error);
        return 1;
    }
    ForkedChildren::child_step("exiting");
    return 0;
}

TEST(OpenSslAfterFork, ChildrenOfAProcessInsideTheLibrarysOpenSslUseEachUseItThemselves) {
    ScopedWorkingDirectory dir("nvqqx_openssl_fork_");
    // The consumers' lines go to a log of the test's own, which the children inherit.
    ASSERT_EQ(QXConsumer::log_open(dir.path() + "/parent.log", false), Error::NoError);
    const std::string host = TestServers::process_loopback_address();
    TestServerProcess server(
        {"--host", host, "--ca-file", dir.path() + "/ca.pem", "--publish-rate", "0"});
    ASSERT_TRUE(server.ready()) << "the test server program did not print ready";
    ASSERT_EQ(setenv("SSL_CERT_FILE", server.value("ca_file").c_str(), 1), 0);
    std::string error;
    ASSERT_TRUE(https_exchange(host, error)) << error;

    // The parent's threads, each inside one of the library's uses of OpenSSL again and again.
    std::atomic<bool> stop{false};
    std::atomic<int> failed_uses{0};
    std::vector<std::thread> threads;
    const auto run = [&](bool (*use)(const std::string&, std::string&)) {
        threads.emplace_back([&, use] {
            std::string use_error;
            while (!stop.load()) {
                if (!use(host, use_error)) {
                    failed_uses.fetch_add(1);
                }
            }
        });
    };
    run(&https_exchange);
    run(&https_exchange);
    run([](const std::string&, std::string& e) { return encrypt(e); });
    run([](const std::string&, std::string& e) { return agree_keys(e); });
    // Consumers that authenticate (a login, a key exchange, a token encrypted, all on the
    // consumer's own thread, which ends with the consumer) and go.
    threads.emplace_back([&] {
        QXConsumerOptions options;
        options.set_worker_count(1);
        while (!stop.load()) {
            QXConsumer consumer(options);
            const Error error = consumer.authenticate(server.value("auth_host"),
                                                      server.value("user"), server.value("serial"),
                                                      server.value("key_id"), server.value("key"),
                                                      server.value("counter"), dir.path(), false);
            if (error != Error::NoError) {
                std::printf("a consumer's authentication failed: %s\n",
                            error.description().c_str());
                failed_uses.fetch_add(1);
            }
        }
    });

    ForkedChildren children(kChildAlarmSeconds, [](int) { return child_body(); });
    int started = 0;
    const std::vector<std::string> failures = children.run(kChildren, kChildrenAtOnce, started);
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(started, kChildren);
    EXPECT_EQ(failed_uses.load(), 0) << "the parent's own uses failed";
    if (children.stuck_in_sanitizer() != 0) {
        std::printf(
            "%d of %d children, which only exit here, were stuck in ThreadSanitizer's "
            "runtime and killed\n",
            children.stuck_in_sanitizer(), started);
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << started << " children failed:\n"
                                  << ForkedChildren::join(failures);
    QXConsumer::log_close();
}

}  // namespace
}  // namespace Norvane::Quessel
