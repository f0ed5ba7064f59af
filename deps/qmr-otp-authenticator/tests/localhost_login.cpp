// A login to services named by a DNS name: the certificate is checked against the name and the
// name goes out through SNI. The services listen on 127.0.0.1:443 (what localhost resolves
// to), shared by every test process: ctest runs this program under the resource lock
// "localhost_443".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LogCapture.h"
#include "otp/OtpAuthenticator.h"
#include "testservers/AuthEnvironment.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {
namespace {

using TestServers::AuthEnvironment;
using TestServers::CertificateChoice;

TEST(LocalhostLogin, NameIsVerifiedAndSentThroughSni) {
    const zarn::Logger::Sink previous_sink = zarn::Logger::set_sink(&zarn_test::LogCapture::sink);
    char pattern[] = "/tmp/otp_localhost_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    {
        AuthEnvironment::Options options;
        options.otp_host = "localhost";
        options.session_host = "localhost";
        AuthEnvironment env(options);
        env.trust_test_ca();
        OtpAuthenticator otp;
        OtpSettings s;
        s.user = env.options().account.user;
        s.serial = env.options().account.serial;
        s.key_id = env.options().account.key_id;
        s.key = env.key_hex();
        s.counter = "0";
        s.directory = pattern;
        s.key_id_mode = true;
        otp.configure(s, true);
        otp.set_otp_server("localhost", env.options().otp_path, "X-Nvq-Auth-Token");
        otp.set_session_server("localhost", env.options().session_path);

        std::string error;
        ASSERT_TRUE(otp.authenticate(error, [](const std::string&) {})) << error;
        std::string token;
        ASSERT_TRUE(otp.fetch_quessel_token(token, error)) << error;
        EXPECT_EQ(token, env.feed_token());
        EXPECT_EQ(env.otp_server().server_names(),
                  (std::vector<std::string>{"localhost", "localhost"}));

        // A certificate for another name is refused for this one.
        env.otp_server().set_certificate(CertificateChoice::OTHER_NAME);
        EXPECT_EQ(otp.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
        EXPECT_EQ(error.rfind("Error during ssl handshake with host: localhost:443: the server's "
                              "certificate could not be verified (hostname mismatch); ",
                              0),
                  0u)
            << error;
    }
    const std::string command = std::string("rm -rf '") + pattern + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    zarn::Logger::set_sink(previous_sink);
}

}  // namespace
}  // namespace Norvane::Quessel
