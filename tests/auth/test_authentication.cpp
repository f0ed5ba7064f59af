// A whole authentication against the test servers (discovery, the one-time-password login over
// HTTPS and the key exchange with the feed token over TCP), every way it can fail, and what
// reaches the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "otp/HostResolver.h"
#include "support/AuthTestSupport.h"
#include "testservers/FileSizeLimit.h"
#include "testservers/JsonText.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/OtpCode.h"
#include "testservers/SilentResolver.h"
#include "testservers/StoppedLockHolder.h"
#include "testservers/TestListener.h"
#include "zarn/zarn_SharedKeyCipher.h"
#include "zarn/zarn_hex.h"

namespace {

// What OpenSSL is made to fail at on the thread that sets it, as it fails when it runs short of
// memory: it returns no object, with a reason on the thread's error queue or (as it does when its
// initialisation failed) without one. Other threads, the test servers' among them, are left alone.
enum class SslFailure { NONE, CONTEXT, CONTEXT_WITHOUT_REASON, CONNECTION };
thread_local SslFailure g_ssl_failure = SslFailure::NONE;

template <typename Function>
Function real_function(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
    static const auto real = real_function<SSL_CTX* (*)(const SSL_METHOD*)>("SSL_CTX_new");
    if (g_ssl_failure == SslFailure::CONTEXT) {
        ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    if (g_ssl_failure == SslFailure::CONTEXT_WITHOUT_REASON) {
        return nullptr;
    }
    return real(method);
}

extern "C" SSL* SSL_new(SSL_CTX* context) {
    static const auto real = real_function<SSL* (*)(SSL_CTX*)>("SSL_new");
    if (g_ssl_failure == SslFailure::CONNECTION) {
        ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    return real(context);
}

namespace Norvane::Quessel {
namespace {

using TestServers::AuthServer;
using TestServers::CertificateChoice;
using TestServers::HttpAction;
using TestServers::json_object_text;

// Long enough for any answer that does come, even on a loaded machine.
const std::chrono::milliseconds kShortLimit(1000);

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

class AuthenticationTest : public AuthTest {
protected:
    // The session's cipher holds the server's key: what it encrypts, a cipher keyed with the
    // server's Crypto++ key decrypts.
    void expect_cipher_key_is_the_servers() {
        zarn::SharedKeyCipher server_side;
        server_side.set_key(env_->auth_server().agreed_key());
        std::vector<unsigned char> cipher, iv;
        std::string error, plain;
        ASSERT_EQ(info_->get_cipher().encrypt("probe", cipher, iv, error), 0) << error;
        ASSERT_EQ(server_side.decrypt(cipher, iv, plain, error), 0) << error;
        EXPECT_EQ(plain, "probe");
    }
};

TEST_F(AuthenticationTest, FullAuthentication) {
    ASSERT_EQ(authenticate_all(), Error::NoError);
    EXPECT_TRUE(info_->authenticated());
    const std::string server_id = env_->auth_server().connection_id();
    ASSERT_FALSE(server_id.empty());
    EXPECT_EQ(info_->get_connection_id(), boost::uuids::string_generator()(server_id));
    EXPECT_EQ(env_->auth_server().agreed_key().size(), 32u);
    expect_cipher_key_is_the_servers();
    EXPECT_EQ(env_->auth_server().decrypted_token(), env_->feed_token());
    EXPECT_EQ(counter_file(), counter_file_with(1));
    const std::string session_file = zarn_test::read_file(dir_ + "/key-1-Session.data");
    EXPECT_EQ(std::count(session_file.begin(), session_file.end(), '\n'), 2);
    EXPECT_EQ(env_->otp().problems(), std::vector<std::string>());
    EXPECT_EQ(env_->session().problems(), std::vector<std::string>());
    // The server sends the id in upper case; the log shows the start of it in lower case.
    EXPECT_TRUE(logged("Authenticated successfully, connection id: " +
                       lower(server_id).substr(0, 8) + "..., expires " + AuthServer::kExpireTime));
    EXPECT_FALSE(logged(lower(server_id)));
    EXPECT_TRUE(session_failures_.empty());
}

TEST_F(AuthenticationTest, FullAuthenticationThroughTheOverrideFile) {
    write_text("endpoints_override.cfg", env_->endpoints_json());
    ASSERT_EQ(authenticate_all(), Error::NoError);
    EXPECT_TRUE(info_->authenticated());
    expect_cipher_key_is_the_servers();
    EXPECT_EQ(env_->auth_server().decrypted_token(), env_->feed_token());
    EXPECT_EQ(counter_file(), counter_file_with(1));
    // The server was asked only for the key exchange.
    for (const auto& message : env_->auth_server().received()) {
        EXPECT_EQ(message.find("endpoints_request"), std::string::npos);
    }
}

// The endpoints response of the environment with one value replaced.
std::string endpoints_with(const TestServers::AuthEnvironment& env, const std::string& key,
                           const std::string& value) {
    std::string json = env.endpoints_json();
    const std::string needle = "\"" + key + "\":\"";
    const size_t start = json.find(needle) + needle.size();
    json.replace(start, json.find('"', start) - start, value);
    return json;
}

// A service host where nothing listens is named with its port and the system's reason, and with
// where it came from, which is where to put it right: the endpoint override file (by its whole
// path) or the authentication server's answer. No code reached the service, so nothing blames
// the key or the counter.
TEST_F(AuthenticationTest, AnUnreachableServiceHostSaysWhereItCameFrom) {
    const std::string nowhere = TestServers::process_loopback_address(3);  // nothing listens
    const std::string refused =
        "Error connecting to host: " + nowhere + ":443: Connection refused; the host is the ";
    const std::string override_file =
        (std::filesystem::current_path() / "endpoints_override.cfg").string();
    write_text("endpoints_override.cfg", endpoints_with(*env_, "otp_auth_host", nowhere));
    EXPECT_EQ(authenticate_all(),
              Error(Error::EXTERNAL_ERROR,
                    refused + "otp_auth_host of the endpoint override file " + override_file));
    EXPECT_FALSE(logged("please check your credential"));
    EXPECT_EQ(counter_file(), counter_file_with(0));

    ASSERT_EQ(std::remove("endpoints_override.cfg"), 0);
    env_->auth_server().set_endpoints(endpoints_with(*env_, "orvo_auth_host", nowhere));
    EXPECT_EQ(authenticate_all(),
              Error(Error::EXTERNAL_ERROR,
                    refused + "orvo_auth_host of the authentication server's answer"));
}

// One table: every way an authentication fails, with the code and text it ends with and where
// the counter file stands (-1: never written, discovery failed first).
TEST_F(AuthenticationTest, EveryFailureGivesItsCodeTextAndCounter) {
    using Setup = std::function<void(TestServers::AuthEnvironment&)>;
    const std::string invalid_response = "Invalid response from authentication server: ";
    const std::string name_form =
        "a host name is labels of letters, digits, '-' and '_' joined by dots (one more dot may "
        "end it), no label empty or beginning or ending with '-'";
    const auto otp_answers = [](HttpAction action) {
        return [action](TestServers::AuthEnvironment& env) {
            for (int i = 0; i < 5; ++i) {
                env.otp().push_action(action);
            }
        };
    };
    const auto auth_reply = [](AuthServer::Step step, AuthServer::Reply reply) {
        return [step, reply](TestServers::AuthEnvironment& env) {
            env.auth_server().set_reply(step, reply);
        };
    };
    const auto custom = [](AuthServer::Step step, const std::string& type,
                           std::vector<std::pair<std::string, std::string>> members) {
        return [step, type, members](TestServers::AuthEnvironment& env) {
            env.auth_server().set_reply(step,
                                        AuthServer::Reply::custom(json_object_text(type, members)));
        };
    };
    const auto endpoint = [](const std::string& key, const std::string& value) {
        return [key, value](TestServers::AuthEnvironment& env) {
            std::string json = env.endpoints_json();
            const std::string needle = "\"" + key + "\":\"";
            const size_t start = json.find(needle) + needle.size();
            json.replace(start, json.find('"', start) - start, value);
            env.auth_server().set_endpoints(json);
        };
    };
    const auto certificate = [](CertificateChoice choice) {
        return [choice](TestServers::AuthEnvironment& env) {
            env.otp_server().set_certificate(choice);
        };
    };
    const std::string otp_host = TestServers::process_loopback_address(0);
    const std::string session_host = TestServers::process_loopback_address(1);
    const std::string one_hour = TestServers::OtpService::cookie_date(std::time(nullptr) + 3600);
    const std::string bad_reply = "Server sent bad reply message";
    const std::string no_communication = "Could not communicate with authentication server";
    const std::string handshake = "Error during ssl handshake with host: " + otp_host + ":443";
    // Where trust comes from follows: AnUnverifiedCertificateSaysWhyAndWhereTrustComesFrom.
    const std::string unverified = handshake + ": the server's certificate could not be verified";
    // A step that reaches its limit says so, and after how long.
    const std::string timed_out = ": timed out after 1000 ms";
    // A 200 took the code: the error says what its answer lacks.
    const std::string accepted =
        "OTP Authentication failed: otp host " + otp_host + " accepted the code, but ";

    const struct {
        const char* name;
        Setup setup;
        Error error;
        int counter;
        bool text_starts = false;  // the error's text only starts with the one given
    } cases[] = {
        {"wrong CA", certificate(CertificateChoice::OTHER_CA),
         Error(Error::EXTERNAL_ERROR, unverified), 0, true},
        {"wrong name", certificate(CertificateChoice::OTHER_NAME),
         Error(Error::EXTERNAL_ERROR, unverified), 0, true},
        {"expired certificate", certificate(CertificateChoice::EXPIRED),
         Error(Error::EXTERNAL_ERROR, unverified), 0, true},
        {"401 five times", otp_answers(HttpAction::respond(401)),
         Error(Error::EXTERNAL_ERROR,
               "OTP authentication failed: the OTP service refused the code: the key or the "
               "counter may be wrong, please check your credential or re-sync the OTP key and "
               "counter (authenticate with force_input set and the service's current counter)"),
         5},
        {"500 five times", otp_answers(HttpAction::respond(500, {}, "try later")),
         Error(Error::EXTERNAL_ERROR, "OTP auth server internal error: otp host " + otp_host +
                                          " answered Internal Server Error - 500: \"try later\""),
         0},
        {"200 without token",
         otp_answers(
             HttpAction::respond(200, {{"Set-Cookie", "NvqSessionId=s; Expires=" + one_hour}})),
         Error(Error::EXTERNAL_ERROR, accepted + "its answer has no X-Nvq-Auth-Token header"), 5},
        {"200 with an empty token",
         otp_answers(HttpAction::respond(
             200,
             {{"X-Nvq-Auth-Token", ""}, {"Set-Cookie", "NvqSessionId=s; Expires=" + one_hour}})),
         Error(Error::EXTERNAL_ERROR, accepted + "its answer has no X-Nvq-Auth-Token header"), 5},
        {"200 without cookie", otp_answers(HttpAction::respond(200, {{"X-Nvq-Auth-Token", "t"}})),
         Error(Error::EXTERNAL_ERROR, accepted + "its answer has no Set-Cookie header"), 5},
        {"200 without session id",
         otp_answers(HttpAction::respond(
             200, {{"X-Nvq-Auth-Token", "t"}, {"Set-Cookie", "Expires=" + one_hour}})),
         Error(Error::EXTERNAL_ERROR, accepted + "its session cookie has no NvqSessionId"), 5},
        {"OTP service silent", otp_answers(HttpAction::misbehave(HttpAction::SILENCE)),
         Error(Error::EXTERNAL_ERROR,
               "Error receiving response from otp host: " + otp_host + timed_out),
         0},
        // A 200 or a 401 judged the code, though the rest of the answer cannot be read: each
        // attempt sends the next code.
        {"OTP answer over 64 KiB", otp_answers(HttpAction::misbehave(HttpAction::OVERSIZE_BODY)),
         Error(Error::EXTERNAL_ERROR,
               "Error receiving response from otp host: " + otp_host +
                   ": the answer's body is larger than 65536 bytes, the most taken; the answer's "
                   "status was 200 (OK): the OTP service took the code of counter 4, so the "
                   "counter file moved on to 5"),
         5},
        {"OTP refusal with a head over 8 KiB",
         otp_answers(HttpAction::shaped(HttpAction::OVERSIZE_HEADERS, HttpAction::respond(401))),
         Error(Error::EXTERNAL_ERROR,
               "OTP authentication failed: the OTP service refused the code: the key or the "
               "counter may be wrong, please check your credential or re-sync the OTP key and "
               "counter (authenticate with force_input set and the service's current counter)"),
         5},
        {"OTP connection reset mid-answer",
         otp_answers(HttpAction::misbehave(HttpAction::RESET_MID_BODY)),
         Error(Error::EXTERNAL_ERROR,
               "Error receiving response from otp host: " + otp_host +
                   ": Connection reset by peer; the answer's status was 200 (OK): the OTP service "
                   "took the code of counter 4, so the counter file moved on to 5"),
         5},
        {"session 401",
         [](TestServers::AuthEnvironment& env) {
             env.session().push_action(HttpAction::respond(401, {}, "denied"));
         },
         Error(Error::EXTERNAL_ERROR, "Error authenticating: denied"), 1},
        {"session 200 without a token",
         [](TestServers::AuthEnvironment& env) {
             env.session().push_action(HttpAction::respond(200));
         },
         Error(Error::EXTERNAL_ERROR,
               "No auth token found in the answer of orvo host: " + session_host),
         1},
        {"session silent",
         [](TestServers::AuthEnvironment& env) {
             env.session().push_action(HttpAction::misbehave(HttpAction::SILENCE));
         },
         Error(Error::EXTERNAL_ERROR,
               "Error receiving response from orvo host: " + session_host + timed_out),
         1},
        {"session answer over 8 KiB of head",
         [](TestServers::AuthEnvironment& env) {
             env.session().push_action(HttpAction::misbehave(HttpAction::OVERSIZE_HEADERS));
         },
         Error(Error::EXTERNAL_ERROR,
               "Error receiving response from orvo host: " + session_host +
                   ": the answer's head is larger than 8192 bytes, the most taken"),
         1},
        {"control endpoint not tcp", endpoint("broadcast_control", "udp://x:1"),
         Error(Error::INVALID,
               invalid_response +
                   "\"broadcast_control\" is not tcp://host:port: it must begin with tcp://"),
         -1},
        {"broadcast host with port", endpoint("broadcast_host", "tcp://x:1"),
         Error(Error::INVALID, invalid_response + "\"broadcast_host\" is not tcp://host: it takes "
                                                  "no port (the data ports are added to it)"),
         -1},
        {"recovery endpoint without port", endpoint("broadcast_recovery", "tcp://x"),
         Error(Error::INVALID,
               invalid_response +
                   "\"broadcast_recovery\" is not tcp://host:port: the port is missing"),
         -1},
        {"snapshot endpoint wildcard", endpoint("broadcast_snapshot", "tcp://*:1"),
         Error(Error::INVALID,
               invalid_response + "\"broadcast_snapshot\" is not tcp://host:port: " + name_form),
         -1},
        {"OTP host with a path", endpoint("otp_auth_host", "evil.example/x"),
         Error(Error::INVALID,
               invalid_response + "\"otp_auth_host\" is not a host name or address: " + name_form),
         -1},
        {"OTP host holding a NUL", endpoint("otp_auth_host", otp_host + "\\u0000.attacker.example"),
         Error(Error::INVALID,
               invalid_response + "\"otp_auth_host\" holds a NUL character (U+0000)"),
         -1},
        {"OTP service with a blank", endpoint("otp_auth_service", "a b"),
         Error(Error::INVALID, invalid_response + "\"otp_auth_service\" is not a URL path"), -1},
        {"session host with a port", endpoint("orvo_auth_host", "x:8443"),
         Error(Error::INVALID, invalid_response +
                                   "\"orvo_auth_host\" is not a host name or address: it takes "
                                   "no port (the service is reached on port 443), as in x"),
         -1},
        {"session service with a line break", endpoint("orvo_auth_service", "a\\r\\nb"),
         Error(Error::INVALID, invalid_response + "\"orvo_auth_service\" is not a URL path"), -1},
        {"session service path unknown", endpoint("orvo_auth_service", "no/such/path"),
         Error(Error::EXTERNAL_ERROR, "Could not communicate with orvo: orvo host " + session_host +
                                          " answered Not Found - 404 to GET /no/such/path"),
         1},
        {"session service missing", endpoint("orvo_auth_service", ""),
         Error(Error::INVALID,
               invalid_response + "\"orvo_auth_service\" is missing, empty or not a string"),
         -1},
        {"endpoints not JSON", auth_reply(AuthServer::ENDPOINTS, AuthServer::Reply::custom("no}")),
         Error(Error::INVALID, "Could not parse json message: no}"), -1},
        {"endpoints silent",
         auth_reply(AuthServer::ENDPOINTS,
                    AuthServer::Reply::misbehave(AuthServer::Reply::SILENCE)),
         Error(Error::CONNECTION_ERROR, "Unable to read from socket" + timed_out), -1, true},
        {"endpoints over 64 KiB",
         auth_reply(AuthServer::ENDPOINTS,
                    AuthServer::Reply::misbehave(AuthServer::Reply::OVERSIZE)),
         Error(Error::CONNECTION_ERROR, "Unable to read from socket: no \"}\" within 65536 bytes"),
         -1, true},
        {"public key refused",
         custom(AuthServer::PUBLIC_KEY, "public_key",
                {{"public_key", ""}, {"error", "no keys today"}}),
         Error(Error::OPERATION_FAILED, "no keys today"), 1},
        {"public key missing", custom(AuthServer::PUBLIC_KEY, "public_key", {{"note", "x"}}),
         Error(Error::OPERATION_FAILED, bad_reply), 1},
        {"public key not JSON",
         auth_reply(AuthServer::PUBLIC_KEY, AuthServer::Reply::custom("[1}")),
         Error(Error::INVALID, "Could not parse json message: [1}"), 1},
        {"public key not a point",
         custom(AuthServer::PUBLIC_KEY, "public_key", {{"public_key", "04ABCD"}, {"error", ""}}),
         Error(Error::OPERATION_FAILED, ""), 1},
        {"public key silent",
         auth_reply(AuthServer::PUBLIC_KEY,
                    AuthServer::Reply::misbehave(AuthServer::Reply::SILENCE)),
         Error(Error::CONNECTION_ERROR, "Unable to read from socket" + timed_out), 1, true},
        {"public key over 64 KiB",
         auth_reply(AuthServer::PUBLIC_KEY,
                    AuthServer::Reply::misbehave(AuthServer::Reply::OVERSIZE)),
         Error(Error::CONNECTION_ERROR, "Unable to read from socket: no \"}\" within 65536 bytes"),
         1, true},
        {"key exchange refused",
         custom(AuthServer::KEY_EXCHANGE, "key_exchange_complete", {{"error", "bad key"}}),
         Error(Error::OPERATION_FAILED, "bad key"), 1},
        {"key exchange not JSON",
         auth_reply(AuthServer::KEY_EXCHANGE, AuthServer::Reply::custom("oops}")),
         Error(Error::INVALID, "Could not parse json message: oops}"), 1},
        {"key exchange silent",
         auth_reply(AuthServer::KEY_EXCHANGE,
                    AuthServer::Reply::misbehave(AuthServer::Reply::SILENCE)),
         Error(Error::CONNECTION_ERROR,
               no_communication + ": Unable to read from socket" + timed_out),
         1, true},
        {"key exchange closed",
         auth_reply(AuthServer::KEY_EXCHANGE,
                    AuthServer::Reply::misbehave(AuthServer::Reply::CLOSE)),
         Error(Error::CONNECTION_ERROR,
               no_communication + ": Unable to read from socket: End of file (from "),
         1, true},
        {"authentication refused",
         custom(AuthServer::AUTHENTICATION, "authentication_response",
                {{"error", "token refused"}, {"connection_id", ""}, {"expire_time", ""}}),
         Error(Error::OPERATION_FAILED, "token refused"), 1},
        {"authentication not JSON",
         auth_reply(AuthServer::AUTHENTICATION, AuthServer::Reply::custom("x}")),
         Error(Error::OPERATION_FAILED, bad_reply), 1},
        {"connection id not hexadecimal",
         custom(AuthServer::AUTHENTICATION, "authentication_response",
                {{"error", ""},
                 {"connection_id", "1b4e28ba-2fa1-11d2-883f-0016d3cca42g"},
                 {"expire_time", "t"}}),
         Error(Error::OPERATION_FAILED, bad_reply), 1},
        {"connection id with junk after it",
         custom(AuthServer::AUTHENTICATION, "authentication_response",
                {{"error", ""},
                 {"connection_id", "1b4e28ba2fa111d2883f0016d3cca427 "},
                 {"expire_time", "t"}}),
         Error(Error::OPERATION_FAILED, bad_reply), 1},
        {"no expiry",
         custom(AuthServer::AUTHENTICATION, "authentication_response",
                {{"error", ""}, {"connection_id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"}}),
         Error(Error::OPERATION_FAILED, bad_reply), 1},
        {"authentication silent",
         auth_reply(AuthServer::AUTHENTICATION,
                    AuthServer::Reply::misbehave(AuthServer::Reply::SILENCE)),
         Error(Error::CONNECTION_ERROR,
               no_communication + ": Unable to read from socket" + timed_out),
         1, true},
        {"authentication over 64 KiB",
         auth_reply(AuthServer::AUTHENTICATION,
                    AuthServer::Reply::misbehave(AuthServer::Reply::OVERSIZE)),
         Error(Error::CONNECTION_ERROR,
               no_communication + ": Unable to read from socket: no \"}\" within 65536 bytes"),
         1, true},
    };
    for (const auto& c : cases) {
        start_services(TestServers::AuthEnvironment::Options());
        std::remove((dir_ + "/key-1.data").c_str());
        info_->set_step_time_limit(kShortLimit);
        c.setup(*env_);
        const Error error = authenticate_all();
        if (c.text_starts) {
            EXPECT_EQ(error.code(), c.error.code()) << c.name;
            EXPECT_EQ(error.description().rfind(c.error.description(), 0), 0u)
                << c.name << ": '" << error.description() << "'";
        } else if (std::string(c.name) == "public key not a point") {
            EXPECT_EQ(error.code(), Error::OPERATION_FAILED) << c.name;
            EXPECT_EQ(error.description().compare(0, 6, "Error "), 0) << error.description();
            EXPECT_NE(error.description().find(" generating shared secret: "), std::string::npos);
        } else {
            EXPECT_EQ(error, c.error)
                << c.name << ": " << error.code() << " '" << error.description() << "'";
        }
        EXPECT_FALSE(info_->authenticated()) << c.name;
        EXPECT_TRUE(info_->get_connection_id().is_nil()) << c.name;
        if (c.counter < 0) {
            EXPECT_EQ(counter_file(), "") << c.name;  // never configured
            EXPECT_EQ(env_->otp().requests(), 0u) << c.name;
        } else {
            EXPECT_EQ(counter_file(), counter_file_with(c.counter)) << c.name;
        }
    }
}

// A certificate that the client does not accept ends the login with what verifying it found,
// where trusted authorities are taken from (the test CA through SSL_CERT_FILE, or, when that is
// not given, the system store alone), and where the host came from. A variable that names nothing
// usable (a file that does not exist, a folder for the file, a file for the folder) is called so
// beside its path.
TEST_F(AuthenticationTest, AnUnverifiedCertificateSaysWhyAndWhereTrustComesFrom) {
    const std::string otp_host = TestServers::process_loopback_address(0);
    const std::string system_store =
        std::string(X509_get_default_cert_file()) + " and " + X509_get_default_cert_dir();
    const std::string missing_file = dir_ + "/no-such-ca.pem";
    const std::string missing_folder = dir_ + "/no-such-certs";
    enum Trust { TEST_CA, NOT_SET, MISSING, A_FOLDER };
    const int not_trusted = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    const struct {
        const char* name;
        CertificateChoice certificate;
        Trust file;          // what SSL_CERT_FILE names
        std::string folder;  // what SSL_CERT_DIR names (empty: not set)
        std::string folder_shown;
        int reason;  // as OpenSSL's verification tells it
    } cases[] = {
        {"test CA not given", CertificateChoice::GOOD, NOT_SET, "", "not set", not_trusted},
        {"another CA", CertificateChoice::OTHER_CA, TEST_CA, "", "not set", not_trusted},
        {"another name", CertificateChoice::OTHER_NAME, TEST_CA, "", "not set",
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"expired", CertificateChoice::EXPIRED, TEST_CA, "", "not set",
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"a trust file that does not exist", CertificateChoice::GOOD, MISSING, "", "not set",
         not_trusted},
        {"a folder as the trust file", CertificateChoice::GOOD, A_FOLDER, "", "not set",
         not_trusted},
        {"a trust folder that does not exist", CertificateChoice::GOOD, NOT_SET, missing_folder,
         missing_folder + ", which does not exist", not_trusted},
        {"a file as the trust folder", CertificateChoice::GOOD, NOT_SET, missing_file + "-file",
         missing_file + "-file, which is not a folder", not_trusted},
    };
    write_text(missing_file + "-file", "not a folder");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_services(TestServers::AuthEnvironment::Options());
        env_->otp_server().set_certificate(c.certificate);
        std::string file_shown = env_->certificates().ca_file();
        if (c.file == NOT_SET) {
            unsetenv("SSL_CERT_FILE");
            file_shown = "not set";
        } else if (c.file == MISSING) {
            setenv("SSL_CERT_FILE", missing_file.c_str(), 1);
            file_shown = missing_file + ", which does not exist";
        } else if (c.file == A_FOLDER) {
            setenv("SSL_CERT_FILE", dir_.c_str(), 1);
            file_shown = dir_ + ", which is a folder";
        }
        if (c.folder.empty()) {
            unsetenv("SSL_CERT_DIR");
        } else {
            setenv("SSL_CERT_DIR", c.folder.c_str(), 1);
        }
        zarn_test::LogCapture::clear();
        const Error error = authenticate_all();
        const std::string text =
            "Error during ssl handshake with host: " + otp_host +
            ":443: the server's certificate could not be verified (" +
            X509_verify_cert_error_string(c.reason) +
            "); trusted certificate authorities are read from the file SSL_CERT_FILE names (" +
            file_shown + ") and the folder SSL_CERT_DIR names (" + c.folder_shown +
            "), or else the system store: " + system_store +
            "; the host is the otp_auth_host of the authentication server's answer";
        EXPECT_EQ(error, Error(Error::EXTERNAL_ERROR, text))
            << error.code() << " '" << error.description() << "'";
        // Another attempt would meet the same certificate: there is none, and no line blames the
        // credentials.
        EXPECT_TRUE(logged("Attempt #1 to perform OTP authentication failed, err: " + text));
        EXPECT_FALSE(logged("Attempt #2 "));
        EXPECT_FALSE(logged("please check your credential"));
        EXPECT_EQ(env_->otp().requests(), 0u);
        EXPECT_EQ(counter_file(), counter_file_with(0));
    }
    unsetenv("SSL_CERT_DIR");
}

TEST_F(AuthenticationTest, FailedTokenFetchLeavesTheNewKeyInTheCipher) {
    env_->session().push_action(HttpAction::respond(403, {}, "no"));
    EXPECT_EQ(authenticate_all(),
              Error(Error::EXTERNAL_ERROR, "Could not communicate with orvo: orvo host " +
                                               env_->options().session_host +
                                               " answered Forbidden - 403 to GET /" +
                                               env_->options().session_path + ": \"no\""));
    expect_cipher_key_is_the_servers();
}

// The service answers a user or serial it has no account for with a status the login does not
// expect: the failure says which service refused which user and serial, as sent (a user of the form
// "name-serial" gives both), and quotes its answer, which says what was wrong.
TEST_F(AuthenticationTest, AWrongUserOrSerialIsNamedWithTheServicesAnswer) {
    ASSERT_EQ(info_->request_endpoints(env_->auth_host(), false), Error::NoError);
    const std::string user = env_->options().account.user;
    const std::string serial = env_->options().account.serial;
    const struct {
        const char* name;
        std::string user;
        std::string serial;
        std::string named;  // the user and serial the error names
    } cases[] = {
        {"wrong user", "mallory", serial, "user \"mallory\", serial \"" + serial + "\""},
        {"wrong serial", user, "9999", "user \"" + user + "\", serial \"9999\""},
        {"wrong serial in the user", user + "-9999", serial,
         "user \"" + user + "\", serial \"9999\""},
    };
    size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OtpSettings s = settings();
        s.user = c.user;
        s.serial = c.serial;
        const Error error = info_->authenticate_otp(s, true, [](const std::string&) {});
        EXPECT_EQ(error, Error(Error::EXTERNAL_ERROR,
                               "OTP Authentication failed: otp host " + env_->options().otp_host +
                                   " answered Bad Request - 400 to " + c.named +
                                   ": \"no account for this user and serial\""))
            << error.code() << " '" << error.description() << "'";
        requests += 1;  // no other code would be answered otherwise
        EXPECT_EQ(env_->otp().requests(), requests);
    }
}

// A key id that cannot name the two files ends the authentication at once with code 8 and a text
// that says so; a harmless one with two dots inside it logs in.
TEST_F(AuthenticationTest, AKeyIdThatCannotNameTheFilesIsRefusedAtOnce) {
    const std::string refused =
        "Invalid OTP key id: it must not be empty, \".\" or \"..\", nor hold \"/\" or NUL";
    ASSERT_EQ(info_->request_endpoints(env_->auth_host(), false), Error::NoError);
    for (const std::string& key_id :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"),
          std::string("../key"), std::string("a\0b", 3)}) {
        OtpSettings s = settings();
        s.key_id = key_id;
        zarn_test::LogCapture::clear();
        EXPECT_EQ(info_->authenticate_otp(s, true, [](const std::string&) {}),
                  Error(Error::INVALID, refused))
            << "[" << key_id << "]";
        EXPECT_FALSE(logged("Attempt #")) << "[" << key_id << "]";
    }
    EXPECT_EQ(env_->otp().requests(), 0u);

    TestServers::AuthEnvironment::Options options;
    options.account.user = "alice";
    options.account.serial = "1234";
    options.account.key_id = "a..b";
    start_services(options);
    ASSERT_EQ(authenticate_all(), Error::NoError);
    EXPECT_EQ(zarn_test::read_file(dir_ + "/a..b.data"), counter_file_with(1));
}

// A key that is not hexadecimal, or longer than the 64 bytes the codes use (which would be cut to
// them without a word), would only be refused by the service, five codes later: it ends the
// authentication at once with code 8 naming the key, before any file is written or code is
// sent. A key in a readable counter file takes the given one's place, which is then not looked at.
TEST_F(AuthenticationTest, AKeyThatIsNotHexadecimalIsRefusedAtOnce) {
    const std::string refused =
        "Invalid OTP key: it must be hexadecimal, two digits (0-9, a-f or A-F) per byte";
    ASSERT_EQ(info_->request_endpoints(env_->auth_host(), false), Error::NoError);
    const std::string key = env_->key_hex();
    const std::string counter_path = dir_ + "/" + env_->options().account.key_id + ".data";
    // An empty key is refused with what left it empty: none given and, when the key given is used
    // for want of a counter file, why that file could not give one.
    const std::string none_given = refused + "; none was given";
    const auto long_key = [](size_t bytes) {
        return "Invalid OTP key: it is " + std::to_string(bytes) +
               " bytes long, and the codes use at most 64 bytes (128 hexadecimal digits): a longer "
               "key would be cut, and its codes refused";
    };
    const struct {
        const char* name;
        std::string key;
        std::string counter_file;  // written first when not empty
        std::string forced;        // the refusal with force_input set
        std::string unforced;      // and without
    } cases[] = {
        {"a letter beyond F", "X", "", refused, refused},
        {"empty", "", "", none_given,
         none_given + ", and there is no usable counter file to take it from (" + counter_path +
             ": missing)"},
        {"empty, malformed counter file", "", "no line feed", none_given,
         none_given + ", and there is no usable counter file to take it from (" + counter_path +
             ": malformed)"},
        {"empty, counter file without a counter", "", key + "\nnotanumber", none_given,
         none_given + ", and there is no usable counter file to take it from (" + counter_path +
             ": malformed: its counter is not a decimal number)"},
        {"an odd number of digits", key.substr(1), "", refused, refused},
        // Longer than the codes use: it would be cut to 64 bytes without a word.
        {"2,047 bytes", std::string(4094, 'a'), "", long_key(2047), long_key(2047)},
        {"65 bytes", key + "ab", "", long_key(65), long_key(65)},
        {"empty, counter file with a key of 65 bytes", "", key + "ab\n7", none_given,
         none_given + ", and there is no usable counter file to take it from (" + counter_path +
             ": malformed: its key is longer than 64 bytes (128 hexadecimal digits), the most the "
             "codes use)"},
        {"a blank inside", key.substr(0, 64) + " " + key.substr(64), "", refused, refused},
        {"a separator", key.substr(0, 2) + ":" + key.substr(2), "", refused, refused},
    };
    for (const auto& c : cases) {
        for (const bool force_input : {true, false}) {  // false: there is no usable counter file
            std::remove(counter_path.c_str());
            if (!c.counter_file.empty()) {
                write_text(counter_path, c.counter_file);
            }
            OtpSettings s = settings();
            s.key = c.key;
            zarn_test::LogCapture::clear();
            const Error error = info_->authenticate_otp(s, force_input, [](const std::string&) {});
            const Error expected(Error::INVALID, force_input ? c.forced : c.unforced);
            EXPECT_EQ(error, expected) << c.name << ", force_input " << force_input << ": "
                                       << error.code() << " '" << error.description() << "'";
            EXPECT_EQ(
                ConnectionInfo::check_authentication_arguments(env_->auth_host(), s, force_input),
                expected)
                << c.name << ", force_input " << force_input;
            EXPECT_EQ(counter_file(), c.counter_file) << c.name;  // untouched
            EXPECT_FALSE(logged("Attempt #")) << c.name;
        }
    }
    EXPECT_EQ(env_->otp().requests(), 0u);

    // Either case of the letters logs in; from then on the counter file holds the key.
    std::string mixed = key;
    for (size_t i = 0; i < mixed.size(); i += 2) {
        mixed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[i])));
    }
    OtpSettings s = settings();
    s.key = mixed;
    ASSERT_EQ(info_->authenticate_otp(s, true, [](const std::string&) {}), Error::NoError);
    s.key = "X";
    EXPECT_EQ(info_->authenticate_otp(s, false, [](const std::string&) {}), Error::NoError);
    EXPECT_EQ(counter_file(), mixed + "\n2");
}

