// The one-time-password login, the feed-token fetch and the renewal against the test
// services over HTTPS: codes, counter bookkeeping, the answers a service can give, TLS
// checks, time limits, size caps and what reaches the log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "otp/CounterFileLock.h"
#include "otp/HttpsStream.h"
#include "otp/OtpAuthenticator.h"
#include "testservers/AuthEnvironment.h"
#include "testservers/FilePermissionsBindRoot.h"
#include "testservers/FileSizeLimit.h"
#include "testservers/FullFileSystem.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/OtpCode.h"
#include "testservers/SilentResolver.h"
#include "testservers/StoppedLockHolder.h"
#include "testservers/TestListener.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {
namespace {

using TestServers::AuthEnvironment;
using TestServers::bytes_to_hex;
using TestServers::CertificateChoice;
using TestServers::HttpAction;
using TestServers::otp_code;
using zarn_test::LogCapture;
using zarn_test::read_file;

// Long enough for any answer that does come, even on a loaded machine.
const std::chrono::milliseconds kShortLimit(1000);
// What follows the receive error of an answer above a cap.
const std::string kHeadTooLarge = ": the answer's head is larger than 8192 bytes, the most taken";
const std::string kBodyTooLarge = ": the answer's body is larger than 65536 bytes, the most taken";
// Why an answer could not be read, after "Error receiving response from otp host: <host>: ".
const std::string kClosedWithoutNotification =
    "the connection was closed without a TLS close notification";
// What follows the read's error when the status line said the code was judged.
std::string took_code(int64_t counter) {
    return "; the answer's status was 200 (OK): the OTP service took the code of counter " +
           std::to_string(counter) + ", so the counter file moved on to " +
           std::to_string(counter + 1);
}
std::string refused_code(int64_t counter) {
    return "; the answer's status was 401 (Unauthorized): the OTP service refused the code of "
           "counter " +
           std::to_string(counter) + ", so the counter file moved on to " +
           std::to_string(counter + 1);
}

int count_lines_starting(const std::string& prefix) {
    int n = 0;
    for (const auto& text : LogCapture::texts()) {
        n += text.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

bool logged(const std::string& text) {
    for (const auto& line : LogCapture::texts()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class OtpLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/otp_login_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        previous_severity_ = zarn::Logger::severity.load();
        zarn::Logger::severity = zarn::ZARN_LOG_ALL;
        previous_sink_ = zarn::Logger::set_sink(&LogCapture::sink);
        LogCapture::clear();
        env_.reset(new AuthEnvironment());
        env_->trust_test_ca();
        otp_.configure(settings(), true);
        otp_.set_otp_server(env_->options().otp_host, env_->options().otp_path, "X-Nvq-Auth-Token");
        otp_.set_session_server(env_->options().session_host, env_->options().session_path);
        otp_.set_step_time_limit(std::chrono::seconds(5));
        LogCapture::clear();
    }
    void TearDown() override {
        env_.reset();
        zarn::Logger::set_sink(previous_sink_);
        zarn::Logger::severity = previous_severity_;
        zarn::Logger::debug_mask = 0;
        const std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    OtpSettings settings() const {
        OtpSettings s;
        s.user = env_->options().account.user;
        s.serial = env_->options().account.serial;
        s.key_id = env_->options().account.key_id;
        s.key = env_->key_hex();
        s.counter = "0";
        s.directory = dir_;
        s.key_id_mode = true;
        return s;
    }
    std::string counter_file() const { return read_file(otp_.get_counter_file_path()); }
    std::string counter_file_with(int64_t counter) const {
        return env_->key_hex() + "\n" + std::to_string(counter);
    }
    // The counters whose codes the login requests so far carried, in order (-1 for a code of no
    // counter from 0 to 99).
    std::vector<int64_t> sent_counters() const {
        std::vector<int64_t> counters;
        for (const std::string& request : env_->otp().raw_requests()) {
            int64_t found = -1;
            for (int64_t n = 0; n < 100 && found < 0; ++n) {
                const std::string member =
                    "\"otp\":\"" + otp_code(env_->options().account.key, n) + "\"";
                found = request.find(member) != std::string::npos ? n : -1;
            }
            counters.push_back(found);
        }
        return counters;
    }
    bool login(std::string& error) {
        return otp_.authenticate(error,
                                 [this](const std::string& text) { failures_.push_back(text); });
    }
    // A complete 200 answer with the given cookie.
    static HttpAction granted(const std::string& cookie) {
        return HttpAction::respond(200, {{"X-Nvq-Auth-Token", "tok"}, {"Set-Cookie", cookie}});
    }
    static std::string in_one_hour() {
        return TestServers::OtpService::cookie_date(std::time(nullptr) + 3600);
    }

    std::string dir_;
    uint32_t previous_severity_ = 0;
    zarn::Logger::Sink previous_sink_ = nullptr;
    std::unique_ptr<AuthEnvironment> env_;
    OtpAuthenticator otp_;
    std::vector<std::string> failures_;
};

// Keeps configure's lines off the test output.
class OtpCode : public ::testing::Test {
protected:
    void SetUp() override { previous_sink_ = zarn::Logger::set_sink(&LogCapture::sink); }
    void TearDown() override {
        zarn::Logger::set_sink(previous_sink_);
        LogCapture::clear();
    }
    zarn::Logger::Sink previous_sink_ = nullptr;
};

// The code is HMAC-SHA-512, computed here with OpenSSL, of the counter's 8 bytes (most
// significant first) under the whole key (at most 64 bytes: a longer one is refused), without
// truncation.
TEST_F(OtpCode, MatchesHmacSha512OfTheCounter) {
    std::vector<unsigned char> key64(64);
    for (size_t i = 0; i < key64.size(); ++i) {
        key64[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    const std::vector<unsigned char> key20(key64.begin(), key64.begin() + 20);
    std::string mixed = bytes_to_hex(key64);
    for (size_t i = 0; i < mixed.size(); i += 3) {
        mixed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[i])));
    }
    const struct {
        const char* name;
        std::string text;
        std::vector<unsigned char> hmac_key;
    } keys[] = {
        {"upper case", bytes_to_hex(key64), key64},
        {"mixed case", mixed, key64},
        {"shorter than 64 bytes (zero-filled)", bytes_to_hex(key20), key20},
    };
    const int64_t counters[] = {
        0, 1, -1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 42};
    char pattern[] = "/tmp/otp_code_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    for (const auto& k : keys) {
        // Through a counter file, which is where a login takes its key from.
        std::ofstream(std::string(pattern) + "/k.data", std::ios::binary) << k.text << "\n0";
        OtpAuthenticator otp;
        OtpSettings s;
        s.key_id = "k";
        s.counter = "0";
        s.directory = pattern;
        otp.configure(s, false);
        ASSERT_EQ(otp.get_key(), k.text) << k.name;
        for (const int64_t counter : counters) {
            int64_t next = 0;
            const std::string code = otp.generate_otp(counter, next);
            EXPECT_EQ(code, otp_code(k.hmac_key, counter)) << k.name << " counter " << counter;
            EXPECT_EQ(code.size(), 128u);
            EXPECT_EQ(static_cast<uint64_t>(next), static_cast<uint64_t>(counter) + 1);
        }
    }
    const std::string command = std::string("rm -rf '") + pattern + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(OtpCookie, ValuesAreReadUpToTheNextSeparator) {
    const std::string cookie = "NvqSessionId=abc123; Expires=Wed, 09-Jun-2021 10:18:14 GMT; Path=/";
    const struct {
        std::string name;
        std::string value;
    } cases[] = {
        {"NvqSessionId", "abc123"},
        {"Expires", "Wed, 09-Jun-2021 10:18:14 GMT"},
        {"Path", "/"},
        {"Domain", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OtpAuthenticator::get_cookie_value(cookie, c.name, "=", ";"), c.value) << c.name;
    }
    EXPECT_EQ(OtpAuthenticator::get_cookie_value("NvqSessionId", "NvqSessionId", "=", ";"), "");
    EXPECT_EQ(OtpAuthenticator::get_cookie_value("a=1; NvqSessionId= x ", "NvqSessionId", "=", ";"),
              " x ");
}

// The status of an answer is told as soon as its status line is in, before the rest is read: also
// when the rest cannot be read (a head above its cap, a body above its cap, fields that are not
// valid), never for an interim answer, and never for a status line that is not whole or not
// valid, which the parser refuses too.
TEST(HttpsStatusLine, IsToldOnceItIsInWhateverFollows) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const struct {
        const char* name;
        std::string bytes;
        unsigned seen;  // 0: none
        bool read;      // the answer as a whole is read
    } cases[] = {
        {"a whole answer", ok + "Content-Length: 2\r\n\r\nhi", 200, true},
        {"a refusal", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 401, true},
        {"a head over 8 KiB", ok + "X-Padding: " + std::string(9000, 'p') + "\r\n\r\n", 200, false},
        {"a body over 64 KiB", ok + "Content-Length: 70000\r\n\r\n" + std::string(70000, 'b'), 200,
         false},
        {"two Content-Length fields", ok + "Content-Length: 0\r\nContent-Length: 1\r\n\r\n", 200,
         false},
        {"a control character in a field", ok + "X-Note: a\x01" + "b\r\nContent-Length: 0\r\n\r\n",
         200, false},
        {"the body cut short", ok + "Content-Length: 10\r\n\r\nhi", 200, false},
        {"the head cut short", ok + "Content-Le", 200, false},
        {"after interim answers",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
         401, true},
        {"a status line cut short", "HTTP/1.1 200", 0, false},
        {"a status that is no number", "HTTP/1.1 2OO OK\r\nContent-Length: 0\r\n\r\n", 0, false},
        {"a status line ended by a bare line feed", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", 0,
         false},
        {"a status line over 8 KiB", "HTTP/1.1 200 " + std::string(9000, 'K') + "\r\n\r\n", 0,
         false},
        {"nothing", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned> seen;
        HttpsStream::Response response;
        const auto ec = HttpsStream::parse_response(
            c.bytes, response, [&seen](unsigned status) { seen.push_back(status); });
        EXPECT_EQ(!ec, c.read) << ec.message();
        EXPECT_EQ(seen, c.seen == 0 ? std::vector<unsigned>() : std::vector<unsigned>{c.seen});
    }
}

// The Host header names the service as the URL would: an IPv6 address in brackets, since its
// own ':' would otherwise read as the port's separator; names and IPv4 addresses as they are.
TEST(HttpsHostField, AnIPv6AddressGoesInBrackets) {
    const struct {
        std::string host;
        std::string field;
    } cases[] = {
        {"otp.example.com", "otp.example.com"},
        {"127.0.0.5", "127.0.0.5"},
        {"::1", "[::1]"},
        {"2001:db8::5", "[2001:db8::5]"},
        {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpsStream::host_field(c.host), c.field) << c.host;
    }
}

// A trust file that this process may not read is called so beside its path: the TLS library
// passes over it without a word. Root reads any file, so under root the text is made in a child
// process that runs as another user.
TEST(HttpsTrustLocations, AFileThatCannotBeReadIsCalledSo) {
    char pattern[] = "/tmp/otp_trust_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string file = dir + "/ca.pem";
    std::ofstream(file) << "not for everyone";
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    const auto saved = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    const std::optional<std::string> previous_file = saved("SSL_CERT_FILE");
    const std::optional<std::string> previous_folder = saved("SSL_CERT_DIR");
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    unsetenv("SSL_CERT_DIR");

    std::string shown;
    if (geteuid() != 0) {
        shown = HttpsStream::trust_locations();
    } else {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            const std::string text = setgid(65534) == 0 && setuid(65534) == 0
                                         ? HttpsStream::trust_locations()
                                         : std::string("could not become user 65534");
            const ssize_t written = write(fds[1], text.data(), text.size());
            _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        close(fds[1]);
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
            shown.append(buffer, static_cast<size_t>(n));
        }
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(shown,
              "trusted certificate authorities are read from the file SSL_CERT_FILE names (" +
                  file +
                  ", which cannot be read) and the folder SSL_CERT_DIR names (not set), or else "
                  "the system store: " +
                  X509_get_default_cert_file() + " and " + X509_get_default_cert_dir());

    if (previous_file) {
        setenv("SSL_CERT_FILE", previous_file->c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }
    if (previous_folder) {
        setenv("SSL_CERT_DIR", previous_folder->c_str(), 1);
    }
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST_F(OtpLoginTest, SuccessfulLoginKeepsFilesAndServiceInStep) {
    std::string error;
    ASSERT_TRUE(login(error)) << error;
    EXPECT_EQ(counter_file(), counter_file_with(1));
    EXPECT_EQ(otp_.get_counter(), 1);
    EXPECT_EQ(env_->otp().counter(), 1);
    EXPECT_EQ(env_->otp().problems(), std::vector<std::string>());
    EXPECT_EQ(otp_.get_auth_token(), env_->otp().last_token());
    EXPECT_EQ(otp_.get_session_id(), env_->otp().last_session_id());
    EXPECT_EQ(otp_.get_cookie(), env_->otp().last_cookie());
    EXPECT_EQ(read_file(otp_.get_session_file_path()),
              otp_.get_auth_token() + "\n" + otp_.get_session_id() + "\n" + otp_.get_expiry());
    ASSERT_EQ(otp_.get_timers().timers().size(), 1u);
    EXPECT_NE(otp_.get_timer_id(), -1);
    EXPECT_TRUE(logged("OTP Authentication successful"));
    // An IP address is not sent as a server name.
    EXPECT_EQ(env_->otp_server().server_names(), std::vector<std::string>{""});

    std::string token;
    ASSERT_TRUE(otp_.fetch_quessel_token(token, error)) << error;
    EXPECT_EQ(token, env_->feed_token());
    EXPECT_EQ(env_->session().problems(), std::vector<std::string>());
}

TEST_F(OtpLoginTest, BodyWithoutKeyIdNamesAppAndDevice) {
    TestServers::AuthEnvironment::Options options;
    options.account.user = "bob";
    options.account.serial = "77";  // the account's key id stays empty: appId and deviceId
    env_.reset();                   // its servers free the addresses first
    env_.reset(new AuthEnvironment(options));
    env_->trust_test_ca();
    OtpSettings s = settings();
    s.key_id = "bob-key";
    s.key_id_mode = false;
    otp_.configure(s, true);
    otp_.set_otp_server(env_->options().otp_host, env_->options().otp_path, "X-Nvq-Auth-Token");
    std::string error;
    ASSERT_TRUE(login(error)) << error;
    EXPECT_EQ(env_->otp().problems(), std::vector<std::string>());
    const std::string request = env_->otp().raw_requests().at(0);
    EXPECT_NE(
        request.find(",\"appId\":\"KWEP\",\"deviceId\":\"00000000-0000-0000-0000-000000000000\"}"),
        std::string::npos);
    EXPECT_EQ(request.find("keyId"), std::string::npos);
}

// A quote or backslash in the user name is escaped by the JSON writer: the service reads the
// name back as it was given.
TEST_F(OtpLoginTest, UserNameIsEscapedInTheBody) {
    TestServers::AuthEnvironment::Options options;
    options.account.user = "al\"ice\\";
    options.account.serial = "s";
    options.account.key_id = "key-1";
    env_.reset();  // its servers free the addresses first
    env_.reset(new AuthEnvironment(options));
    env_->trust_test_ca();
    OtpSettings s = settings();
    otp_.configure(s, true);
    otp_.set_otp_server(env_->options().otp_host, env_->options().otp_path, "X-Nvq-Auth-Token");
    std::string error;
    ASSERT_TRUE(login(error)) << error;
    EXPECT_EQ(env_->otp().problems(), std::vector<std::string>());
    EXPECT_NE(env_->otp().raw_requests().at(0).find("\"username\":\"al\\\"ice\\\\\""),
              std::string::npos);
}

TEST_F(OtpLoginTest, FourRefusalsThenSuccessAdvanceTheCounterFive) {
    for (int i = 0; i < 4; ++i) {
        env_->otp().push_action(HttpAction::respond(401, {{"X-Kalvoran-Request-Key", "rk"}}));
    }
    std::string error;
    ASSERT_TRUE(login(error)) << error;
    EXPECT_EQ(counter_file(), counter_file_with(5));
    EXPECT_EQ(count_lines_starting("Attempt #"), 4);
    EXPECT_TRUE(logged("OTP Authentication failed, orvo request key: rk, status:Unauthorized"));
    EXPECT_EQ(env_->otp().counter(), 5);  // the service took the fifth code within its window
}

// A mistyped user or serial is answered 400 whatever the code: another attempt would only meet
// the same answer. Such a login ends at its first answer, with the service's answer in the error,
// and the counter file stays where it was, as the answer judged no code; after two mistyped users
// and two mistyped serials the right ones log in with the code the first of them sent.
TEST_F(OtpLoginTest, MistypedUsersAndSerialsEndTheLoginAtTheirFirstAnswer) {
    const std::string user = env_->options().account.user;
    const std::string serial = env_->options().account.serial;
    const struct {
        std::string user;
        std::string serial;
    } mistyped[] = {
        {user + "x", serial}, {"x" + user, serial}, {user, serial + "9"}, {user, "0" + serial}};
    for (const auto& m : mistyped) {
        SCOPED_TRACE(m.user + "-" + m.serial);
        OtpSettings s = settings();
        s.user = m.user;
        s.serial = m.serial;
        ASSERT_TRUE(otp_.configure(s, false));
        LogCapture::clear();
        const size_t requests = env_->otp().requests();
        std::string error;
        EXPECT_FALSE(login(error));
        EXPECT_EQ(error, "OTP Authentication failed: otp host " + env_->options().otp_host +
                             " answered Bad Request - 400 to user \"" + m.user + "\", serial \"" +
                             m.serial + "\": \"no account for this user and serial\"");
        EXPECT_EQ(env_->otp().requests(), requests + 1);
        EXPECT_EQ(count_lines_starting("Attempt #"), 1);
        EXPECT_FALSE(logged("please check your credential"));
        EXPECT_EQ(counter_file(), counter_file_with(0));
    }
    ASSERT_TRUE(otp_.configure(settings(), false));
    std::string error;
    EXPECT_TRUE(login(error)) << error;
    EXPECT_EQ(env_->otp().counter(), 1);

    // Other answers that no other code can change end a login alike; a refused code is tried
    // again with the next counter, and a service that is not itself at the moment with the same.
    const struct {
        int status;
        size_t requests;
        int64_t counter;  // the counter file after the login
    } answers[] = {{403, 1, 0}, {404, 1, 0}, {429, 1, 0}, {401, 5, 5}, {503, 5, 0}};
    for (const auto& a : answers) {
        SCOPED_TRACE(a.status);
        otp_.configure(settings(), true);
        for (size_t i = 0; i < a.requests; ++i) {
            env_->otp().push_action(HttpAction::respond(a.status));
        }
        const size_t requests = env_->otp().requests();
        EXPECT_FALSE(login(error));
        EXPECT_EQ(env_->otp().requests(), requests + a.requests);
        EXPECT_EQ(counter_file(), counter_file_with(a.counter));
    }
}

// Only an answer that judged the code moves the counter file past it: 200 (the code taken) and
// 401 (the code refused). A gateway in front of the service that answers 502, 503 or 504, a
// redirect, another 2xx or a 4xx other than 401 judged nothing, so the file stays and the next
// login sends that code again. 5xx answers are tried again within the login; the others, which no
// other code would change, end it at once. None of them blames the credentials, and after any
// number of such logins in a row the right login goes through at its first attempt.
TEST_F(OtpLoginTest, AnswersThatJudgeNoCodeLeaveTheCounterFile) {
    const std::string host = env_->options().otp_host;
    const std::string account = " to user \"" + env_->options().account.user + "\", serial \"" +
                                env_->options().account.serial + "\"";
    const std::string not_followed =
        " to POST /" + env_->options().otp_path + "; redirects are not followed";
    const struct {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        size_t attempts;  // requests of one login answered so every time
        int logins;       // logins in a row answered so
        std::string error;
    } cases[] = {
        {502,
         {},
         5,
         2,
         "OTP Authentication failed: otp host " + host + " answered Bad Gateway - 502"},
        {503,
         {},
         5,
         2,
         "OTP Authentication failed: otp host " + host + " answered Service Unavailable - 503"},
        {504,
         {},
         5,
         2,
         "OTP Authentication failed: otp host " + host + " answered Gateway Timeout - 504"},
        {507,
         {},
         5,
         2,
         "OTP Authentication failed: otp host " + host + " answered Insufficient Storage - 507"},
        {301,
         {{"Location", "https://elsewhere.example/otp/login"}},
         1,
         2,
         "OTP Authentication failed: otp host " + host + " answered Moved Permanently - 301" +
             not_followed + " (Location: \"https://elsewhere.example/otp/login\")"},
        {302,
         {},
         1,
         2,
         "OTP Authentication failed: otp host " + host + " answered Found - 302" + not_followed},
        {308,
         {},
         1,
         2,
         "OTP Authentication failed: otp host " + host + " answered Permanent Redirect - 308" +
             not_followed},
        {201, {}, 1, 2, "OTP Authentication failed: otp host " + host + " answered Created - 201"},
        {204,
         {},
         1,
         2,
         "OTP Authentication failed: otp host " + host + " answered No Content - 204"},
        {429,
         {},
         1,
         10,
         "OTP Authentication failed: otp host " + host + " answered Too Many Requests - 429" +
             account},
        {400,
         {},
         1,
         10,
         "OTP Authentication failed: otp host " + host + " answered Bad Request - 400" + account},
        {403,
         {},
         1,
         10,
         "OTP Authentication failed: otp host " + host + " answered Forbidden - 403" + account},
    };
    int64_t counter = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        for (int login_number = 0; login_number < c.logins; ++login_number) {
            for (size_t i = 0; i < c.attempts; ++i) {
                env_->otp().push_action(HttpAction::respond(c.status, c.headers));
            }
            LogCapture::clear();
            const size_t requests = env_->otp().requests();
            std::string error;
            EXPECT_FALSE(login(error));
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(env_->otp().requests(), requests + c.attempts);
            EXPECT_EQ(count_lines_starting("Attempt #"), static_cast<int>(c.attempts));
            EXPECT_EQ(counter_file(), counter_file_with(counter));
            EXPECT_FALSE(logged("please check your credential"));
        }
        LogCapture::clear();
        std::string error;
        EXPECT_TRUE(login(error)) << error;
        EXPECT_EQ(count_lines_starting("Attempt #"), 0);
        EXPECT_EQ(env_->otp().counter(), ++counter);
        EXPECT_EQ(counter_file(), counter_file_with(counter));
    }
}

// A login that goes through after failed attempts logs no ERROR line: each failed attempt that
// another follows is a WARN, with the lines that tell what went wrong in it. When every attempt
// fails, the last attempt's lines and the summary are the ERROR lines.
TEST_F(OtpLoginTest, FailedAttemptsThatAnotherFollowsAreWarnings) {
    const std::string host = env_->options().otp_host;
    const std::string refused =
        "OTP Authentication failed, orvo request key: , status:Unauthorized";
    const std::string internal =
        "OTP auth server internal error, request: POST /otp/login HTTP/1.1, header fields: Host "
        "Content-Type User-Agent Content-Length";
    const std::string closed = "Error receiving response from otp host: " + host;
    const auto attempt = [](int n, const std::string& error) {
        return "Attempt #" + std::to_string(n) +
               " to perform OTP authentication failed, err: " + error;
    };
    const std::string summary =
        "OTP authentication failed 5 times, please check your credential or re-sync the OTP key "
        "and counter";
    const struct {
        const char* name;
        std::vector<HttpAction> answers;  // the service's own answers follow
        bool logged_in;
        std::vector<std::string> warnings;  // the start of each WARN line, in order
        std::vector<std::string> errors;    // the start of each ERROR line, in order
    } cases[] = {
        {"codes behind the service's, then a login",
         {HttpAction::respond(401), HttpAction::respond(401), HttpAction::respond(401)},
         true,
         {refused, attempt(1, "OTP authentication failed"), refused,
          attempt(2, "OTP authentication failed"), refused,
          attempt(3, "OTP authentication failed")},
         {}},
        {"a server error, then a login",
         {HttpAction::respond(500)},
         true,
         {internal, attempt(1, "OTP auth server internal error")},
         {}},
        {"a connection closed, then a login",
         {HttpAction::misbehave(HttpAction::CLOSE)},
         true,
         {closed, attempt(1, closed)},
         {}},
        {"every code refused",
         std::vector<HttpAction>(5, HttpAction::respond(401)),
         false,
         {refused, attempt(1, "OTP authentication failed"), refused,
          attempt(2, "OTP authentication failed"), refused, attempt(3, "OTP authentication failed"),
          refused, attempt(4, "OTP authentication failed")},
         {refused, attempt(5, "OTP authentication failed"), summary}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.reset();  // its servers free the addresses first
        env_.reset(new AuthEnvironment());
        env_->trust_test_ca();
        otp_.configure(settings(), true);
        for (const HttpAction& answer : c.answers) {
            env_->otp().push_action(answer);
        }
        LogCapture::clear();
        std::string error;
        EXPECT_EQ(login(error), c.logged_in) << error;
        std::vector<std::string> warnings;
        std::vector<std::string> errors;
        for (const zarn::LogRecord& record : LogCapture::records()) {
            if (record.level == zarn::ZARN_LOG_WARN) {
                warnings.push_back(record.text);
            } else if (record.level >= zarn::ZARN_LOG_ERROR) {
                errors.push_back(record.text);
            }
        }
        const auto starts = [](const std::vector<std::string>& lines,
                               const std::vector<std::string>& starts_with) {
            if (lines.size() != starts_with.size()) {
                return false;
            }
            for (size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].compare(0, starts_with[i].size(), starts_with[i]) != 0) {
                    return false;
                }
            }
            return true;
        };
        EXPECT_TRUE(starts(warnings, c.warnings)) << ::testing::PrintToString(warnings);
        EXPECT_TRUE(starts(errors, c.errors)) << ::testing::PrintToString(errors);
    }
}

// One table: what each answer does to the result, the error text and the counter file.
TEST_F(OtpLoginTest, EveryAnswerGivesItsCodeTextAndCounter) {
    const std::string one_hour = in_one_hour();
    const std::string past = TestServers::OtpService::cookie_date(std::time(nullptr) - 60);
    const std::string host = env_->options().otp_host;
    const std::string account = "\"" + env_->options().account.user + "\", serial \"" +
                                env_->options().account.serial + "\"";
    // A 200 judged the code, which the service took: what its answer lacks is what is wrong.
    const std::string accepted =
        "OTP Authentication failed: otp host " + host + " accepted the code, but ";
    const std::string receiving = "Error receiving response from otp host: " + host + ": ";
    const struct {
        const char* name;
        HttpAction action;
        int code;
        std::string error;  // "=" : unchanged
        int64_t counter;
        std::string log;
    } cases[] = {
        {"401", HttpAction::respond(401), OtpAuthenticator::kRefused, "OTP authentication failed",
         1, "OTP Authentication failed, orvo request key: , status:Unauthorized"},
        // Which service answered what, as for another 5xx; the log line names the request.
        {"500", HttpAction::respond(500), OtpAuthenticator::kNoAnswer,
         "OTP auth server internal error: otp host " + host +
             " answered Internal Server Error - 500",
         0,
         "OTP auth server internal error, request: POST /otp/login HTTP/1.1, header fields: Host "
         "Content-Type User-Agent Content-Length"},
        {"500 with a text", HttpAction::respond(500, {}, "database down\r\n\x1b[2J"),
         OtpAuthenticator::kNoAnswer,
         "OTP auth server internal error: otp host " + host +
             " answered Internal Server Error - 500: \"database down\\r\\n\\x1b[2J\"",
         0, "OTP auth server internal error, request: POST /otp/login HTTP/1.1"},
        // Which service refused whom, and what its answer said (escaped, as a log line would).
        {"403", HttpAction::respond(403), OtpAuthenticator::kRefused,
         "OTP Authentication failed: otp host " + host + " answered Forbidden - 403 to user " +
             account,
         0, "Unknown status: Forbidden - 403"},
        {"400 with a text", HttpAction::respond(400, {}, "unknown user\nor serial"),
         OtpAuthenticator::kRefused,
         "OTP Authentication failed: otp host " + host + " answered Bad Request - 400 to user " +
             account + ": \"unknown user\\nor serial\"",
         0, "Unknown status: Bad Request - 400"},
        {"400 with a page", HttpAction::respond(400, {}, std::string(300, 'x')),
         OtpAuthenticator::kRefused,
         "OTP Authentication failed: otp host " + host + " answered Bad Request - 400 to user " +
             account + ": \"" + std::string(200, 'x') + "...\"",
         0, "Unknown status: Bad Request - 400"},
        // A gateway's answer: no usable answer, as a 500 is, and the same code goes again.
        {"503 with a text", HttpAction::respond(503, {}, "down for maintenance"),
         OtpAuthenticator::kNoAnswer,
         "OTP Authentication failed: otp host " + host +
             " answered Service Unavailable - 503: \"down for maintenance\"",
         0, "Unknown status: Service Unavailable - 503"},
        {"302", HttpAction::respond(302, {{"Location", "/elsewhere"}}), OtpAuthenticator::kRefused,
         "OTP Authentication failed: otp host " + host + " answered Found - 302 to POST /" +
             env_->options().otp_path + "; redirects are not followed (Location: \"/elsewhere\")",
         0, "Unknown status: Found - 302"},
        // A status that has no name is named by its number.
        {"299", HttpAction::respond(299), OtpAuthenticator::kRefused,
         "OTP Authentication failed: otp host " + host + " answered status 299", 0,
         "Unknown status: 299"},
        {"600 with a text", HttpAction::respond(600, {}, "odd"), OtpAuthenticator::kRefused,
         "OTP Authentication failed: otp host " + host + " answered status 600: \"odd\"", 0,
         "Unknown status: 600"},
        {"200 without token",
         HttpAction::respond(200, {{"Set-Cookie", "NvqSessionId=s; Expires=" + one_hour}}),
         OtpAuthenticator::kRefused, accepted + "its answer has no X-Nvq-Auth-Token header", 1,
         "OTP Authentication failed, No auth token found, status:OK"},
        // An empty token is none (a blank one is empty once read: blanks around a value are no
        // part of it).
        {"200 with an empty token",
         HttpAction::respond(200, {{"X-Nvq-Auth-Token", ""},
                                   {"Set-Cookie", "NvqSessionId=s; Expires=" + one_hour}}),
         OtpAuthenticator::kRefused, accepted + "its answer has no X-Nvq-Auth-Token header", 1,
         "OTP Authentication failed, No auth token found, status:OK"},
        {"200 with a blank token",
         HttpAction::respond(200, {{"X-Nvq-Auth-Token", " \t "},
                                   {"Set-Cookie", "NvqSessionId=s; Expires=" + one_hour}}),
         OtpAuthenticator::kRefused, accepted + "its answer has no X-Nvq-Auth-Token header", 1,
         "OTP Authentication failed, No auth token found, status:OK"},
        {"200 without cookie", HttpAction::respond(200, {{"X-Nvq-Auth-Token", "t"}}),
         OtpAuthenticator::kRefused, accepted + "its answer has no Set-Cookie header", 1,
         "OTP Authentication failed, No cookie found, status:OK"},
        {"200 without session id", granted("Expires=" + one_hour + "; Path=/"),
         OtpAuthenticator::kRefused, accepted + "its session cookie has no NvqSessionId", 1,
         "No NvqSessionId found in the OTP cookie"},
        {"200 already expired", granted("NvqSessionId=s; Expires=" + past),
         OtpAuthenticator::kRefused, accepted + "its session cookie has expired already", 1,
         "OTP auth service returned cookie that was already expired"},
        // No answer: why is in the error, not only in the log line.
        {"no answer", HttpAction::misbehave(HttpAction::CLOSE), OtpAuthenticator::kNoAnswer,
         receiving + kClosedWithoutNotification, 0,
         receiving + kClosedWithoutNotification + ", err:asio.ssl.stream:"},
        // Too large: told so, with the cap. A 200 has judged the code all the same: the counter
        // file moves on, and the next attempt sends the next code.
        {"header over 8 KiB", HttpAction::misbehave(HttpAction::OVERSIZE_HEADERS),
         OtpAuthenticator::kRefused, receiving + kHeadTooLarge.substr(2) + took_code(0), 1,
         receiving + kHeadTooLarge.substr(2) + ", err:beast.http:"},
        {"body over 64 KiB", HttpAction::misbehave(HttpAction::OVERSIZE_BODY),
         OtpAuthenticator::kRefused, receiving + kBodyTooLarge.substr(2) + took_code(0), 1,
         receiving + kBodyTooLarge.substr(2) + ", err:beast.http:"},
        {"401 with a body over 64 KiB",
         HttpAction::shaped(HttpAction::OVERSIZE_BODY, HttpAction::respond(401)),
         OtpAuthenticator::kRefused, receiving + kBodyTooLarge.substr(2) + refused_code(0), 1,
         receiving + kBodyTooLarge.substr(2) + ", err:beast.http:"},
        // A status that judged nothing leaves the counter, whatever follows it.
        {"503 with a body over 64 KiB",
         HttpAction::shaped(HttpAction::OVERSIZE_BODY, HttpAction::respond(503)),
         OtpAuthenticator::kNoAnswer, receiving + kBodyTooLarge.substr(2), 0,
         receiving + kBodyTooLarge.substr(2) + ", err:beast.http:"},
        {"500 with a head over 8 KiB",
         HttpAction::shaped(HttpAction::OVERSIZE_HEADERS, HttpAction::respond(500)),
         OtpAuthenticator::kNoAnswer, receiving + kHeadTooLarge.substr(2), 0,
         receiving + kHeadTooLarge.substr(2) + ", err:beast.http:"},
    };
    for (const auto& c : cases) {
        otp_.configure(settings(), true);  // counter file back at 0
        LogCapture::clear();
        env_->otp().push_action(c.action);
        std::string error = "before";
        EXPECT_EQ(otp_.attempt_authentication(error), c.code) << c.name;
        EXPECT_EQ(error, c.error == "=" ? "before" : c.error) << c.name;
        EXPECT_EQ(counter_file(), counter_file_with(c.counter)) << c.name;
        EXPECT_TRUE(logged(c.log))
            << c.name << ": " << ::testing::PrintToString(LogCapture::texts());
        EXPECT_FALSE(logged("<unknown-status>")) << c.name;
    }
}

// The error of a login whose codes the service refused: the key or the counter may be wrong,
// and where they came from.
const std::string kRefusedCode = "OTP authentication failed: the OTP service refused the code: ";
const std::string kAgain =
    "authenticate again with force_input set, the right key and the service's current counter";
// The key and counter given, taken for want of a usable counter file.
std::string refused_first_run(const std::string& counter_file, int64_t counter) {
    return kRefusedCode + "the key given may be wrong, or the counter given (" +
           std::to_string(counter) +
           ") may not match the service's (behind it, or too far ahead of it). There was no usable "
           "counter file " +
           counter_file +
           ", so the login began with them and the file now holds that key, which later calls "
           "without force_input use: " +
           kAgain;
}
// The key and counter of the counter file; `how` compares them with those given.
std::string refused_from_file(const std::string& counter_file, const std::string& how) {
    return kRefusedCode + "the key or the counter may be wrong. Both came from the counter file " +
           counter_file + how + ", as force_input was not set: " + kAgain;
}
// The key and counter forced in, or in use since a login went through.
const std::string kRefusedGiven =
    kRefusedCode +
    "the key or the counter may be wrong, please check your credential or re-sync the OTP key "
    "and counter (authenticate with force_input set and the service's current counter)";

// Once the status line of the final answer says 200 or 401, the service has judged the code, and
// may have counted it: the next counter is recorded before the rest of the answer is read, so that
// an answer that cannot be read whole (a page above the body's cap, plain or chunked, a head of
// many cookies above its cap, two Content-Length fields, a control character in a field, the
// connection reset or cut mid-body) still fails its attempt with why, but the next attempt sends
// the next code, never the same one again, which the service would refuse as a replay. The 200s
// come from the service itself, which judges the code as the real one does (the counter moves on
// there too); the 401s are scripted. Each shape then logs in at the second attempt.
TEST_F(OtpLoginTest, AJudgedCodeIsNeverSentAgainWhenItsAnswerCannotBeReadWhole) {
    const std::string body_too_large = kBodyTooLarge.substr(2);
    const struct {
        const char* name;
        HttpAction::Kind shape;
        std::string why;  // after "Error receiving response from otp host: <host>: "
    } shapes[] = {
        {"a body over 64 KiB", HttpAction::OVERSIZE_BODY, body_too_large},
        {"a chunked body over 64 KiB", HttpAction::OVERSIZE_BODY_CHUNKED, body_too_large},
        {"a head over 8 KiB", HttpAction::OVERSIZE_HEADERS, kHeadTooLarge.substr(2)},
        {"two Content-Length fields", HttpAction::TWO_CONTENT_LENGTHS,
         "the answer is not valid HTTP: its Content-Length is not one length (two Content-Length "
         "fields that differ, a value that is not a number, or a length beside chunked coding)"},
        {"a control character in a header value", HttpAction::CONTROL_IN_HEADER,
         "the answer is not valid HTTP: a header field's value holds a control character or "
         "another character that no value may hold"},
        {"the connection reset mid-body", HttpAction::RESET_MID_BODY, "Connection reset by peer"},
        {"the connection cut mid-body without a TLS close notification", HttpAction::CUT_MID_BODY,
         kClosedWithoutNotification},
    };
    const std::string host = env_->options().otp_host;
    for (const auto& shape : shapes) {
        for (const unsigned status : {200u, 401u}) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(status));
            env_.reset();  // its servers free the addresses first
            env_.reset(new AuthEnvironment());
            env_->trust_test_ca();
            otp_.configure(settings(), true);
            otp_.reset();
            env_->otp().push_action(
                status == 200 ? HttpAction::service_answer(shape.shape)
                              : HttpAction::shaped(shape.shape, HttpAction::respond(401)));
            LogCapture::clear();
            std::string error;
            EXPECT_TRUE(login(error)) << error;
            EXPECT_EQ(sent_counters(), (std::vector<int64_t>{0, 1}));
            EXPECT_EQ(env_->otp().counter(), 2);
            EXPECT_EQ(counter_file(), counter_file_with(2));
            EXPECT_EQ(count_lines_starting("Attempt #"), 1);
            EXPECT_TRUE(
                logged("Attempt #1 to perform OTP authentication failed, err: Error "
                       "receiving response from otp host: " +
                       host + ": " + shape.why + (status == 200 ? took_code(0) : refused_code(0))))
                << ::testing::PrintToString(LogCapture::texts());
            EXPECT_EQ(env_->otp().problems(), std::vector<std::string>());
        }
    }
}

// A service (or a gateway in front of it) that always answers so receives a new code at each
// attempt: five codes, none twice, each moving the counter file on; the login fails with the last
// attempt's error. Refused so, the codes count as refused (the credentials may be wrong), and the
// next login goes on from the counter after them.
TEST_F(OtpLoginTest, AServiceWhoseAnswersCannotBeReadWholeGetsEveryCodeOnce) {
    const std::string receiving =
        "Error receiving response from otp host: " + env_->options().otp_host + ": ";
    for (int i = 0; i < OtpAuthenticator::kAttempts; ++i) {
        env_->otp().push_action(HttpAction::service_answer(HttpAction::OVERSIZE_BODY));
    }
    std::string error;
    EXPECT_FALSE(login(error));
    EXPECT_EQ(error, receiving + kBodyTooLarge.substr(2) + took_code(4));
    EXPECT_EQ(sent_counters(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(env_->otp().counter(), 5);
    EXPECT_EQ(counter_file(), counter_file_with(5));
    EXPECT_TRUE(logged("OTP authentication failed 5 times, the last with: " + error));

    const uint64_t refusals = otp_.refused_logins();
    for (int i = 0; i < OtpAuthenticator::kAttempts; ++i) {
        env_->otp().push_action(
            HttpAction::shaped(HttpAction::OVERSIZE_HEADERS, HttpAction::respond(401)));
    }
    LogCapture::clear();
    EXPECT_FALSE(login(error));
    EXPECT_EQ(error, kRefusedGiven);
    EXPECT_EQ(otp_.refused_logins(), refusals + 1);
    EXPECT_EQ(sent_counters(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(counter_file(), counter_file_with(10));
    EXPECT_TRUE(logged("Attempt #5 to perform OTP authentication failed, err: " + receiving +
                       kHeadTooLarge.substr(2) + refused_code(9)));
    EXPECT_TRUE(logged("please check your credential"));

    LogCapture::clear();
    EXPECT_TRUE(login(error)) << error;
    EXPECT_EQ(sent_counters().back(), 10);
    EXPECT_EQ(counter_file(), counter_file_with(11));
}

// A judged code whose next counter cannot be recorded (a full disk) ends the login at once, as
// with an answer read whole: the error says so, the file holds the judged code's counter as it was,
// and no other code is sent.
TEST_F(OtpLoginTest, AJudgedCodeWhoseCounterCannotBeRecordedEndsTheLoginWhateverFollows) {
    const std::string folder = dir_ + "/full";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    TestServers::FullFileSystem full(folder);
    if (!full.active()) {
        GTEST_SKIP() << "no file system of its own can be mounted here";
    }
    OtpSettings given = settings();
    given.directory = folder;
    ASSERT_TRUE(otp_.configure(given, true));
    ASSERT_TRUE(full.fill());
    const std::string path = otp_.get_counter_file_path();
    env_->otp().push_action(HttpAction::service_answer(HttpAction::OVERSIZE_HEADERS));
    LogCapture::clear();
    std::string error;
    EXPECT_FALSE(login(error));
    EXPECT_EQ(error, "Unable to write OTP counter file " + path +
                         ": No space left on device; the OTP service has counted the code of "
                         "counter 0, which the file still holds, so no other code is sent: once "
                         "the file can be written, authenticate again with force_input set and "
                         "the counter 1");
    EXPECT_EQ(sent_counters(), (std::vector<int64_t>{0}));
    EXPECT_EQ(read_file(path), counter_file_with(0));
    EXPECT_EQ(count_lines_starting("Attempt #"), 1);
}

// A service whose counter is ahead of the one the login starts from, or far behind it, refuses
// every code. The error
// says that the key or the counter may be wrong and where the login took them from: the key and
// counter given, for want of a usable counter file (which now holds them); the counter file, and
// how its key and counter compare with those given (the key as the code is made from it, in
// either letter case; the key itself is never shown); or the key and counter forced in.
TEST_F(OtpLoginTest, ARefusalSaysTheKeyOrCounterMayBeWrongAndWhereTheyCameFrom) {
    TestServers::AuthEnvironment::Options ahead;
    ahead.account.counter = 100;  // beyond the service's window from 0
    env_.reset();                 // its servers free the addresses first
    env_.reset(new AuthEnvironment(ahead));
    env_->trust_test_ca();
    const std::string path = dir_ + "/" + env_->options().account.key_id + ".data";
    const std::string key = env_->key_hex();
    std::string other_case = key;
    for (char& c : other_case) {
        c = static_cast<char>(std::isupper(static_cast<unsigned char>(c))
                                  ? std::tolower(static_cast<unsigned char>(c))
                                  : std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string other_key(key.size(), key[0] == 'b' ? 'c' : 'b');
    const struct {
        const char* name;
        std::string file;  // the counter file before configure; empty: none
        bool force_input;
        std::string error;
        std::string after;          // the counter file after the refused codes
        std::string counter = "0";  // given
    } cases[] = {
        {"no counter file", "", false, refused_first_run(path, 0), key + "\n5"},
        {"no counter file, a counter given far ahead of the service's", "", false,
         refused_first_run(path, 1000), key + "\n1005", "1000"},

        {"a counter file of the key and counter given", key + "\n0", false,
         refused_from_file(path, ", which holds the key and counter given"), key + "\n5"},
        {"the key given in the other letter case", other_case + "\n0", false,
         refused_from_file(path, ", which holds the key and counter given"), other_case + "\n5"},
        {"a counter file of another key", other_key + "\n0", false,
         refused_from_file(path, ", whose key differs from the key given"), other_key + "\n5"},
        {"a counter file at another counter", key + "\n3", false,
         refused_from_file(path, ", whose counter differs from the counter given"), key + "\n8"},
        {"a counter file of another key and counter", other_key + "\n3", false,
         refused_from_file(path, ", whose key and counter differ from those given"),
         other_key + "\n8"},
        {"the key and counter forced in", other_key + "\n3", true, kRefusedGiven, key + "\n5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        if (!c.file.empty()) {
            std::ofstream(path, std::ios::binary) << c.file;
        }
        OtpAuthenticator otp;
        otp.set_step_time_limit(std::chrono::seconds(5));
        OtpSettings given = settings();
        given.counter = c.counter;
        ASSERT_TRUE(otp.configure(given, c.force_input));
        otp.set_otp_server(env_->options().otp_host, env_->options().otp_path, "X-Nvq-Auth-Token");
        std::string error;
        EXPECT_FALSE(otp.authenticate(error, [](const std::string&) {}));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(read_file(path), c.after);
    }

    // Once a login has gone through, the key is known to be right: a later refusal is plain.
    OtpAuthenticator otp;
    otp.set_step_time_limit(std::chrono::seconds(5));
    OtpSettings current = settings();
    current.counter = "100";
    std::remove(path.c_str());
    otp.configure(current, false);
    otp.set_otp_server(env_->options().otp_host, env_->options().otp_path, "X-Nvq-Auth-Token");
    std::string error;
    ASSERT_TRUE(otp.authenticate(error, [](const std::string&) {})) << error;
    for (int i = 0; i < 5; ++i) {
        env_->otp().push_action(HttpAction::respond(401));
    }
    EXPECT_FALSE(otp.authenticate(error, [](const std::string&) {}));
    EXPECT_EQ(error, kRefusedGiven);
}

// A first run from a fresh folder with a wrong key: the service refuses every code, and the
// counter file, which records how far the codes went, keeps that key. The error says that the key
// given may be wrong and that the file now holds it; the next run with the right key but without
// force_input logs in with the file's key, and its error names the file and says that its key is
// not the one given. force_input then puts the right key in.
TEST_F(OtpLoginTest, AWrongKeyOnAFirstRunStaysInTheFileAndTheErrorsSaySo) {
    const std::string folder = dir_ + "/fresh";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/" + env_->options().account.key_id + ".data";
    OtpSettings right = settings();
    right.directory = folder;
    OtpSettings wrong = right;
    wrong.key = std::string(right.key.size(), right.key[0] == 'b' ? 'c' : 'b');
    const auto run = [this](const OtpSettings& s, bool force_input, std::string& error) {
        OtpAuthenticator otp;
        otp.set_step_time_limit(std::chrono::seconds(5));
        otp.configure(s, force_input);
        otp.set_otp_server(env_->options().otp_host, env_->options().otp_path, "X-Nvq-Auth-Token");
        return otp.authenticate(error, [](const std::string&) {});
    };

    std::string error;
    EXPECT_FALSE(run(wrong, false, error));
    EXPECT_EQ(error, refused_first_run(path, 0));
    EXPECT_EQ(read_file(path), wrong.key + "\n5");

    EXPECT_FALSE(run(right, false, error));
    EXPECT_EQ(error, refused_from_file(path, ", whose key and counter differ from those given"));
    EXPECT_EQ(read_file(path), wrong.key + "\n10");
    for (const std::string& line : LogCapture::texts()) {
        EXPECT_EQ(line.find(wrong.key), std::string::npos) << line;
        EXPECT_EQ(line.find(right.key), std::string::npos) << line;
    }

    EXPECT_TRUE(run(right, true, error)) << error;
    EXPECT_EQ(read_file(path), right.key + "\n1");
}

// A counter file edited by hand (service and file at 7, the counter given 0) is read as it is
// meant: a byte-order mark, blanks around the key and the counter, empty lines, CR LF, UTF-16
// with a byte-order mark. The login sends the code of the file's counter and the file moves on,
// in the form the library writes. A file that still cannot be read as a counter file may hold a
// counter that the service has counted all the same: it is neither used nor replaced with the
// counter given (which would take it back, to codes the service refuses), the login fails at its
// first attempt naming the file and what is wrong, and no code is sent. force_input with the
// service's counter then puts it right.
TEST_F(OtpLoginTest, ACounterFileEditedByHandNeverGoesBack) {
    const std::string other_characters =
        "its counter holds other characters than decimal digits (as 0x20, 1e3, 1,000 and 1 000 "
        "do), and a counter is decimal digits alone";
    TestServers::AuthEnvironment::Options ahead;
    ahead.account.counter = 7;
    env_.reset();  // its servers free the addresses first
    env_.reset(new AuthEnvironment(ahead));
    env_->trust_test_ca();
    const std::string path = dir_ + "/" + env_->options().account.key_id + ".data";
    const std::string key = env_->key_hex();
    const auto utf16 = [](const std::string& text) {
        std::string bytes = "\xFF\xFE";
        for (const char c : text) {
            bytes += std::string{c, '\0'};
        }
        return bytes;
    };
    const struct {
        const char* name;
        std::function<std::string(const std::string& counter)> file;
        std::string why;  // empty: read as meant; else what the error says after the path
    } cases[] = {
        {"UTF-8 byte-order mark",
         [&](const std::string& counter) { return "\xEF\xBB\xBF" + key + "\r\n" + counter; }, ""},
        {"a blank before the key",
         [&](const std::string& counter) { return " " + key + "\n" + counter; }, ""},
        {"a blank after the key and the counter",
         [&](const std::string& counter) { return key + " \n" + counter + " "; }, ""},
        {"an empty first line",
         [&](const std::string& counter) { return "\n" + key + "\n" + counter; }, ""},
        {"UTF-16",
         [&](const std::string& counter) { return utf16(key + "\r\n" + counter + "\r\n"); }, ""},
        {"a counter that is no number", [&](const std::string&) { return key + "\nseven"; },
         "malformed: its counter is not a decimal number"},
        {"a key that is not hexadecimal",
         [&](const std::string& counter) { return "notakey\n" + counter; },
         "malformed: its key is not hexadecimal, two digits (0-9, a-f or A-F) per byte"},
        {"a negative counter", [&](const std::string&) { return key + "\n-5"; },
         "malformed: its counter is negative"},
        // A counter that is no plain number is not read as the digits before its first other
        // character (0 of 0x20, 1 of 1e3, 1,000 and 1 000), whose codes the service passed.
        {"a counter written 0x20", [&](const std::string&) { return key + "\n0x20"; },
         "malformed: " + other_characters},
        {"a counter written 1e3", [&](const std::string&) { return key + "\n1e3\r\n"; },
         "malformed: " + other_characters},
        {"a counter written 1,000", [&](const std::string&) { return key + "\n1,000"; },
         "malformed: " + other_characters},
        {"a counter written 1 000", [&](const std::string&) { return key + "\n 1 000 "; },
         "malformed: " + other_characters},
        {"a key of 65 bytes",
         [&](const std::string& counter) { return std::string(130, 'a') + "\n" + counter; },
         "malformed: its key is longer than 64 bytes (128 hexadecimal digits), the most the "
         "codes use"},
        {"a counter with a sign", [&](const std::string& counter) { return key + "\n+" + counter; },
         "malformed: its counter has a sign, and a counter is decimal digits alone"},
        {"a counter of 2^63", [&](const std::string&) { return key + "\n9223372036854775808"; },
         "malformed: its counter is larger than 9223372036854775807"},
        {"UTF-16 without its byte-order mark",
         [&](const std::string& counter) { return utf16(key + "\n" + counter).substr(2); },
         "malformed: it holds NUL bytes, as text in UTF-16 without a byte-order mark does"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t service = env_->otp().counter();
        const std::string file = c.file(std::to_string(service));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        OtpAuthenticator otp;
        otp.set_step_time_limit(std::chrono::seconds(5));
        LogCapture::clear();
        ASSERT_TRUE(otp.configure(settings(), false));
        otp.set_otp_server(env_->options().otp_host, env_->options().otp_path, "X-Nvq-Auth-Token");
        std::string error;
        const bool logged_in = otp.authenticate(error, [](const std::string&) {});
        EXPECT_FALSE(logged("No existing counter file found"));
        EXPECT_FALSE(logged("Created a new counter file"));
        EXPECT_EQ(count_lines_starting("Attempt #"), c.why.empty() ? 0 : 1);
        if (c.why.empty()) {
            EXPECT_TRUE(logged_in) << error;
            EXPECT_EQ(env_->otp().counter(), service + 1);
            EXPECT_EQ(read_file(path), key + "\n" + std::to_string(service + 1));
            continue;
        }
        EXPECT_FALSE(logged_in);
        EXPECT_EQ(error, "Failed to read counter file " + path + ": " + c.why);
        EXPECT_EQ(read_file(path), file);
        EXPECT_EQ(env_->otp().counter(), service);

        OtpSettings forced = settings();
        forced.counter = std::to_string(service);
        ASSERT_TRUE(otp.configure(forced, true));
        EXPECT_TRUE(otp.authenticate(error, [](const std::string&) {})) << error;
        EXPECT_EQ(read_file(path), key + "\n" + std::to_string(service + 1));
    }
    EXPECT_EQ(env_->otp().problems(), std::vector<std::string>());
}

// The counter file may hold the largest 64-bit counter, but no code can be made for it: the one
// after it does not fit, and would wrap to a negative counter that no login could use again. A
// login from there ends at its first attempt with an error that names the file and why, and sends
// nothing; the code before it is the last one sent.
TEST_F(OtpLoginTest, NoCodeIsMadeForTheLargestCounter) {
    const std::string path = otp_.get_counter_file_path();
    const int64_t largest = std::numeric_limits<int64_t>::max();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << counter_file_with(largest - 1);
    env_->otp().push_action(granted("NvqSessionId=s; Expires=" + in_one_hour()));
    std::string error;
    ASSERT_TRUE(login(error)) << error;
    EXPECT_EQ(counter_file(), counter_file_with(largest));
    ASSERT_EQ(env_->otp().requests(), 1u);
    EXPECT_NE(
        env_->otp().raw_requests()[0].find(otp_code(env_->options().account.key, largest - 1)),
        std::string::npos);

    LogCapture::clear();
    EXPECT_FALSE(login(error));
    EXPECT_EQ(error, "Failed to read counter file " + path +
                         ": its counter is 9223372036854775807, the largest there is, after which "
                         "no counter can be recorded");
    EXPECT_EQ(count_lines_starting("Attempt #"), 1);
    EXPECT_FALSE(logged("OTP authentication failed 5 times"));
    EXPECT_EQ(env_->otp().requests(), 1u);
    EXPECT_EQ(counter_file(), counter_file_with(largest));
}

TEST_F(OtpLoginTest, FiveServerErrorsLeaveTheCounterWhereItWas) {
    for (int i = 0; i < 5; ++i) {
        env_->otp().push_action(HttpAction::respond(500));
    }
    std::string error;
    EXPECT_FALSE(login(error));
    const std::string internal = "OTP auth server internal error: otp host " +
                                 env_->options().otp_host + " answered Internal Server Error - 500";
    EXPECT_EQ(error, internal);
    EXPECT_EQ(counter_file(), counter_file_with(0));
    EXPECT_EQ(count_lines_starting("Attempt #"), 5);
    // No answer judged the key and counter: the summary does not point at them.
    EXPECT_TRUE(logged("OTP authentication failed 5 times, the last with: " + internal));
    EXPECT_FALSE(logged("please check your credential"));
    // The same code went out every time.
    const auto requests = env_->otp().raw_requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].substr(requests[0].find("\r\n\r\n")),
              requests[4].substr(requests[4].find("\r\n\r\n")));
}

TEST_F(OtpLoginTest, MissingSessionIdFailsAndTheNextAttemptUsesTheNextCounter) {
    env_->otp().push_action(granted("Expires=" + in_one_hour()));
    std::string error;
    ASSERT_TRUE(login(error)) << error;
    EXPECT_EQ(counter_file(), counter_file_with(2));
    EXPECT_EQ(count_lines_starting("Attempt #"), 1);
    EXPECT_EQ(env_->otp().counter(), 2);
}

TEST_F(OtpLoginTest, CookieWithoutExpiryArmsTheDefaultRenewal) {
    env_->otp().push_action(granted("NvqSessionId=abc; Path=/"));
    std::string error;
    const int64_t before = std::time(nullptr);
    ASSERT_TRUE(login(error)) << error;
    EXPECT_TRUE(logged("No expire time found in the OTP cookie, use default value: 43199 seconds"));
    ASSERT_EQ(otp_.get_timers().timers().size(), 1u);
    EXPECT_EQ(otp_.get_timers().timers().front().requested_ms, 43199000);
    EXPECT_EQ(otp_.get_session_id(), "abc");
    const std::string earliest = TestServers::OtpService::cookie_date(before + 43199);
    const std::string latest = TestServers::OtpService::cookie_date(std::time(nullptr) + 43199);
    EXPECT_TRUE(otp_.get_expiry() == earliest || otp_.get_expiry() == latest) << otp_.get_expiry();
}

// The error says why the certificate was not accepted, as the verification tells it (and, after
// that, where trusted authorities come from), at the first attempt, which is the last.
TEST_F(OtpLoginTest, CertificatesThatDoNotFitFailTheHandshake) {
    const struct {
        CertificateChoice choice;
        int reason;
    } cases[] = {
        {CertificateChoice::OTHER_CA, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {CertificateChoice::OTHER_NAME, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {CertificateChoice::EXPIRED, X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const auto& c : cases) {
        env_->otp_server().set_certificate(c.choice);
        std::string error;
        EXPECT_EQ(otp_.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
        const std::string why =
            "Error during ssl handshake with host: " + env_->options().otp_host +
            ":443: the server's certificate could not be verified (" +
            X509_verify_cert_error_string(c.reason) + "); ";
        EXPECT_EQ(error.rfind(why, 0), 0u) << error;
        EXPECT_EQ(counter_file(), counter_file_with(0));
        EXPECT_EQ(env_->otp().requests(), 0u);  // no request got past the handshake

        // No other attempt would fare better: a login ends at its first, and says nothing of
        // the credentials.
        LogCapture::clear();
        EXPECT_FALSE(login(error));
        EXPECT_EQ(error.rfind(why, 0), 0u) << error;
        EXPECT_EQ(count_lines_starting("Attempt #"), 1) << why;
        EXPECT_EQ(count_lines_starting("Error during ssl handshake"), 1) << why;
        EXPECT_FALSE(logged("please check your credential")) << why;
    }

    // What another attempt may mend is still tried again: a connection closed without an
    // answer, then a good one.
    env_->otp_server().set_certificate(CertificateChoice::GOOD);
    env_->otp().push_action(HttpAction::misbehave(HttpAction::CLOSE));
    LogCapture::clear();
    std::string error;
    EXPECT_TRUE(login(error)) << error;
    EXPECT_EQ(count_lines_starting("Attempt #"), 1);
}

TEST_F(OtpLoginTest, SilenceAndStalledConnectsEndAtTheLimit) {
    otp_.set_step_time_limit(kShortLimit);
    env_->otp().push_action(HttpAction::misbehave(HttpAction::SILENCE));
    std::string error;
    EXPECT_EQ(otp_.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
    EXPECT_EQ(error, "Error receiving response from otp host: " + env_->options().otp_host +
                         ": timed out after 1000 ms");
    EXPECT_TRUE(logged(", err:boost.beast:1"));  // the time-out, as its category and number

    // A host whose accept queue is full: the connect itself ends at the limit.
    const std::string stalled_host = TestServers::process_loopback_address(2);
    TestServers::StalledListener stalled(stalled_host, 443);
    otp_.set_otp_server(stalled_host, "otp/login", "X-Nvq-Auth-Token");
    EXPECT_EQ(otp_.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
    EXPECT_EQ(error, "Error connecting to host: " + stalled_host + ":443: timed out after 1000 ms");
    EXPECT_EQ(counter_file(), counter_file_with(0));
}

// A keep-alive service that answers and then neither closes the connection nor answers the
// client's TLS close: once the answer is in, the login and the fetch each close their connection
// without waiting for the service's part of the close. The services hold every connection until
// the client closes it, or until the test releases them (after a bound that only keeps a client
// that does wait from hanging the test): each connection must have been closed by the client
// while it was held, and both calls must succeed.
TEST_F(OtpLoginTest, AServiceThatIgnoresTheCloseHoldsNoExchange) {
    otp_.set_step_time_limit(std::chrono::seconds(60));  // far beyond the bound below
    env_->otp().push_action(
        HttpAction::held(granted("NvqSessionId=s; Expires=" + in_one_hour() + "; Path=/")));
    env_->session().push_action(HttpAction::held(HttpAction::respond(200, {}, "feed")));
    std::string error;
    std::string token;
    std::future<bool> calls = std::async(std::launch::async, [&]() {
        return login(error) && otp_.fetch_quessel_token(token, error);
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto left = [bound]() {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            bound - std::chrono::steady_clock::now()));
    };
    env_->otp_server().wait_for_holds_closed_by_client(1, left());
    env_->session_server().wait_for_holds_closed_by_client(1, left());
    env_->otp_server().release_holds();
    env_->session_server().release_holds();
    EXPECT_TRUE(calls.get()) << error;
    EXPECT_EQ(token, "feed");
    EXPECT_EQ(env_->otp_server().holds_closed_by_client(), 1u);
    EXPECT_EQ(env_->session_server().holds_closed_by_client(), 1u);
}

// Interim answers (100 Continue, 103 Early Hints) that come before the final one are passed
// over, by the login and the fetch alike; 101 Switching Protocols is no interim answer to a
// request that asked for no switch: taken as the answer, it fails the call.
TEST_F(OtpLoginTest, InterimAnswersBeforeTheFinalOneArePassedOver) {
    const HttpAction session = granted("NvqSessionId=s; Expires=" + in_one_hour() + "; Path=/");
    const struct {
        const char* name;
        std::vector<int> interim;
    } cases[] = {
        {"103", {103}},
        {"100", {100}},
        {"several", {100, 103, 103}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        otp_.configure(settings(), true);
        env_->otp().push_action(HttpAction::after_interim(c.interim, session));
        std::string error;
        EXPECT_EQ(otp_.attempt_authentication(error), OtpAuthenticator::kLoggedIn) << error;
        EXPECT_EQ(otp_.get_session_id(), "s");
        env_->session().push_action(
            HttpAction::after_interim(c.interim, HttpAction::respond(200, {}, "feed")));
        std::string token;
        EXPECT_TRUE(otp_.fetch_quessel_token(token, error)) << error;
        EXPECT_EQ(token, "feed");
    }

    otp_.configure(settings(), true);
    env_->otp().push_action(HttpAction::after_interim({101}, session));
    std::string error;
    EXPECT_NE(otp_.attempt_authentication(error), OtpAuthenticator::kLoggedIn);
    env_->session().push_action(
        HttpAction::after_interim({101}, HttpAction::respond(200, {}, "feed")));
    std::string token;
    EXPECT_FALSE(otp_.fetch_quessel_token(token, error));
    EXPECT_EQ(error, "Could not communicate with orvo: orvo host " + env_->options().session_host +
                         " answered Switching Protocols - 101 to GET /" +
                         env_->options().session_path);
}

// The name lookup is part of the connect step and ends with its limit, as a time-out of that
// step: a name server that never answers must not hold the login for good.
TEST_F(OtpLoginTest, ASilentNameServerEndsTheConnectStepAtItsLimit) {
    otp_.set_step_time_limit(kShortLimit);
    otp_.set_otp_server("otp.example", "otp/login", "X-Nvq-Auth-Token");
    auto resolver = std::make_unique<TestServers::SilentResolver>();
    std::string error;
    auto attempted =
        std::async(std::launch::async, [&] { return otp_.attempt_authentication(error); });
    // A hang check: the fault is a login that waits as long as the name server does.
    const bool ended = attempted.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the login waits for the name server";
    resolver.reset();  // lets a lookup that is still waiting go
    EXPECT_EQ(attempted.get(), OtpAuthenticator::kNoAnswer);
    EXPECT_EQ(error, "Error resolving host: otp.example: timed out after 1000 ms");
    EXPECT_TRUE(
        logged("Error resolving host: otp.example: timed out after 1000 ms, "
               "err:boost.beast:1"));
    EXPECT_EQ(counter_file(), counter_file_with(0));
}

// A handshake that fails for another reason than the server's certificate (a server of an old
// TLS version only, one that closes or resets the connection after the client's greeting, one that
// answers with bytes that are no TLS, or plain HTTP) is told with OpenSSL's reason, or the
// connection's, after the host and port: the number in the log alone says nothing to a reader.
TEST_F(OtpLoginTest, AHandshakeThatFailsSaysWhy) {
    const std::string host = TestServers::process_loopback_address(3);
    using Connection = TestServers::ServerConnection;
    // Reads the client's greeting: the record's head, then its body.
    const auto read_greeting = [](Connection& connection) {
        std::string head;
        if (!connection.read_exact(5, head)) {
            return;
        }
        const size_t length =
            (static_cast<unsigned char>(head[3]) << 8) | static_cast<unsigned char>(head[4]);
        std::string body;
        connection.read_exact(length, body);
    };
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> old_tls(SSL_CTX_new(TLS_server_method()),
                                                              &SSL_CTX_free);
    ASSERT_TRUE(old_tls);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(old_tls.get(), TLS1_1_VERSION), 1);
    const struct {
        const char* name;
        TestServers::TestListener::Handler handler;
        TestServers::TestListener::TlsChooser tls;
        std::string reason;  // what follows the host and port
    } cases[] = {
        {"TLS 1.1 at most", [](Connection& connection) { connection.accept_tls(); },
         [&old_tls] { return old_tls.get(); }, "tlsv1 alert protocol version"},
        {"closed after the greeting", [&](Connection& connection) { read_greeting(connection); },
         nullptr, "the connection was closed during the handshake"},
        {"reset after the greeting",
         [&](Connection& connection) {
             read_greeting(connection);
             connection.reset_on_close();
         },
         nullptr, "Connection reset by peer"},
        {"bytes that are no TLS",
         [&](Connection& connection) {
             read_greeting(connection);
             connection.write_all(std::string(64, '\xff'));
             connection.wait_for_peer_close();
         },
         nullptr, "wrong version number"},
        {"plain HTTP",
         [&](Connection& connection) {
             read_greeting(connection);
             connection.write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
             connection.wait_for_peer_close();
         },
         nullptr, "wrong version number"},
    };
    otp_.set_step_time_limit(kShortLimit);
    otp_.set_otp_server(host, env_->options().otp_path, "X-Nvq-Auth-Token");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServers::TestListener server(host, 443, c.handler, c.tls);
        LogCapture::clear();
        std::string error;
        EXPECT_EQ(otp_.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
        const std::string told =
            "Error during ssl handshake with host: " + host + ":443: " + c.reason;
        EXPECT_EQ(error, told);
        EXPECT_TRUE(logged(told + ", err:")) << ::testing::PrintToString(LogCapture::texts());
    }
    EXPECT_EQ(counter_file(), counter_file_with(0));
}

// A host where nothing listens, or a name that does not resolve, is named with its port and the
// system's reason, and, when the caller said where the hosts came from, with that: a mistyped
// host in the endpoint override file is then told as such. No code reached the service, so
// nothing blames the key or the counter.
TEST_F(OtpLoginTest, AHostThatCannotBeReachedIsNamedWithItsPortReasonAndOrigin) {
    const std::string nowhere = TestServers::process_loopback_address(3);  // nothing listens
    const std::string refused = "Error connecting to host: " + nowhere + ":443: Connection refused";
    otp_.set_otp_server(nowhere, env_->options().otp_path, "X-Nvq-Auth-Token");
    std::string error;
    EXPECT_EQ(otp_.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
    EXPECT_EQ(error, refused);
    EXPECT_TRUE(logged(refused + ", err:system:111"));

    const std::string origin = "the endpoint override file /somewhere/endpoints_override.cfg";
    otp_.set_server_origin(origin);
    LogCapture::clear();
    EXPECT_FALSE(login(error));
    EXPECT_EQ(error, refused + "; the host is the otp_auth_host of " + origin);
    EXPECT_FALSE(logged("please check your credential"));
    EXPECT_TRUE(logged("OTP authentication failed 5 times, the last with: " + refused));
    EXPECT_EQ(counter_file(), counter_file_with(0));

    otp_.set_session_server(nowhere, env_->options().session_path);
    std::string token;
    EXPECT_FALSE(otp_.fetch_quessel_token(token, error));
    EXPECT_EQ(error, refused + "; the host is the orvo_auth_host of " + origin);

    // A name that the name server does not know.
    TestServers::SilentResolver resolver;
    resolver.release();
    otp_.set_otp_server("otp.example", env_->options().otp_path, "X-Nvq-Auth-Token");
    EXPECT_EQ(otp_.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
    EXPECT_EQ(error,
              "Error resolving host: otp.example: Host not found (authoritative); the host is "
              "the otp_auth_host of " +
                  origin);
    EXPECT_EQ(env_->otp().requests(), 0u);
}

// Consumers of one process that share the counter folder and key id take turns with the counter
// file: every code is drawn once, so each of them logs in at its first attempt.
TEST_F(OtpLoginTest, ConcurrentLoginsWithOneCounterFileDrawEveryCodeOnce) {
    constexpr int kConsumers = 8;
    std::vector<std::unique_ptr<OtpAuthenticator>> consumers;
    for (int i = 0; i < kConsumers; ++i) {
        consumers.push_back(std::make_unique<OtpAuthenticator>());
        consumers.back()->configure(settings(), false);  // the fixture's file, at counter 0
        consumers.back()->set_otp_server(env_->options().otp_host, env_->options().otp_path,
                                         "X-Nvq-Auth-Token");
        consumers.back()->set_step_time_limit(std::chrono::seconds(5));
    }
    std::atomic<int> logged_in{0};
    std::vector<std::thread> threads;
    for (const auto& consumer : consumers) {
        threads.emplace_back([&logged_in, otp = consumer.get()] {
            std::string error;
            if (otp->authenticate(error, [](const std::string&) {})) {
                ++logged_in;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(logged_in.load(), kConsumers);
    EXPECT_EQ(env_->otp().requests(), static_cast<size_t>(kConsumers));  // none refused
    EXPECT_EQ(env_->otp().counter(), kConsumers);
    EXPECT_EQ(counter_file(), counter_file_with(kConsumers));
    EXPECT_EQ(count_lines_starting("Attempt #"), 0);
}

// Another process holds the counter file (an advisory lock on the lock file beside it, created
// owner-only): a login waits for it, within its limit, and sends nothing meanwhile.
TEST_F(OtpLoginTest, ALoginWaitsWhileAnotherProcessHoldsTheCounterFile) {
    const std::string lock_path = otp_.get_counter_file_path() + ".lock";
    struct stat info {};
    ASSERT_EQ(lstat(lock_path.c_str(), &info), 0);  // configure made it
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A lock on another open file of it is what another process's lock is to this one.
    const int other = open(lock_path.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    otp_.set_step_time_limit(std::chrono::milliseconds(50));  // the wait is a few of them
    std::string error;
    EXPECT_EQ(otp_.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
    // It names the lock file; this holder wrote nothing into it, so no process is named.
    const std::string refusal = "Unable to lock OTP counter file " + otp_.get_counter_file_path() +
                                ": waited too long for the lock file " + lock_path;
    EXPECT_EQ(error, refusal);
    EXPECT_TRUE(logged(refusal));
    // Nor does a number that another program left there: process 1 lives but holds no lock.
    std::ofstream(lock_path, std::ios::binary | std::ios::trunc) << "1";
    EXPECT_EQ(otp_.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
    EXPECT_EQ(error, refusal);
    EXPECT_EQ(env_->otp().requests(), 0u);

    close(other);
    otp_.set_step_time_limit(std::chrono::seconds(5));
    EXPECT_EQ(otp_.attempt_authentication(error), OtpAuthenticator::kLoggedIn);
}

// A login that finds the counter file held says so as it begins to wait, naming the lock file and
// who holds it as far as that is known, and says how the wait ended: one line each, however often
// it tries the lock meanwhile. A wait that ends with the lock is part of taking turns, and one that
// a stop ends was asked for (INFO); one that runs out fails the login (WARN, before the login's
// own error).
TEST_F(OtpLoginTest, AWaitForTheCounterFileIsLoggedAsItBeginsAndEnds) {
    const std::string counter_path = otp_.get_counter_file_path();
    const std::string lock_path = CounterFileLock::lock_file_path(counter_path);
    std::unique_ptr<TestServers::StoppedLockHolder> stopped;
    std::unique_ptr<CounterFileLock> in_process;
    int other = -1;
    const auto hold_unnamed = [&] {
        other = open(lock_path.c_str(), O_RDWR);
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        return std::string("another process");
    };
    enum Ending { GOT_IT, STOPPED, GAVE_UP };
    const struct {
        const char* name;
        std::function<std::string()> hold;  // takes the lock; the holder as the line names it
        std::function<void()> end_wait;     // empty: the holder keeps it, and the wait runs out
        Ending ending;
    } cases[] = {
        {"a process that wrote its id and then goes",
         [&] {
             stopped = std::make_unique<TestServers::StoppedLockHolder>(counter_path);
             EXPECT_TRUE(stopped->holding());
             return "process " + std::to_string(stopped->pid());
         },
         [&] { stopped.reset(); }, GOT_IT},
        {"another login of this process, which lets go",
         [&] {
             in_process = std::make_unique<CounterFileLock>(counter_path, nullptr,
                                                            CounterFileLock::Clock::now());
             EXPECT_TRUE(in_process->held());
             return std::string("another login of this process");
         },
         [&] { in_process.reset(); }, GOT_IT},
        {"a process that wrote nothing, until the login is stopped", hold_unnamed,
         [&] { otp_.network_stop().request(); }, STOPPED},
        {"a process that wrote nothing and keeps it", hold_unnamed, nullptr, GAVE_UP},
    };
    // "<before><decimal number><after>"
    const auto reads = [](const std::string& line, const std::string& before,
                          const std::string& after) {
        if (line.size() <= before.size() + after.size() || line.rfind(before, 0) != 0 ||
            line.compare(line.size() - after.size(), after.size(), after) != 0) {
            return false;
        }
        const std::string number =
            line.substr(before.size(), line.size() - before.size() - after.size());
        return std::all_of(number.begin(), number.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string holder = c.hold();
        otp_.set_step_time_limit(c.end_wait ? std::chrono::milliseconds(5000)
                                            : std::chrono::milliseconds(50));
        LogCapture::clear();
        std::string error;
        auto attempt =
            std::async(std::launch::async, [&] { return otp_.attempt_authentication(error); });
        if (c.end_wait) {
            // The wait is ended once the login says that it waits (a hang check bounds that).
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (count_lines_starting("OTP login waits") == 0 &&
                   std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            c.end_wait();
        }
        ASSERT_EQ(attempt.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(attempt.get(),
                  c.ending == GOT_IT ? OtpAuthenticator::kLoggedIn : OtpAuthenticator::kNoAnswer);
        otp_.network_stop().clear();
        if (other >= 0) {
            close(other);
            other = -1;
        }
        std::vector<zarn::LogRecord> wait_lines;
        for (const zarn::LogRecord& record : LogCapture::records()) {
            if (record.text.rfind("OTP login ", 0) == 0) {
                wait_lines.push_back(record);
            }
        }
        ASSERT_EQ(wait_lines.size(), 2u);
        EXPECT_EQ(wait_lines[0].level, zarn::ZARN_LOG_INFO);
        EXPECT_TRUE(reads(wait_lines[0].text, "OTP login waits up to ",
                          " ms for the lock file " + lock_path + ", which " + holder + " holds"))
            << wait_lines[0].text;
        const std::string ended = c.ending == GOT_IT ? "OTP login got the lock file "
                                  : c.ending == STOPPED
                                      ? "OTP login stopped waiting for the lock file "
                                      : "OTP login gave up waiting for the lock file ";
        EXPECT_EQ(wait_lines[1].level,
                  c.ending == GAVE_UP ? zarn::ZARN_LOG_WARN : zarn::ZARN_LOG_INFO);
        EXPECT_TRUE(reads(wait_lines[1].text, ended + lock_path + " after ", " ms"))
            << wait_lines[1].text;
        if (c.ending == GAVE_UP) {
            EXPECT_EQ(error, "Unable to lock OTP counter file " + counter_path +
                                 ": waited too long for the lock file " + lock_path);
        }
    }
}

// A lock file or counter file that cannot be used (whoever else may open a lock file could hold
// or plant its lock; a counter file of another's could hand in a key) stays so whatever the login
// does: the login ends at its first attempt, with an error that names the file and why, without
// the summary that blames the credentials, and without a code sent.
TEST_F(OtpLoginTest, AFileThatCannotBeUsedEndsTheLoginAtOnce) {
    const std::string counter_path = otp_.get_counter_file_path();
    const std::string lock_path = counter_path + ".lock";
    const auto spoiled = [](const std::string& path, mode_t mode, uid_t owner) {
        return [&path, mode, owner] {
            return chmod(path.c_str(), mode) == 0 && chown(path.c_str(), owner, owner) == 0;
        };
    };
    const std::string lock_refused = "Unable to lock OTP counter file " + counter_path +
                                     ": the lock file " + lock_path + " cannot be used: ";
    const std::string read_refused = "Failed to read counter file " + counter_path + ": ";
    const struct {
        const char* name;
        std::function<bool()> spoil;
        std::string error;
    } cases[] = {
        {"lock file open to other users", spoiled(lock_path, 0666, geteuid()),
         lock_refused + "open to other users"},
        {"lock file readable by its group", spoiled(lock_path, 0640, geteuid()),
         lock_refused + "open to other users"},
        {"lock file of another user", spoiled(lock_path, 0600, 65534),
         lock_refused + "owned by another user"},
        {"lock file a folder",
         [&lock_path] {
             return std::remove(lock_path.c_str()) == 0 && mkdir(lock_path.c_str(), 0700) == 0;
         },
         lock_refused + "a folder"},
        {"counter file open to other users", spoiled(counter_path, 0666, geteuid()),
         read_refused + "open to other users"},
        {"counter file of another user", spoiled(counter_path, 0600, 65534),
         read_refused + "owned by another user"},
        {"counter file malformed",
         [&counter_path] { return bool(std::ofstream(counter_path) << "no line feed"); },
         read_refused + "malformed"},
        {"counter file whose counter is no number",
         [this, &counter_path] {
             return bool(std::ofstream(counter_path) << env_->key_hex() << "\nnotanumber");
         },
         read_refused + "malformed: its counter is not a decimal number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(lock_path.c_str());  // made again, owner-only, by the next lock
        std::remove(counter_path.c_str());
        std::ofstream(counter_path, std::ios::binary) << counter_file_with(0);
        ASSERT_EQ(chmod(counter_path.c_str(), 0600), 0);
        std::ofstream(lock_path, std::ios::binary);
        ASSERT_EQ(chmod(lock_path.c_str(), 0600), 0);
        ASSERT_TRUE(c.spoil());
        LogCapture::clear();
        std::string error;
        EXPECT_FALSE(login(error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(count_lines_starting("Attempt #"), 1);
        EXPECT_FALSE(logged("OTP authentication failed 5 times"));
        EXPECT_EQ(env_->otp().requests(), 0u);
    }
}

// The counter must be on disk before a login counts: a file that cannot be written fails the
// login, whatever the service said. The service has counted the code that the file still holds,
// so the login ends there: another attempt would send that code again, and be refused. The error
// names the file, the system's reason, and what to do; done so, the next login goes through at
// its first attempt. (Root writes anywhere: a file-size limit binds it anyway, and a folder's
// permission bits are made to.)
TEST_F(OtpLoginTest, UnwritableCounterFileFailsTheLogin) {
    const struct {
        const char* name;
        std::function<bool(std::string&)> login_unwritable;
        std::string reason;
    } cases[] = {
        {"a file-size limit",
         [this](std::string& error) {
             TestServers::FileSizeLimit limit(16);
             EXPECT_TRUE(limit.active());
             return login(error);
         },
         "too large"},
        {"a folder that the program's user may not write, its lock file there from an earlier run",
         [this](std::string& error) {
             EXPECT_EQ(chmod(dir_.c_str(), 0500), 0);
             bool logged_in = false;
             {
                 TestServers::FilePermissionsBindRoot bits;
                 EXPECT_TRUE(bits.active());
                 logged_in = login(error);
             }
             EXPECT_EQ(chmod(dir_.c_str(), 0700), 0);
             return logged_in;
         },
         "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.reset();  // its servers free the addresses first
        env_.reset(new AuthEnvironment());
        env_->trust_test_ca();
        otp_.configure(settings(), true);
        otp_.reset();  // no session of the case before
        std::ofstream(otp_.get_counter_file_path(), std::ios::binary | std::ios::trunc)
            << counter_file_with(3);
        LogCapture::clear();
        std::string error;
        EXPECT_FALSE(c.login_unwritable(error));
        EXPECT_EQ(error, "Unable to write OTP counter file " + otp_.get_counter_file_path() + ": " +
                             c.reason +
                             "; the OTP service has counted the code of counter 3, which the file "
                             "still holds, so no other code is sent: once the file can be written, "
                             "authenticate again with force_input set and the counter 4");
        EXPECT_EQ(counter_file(), counter_file_with(3));  // as it was, not torn
        EXPECT_EQ(env_->otp().requests(), 1u);
        EXPECT_EQ(env_->otp().counter(), 4);
        EXPECT_EQ(count_lines_starting("Attempt #"), 1);
        EXPECT_FALSE(logged("please check your credential"));
        EXPECT_TRUE(otp_.get_session_id().empty());
        EXPECT_TRUE(logged("Unable to write OTP counter file " + otp_.get_counter_file_path()));

        OtpSettings next = settings();
        next.counter = "4";
        otp_.configure(next, true);
        LogCapture::clear();
        EXPECT_TRUE(login(error)) << error;
        EXPECT_EQ(count_lines_starting("Attempt #"), 0);
    }
}

// With force_input the code sent is that of the counter given, which must be on disk first: a
// counter file stale at 50 that cannot be replaced (a folder the program's user may not write, a
// full file system) is not used, no code goes out, and the error names the file, the system's
// reason and advice that holds (the counter given, never one past the stale file's). A full file
// system with no counter file is not called "missing", with force_input or on a first run. Without
// force_input the stale file's code is sent; refused, and not recordable, the error does not
// advise the counter after it either. Each case logs in once the file can be written.
TEST_F(OtpLoginTest, ForceInputSendsTheCounterGivenOrNothing) {
    TestServers::AuthEnvironment::Options ahead;
    ahead.account.counter = 7;
    env_.reset();  // its servers free the addresses first
    env_.reset(new AuthEnvironment(ahead));
    env_->trust_test_ca();
    const std::string key = env_->key_hex();
    const std::string key_id = env_->options().account.key_id;
    enum Place { READ_ONLY_FOLDER, FULL_FILE_SYSTEM };
    const auto not_recorded = [](const std::string& counter) {
        return "; the counter given (" + counter +
               ") is not recorded in it, so no code is sent: once the file can be written, "
               "authenticate again with force_input set and the counter " +
               counter;
    };
    const std::string first_run =
        "; the key and counter given are not recorded in it, so no code is sent: once the file "
        "can be written, authenticate again";
    const std::string refused_stale =
        "; the OTP service refused the code of counter 50, which the file still holds, so no "
        "other code is sent: once the file can be written, authenticate again with force_input "
        "set, the right key and the service's current counter";
    const struct {
        const char* name;
        Place place;
        bool stale;  // a counter file at 50 there
        bool force_input;
        std::string reason;
        std::function<std::string(const std::string& counter)> advice;
        size_t requests;  // codes sent
    } cases[] = {
        {"a folder the program's user may not write", READ_ONLY_FOLDER, true, true,
         "Permission denied", not_recorded, 0},
        {"a full file system", FULL_FILE_SYSTEM, true, true, "No space left on device",
         not_recorded, 0},
        {"a full file system without a counter file", FULL_FILE_SYSTEM, false, true,
         "No space left on device", not_recorded, 0},
        {"a full file system without a counter file, on a first run", FULL_FILE_SYSTEM, false,
         false, "No space left on device", [&](const std::string&) { return first_run; }, 0},
        {"a folder the program's user may not write, without force_input", READ_ONLY_FOLDER, true,
         false, "Permission denied", [&](const std::string&) { return refused_stale; }, 1},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_ + "/" + std::to_string(++number);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string path = folder + "/" + key_id + ".data";
        const std::string stale = key + "\n50";
        const auto plant = [&] {
            if (c.stale) {
                std::ofstream(path, std::ios::binary) << stale;
                ASSERT_EQ(chmod(path.c_str(), 0600), 0);
                // An earlier run left its lock file too.
                std::ofstream(path + ".lock");
                ASSERT_EQ(chmod((path + ".lock").c_str(), 0600), 0);
            }
        };
        std::unique_ptr<TestServers::FullFileSystem> full;
        if (c.place == FULL_FILE_SYSTEM) {
            full = std::make_unique<TestServers::FullFileSystem>(folder);
            if (!full->active()) {
                GTEST_SKIP() << "no file system of its own can be mounted here";
            }
            plant();
            ASSERT_TRUE(full->fill());
        } else {
            plant();
            ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
        }
        const std::string counter = std::to_string(env_->otp().counter());
        OtpSettings given = settings();
        given.directory = folder;
        given.counter = counter;
        OtpAuthenticator otp;
        otp.set_step_time_limit(std::chrono::seconds(5));
        otp.set_otp_server(env_->options().otp_host, env_->options().otp_path, "X-Nvq-Auth-Token");
        const size_t requests = env_->otp().requests();
        LogCapture::clear();
        std::string error;
        bool logged_in = false;
        {
            std::optional<TestServers::FilePermissionsBindRoot> bits;
            if (c.place == READ_ONLY_FOLDER) {
                bits.emplace();
                ASSERT_TRUE(bits->active());
            }
            ASSERT_TRUE(otp.configure(given, c.force_input));
            logged_in = otp.authenticate(error, [](const std::string&) {});
        }
        EXPECT_FALSE(logged_in);
        EXPECT_EQ(error,
                  "Unable to write OTP counter file " + path + ": " + c.reason + c.advice(counter));
        EXPECT_EQ(env_->otp().requests(), requests + c.requests);
        if (c.requests == 0) {
            EXPECT_EQ(env_->otp().raw_requests().size(), requests);
        } else {
            // The stale file's code, never the counter given's.
            EXPECT_NE(
                env_->otp().raw_requests().back().find(otp_code(env_->options().account.key, 50)),
                std::string::npos);
        }
        EXPECT_EQ(count_lines_starting("Attempt #"), 1);
        EXPECT_FALSE(logged("missing"));
        EXPECT_FALSE(logged("please check your credential"));
        EXPECT_EQ(read_file(path), c.stale ? stale : std::string());

        // Once the file can be written, the same call logs in with the counter given.
        full.reset();
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
        if (c.place == FULL_FILE_SYSTEM) {
            plant();  // the file system went, and what it held with it
        }
        ASSERT_TRUE(otp.configure(given, true));
        EXPECT_TRUE(otp.authenticate(error, [](const std::string&) {})) << error;
        EXPECT_EQ(read_file(path), key + "\n" + std::to_string(std::stoll(counter) + 1));
    }
}

// A first run that could not record the counter given (a folder it may not write) sends no code
// until it can. Should another login have written the file meanwhile, that file's counter stands:
// the counter given is not written over it, which would take the file back, and the login goes on
// from the file.
TEST_F(OtpLoginTest, AFirstRunsUnrecordedCounterNeverReplacesAFileWrittenSince) {
    TestServers::AuthEnvironment::Options ahead;
    ahead.account.counter = 7;
    env_.reset();  // its servers free the addresses first
    env_.reset(new AuthEnvironment(ahead));
    env_->trust_test_ca();
    const std::string folder = dir_ + "/unwritable";
    ASSERT_EQ(mkdir(folder.c_str(), 0500), 0);
    OtpSettings given = settings();
    given.directory = folder;
    given.counter = "0";
    OtpAuthenticator otp;
    otp.set_step_time_limit(std::chrono::seconds(5));
    otp.set_otp_server(env_->options().otp_host, env_->options().otp_path, "X-Nvq-Auth-Token");
    {
        TestServers::FilePermissionsBindRoot bits;
        ASSERT_TRUE(bits.active());
        ASSERT_TRUE(otp.configure(given, false));
    }
    const std::string path = otp.get_counter_file_path();
    EXPECT_FALSE(std::ifstream(path).good());

    // Another login of the same key records where the service is.
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    std::ofstream(path, std::ios::binary) << env_->key_hex() << "\n7";
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    std::string error;
    EXPECT_TRUE(otp.authenticate(error, [](const std::string&) {})) << error;
    EXPECT_EQ(read_file(path), env_->key_hex() + "\n8");
    EXPECT_EQ(env_->otp().counter(), 8);
}

TEST_F(OtpLoginTest, EmptyCallbackIsRefusedWithoutAnAttempt) {
    std::string error;
    EXPECT_FALSE(otp_.authenticate(error, OtpAuthenticator::SessionFailureCallback()));
    EXPECT_EQ(error, "Callback must not be null");
    EXPECT_EQ(env_->otp().requests(), 0u);
    EXPECT_TRUE(LogCapture::texts().empty());
}

TEST_F(OtpLoginTest, FetchAnswersGiveTheirTexts) {
    std::string error;
    ASSERT_TRUE(login(error)) << error;
    const std::string answered =
        "Could not communicate with orvo: orvo host " + env_->options().session_host + " answered ";
    const std::string to = " to GET /" + env_->options().session_path;
    const struct {
        const char* name;
        HttpAction action;
        bool ok;
        std::string result;  // the token, or the error text
    } cases[] = {
        {"empty body", HttpAction::respond(200), false,
         "No auth token found in the answer of orvo host: " + env_->options().session_host},
        {"line feed kept", HttpAction::respond(200, {}, "feed\n"), true, "feed\n"},
        {"401", HttpAction::respond(401, {}, "denied"), false, "Error authenticating: denied"},
        {"503", HttpAction::respond(503, {}, "busy"), false,
         answered + "Service Unavailable - 503" + to + ": \"busy\""},
        {"404 without a text", HttpAction::respond(404), false, answered + "Not Found - 404" + to},
        {"600", HttpAction::respond(600, {}, "odd"), false,
         answered + "status 600" + to + ": \"odd\""},
        // Why an answer could not be read is in the error.
        {"no answer", HttpAction::misbehave(HttpAction::CLOSE), false,
         "Error receiving response from orvo host: " + env_->options().session_host + ": " +
             kClosedWithoutNotification},
        {"body over 64 KiB", HttpAction::misbehave(HttpAction::OVERSIZE_BODY), false,
         "Error receiving response from orvo host: " + env_->options().session_host +
             kBodyTooLarge},
        {"head over 8 KiB", HttpAction::misbehave(HttpAction::OVERSIZE_HEADERS), false,
         "Error receiving response from orvo host: " + env_->options().session_host +
             kHeadTooLarge},
        {"connection reset mid-body", HttpAction::misbehave(HttpAction::RESET_MID_BODY), false,
         "Error receiving response from orvo host: " + env_->options().session_host +
             ": Connection reset by peer"},
        {"two Content-Length fields", HttpAction::misbehave(HttpAction::TWO_CONTENT_LENGTHS), false,
         "Error receiving response from orvo host: " + env_->options().session_host +
             ": the answer is not valid HTTP: its Content-Length is not one length (two "
             "Content-Length fields that differ, a value that is not a number, or a length "
             "beside chunked coding)"},
    };
    for (const auto& c : cases) {
        env_->session().push_action(c.action);
        std::string token = "unset";
        error.clear();
        EXPECT_EQ(otp_.fetch_quessel_token(token, error), c.ok) << c.name;
        EXPECT_EQ(c.ok ? token : error, c.result) << c.name;
    }
    // A path the server does not have: its own 404, with no text.
    otp_.set_session_server(env_->options().session_host, "no/such/path");
    std::string token;
    EXPECT_FALSE(otp_.fetch_quessel_token(token, error));
    EXPECT_EQ(error, answered + "Not Found - 404 to GET /no/such/path");
    otp_.set_session_server(env_->options().session_host, env_->options().session_path);

    env_->session_server().set_certificate(CertificateChoice::EXPIRED);
    EXPECT_FALSE(otp_.fetch_quessel_token(token, error));
    EXPECT_EQ(error.rfind("Error during ssl handshake with host: " + env_->options().session_host +
                              ":443: the server's certificate could not be verified (certificate "
                              "has expired); ",
                          0),
              0u)
        << error;

    env_->session_server().set_certificate(CertificateChoice::GOOD);
    otp_.set_step_time_limit(kShortLimit);
    env_->session().push_action(HttpAction::misbehave(HttpAction::SILENCE));
    EXPECT_FALSE(otp_.fetch_quessel_token(token, error));
    EXPECT_EQ(error, "Error receiving response from orvo host: " + env_->options().session_host +
                         ": timed out after 1000 ms");
}

// The service's reply is quoted escaped, in the log and in the error alike: its body starts no
// line of the log.
TEST_F(OtpLoginTest, ServiceTextsAreLoggedEscaped) {
    std::string error;
    ASSERT_TRUE(login(error)) << error;
    const std::string forged = "ERROR [01/01 00:00:00.000] x.cpp:1 forged";
    env_->session().push_action(HttpAction::respond(503, {}, "busy\n" + forged));
    std::string token;
    EXPECT_FALSE(otp_.fetch_quessel_token(token, error));
    const std::string told = "Could not communicate with orvo: orvo host " +
                             env_->options().session_host +
                             " answered Service Unavailable - 503 to GET /" +
                             env_->options().session_path + ": \"busy\\n" + forged + "\"";
    EXPECT_EQ(error, told);
    EXPECT_TRUE(logged(told));
    for (const std::string& text : LogCapture::texts()) {
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

// Whether text holds a byte that a terminal or a log reader would act on: a control character or
// DEL.
bool holds_control(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// Whatever a service's answer holds (a body of 60 KB with terminal sequences, CR LF that would
// start a forged log line, BEL and NUL; header values of several KB), the error and every log
// line quote it escaped and cut: none holds a control character or grows with the answer.
TEST_F(OtpLoginTest, ServiceTextsAreEscapedAndCutInErrorsAndLogs) {
    const std::string piece = std::string("\x1b[2J\r\nERROR forged line\a", 24) + '\0' + "\\";
    std::string hostile;
    while (hostile.size() < 60000) {
        hostile += piece;
    }
    // How the start of the hostile text reads once escaped.
    const std::string escaped = R"(\x1b[2J\r\nERROR forged line\x07\x00\\)";
    // A whole error, and a log line's text (its prefix of time and source comes on top).
    const size_t kErrorLimit = 2000;
    const size_t kLineLimit = 1900;
    const std::string long_value(6000, 'k');
    const struct {
        const char* name;
        bool fetch;  // else a login attempt
        HttpAction action;
        bool quoted;  // the error quotes the start of the hostile text
    } cases[] = {
        {"session 401 body", true, HttpAction::respond(401, {}, hostile), true},
        {"session 503 body", true, HttpAction::respond(503, {}, hostile), true},
        {"otp 400 body", false, HttpAction::respond(400, {}, hostile), true},
        {"otp 401 request key", false,
         HttpAction::respond(401, {{"X-Kalvoran-Request-Key", long_value}}), false},
        {"otp 200 expiry", false,
         granted("NvqSessionId=s; Expires=" + in_one_hour() + " " + long_value), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        otp_.configure(settings(), true);
        LogCapture::clear();
        TestServers::HttpService& service =
            c.fetch ? static_cast<TestServers::HttpService&>(env_->session()) : env_->otp();
        service.push_action(c.action);
        std::string error;
        if (c.fetch) {
            std::string token;
            EXPECT_FALSE(otp_.fetch_quessel_token(token, error));
        } else {
            otp_.attempt_authentication(error);
        }
        EXPECT_LE(error.size(), kErrorLimit);
        EXPECT_FALSE(holds_control(error)) << error.substr(0, 300);
        if (c.quoted) {
            EXPECT_NE(error.find(escaped), std::string::npos) << error.substr(0, 300);
        }
        for (const std::string& text : LogCapture::texts()) {
            EXPECT_LE(text.size(), kLineLimit) << text.substr(0, 300);
            EXPECT_FALSE(holds_control(text)) << text.substr(0, 300);
        }
    }
}

// A log line that carries an error's text quotes it as the error holds it: the service's text,
// escaped once in the error (ESC as \x1b, a C1 control as its two bytes, a backslash doubled), is
// not escaped again in the attempt's line or the summary's, whether the answer ends the login at
// once (a 400) or after the fifth attempt (a 500).
TEST_F(OtpLoginTest, LogLinesQuoteTheErrorAsItHoldsIt) {
    const std::string text = "\x1b[2J C:\\dir\\n \xc2\x9b";
    const std::string quoted = R"(: "\x1b[2J C:\\dir\\n \xc2\x9b")";
    const std::string host = env_->options().otp_host;
    const std::string attempt = " to perform OTP authentication failed, err: ";
    const struct {
        const char* name;
        int status;
        int answers;
        std::string error;
        std::vector<std::string> lines;  // each followed by the error
    } cases[] = {
        {"400",
         400,
         1,
         "OTP Authentication failed: otp host " + host + " answered Bad Request - 400 to user \"" +
             env_->options().account.user + "\", serial \"" + env_->options().account.serial +
             "\"" + quoted,
         {"Attempt #1" + attempt}},
        {"500",
         500,
         OtpAuthenticator::kAttempts,
         "OTP auth server internal error: otp host " + host +
             " answered Internal Server Error - 500" + quoted,
         {"Attempt #1" + attempt, "Attempt #5" + attempt,
          "OTP authentication failed 5 times, the last with: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        otp_.configure(settings(), true);
        for (int i = 0; i < c.answers; ++i) {
            env_->otp().push_action(HttpAction::respond(c.status, {}, text));
        }
        LogCapture::clear();
        std::string error;
        EXPECT_FALSE(login(error));
        EXPECT_EQ(error, c.error);
        const std::vector<std::string> texts = LogCapture::texts();
        for (const std::string& line : c.lines) {
            EXPECT_NE(std::find(texts.begin(), texts.end(), line + c.error), texts.end())
                << line << ": " << ::testing::PrintToString(texts);
        }
    }
}

// A login stopped (a disconnect, the consumer's destruction) once the status line of its answer
// said 200 or 401 says what that status judged and where the counter file now stands, in its
// error and in a log line, as a read that fails after such a status line does: the file moved on,
// which "stopped" alone would not tell. A login stopped while no status had come says only that
// it stopped. The next login goes on from the counter file.
TEST_F(OtpLoginTest, AStopAfterAJudgedStatusLineSaysWhatItJudged) {
    const std::string stopped = OtpAuthenticator::kStopped;
    const struct {
        const char* name;
        HttpAction answer;
        std::string judged;  // what follows "stopped"
        std::vector<int64_t> sent;
        int failed_before = 0;  // attempts answered 500 (not judged) before the one stopped
    } cases[] = {
        {"a 200 status line",
         HttpAction::service_answer(HttpAction::STATUS_LINE_ONLY),
         took_code(0),
         {0, 1}},
        {"a 401 status line",
         HttpAction::shaped(HttpAction::STATUS_LINE_ONLY, HttpAction::respond(401)),
         refused_code(0),
         {0, 1}},
        {"no answer", HttpAction::misbehave(HttpAction::SILENCE), "", {0, 0}},
        // The login's last attempt: the stop still ends it, not the failed attempts' summary.
        {"a 200 status line at the last attempt",
         HttpAction::service_answer(HttpAction::STATUS_LINE_ONLY),
         took_code(0),
         {0, 0, 0, 0, 0, 1},
         OtpAuthenticator::kAttempts - 1},
        {"a 401 status line at the last attempt",
         HttpAction::shaped(HttpAction::STATUS_LINE_ONLY, HttpAction::respond(401)),
         refused_code(0),
         {0, 0, 0, 0, 0, 1},
         OtpAuthenticator::kAttempts - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.reset();  // its servers free the addresses first
        env_.reset(new AuthEnvironment());
        env_->trust_test_ca();
        otp_.configure(settings(), true);
        // Far beyond the waits below: only the stop can end the attempt in time.
        otp_.set_step_time_limit(std::chrono::seconds(30));
        for (int i = 0; i < c.failed_before; ++i) {
            env_->otp().push_action(HttpAction::respond(500));
        }
        env_->otp().push_action(c.answer);
        const uint64_t refused_before = otp_.refused_logins();
        LogCapture::clear();
        std::string error;
        auto logging_in = std::async(std::launch::async, [&] { return login(error); });
        // The status line is in once the counter file has moved on.
        const auto there = [&] {
            return env_->otp().requests() == static_cast<size_t>(c.failed_before) + 1 &&
                   (c.judged.empty() || counter_file() == counter_file_with(1));
        };
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!there() && std::chrono::steady_clock::now() < guard) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(there());
        otp_.network_stop().request();
        ASSERT_EQ(logging_in.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(logging_in.get());
        EXPECT_EQ(error, stopped + c.judged);
        EXPECT_TRUE(logged(stopped + c.judged)) << ::testing::PrintToString(LogCapture::texts());
        EXPECT_EQ(counter_file(), counter_file_with(c.judged.empty() ? 0 : 1));
        EXPECT_EQ(count_lines_starting("Attempt #"), c.failed_before);
        EXPECT_EQ(count_lines_starting("OTP authentication failed"), 0);
        EXPECT_EQ(otp_.refused_logins(), refused_before);

        otp_.network_stop().clear();
        otp_.set_step_time_limit(std::chrono::seconds(5));
        EXPECT_TRUE(login(error)) << error;
        EXPECT_EQ(sent_counters(), c.sent);
    }
}

TEST_F(OtpLoginTest, FetchBeforeAnyLoginSendsEmptyValuesAndIsRefused) {
    std::string token;
    std::string error;
    EXPECT_FALSE(otp_.fetch_quessel_token(token, error));
    EXPECT_EQ(error, "Error authenticating: denied");
    EXPECT_EQ(env_->session().problems(), std::vector<std::string>());
}

TEST_F(OtpLoginTest, ScheduleRenewalByExpiry) {
    const int64_t now = std::time(nullptr);
    std::string ahead_in_utc = TestServers::OtpService::cookie_date(now + 3600);
    ahead_in_utc.replace(ahead_in_utc.size() - 3, 3, "UTC");
    const struct {
        const char* name;
        std::string expiry;
        int result;
        int64_t min_ms;  // the armed delay's range; -1: nothing armed
        int64_t max_ms;
    } cases[] = {
        {"one hour ahead", TestServers::OtpService::cookie_date(now + 3600), 0, 3598000, 3600000},
        {"empty", "", 1, 43199000, 43199000},
        {"blanks for dashes", "Wed, 09 Jun 2021 10:18:14 GMT", 1, 43199000, 43199000},
        // Read field by field: what was read before the first mismatch counts.
        {"past, UTC for GMT", "Wed, 09-Jun-2001 10:18:14 UTC", 2, -1, -1},
        {"past, no time of day", "Sat, 09-Jun-2001", 2, -1, -1},
        {"ahead, UTC for GMT", ahead_in_utc, 0, 3598000, 3600000},
        {"weekday only", "Wed,", 1, 43199000, 43199000},
        {"in the past", TestServers::OtpService::cookie_date(now - 10), 2, -1, -1},
        {"beyond 32-bit milliseconds", TestServers::OtpService::cookie_date(now + 40 * 86400), 0,
         INT_MAX, INT_MAX},
    };
    for (const auto& c : cases) {
        OtpAuthenticator otp;
        otp.set_expiry(c.expiry);
        EXPECT_EQ(otp.schedule_renewal(), c.result) << c.name;
        const auto& timers = otp.get_timers().timers();
        if (c.min_ms < 0) {
            EXPECT_TRUE(timers.empty()) << c.name;
            EXPECT_EQ(otp.get_timer_id(), -1);
            continue;
        }
        ASSERT_EQ(timers.size(), 1u) << c.name;
        EXPECT_GE(timers.front().requested_ms, c.min_ms) << c.name;
        EXPECT_LE(timers.front().requested_ms, c.max_ms) << c.name;
        if (c.result == 1) {
            // Rewritten in the cookie's format, read back as UTC.
            const int64_t expires = now + 43199;
            EXPECT_TRUE(otp.get_expiry() == TestServers::OtpService::cookie_date(expires) ||
                        otp.get_expiry() == TestServers::OtpService::cookie_date(expires + 1))
                << otp.get_expiry();
        }
    }
}

TEST_F(OtpLoginTest, RenewalTimerLogsInAgainOrReportsTheFailure) {
    std::string error;
    ASSERT_TRUE(login(error)) << error;
    const int armed = otp_.get_timer_id();
    const std::string first_token = otp_.get_auth_token();

    // A stale id changes nothing.
    otp_.on_renewal_timer(armed + 1);
    EXPECT_EQ(otp_.get_auth_token(), first_token);
    EXPECT_TRUE(logged("Wrong timer call, passed timer id (" + std::to_string(armed + 1) +
                       ") does not match session's timer id (" + std::to_string(armed) + ")"));

    // The armed id logs in again (through the list's callback, as a driver would call it).
    OtpAuthenticator::renewal_timer_callback(armed, &otp_);
    EXPECT_TRUE(logged("Current OTP session expires! Trying to renew."));
    EXPECT_TRUE(logged("OTP session is renewed, it will expire at " + otp_.get_expiry()));
    EXPECT_NE(otp_.get_auth_token(), first_token);
    EXPECT_EQ(counter_file(), counter_file_with(2));
    EXPECT_TRUE(failures_.empty());

    // A renewal that fails calls the session-failure callback with the last error.
    for (int i = 0; i < 5; ++i) {
        env_->otp().push_action(HttpAction::respond(401));
    }
    otp_.on_renewal_timer(otp_.get_timer_id());
    EXPECT_TRUE(logged("Renewing OTP session failed, disconnect the connection to server"));
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].rfind("OTP authentication failed: the OTP service refused the code", 0),
              0u)
        << failures_[0];

    // No timer armed: the session is reported as failed.
    otp_.reset();
    otp_.on_renewal_timer(0);
    EXPECT_EQ(failures_.back(), "Session contains invalid timer id");
}

// The lines logged at WARN or above: what tells of a failure.
std::vector<std::string> failure_lines() {
    std::vector<std::string> lines;
    for (const zarn::LogRecord& record : LogCapture::records()) {
        if (record.level >= zarn::ZARN_LOG_WARN) {
            lines.push_back(record.text);
        }
    }
    return lines;
}

// Another login holds the counter file in the middle of its attempt, after the service took its
// code and the file moved on to 1 (in this process, or in another one). A login that waits for the
// file meanwhile and is stopped (a disconnect, the consumer's destruction) reads and writes
// nothing: neither the settings' key and counter 0 that force_input gives (a key rotation), which
// would take the file back under the holder, whose next code would be refused as a replay, nor,
// for an attempt, a code. The stop is what the application asked for: the wait's INFO lines tell
// of it, and no line tells of a failure. Once the holder lets go, the next login goes on from 1.
TEST_F(OtpLoginTest, AStopInTheWaitForTheCounterFileReadsAndWritesNothing) {
    std::string error;
    ASSERT_TRUE(login(error)) << error;
    ASSERT_EQ(counter_file(), counter_file_with(1));
    const std::string counter_path = otp_.get_counter_file_path();
    const std::string lock_path = CounterFileLock::lock_file_path(counter_path);
    // Each holder takes the file and gives back what lets it go.
    const struct {
        const char* name;
        std::function<std::function<void()>()> hold;
    } holders[] = {
        {"another login of this process",
         [&counter_path] {
             auto lock = std::make_shared<CounterFileLock>(counter_path, nullptr,
                                                           CounterFileLock::Clock::now());
             EXPECT_TRUE(lock->held());
             return std::function<void()>([lock]() mutable { lock.reset(); });
         }},
        {"another process",
         [&lock_path] {
             const int other = open(lock_path.c_str(), O_RDWR);
             EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
             return std::function<void()>([other] { close(other); });
         }},
    };
    // The call that waits, on an authenticator of its own made ready before the file is held;
    // false when it did not go through.
    const struct {
        const char* name;
        std::function<void(OtpAuthenticator&)> prepare;
        std::function<bool(OtpAuthenticator&, std::string&)> wait;
    } waits[] = {
        {"the settings, with force_input and counter 0", [](OtpAuthenticator&) {},
         [this](OtpAuthenticator& otp, std::string& refusal) {
             return otp.configure(settings(), true, &refusal);
         }},
        {"a login's attempt",
         [this](OtpAuthenticator& otp) {
             EXPECT_TRUE(otp.configure(settings(), false));
             otp.set_otp_server(env_->options().otp_host, env_->options().otp_path,
                                "X-Nvq-Auth-Token");
         },
         [](OtpAuthenticator& otp, std::string& error) {
             return otp.authenticate(error, [](const std::string&) {});
         }},
    };
    for (const auto& holder : holders) {
        for (const auto& wait : waits) {
            SCOPED_TRACE(std::string(holder.name) + ", " + wait.name);
            OtpAuthenticator waiting;
            // Far beyond the waits below: only the stop ends the wait for the file.
            waiting.set_step_time_limit(std::chrono::seconds(30));
            wait.prepare(waiting);
            const std::function<void()> let_go = holder.hold();
            LogCapture::clear();
            std::string text;
            auto waited = std::async(std::launch::async, [&] { return wait.wait(waiting, text); });
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (count_lines_starting("OTP login waits") == 0 &&
                   std::chrono::steady_clock::now() < guard) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_EQ(count_lines_starting("OTP login waits"), 1);
            waiting.network_stop().request();
            // A hang check: the wait's own bound is three minutes here.
            ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_FALSE(waited.get());
            EXPECT_EQ(text, OtpAuthenticator::kStopped);
            EXPECT_EQ(counter_file(), counter_file_with(1));
            EXPECT_EQ(count_lines_starting("Created a new counter file"), 0);
            EXPECT_EQ(count_lines_starting("OTP login stopped waiting for the lock file " +
                                           lock_path + " after "),
                      1);
            EXPECT_EQ(failure_lines(), std::vector<std::string>{});
            EXPECT_EQ(env_->otp().requests(), 1u);
            let_go();
        }
    }
    // The service is at 1, and so is the file: the next code is taken at once.
    LogCapture::clear();
    EXPECT_TRUE(login(error)) << error;
    EXPECT_EQ(sent_counters(), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(count_lines_starting("Attempt #"), 0);
}

// The status line of the answer judges the code before the counter file is written: while the
// write is under way (held here), what the login waits for is told with what the status judged and
// that the file is being moved on, for a caller that stops waiting meanwhile, not as a service that
// has not answered. (Once the file is written, that it moved on: see
// AStopAfterAJudgedStatusLineSaysWhatItJudged.)
TEST_F(OtpLoginTest, WhatTheStatusJudgedIsToldWhileTheCounterFileIsWritten) {
    const std::string otp_host = "otp host " + env_->options().otp_host + ":443";
    const struct {
        const char* name;
        std::vector<HttpAction> answers;  // the service's own answers follow
        std::string being_written;
    } cases[] = {
        {"200",
         {},
         "the answer's status was 200 (OK): the OTP service took the code of counter 0, and the "
         "counter file is being moved on to 1"},
        {"401",
         {HttpAction::respond(401)},
         "the answer's status was 401 (Unauthorized): the OTP service refused the code of counter "
         "0, and the counter file is being moved on to 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.reset();  // its servers free the addresses first
        env_.reset(new AuthEnvironment());
        env_->trust_test_ca();
        otp_.configure(settings(), true);
        for (const HttpAction& answer : c.answers) {
            env_->otp().push_action(answer);
        }
        std::promise<void> in_write;
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        bool first = true;  // the login's thread's
        otp_.set_before_counter_file_write([&] {
            if (first) {
                first = false;
                in_write.set_value();
                released.wait_for(std::chrono::seconds(20));  // a hang check
            }
        });
        std::string error;
        auto logging_in = std::async(std::launch::async, [&] { return login(error); });
        ASSERT_EQ(in_write.get_future().wait_for(std::chrono::seconds(20)),
                  std::future_status::ready);
        std::string judged;
        EXPECT_EQ(otp_.awaited_service(&judged), otp_host);
        EXPECT_EQ(judged, c.being_written);
        EXPECT_EQ(counter_file(), counter_file_with(0));
        release.set_value();
        ASSERT_EQ(logging_in.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(logging_in.get()) << error;
        otp_.set_before_counter_file_write(nullptr);
        EXPECT_EQ(counter_file(), counter_file_with(static_cast<int64_t>(c.answers.size()) + 1));
    }
}

// Whether a connection from this process to address:port waits for the peer's answer to its
// SYN (a connect in flight), as the system's table of TCP sockets shows it.
bool connect_in_flight(const std::string& address, uint16_t port) {
    in_addr peer{};
    if (inet_pton(AF_INET, address.c_str(), &peer) != 1) {
        return false;
    }
    char remote[32];
    std::snprintf(remote, sizeof remote, "%08X:%04X", peer.s_addr, port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the head
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        fields >> slot >> local >> rem >> state;
        if (rem == remote && state == "02") {  // SYN_SENT
            return true;
        }
    }
    return false;
}

// A stop of a network step (a disconnect, the consumer's destruction) in the connect, the
// handshake or the wait for the answer is what the application asked for, whether another attempt
// would have followed (a failure there is a WARN) or not (an ERROR, as at a login's last attempt):
// no line tells of a failure of the step ("Error connecting to host ...: Operation canceled", ...),
// and the login says it stopped.
TEST_F(OtpLoginTest, AStopOfANetworkStepIsLoggedAsAStop) {
    const std::string stalled_host = TestServers::process_loopback_address(2);
    const std::string mute_host = TestServers::process_loopback_address(3);
    TestServers::StalledListener stalled(stalled_host, 443);
    std::atomic<size_t> mute_accepted{0};
    TestServers::TestListener mute(mute_host, 443,
                                   [&mute_accepted](TestServers::ServerConnection& connection) {
                                       ++mute_accepted;
                                       connection.wait_for_peer_close();  // no handshake
                                   });
    const struct {
        const char* name;
        std::string host;
        std::function<void()> setup;
        std::function<bool()> in_step;
    } stages[] = {
        {"connect", stalled_host, [] {}, [&] { return connect_in_flight(stalled_host, 443); }},
        {"handshake", mute_host, [] {}, [&] { return mute_accepted.load() > 0; }},
        {"answer", env_->options().otp_host,
         [this] { env_->otp().push_action(HttpAction::misbehave(HttpAction::SILENCE)); },
         [this] { return env_->otp().requests() > 0; }},
    };
    for (const auto& stage : stages) {
        for (const bool lone_attempt : {false, true}) {
            SCOPED_TRACE(std::string(stage.name) +
                         (lone_attempt ? ", a lone attempt" : ", a login"));
            env_.reset();  // its servers free the addresses first
            env_.reset(new AuthEnvironment());
            env_->trust_test_ca();
            otp_.configure(settings(), true);
            otp_.set_otp_server(stage.host, env_->options().otp_path, "X-Nvq-Auth-Token");
            // Far beyond the waits below: only the stop ends the step in time.
            otp_.set_step_time_limit(std::chrono::seconds(30));
            mute_accepted = 0;
            stage.setup();
            LogCapture::clear();
            std::string error;
            auto stepping = std::async(std::launch::async, [&] {
                return lone_attempt
                           ? otp_.attempt_authentication(error) == OtpAuthenticator::kLoggedIn
                           : login(error);
            });
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!stage.in_step() && std::chrono::steady_clock::now() < guard) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_TRUE(stage.in_step());
            otp_.network_stop().request();
            // A hang check: the step's limit is 30 seconds here.
            ASSERT_EQ(stepping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_FALSE(stepping.get());
            otp_.network_stop().clear();
            if (!lone_attempt) {
                EXPECT_EQ(error, OtpAuthenticator::kStopped);
                EXPECT_TRUE(logged(OtpAuthenticator::kStopped));
            }
            EXPECT_FALSE(logged("Operation canceled"))
                << ::testing::PrintToString(LogCapture::texts());
            EXPECT_EQ(failure_lines(), std::vector<std::string>{});
            EXPECT_EQ(counter_file(), counter_file_with(0));
        }
    }
}

}  // namespace
}  // namespace Norvane::Quessel
