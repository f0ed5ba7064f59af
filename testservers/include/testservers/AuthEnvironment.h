#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testservers/AuthServer.h"
#include "testservers/HttpsServer.h"
#include "testservers/OtpService.h"
#include "testservers/SessionService.h"
#include "testservers/TestCertificates.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// Everything a client needs for a whole authentication, wired together: the
// authentication server, the one-time-password service and the session
// service (HTTPS, port 443), certificates made for their hosts, and a feed
// token that the session service hands out and the authentication server
// expects. The two HTTPS services share one server when their hosts are equal.
class AuthEnvironment {
public:
    struct Options {
        // Hosts as the endpoints response names them. Empty: this process's own
        // loopback addresses 0 (the OTP service and the authentication server)
        // and 1 (the session service). "localhost" binds 127.0.0.1.
        std::string otp_host;
        std::string session_host;
        uint16_t auth_port = 0;  // 0: any free port
        uint16_t https_port = 443;
        std::string otp_path = "otp/login";
        std::string session_path = "session/token";
        OtpAccount account;  // empty key: 64 random bytes; empty user: "alice", serial "1234", key
                             // id "key-1"
        // Broadcast endpoints in the endpoints response; empty: tcp:// on the
        // OTP host with ports 17001 (control), 17002 (recovery), 17003 (snapshot).
        std::string broadcast_control;
        std::string broadcast_host;
        std::string broadcast_recovery;
        std::string broadcast_snapshot;
        // Where the authentication server enters each connection id with its
        // agreed key (empty: a table of its own); the broadcast server reads it.
        std::shared_ptr<ConnectionKeyTable> connection_keys;
    };

    AuthEnvironment();
    explicit AuthEnvironment(Options options);
    ~AuthEnvironment();

    // Points SSL_CERT_FILE at the test CA, so that a client in this process
    // trusts the services' good certificates.
    void trust_test_ca() const;

    const Options& options() const { return options_; }
    // "host:port" of the authentication server.
    std::string auth_host() const { return auth_server_->host_port(); }
    std::string endpoints_json() const;
    // From now on the endpoints response names these broadcast endpoints.
    void set_broadcast_endpoints(const std::string& control, const std::string& host,
                                 const std::string& recovery, const std::string& snapshot);
    const std::string& feed_token() const { return session_->feed_token(); }
    // The OTP key in hexadecimal, as a client is given it.
    std::string key_hex() const;

    const TestCertificates& certificates() const { return *certificates_; }
    AuthServer& auth_server() { return *auth_server_; }
    OtpService& otp() { return *otp_; }
    SessionService& session() { return *session_; }
    HttpsServer& otp_server() { return *otp_server_; }
    HttpsServer& session_server() { return session_server_ ? *session_server_ : *otp_server_; }

    // The address a host binds: 127.0.0.1 for localhost, else the host itself.
    static std::string bind_address(const std::string& host);

private:
    Options options_;
    std::unique_ptr<TestCertificates> certificates_;
    std::unique_ptr<OtpService> otp_;
    std::unique_ptr<SessionService> session_;
    std::unique_ptr<HttpsServer> otp_server_;
    std::unique_ptr<HttpsServer> session_server_;  // null when it is otp_server_
    std::unique_ptr<AuthServer> auth_server_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