// A counter file that is not a regular file (a FIFO, a device, a symbolic link to one or to a good
// counter file elsewhere, a folder) is neither used nor replaced, with force_input or without: the
// authentication ends with code 13 naming the file and why (with force_input, that the counter
// given could not be recorded there), before any code is sent, and the path stays as it was (a
// counter file shared through a link keeps its key and counter).
TEST_F(AuthenticationTest, ACounterFileThatIsNotARegularFileIsNeitherUsedNorReplaced) {
    ASSERT_EQ(info_->request_endpoints(env_->auth_host(), false), Error::NoError);
    const std::string path = dir_ + "/" + env_->options().account.key_id + ".data";
    const std::string shared = dir_ + "/shared.data";
    struct stat null_device {};
    ASSERT_EQ(stat("/dev/null", &null_device), 0);
    const std::string link = "a symbolic link, which is not followed";
    const std::string special = "not a regular file";
    const struct {
        const char* name;
        std::function<bool()> plant;
        std::string why;
    } cases[] = {
        {"FIFO", [&] { return mkfifo(path.c_str(), 0600) == 0; }, special},
        {"character device",
         [&] { return mknod(path.c_str(), S_IFCHR | 0600, null_device.st_rdev) == 0; }, special},
        {"symbolic link to /dev/zero", [&] { return symlink("/dev/zero", path.c_str()) == 0; },
         link},
        {"symbolic link to a good counter file",
         [&] {
             write_text(shared, counter_file_with(0));
             return chmod(shared.c_str(), 0600) == 0 && symlink(shared.c_str(), path.c_str()) == 0;
         },
         link},
        {"folder", [&] { return mkdir(path.c_str(), 0700) == 0; }, "a folder"},
    };
    for (const auto& c : cases) {
        for (const bool force_input : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (force_input ? ", force_input" : ""));
            ASSERT_EQ(std::system(("rm -rf '" + path + "' '" + shared + "'").c_str()), 0);
            ASSERT_TRUE(c.plant());
            struct stat before {};
            ASSERT_EQ(lstat(path.c_str(), &before), 0);
            zarn_test::LogCapture::clear();
            const Error error =
                info_->authenticate_otp(settings(), force_input, [](const std::string&) {});
            // Forced, the counter given could not take its place: nothing is sent in its stead.
            const std::string text =
                force_input ? "Unable to write OTP counter file " + path + ": " + c.why +
                                  "; the counter given (0) is not recorded in it, so no code is "
                                  "sent: once the file can be written, authenticate again with "
                                  "force_input set and the counter 0"
                            : "Failed to read counter file " + path + ": " + c.why;
            EXPECT_EQ(error, Error(Error::EXTERNAL_ERROR, text))
                << error.code() << " '" << error.description() << "'";
            EXPECT_EQ(env_->otp().requests(), 0u);
            EXPECT_FALSE(logged("Created a new counter file"));
            struct stat after {};
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
            EXPECT_EQ(after.st_ino, before.st_ino);
            if (S_ISLNK(before.st_mode)) {
                char target[4096];
                const ssize_t length = readlink(path.c_str(), target, sizeof(target));
                EXPECT_EQ(
                    std::string(target, length > 0 ? static_cast<size_t>(length) : 0),
                    std::string(c.name) == "symbolic link to /dev/zero" ? "/dev/zero" : shared);
            }
            if (std::string(c.name) == "symbolic link to a good counter file") {
                EXPECT_EQ(zarn_test::read_file(shared), counter_file_with(0));
            }
        }
    }
    EXPECT_EQ(env_->otp().requests(), 0u);
}

