#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testservers/ConnectionKeyTable.h"
#include "testservers/TestListener.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// The authentication server over plain TCP. It reads each message up to its
// first "}", as the client reads the server's, and answers by "message_type":
// "endpoints_request" with the endpoints response; "login_request" with its
// public key (a fresh Crypto++ key pair per exchange); "public_key" with a
// key-exchange completion (an "error" when the client's point is invalid);
// "authentication_request" by decrypting the payload under the agreed key and
// answering with a connection id when the plain text is the expected feed token
// (the one the session service hands out), else with an "error".
// Each of the four answers can be replaced or withheld on request.
class AuthServer {
public:
    enum Step { ENDPOINTS, PUBLIC_KEY, KEY_EXCHANGE, AUTHENTICATION };

    struct Reply {
        enum Kind {
            NORMAL,    // the real server's answer
            CUSTOM,    // text sent as it stands instead
            SILENCE,   // nothing; the connection stays open until the client leaves
            OVERSIZE,  // 70,000 bytes without a "}"
            CLOSE,     // the connection is closed without an answer
        };
        Kind kind = NORMAL;
        std::string text;

        static Reply custom(const std::string& text) { return Reply{CUSTOM, text}; }
        static Reply misbehave(Kind kind) { return Reply{kind, std::string()}; }
    };

    // port 0: any free port. connection_keys: the table to fill (empty: a table
    // of its own).
    AuthServer(const std::string& address, uint16_t port, const std::string& endpoints_json,
               const std::string& expected_token,
               std::shared_ptr<ConnectionKeyTable> connection_keys = nullptr);
    ~AuthServer();

    // Stays in force until replaced (Reply() restores the normal answer).
    void set_reply(Step step, const Reply& reply);
    void set_endpoints(const std::string& endpoints_json);

    std::string host_port() const { return listener_->host_port(); }
    size_t connections() const { return listener_->accepted(); }
    // Every message received, in order, as read (up to its "}").
    std::vector<std::string> received() const;
    // Of the last exchange: the agreed key, the decrypted payload, and the
    // connection id sent (as sent, upper case; empty when none was).
    std::vector<unsigned char> agreed_key() const;
    std::string decrypted_token() const;
    std::string connection_id() const;
    // Every connection id handed out, with its agreed key.
    const std::shared_ptr<ConnectionKeyTable>& connection_keys() const { return connection_keys_; }
    // The "expire_time" every successful answer carries.
    static const char* const kExpireTime;

private:
    void serve(ServerConnection& connection);
    void answer(Step step, const std::string& normal, ServerConnection& connection,
                bool& keep_going);

    mutable std::mutex mutex_;
    std::string endpoints_json_;
    const std::string expected_token_;
    Reply replies_[4];
    std::vector<std::string> received_;
    std::vector<unsigned char> agreed_key_;
    std::string decrypted_token_;
    std::string connection_id_;
    const std::shared_ptr<ConnectionKeyTable> connection_keys_;
    std::unique_ptr<TestListener> listener_;  // last: its thread stops first
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
