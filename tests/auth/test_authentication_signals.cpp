// The authentication's network steps while signals reach the thread that runs them, with the
// handler installed with SA_RESTART and without: the key exchange's plain TCP client and the
// HTTPS login both run their waits in an I/O context that takes an interrupted wait up again, so
// a step neither fails nor ends early because of a signal, and one that waits for a silent peer
// still ends at its own limit and says so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "SignalStorm.h"
#include "auth/BlockingTcpClient.h"
#include "otp/OtpAuthenticator.h"
#include "testservers/AuthEnvironment.h"
#include "testservers/HttpAction.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/TestListener.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {
namespace {

using TestServers::ServerConnection;
using TestServers::TestListener;
using zarn_test::SignalStorm;

// Ample for the steps that are meant to succeed: the slow server below pauses for 300 ms in all,
// so a step that reaches 20 seconds has hung.
const boost::posix_time::time_duration kLimit = boost::posix_time::seconds(20);

// The parameter is handed to SignalStorm as its first argument: true installs the handler with
// SA_RESTART, false without it.
class KeyExchangeClientSignalsTest : public ::testing::TestWithParam<bool> {};

TEST_P(KeyExchangeClientSignalsTest, AnExchangeWithASlowServerRunsThroughSignals) {
    // The server answers late and in two pieces: the client waits through many signals.
    TestListener listener(TestServers::process_loopback_address(0), 0,
                          [](ServerConnection& connection) {
                              std::string request;
                              // The request ends in "}", so the reply's delays start only once the
                              // client's whole message is in and its write is done.
                              if (connection.read_until("}", 65536, request)) {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                  connection.write_all("{\"public_key\":");
                                  // The second pause falls inside the reply, so the client has to
                                  // go on waiting with half an answer already read and must not
                                  // lose that half.
                                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                  connection.write_all("\"04AB\"}");
                              }
                          });
    SignalStorm storm(GetParam(), SignalStorm::Target::kThread);
    // Signals must already be arriving before the connect starts; otherwise the steps could pass
    // without one interruption.
    ASSERT_TRUE(storm.wait_received(3));
    BlockingTcpClient client;
    ASSERT_EQ(client.connect(listener.host_port(), kLimit), Error::NoError);
    ASSERT_EQ(client.write("{\"ask\":1}", kLimit), Error::NoError);
    std::string reply;
    EXPECT_EQ(client.read_until('}', kLimit, reply), Error::NoError);
    EXPECT_EQ(reply, "{\"public_key\":\"04AB\"}");
    // Shows that the signals kept coming during the exchange: over the server's 300 ms of pauses,
    // one every 2 ms already makes about 150.
    EXPECT_GT(SignalStorm::received(), 100);
}

TEST_P(KeyExchangeClientSignalsTest, AWaitForASilentServerEndsAtItsLimitNotBefore) {
    // The server keeps the connection open without sending, so the read can't end through data or
    // an end of file, only through its limit. The client is declared after the listener and so is
    // destroyed first, which ends this handler's wait.
    TestListener listener(TestServers::process_loopback_address(0), 0,
                          [](ServerConnection& connection) { connection.wait_for_peer_close(); });
    SignalStorm storm(GetParam(), SignalStorm::Target::kThread);
    ASSERT_TRUE(storm.wait_received(3));
    BlockingTcpClient client;
    ASSERT_EQ(client.connect(listener.host_port(), kLimit), Error::NoError);
    std::string reply;
    const Error read = client.read_until('}', boost::posix_time::milliseconds(300), reply);
    // Checked straight after the read: a wait that began its 300 ms afresh at each signal would
    // end only once the storm had stopped.
    EXPECT_TRUE(storm.running()) << "the wait went on for as long as the signals came";
    EXPECT_TRUE(client.timed_out()) << read.description();
    // The exact text tells a timeout from an interrupted call, which would give another reason in
    // its place.
    EXPECT_EQ(read.description(), "Unable to read from socket: timed out after 300 ms (from " +
                                      listener.host_port() + ")");
}

// Bool() yields false and true, so each test of the suite runs once per handler kind, and the
// generator turns the value into a readable test name.
INSTANTIATE_TEST_SUITE_P(RestartOrNot, KeyExchangeClientSignalsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithRestart" : "WithoutRestart";
                         });

// The HTTPS login against the test services, with its counter file in a folder of the test's.
class HttpsLoginSignalsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place; the folder's name is read
        // from it after the call.
        char pattern[] = "/tmp/nvqqx_login_signals_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The severity is shared by the whole process, so the old value is kept for TearDown to
        // put back.
        severity_ = zarn::Logger::severity.exchange(zarn::ZARN_LOG_ERROR);
        env_ = std::make_unique<TestServers::AuthEnvironment>();
        env_->trust_test_ca();
        OtpSettings settings;
        // The account data is taken from the environment, so the client logs in as the user the
        // test services know.
        settings.user = env_->options().account.user;
        settings.serial = env_->options().account.serial;
        settings.key_id = env_->options().account.key_id;
        settings.key = env_->key_hex();
        settings.counter = "0";
        settings.directory = dir_;
        settings.key_id_mode = true;
        otp_.configure(settings, true);
        otp_.set_otp_server(env_->options().otp_host, env_->options().otp_path, "X-Nvq-Auth-Token");
        otp_.set_session_server(env_->options().session_host, env_->options().session_path);
    }
    void TearDown() override {
        // The services go first, while the changed log severity still holds and before the folder
        // is removed.
        env_.reset();
        zarn::Logger::severity = severity_;
        ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }

    std::string dir_;
    uint32_t severity_ = 0;
    std::unique_ptr<TestServers::AuthEnvironment> env_;
    OtpAuthenticator otp_;
};

TEST_P(HttpsLoginSignalsTest, ALoginAndATokenFetchRunThroughSignals) {
    otp_.set_step_time_limit(std::chrono::seconds(20));
    // Started only now, so the services set up in SetUp are not part of what the signals
    // interrupt.
    SignalStorm storm(GetParam(), SignalStorm::Target::kThread);
    ASSERT_TRUE(storm.wait_received(3));
    std::string error;
    EXPECT_EQ(otp_.attempt_authentication(error), OtpAuthenticator::kLoggedIn) << error;
    std::string token;
    EXPECT_TRUE(otp_.fetch_quessel_token(token, error)) << error;
    // Comparing with the environment's own token shows that the answer arrived whole, not merely
    // that the fetch reported success.
    EXPECT_EQ(token, env_->feed_token());
}

TEST_P(HttpsLoginSignalsTest, AWaitForASilentServiceEndsAtItsLimitNotBefore) {
    otp_.set_step_time_limit(std::chrono::seconds(1));
    // Queued before the login starts, so that its request to the OTP service meets the silence.
    env_->otp().push_action(TestServers::HttpAction::misbehave(TestServers::HttpAction::SILENCE));
    SignalStorm storm(GetParam(), SignalStorm::Target::kThread);
    ASSERT_TRUE(storm.wait_received(3));
    std::string error;
    EXPECT_EQ(otp_.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
    EXPECT_TRUE(storm.running()) << "the wait went on for as long as the signals came";
    // The text names the step that ran out, receiving the response, and the 1000 ms are the
    // one-second step limit set above.
    EXPECT_EQ(error, "Error receiving response from otp host: " + env_->options().otp_host +
                         ": timed out after 1000 ms");
}

INSTANTIATE_TEST_SUITE_P(RestartOrNot, HttpsLoginSignalsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithRestart" : "WithoutRestart";
                         });

}  // namespace
}  // namespace Norvane::Quessel