// A TLS context or connection that OpenSSL cannot make, with a reason or without one, ends each
// attempt with an error that says so and gives OpenSSL's reason when there is one: never a crash,
// nor an exception's text. No code reaches the service, the counter file stays where it was, and
// once OpenSSL makes them again the next authentication logs in.
TEST_F(AuthenticationTest, ATlsSetUpThatOpenSslCannotMakeEndsTheLoginWithItsReason) {
    ASSERT_EQ(info_->request_endpoints(env_->auth_host(), false), Error::NoError);
    const std::string set_up =
        "Error setting up TLS for otp host: " + env_->options().otp_host + ": OpenSSL could not ";
    const struct {
        const char* name;
        SslFailure failure;
        std::string error;
    } cases[] = {
        {"context", SslFailure::CONTEXT, set_up + "make the TLS context: malloc failure"},
        {"context, no reason", SslFailure::CONTEXT_WITHOUT_REASON,
         set_up + "make the TLS context, and gave no reason"},
        {"connection", SslFailure::CONNECTION, set_up + "make the TLS connection: malloc failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zarn_test::LogCapture::clear();
        g_ssl_failure = c.failure;
        const Error error = info_->authenticate_otp(settings(), true, [](const std::string&) {});
        g_ssl_failure = SslFailure::NONE;
        EXPECT_EQ(error, Error(Error::EXTERNAL_ERROR, c.error))
            << error.code() << " '" << error.description() << "'";
        EXPECT_TRUE(logged("Attempt #5 to perform OTP authentication failed, err: " + c.error));
        EXPECT_EQ(ERR_peek_error(), 0u) << "errors left on the thread's queue";
        EXPECT_EQ(env_->otp().requests(), 0u);
        EXPECT_EQ(counter_file(), counter_file_with(0));
    }
    EXPECT_EQ(info_->authenticate_otp(settings(), true, [](const std::string&) {}), Error::NoError);
    EXPECT_EQ(counter_file(), counter_file_with(1));
}

// A stop from another thread ends whichever network step the authentication is waiting in (TCP
// or HTTPS) at once, with code 7 and the stop's reason (followed, for a login whose answer had
// said 200 or 401 in its status line, by what that status judged and where the counter file now
// stands, which a line logs too); until it is cleared nothing starts, and afterwards the
// authentication runs again.
TEST_F(AuthenticationTest, AStopEndsTheStepInFlight) {
    using Setup = std::function<void(TestServers::AuthEnvironment&)>;
    const auto silent = [](AuthServer::Step step) {
        return [step](TestServers::AuthEnvironment& env) {
            env.auth_server().set_reply(step,
                                        AuthServer::Reply::misbehave(AuthServer::Reply::SILENCE));
        };
    };
    // An answer whose status line said 200 or 401 has moved the counter file on: the error
    // says so after the stop's reason.
    const auto status_line_only = [](int status) {
        return [status](TestServers::AuthEnvironment& env) {
            env.otp().push_action(status == 200
                                      ? HttpAction::service_answer(HttpAction::STATUS_LINE_ONLY)
                                      : HttpAction::shaped(HttpAction::STATUS_LINE_ONLY,
                                                           HttpAction::respond(status)));
        };
    };
    const auto judged = [this](TestServers::AuthEnvironment& env) {
        return env.otp().requests() == 1 && counter_file() == counter_file_with(1);
    };
    const std::string moved_on = " the code of counter 0, so the counter file moved on to 1";
    const struct {
        const char* name;
        Setup setup;
        std::function<bool(TestServers::AuthEnvironment&)> waiting;
        std::string after_reason;
    } cases[] = {
        {"endpoints", silent(AuthServer::ENDPOINTS),
         [](TestServers::AuthEnvironment& env) { return env.auth_server().received().size() == 1; },
         ""},
        {"OTP login",
         [](TestServers::AuthEnvironment& env) {
             env.otp().push_action(HttpAction::misbehave(HttpAction::SILENCE));
         },
         [](TestServers::AuthEnvironment& env) { return env.otp().requests() == 1; }, ""},
        {"OTP login after a 200 status line", status_line_only(200), judged,
         "; the answer's status was 200 (OK): the OTP service took" + moved_on},
        {"OTP login after a 401 status line", status_line_only(401), judged,
         "; the answer's status was 401 (Unauthorized): the OTP service refused" + moved_on},
        {"key exchange", silent(AuthServer::KEY_EXCHANGE),
         [](TestServers::AuthEnvironment& env) { return env.auth_server().received().size() == 3; },
         ""},
        {"feed token",
         [](TestServers::AuthEnvironment& env) {
             env.session().push_action(HttpAction::misbehave(HttpAction::SILENCE));
         },
         [](TestServers::AuthEnvironment& env) { return env.session().requests() == 1; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_services(TestServers::AuthEnvironment::Options());
        // Far beyond the wait below: only the stop can end the silent step in time.
        info_->set_step_time_limit(std::chrono::seconds(30));
        c.setup(*env_);
        zarn_test::LogCapture::clear();
        auto authenticated = std::async(std::launch::async, [this] { return authenticate_all(); });
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (!c.waiting(*env_) && std::chrono::steady_clock::now() < guard) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(c.waiting(*env_));
        info_->stop_authentication("stopped");
        // A hang check: the step's limit is 30 seconds here.
        ASSERT_EQ(authenticated.wait_for(std::chrono::seconds(4)), std::future_status::ready);
        EXPECT_EQ(authenticated.get(), Error(Error::OPERATION_FAILED, "stopped" + c.after_reason));
        EXPECT_FALSE(logged("Attempt #"));
        // The stop is what the application asked for: no line tells of a failure of the step it
        // cut short ("...: Operation canceled"); only what the service judged is told at WARN.
        std::vector<std::string> warnings;
        for (const zarn::LogRecord& record : zarn_test::LogCapture::records()) {
            if (record.level >= zarn::ZARN_LOG_WARN) {
                warnings.push_back(record.text);
            }
        }
        EXPECT_EQ(warnings,
                  c.after_reason.empty()
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{"OTP authentication stopped" + c.after_reason});
        EXPECT_FALSE(logged("Operation canceled"));
        if (!c.after_reason.empty()) {
            EXPECT_TRUE(logged("OTP authentication stopped" + c.after_reason));
        }

        for (const auto step : {AuthServer::ENDPOINTS, AuthServer::KEY_EXCHANGE}) {
            env_->auth_server().set_reply(step, AuthServer::Reply());
        }
        const size_t connections = env_->auth_server().connections();
        EXPECT_EQ(authenticate_all(), Error(Error::OPERATION_FAILED, "stopped"));
        EXPECT_EQ(env_->auth_server().connections(), connections);  // nothing started
        info_->resume_authentication();
        EXPECT_EQ(authenticate_all(), Error::NoError);
    }
}

// The application may take the session up again (authenticate, connect) right after a
// disconnect stopped a login: the login that was stopped still ends as stopped, with no further
// attempt, and only what starts afterwards runs.
TEST_F(AuthenticationTest, AResumeRightAfterAStopLetsTheStoppedLoginEnd) {
    ASSERT_EQ(info_->request_endpoints(env_->auth_host(), false), Error::NoError);
    info_->set_step_time_limit(std::chrono::seconds(30));
    env_->otp().push_action(HttpAction::misbehave(HttpAction::SILENCE));
    zarn_test::LogCapture::clear();
    auto logged_in = std::async(std::launch::async, [this] {
        return info_->authenticate_otp(settings(), true, [](const std::string&) {});
    });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (env_->otp().requests() == 0 && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(env_->otp().requests(), 1u);
    info_->stop_authentication("stopped");
    info_->resume_authentication();
    // A hang check: the step's limit is 30 seconds here.
    ASSERT_EQ(logged_in.wait_for(std::chrono::seconds(4)), std::future_status::ready);
    EXPECT_EQ(logged_in.get(), Error(Error::OPERATION_FAILED, "stopped"));
    EXPECT_EQ(env_->otp().requests(), 1u);
    EXPECT_FALSE(logged("Attempt #"));

    EXPECT_EQ(info_->authenticate_otp(settings(), false, [](const std::string&) {}),
              Error::NoError);
}

// A file-size limit binds root too: the counter file cannot be replaced, so no login counts.
TEST_F(AuthenticationTest, UnwritableCounterFileFailsTheLogin) {
    ASSERT_EQ(info_->request_endpoints(env_->auth_host(), false), Error::NoError);
    info_->authenticate_otp(settings(), true, [](const std::string&) {});  // file at 1
    Error error;
    {
        TestServers::FileSizeLimit limit(16);
        ASSERT_TRUE(limit.active());
        error = info_->authenticate_otp(settings(), false, [](const std::string&) {});
    }
    EXPECT_EQ(error, Error(Error::EXTERNAL_ERROR,
                           "Unable to write OTP counter file " + dir_ + "/" +
                               env_->options().account.key_id +
                               ".data: too large; the OTP service has counted the code of counter "
                               "1, which the file still holds, so no other code is sent: once the "
                               "file can be written, authenticate again with force_input set and "
                               "the counter 2"));
    EXPECT_EQ(counter_file(), counter_file_with(1));
    EXPECT_EQ(env_->otp().requests(), 2u);  // the counted code was not sent again
}

// The connection id names the session to the broadcast server: a refused authentication
// response shows only its first characters, whatever form the server wrote it in.
TEST_F(AuthenticationTest, ABadAuthenticationResponseShowsOnlyTheStartOfTheConnectionId) {
    const std::string digits = "1b4e28ba2fa111d2883f0016d3cca427";
    const struct {
        const char* name;
        std::string connection_id;
        std::string expire_time;
        std::string shown;
    } cases[] = {
        {"no expiry, upper case", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427", "", "1B4E28BA..."},
        {"no expiry, without dashes", digits, "", "1b4e28ba..."},
        {"no expiry, in braces", "{1b4e28ba-2fa1-11d2-883f-0016d3cca427}", "", "{1b4e28b..."},
        {"junk after the id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427 ", "t", "1b4e28ba..."},
    };
    for (const auto& c : cases) {
        start_services(TestServers::AuthEnvironment::Options());
        env_->auth_server().set_reply(
            AuthServer::AUTHENTICATION,
            AuthServer::Reply::custom(
                json_object_text("authentication_response", {{"error", ""},
                                                             {"connection_id", c.connection_id},
                                                             {"expire_time", c.expire_time}})));
        zarn_test::LogCapture::clear();
        EXPECT_EQ(authenticate_all(),
                  Error(Error::OPERATION_FAILED, "Server sent bad reply message"))
            << c.name;
        bool shown = false;
        for (const std::string& line : zarn_test::LogCapture::texts()) {
            std::string digits_only = lower(line);
            digits_only.erase(std::remove(digits_only.begin(), digits_only.end(), '-'),
                              digits_only.end());
            EXPECT_EQ(digits_only.find(digits), std::string::npos) << c.name << ": " << line;
            shown = shown || line.find(c.shown) != std::string::npos;
        }
        EXPECT_TRUE(shown) << c.name;
    }
}

// What a server sends reaches the application's error and the log escaped and cut, whatever its
// size: the authentication server's "error" member at each step, a reply that is not JSON, an
// expiry taken with the session, and the session service's refusal. No error or line holds a
// control character (a terminal sequence, a CR LF that would start a forged line, BEL, NUL) or
// grows with the text.
TEST_F(AuthenticationTest, ServersTextsAreEscapedAndCutInErrorsAndLogs) {
    // As JSON writes it, within the 64 KiB that a reply may take.
    std::string hostile;
    while (hostile.size() < 40000) {
        hostile += "\x1b[2J\r\nERROR forged line\a\\";
    }
    const std::string escaped = R"(\x1b[2J\r\nERROR forged line\x07\\)";
    const auto holds_control = [](const std::string& text) {
        return std::any_of(text.begin(), text.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        });
    };
    // A whole error, and a log line's text (its prefix of time and source comes on top).
    const size_t kErrorLimit = 2000;
    const size_t kLineLimit = 1900;
    using Setup = std::function<void(TestServers::AuthEnvironment&)>;
    const auto reply = [](AuthServer::Step step, const std::string& text) {
        return [step, text](TestServers::AuthEnvironment& env) {
            env.auth_server().set_reply(step, AuthServer::Reply::custom(text));
        };
    };
    const struct {
        const char* name;
        Setup setup;
        bool fails;
        bool logged_raw;  // a log line quotes the text as it came (not as JSON wrote it)
    } cases[] = {
        {"public key refused",
         reply(AuthServer::PUBLIC_KEY,
               json_object_text("public_key", {{"public_key", ""}, {"error", hostile}})),
         true, false},
        {"key exchange refused",
         reply(AuthServer::KEY_EXCHANGE,
               json_object_text("key_exchange_complete", {{"error", hostile}})),
         true, false},
        {"authentication refused",
         reply(AuthServer::AUTHENTICATION,
               json_object_text("authentication_response",
                                {{"error", hostile}, {"connection_id", ""}, {"expire_time", ""}})),
         true, false},
        {"public key not JSON", reply(AuthServer::PUBLIC_KEY, hostile + std::string(1, '\0') + "}"),
         true, true},
        {"expiry",
         reply(AuthServer::AUTHENTICATION,
               json_object_text("authentication_response",
                                {{"error", ""},
                                 {"connection_id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
                                 {"expire_time", hostile}})),
         false, true},
        {"session service refused",
         [&hostile](TestServers::AuthEnvironment& env) {
             env.session().push_action(HttpAction::respond(401, {}, hostile));
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_services(TestServers::AuthEnvironment::Options());
        c.setup(*env_);
        zarn_test::LogCapture::clear();
        const Error error = authenticate_all();
        const std::string& text = error.description();
        EXPECT_EQ(error != Error::NoError, c.fails) << text.substr(0, 300);
        EXPECT_LE(text.size(), kErrorLimit);
        EXPECT_FALSE(holds_control(text)) << text.substr(0, 300);
        if (c.fails) {
            EXPECT_NE(text.find(escaped), std::string::npos) << text.substr(0, 300);
        }
        for (const std::string& line : zarn_test::LogCapture::texts()) {
            EXPECT_LE(line.size(), kLineLimit) << line.substr(0, 300);
            EXPECT_FALSE(holds_control(line)) << line.substr(0, 300);
        }
        if (c.logged_raw) {
            EXPECT_TRUE(logged(escaped));
        }
    }
}

// With debug severity and every category on, neither a full run, a refused one nor one that
// meets server errors logs a secret, in either letter case.
TEST_F(AuthenticationTest, NoSecretReachesTheLog) {
    zarn::Logger::severity = zarn::ZARN_LOG_DEBUG;
    zarn::Logger::debug_mask = 0xFFFFFFFFu;
    std::vector<std::string> secrets;
    const auto collect_run_secrets = [&]() {
        const auto& key = env_->options().account.key;
        secrets.push_back(env_->key_hex());
        for (int64_t counter = 0; counter < 12; ++counter) {
            secrets.push_back(TestServers::otp_code(key, counter));
        }
        secrets.push_back(env_->feed_token());
        secrets.push_back(env_->otp().last_token());
        secrets.push_back(env_->otp().last_session_id());
        secrets.push_back(env_->otp().last_cookie());
        secrets.push_back(zarn::to_hex(env_->auth_server().agreed_key()));
    };

    ASSERT_EQ(authenticate_all(), Error::NoError);
    collect_run_secrets();
    start_services(TestServers::AuthEnvironment::Options());
    for (int i = 0; i < 5; ++i) {
        env_->otp().push_action(HttpAction::respond(401));
    }
    EXPECT_EQ(authenticate_all().code(), Error::EXTERNAL_ERROR);
    collect_run_secrets();
    start_services(TestServers::AuthEnvironment::Options());
    for (int i = 0; i < 5; ++i) {
        env_->otp().push_action(HttpAction::respond(500));
    }
    EXPECT_EQ(authenticate_all().code(), Error::EXTERNAL_ERROR);
    collect_run_secrets();

    const auto lines = zarn_test::LogCapture::texts();
    ASSERT_GT(lines.size(), 20u);
    EXPECT_TRUE(logged("Generated the OTP code for counter "));  // debug lines did run
    for (const std::string& secret : secrets) {
        if (secret.size() < 8) {
            continue;  // nothing was granted in that run
        }
        for (const auto& line : lines) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
            EXPECT_EQ(line.find(lower(secret)), std::string::npos) << line;
            EXPECT_EQ(line.find(upper(secret)), std::string::npos) << line;
        }
    }
}

// The limits as shipped: a server that stops answering after the client's public key ends the
// exchange after 10 s.
TEST_F(AuthenticationTest, DefaultLimitEndsASilentExchange) {
    info_->set_step_time_limit(std::chrono::seconds(10));
    env_->auth_server().set_reply(AuthServer::KEY_EXCHANGE,
                                  AuthServer::Reply::misbehave(AuthServer::Reply::SILENCE));
    const Error error = authenticate_all();
    const std::string text =
        "Unable to read from socket: timed out after 10000 ms (from " + env_->auth_host() + ")";
    EXPECT_EQ(error, Error(Error::CONNECTION_ERROR,
                           "Could not communicate with authentication server: " + text))
        << error.description();
    EXPECT_TRUE(logged(text));
}

// authenticate given a port where something other than the authentication server listens (the
// broadcast server's, whose messaging greeting holds no reply), or one that accepts and says
// nothing (a server that does not answer in time): the read that waits for the server's first
// reply says what came there, whether it waited for the endpoints or, with the override file, for
// the key exchange. Only bytes that are no reply hint that the port may not be the authentication
// server's; silence until the limit says that the server there did not answer in time.
TEST_F(AuthenticationTest, AFirstReplyThatNeverComesSaysWhatAnsweredThere) {
    info_->set_step_time_limit(kShortLimit);
    const std::string greeting("\xff\0\0\0\0\0\0\0\x01\x7f\x03\x01NULL", 16);
    const std::string other_port = " there, so the port may not be the authentication server's";
    const struct {
        const char* name;
        std::function<void(TestServers::ServerConnection&)> peer;
        std::function<std::string(const std::string&)> after_limit;  // of the request's name
    } peers[] = {
        {"messaging greeting",
         [&greeting](TestServers::ServerConnection& connection) {
             connection.write_all(greeting);
             connection.wait_for_peer_close();
         },
         [&other_port](const std::string& request) {
             return "; nothing answered the " + request + other_port;
         }},
        {"silent",
         [](TestServers::ServerConnection& connection) { connection.wait_for_peer_close(); },
         [](const std::string& request) {
             return "; the server there accepted the connection but did not answer the " + request +
                    " in time";
         }},
    };
    for (const auto& peer : peers) {
        TestServers::TestListener listener(TestServers::process_loopback_address(0), 0, peer.peer);
        const std::string timed_out = "Unable to read from socket: timed out after 1000 ms (from " +
                                      listener.host_port() + ")";
        SCOPED_TRACE(peer.name);
        std::remove("endpoints_override.cfg");
        EXPECT_EQ(
            info_->request_endpoints(listener.host_port(), false),
            Error(Error::CONNECTION_ERROR, timed_out + peer.after_limit("endpoints request")));

        write_text("endpoints_override.cfg", env_->endpoints_json());
        ASSERT_EQ(info_->request_endpoints(listener.host_port(), false), Error::NoError);
        ASSERT_EQ(info_->authenticate_otp(settings(), true, [](const std::string&) {}),
                  Error::NoError);
        EXPECT_EQ(info_->authenticate(listener.host_port()),
                  Error(Error::CONNECTION_ERROR, timed_out + peer.after_limit("key exchange")));
        EXPECT_FALSE(info_->authenticated());
    }
}

// The key exchange's own connection, with the endpoints from the override file (no connection
// before it): a host where nothing listens, or a name whose lookup the process refuses while the
// name server holds every lookup slot, is told with its reason, host and port, not only in the log.
TEST_F(AuthenticationTest, AKeyExchangeThatCannotConnectSaysWhy) {
    write_text("endpoints_override.cfg", env_->endpoints_json());
    uint16_t closed_port = 0;
    {
        TestServers::TestListener probe(TestServers::process_loopback_address(0), 0,
                                        [](TestServers::ServerConnection&) {});
        closed_port = probe.port();
    }
    const std::string refused =
        TestServers::process_loopback_address(0) + ":" + std::to_string(closed_port);
    const std::string name = "auth.invalid:7000";
    const std::string no_communication = "Could not communicate with authentication server: ";
    const struct {
        std::string host_port;
        bool slots_taken;
        std::string text;
    } cases[] = {
        {refused, false, "Unable to connect to " + refused + ": Connection refused"},
        {name, true,
         "Unable to connect to " + name + ": " + HostResolver::too_many_lookups().message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_port);
        ASSERT_EQ(info_->request_endpoints(c.host_port, false), Error::NoError);
        ASSERT_EQ(info_->authenticate_otp(settings(), true, [](const std::string&) {}),
                  Error::NoError);
        std::unique_ptr<TestServers::SilentResolver> silent;
        if (c.slots_taken) {
            silent = std::make_unique<TestServers::SilentResolver>();
            ASSERT_TRUE(silent->take_every_lookup_slot());
        }
        EXPECT_EQ(info_->authenticate(c.host_port),
                  Error(Error::CONNECTION_ERROR, no_communication + c.text));
        EXPECT_FALSE(info_->authenticated());
    }
}

// A login whose caller sets no time-out still ends when a process that stopped holds the counter
// file: the call waits for it once, for as long as a wait always lasted (six step limits), where
// it used to wait that long at the settings and again at each of the five attempts. The error
// names the lock file and its holder, and so does the line that the wait began with, one line
// before the one that says it gave up; the next call, once the holder has gone, logs in.
TEST_F(AuthenticationTest, ACounterFileThatAStoppedProcessHoldsCostsALoginOneWait) {
    write_text("endpoints_override.cfg", env_->endpoints_json());
    ASSERT_EQ(info_->request_endpoints(env_->auth_host(), false), Error::NoError);
    info_->set_step_time_limit(std::chrono::milliseconds(200));  // the wait is six of them
    const std::string counter_path = dir_ + "/" + env_->options().account.key_id + ".data";
    auto holder = std::make_unique<TestServers::StoppedLockHolder>(counter_path);
    ASSERT_TRUE(holder->holding());
    zarn_test::LogCapture::clear();

    const Error error = info_->authenticate_otp(settings(), true, [](const std::string&) {});
    EXPECT_EQ(error, Error(Error::EXTERNAL_ERROR,
                           "Unable to lock OTP counter file " + counter_path +
                               ": waited too long for the lock file " + counter_path +
                               ".lock, which process " + std::to_string(holder->pid()) + " holds"))
        << error.description();
    EXPECT_TRUE(logged("Attempt #1 "));
    EXPECT_FALSE(logged("Attempt #2 "));
    EXPECT_EQ(env_->otp().requests(), 0u);
    std::vector<std::string> wait_lines;
    for (const std::string& line : zarn_test::LogCapture::texts()) {
        if (line.rfind("OTP login ", 0) == 0) {
            wait_lines.push_back(line);
        }
    }
    ASSERT_EQ(wait_lines.size(), 2u) << testing::PrintToString(wait_lines);
    EXPECT_EQ(wait_lines[0].rfind("OTP login waits up to ", 0), 0u) << wait_lines[0];
    const std::string named = " ms for the lock file " + counter_path + ".lock, which process " +
                              std::to_string(holder->pid()) + " holds";
    EXPECT_NE(wait_lines[0].find(named), std::string::npos) << wait_lines[0];
    EXPECT_EQ(
        wait_lines[1].rfind(
            "OTP login gave up waiting for the lock file " + counter_path + ".lock after ", 0),
        0u)
        << wait_lines[1];

    holder.reset();
    info_->set_step_time_limit(std::chrono::seconds(5));
    EXPECT_EQ(info_->authenticate_otp(settings(), true, [](const std::string&) {}), Error::NoError);
}

// Every host of an authentication given as an address (the authentication server, whose
// endpoints then name the OTP and session hosts by address too) needs no name server: while
// every lookup slot of the process waits on a name the name server is slow to answer, the whole
// authentication still goes through, and none of its hosts is looked up.
TEST_F(AuthenticationTest, AddressesAuthenticateWhileSlowNamesHoldEveryLookup) {
    TestServers::SilentResolver silent;
    ASSERT_TRUE(silent.take_every_lookup_slot());

    const Error error = authenticate_all();
    EXPECT_EQ(error, Error::NoError) << error.description();
    EXPECT_TRUE(info_->authenticated());
    EXPECT_EQ(silent.lookups(), HostResolver::kMaxLookupsInFlight);
}

}  // namespace
}  // namespace Norvane::Quessel
