/*
 * Builds a complete login environment in one process: it fills in the options left empty, makes
 * certificates for the chosen hosts, then starts the HTTPS servers and the auth server. A client
 * asks the auth server for the endpoints, sends its one-time code to the first service, trades the
 * granted session for the feed token at the second, and brings that token back to the auth server.
 * The pieces are tied by shared values: the session service asks the code service what it issued,
 * and the auth server expects the session service's token.
 */
#include "testservers/AuthEnvironment.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>

#include "testservers/JsonText.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/OtpCode.h"
#include "testservers/RandomText.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// Only the socket address is translated; certificates, Host checks and the endpoints keep the name
// "localhost".
std::string AuthEnvironment::bind_address(const std::string& host) {
    return host == "localhost" ? "127.0.0.1" : host;
}

AuthEnvironment::AuthEnvironment() : AuthEnvironment(Options()) {}

AuthEnvironment::AuthEnvironment(Options options) : options_(std::move(options)) {
    Options& o = options_;
    if (o.otp_host.empty()) {
        o.otp_host = process_loopback_address(0);
    }
    if (o.session_host.empty()) {
        o.session_host = process_loopback_address(1);
    }
    // The three fields are replaced together, so a serial given without a user is overwritten too.
    if (o.account.user.empty()) {
        o.account.user = "alice";
        o.account.serial = "1234";
        o.account.key_id = "key-1";
    }
    // Filled separately from the user: a named account without a key gets 64 random bytes, which
    // key_hex() returns as 128 digits.
    if (o.account.key.empty()) {
        o.account.key.resize(64);
        if (RAND_bytes(o.account.key.data(), 64) != 1) {
            throw std::runtime_error("auth environment: no random key");
        }
    }
    const std::string broadcast = "tcp://" + o.otp_host;
    if (o.broadcast_control.empty()) {
        o.broadcast_control = broadcast + ":17001";
    }
    if (o.broadcast_host.empty()) {
        o.broadcast_host = broadcast;
    }
    if (o.broadcast_recovery.empty()) {
        o.broadcast_recovery = broadcast + ":17002";
    }
    if (o.broadcast_snapshot.empty()) {
        o.broadcast_snapshot = broadcast + ":17003";
    }

    std::vector<std::string> hosts = {o.otp_host, o.session_host};
    if (o.otp_host == "localhost" || o.session_host == "localhost") {
        hosts.push_back("127.0.0.1");
    }
    certificates_.reset(new TestCertificates(hosts));
    otp_.reset(new OtpService(o.otp_host, o.otp_path, o.account));
    OtpService* otp = otp_.get();
    session_.reset(new SessionService(
        o.session_host, o.session_path,
        [otp](const std::string& session_id, const std::string& token) {
            return otp->is_issued(session_id, token);
        },
        random_hex(32)));
    // Both services use the same port, so on one host a single server must carry both.
    if (o.session_host == o.otp_host) {
        otp_server_.reset(new HttpsServer(bind_address(o.otp_host), o.https_port, *certificates_,
                                          {otp_.get(), session_.get()}));
    } else {
        otp_server_.reset(
            new HttpsServer(bind_address(o.otp_host), o.https_port, *certificates_, {otp_.get()}));
        session_server_.reset(new HttpsServer(bind_address(o.session_host), o.https_port,
                                              *certificates_, {session_.get()}));
    }
    // Comes last because it needs the completed options and the session service's token.
    auth_server_.reset(new AuthServer(bind_address(o.otp_host), o.auth_port, endpoints_json(),
                                      session_->feed_token(), o.connection_keys));
}

AuthEnvironment::~AuthEnvironment() {
    // The servers stop before the services they call go.
    auth_server_.reset();
    session_server_.reset();
    otp_server_.reset();
}

void AuthEnvironment::trust_test_ca() const {
    setenv("SSL_CERT_FILE", certificates_->ca_file().c_str(), 1);
}

std::string AuthEnvironment::endpoints_json() const {
    const Options& o = options_;
    return json_object_text("endpoints_response", {{"broadcast_host", o.broadcast_host},
                                                   {"broadcast_control", o.broadcast_control},
                                                   {"broadcast_recovery", o.broadcast_recovery},
                                                   {"broadcast_snapshot", o.broadcast_snapshot},
                                                   {"otp_auth_host", o.otp_host},
                                                   {"otp_auth_service", o.otp_path},
                                                   {"orvo_auth_host", o.session_host},
                                                   {"orvo_auth_service", o.session_path}});
}

void AuthEnvironment::set_broadcast_endpoints(const std::string& control, const std::string& host,
                                              const std::string& recovery,
                                              const std::string& snapshot) {
    // The options change first, since endpoints_json() reads them; empty values are sent as they
    // are, without the constructor's defaults.
    options_.broadcast_control = control;
    options_.broadcast_host = host;
    options_.broadcast_recovery = recovery;
    options_.broadcast_snapshot = snapshot;
    auth_server_->set_endpoints(endpoints_json());
}

std::string AuthEnvironment::key_hex() const {
    return bytes_to_hex(options_.account.key);
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
