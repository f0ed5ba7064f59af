/*
 * Plays the server side of the login conversation over plain TCP. Messages are JSON objects whose
 * "message_type" selects the step: endpoints, key agreement, then the encrypted token, which is
 * compared with the expected one. A match stores the agreed key in the connection key table under
 * a fresh connection id. The listener's thread runs the conversation while tests set replies and
 * read results from their own threads, so that shared state is kept under mutex_.
 */
#include "testservers/AuthServer.h"

#include <utility>

#include "json/JsonRapidJson.h"
#include "testservers/CryptoppKeyAgreement.h"
#include "testservers/JsonText.h"
#include "testservers/OtpCode.h"
#include "testservers/RandomText.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

namespace {

std::string string_member(const rapidjson::Document& document, const char* name) {
    // FindMember() may only be called on an object. Unparsable input therefore yields an empty
    // type and ends in the "unexpected message" answer.
    if (!document.IsObject()) {
        return std::string();
    }
    const auto member = document.FindMember(name);
    if (member == document.MemberEnd() || !member->value.IsString()) {
        return std::string();
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

}  // namespace

const char* const AuthServer::kExpireTime = "20991231T235959";

AuthServer::AuthServer(const std::string& address, uint16_t port, const std::string& endpoints_json,
                       const std::string& expected_token,
                       std::shared_ptr<ConnectionKeyTable> connection_keys)
    : endpoints_json_(endpoints_json),
      expected_token_(expected_token),
      connection_keys_(connection_keys ? std::move(connection_keys)
                                       : std::make_shared<ConnectionKeyTable>()) {
    // Made in the constructor's body, once the other members are initialised, because its thread
    // may call serve() immediately.
    listener_.reset(new TestListener(address, port,
                                     [this](ServerConnection& connection) { serve(connection); }));
}

AuthServer::~AuthServer() {
    // Stopping joins the thread, so no serve() is still running when the members go.
    listener_->stop();
}

void AuthServer::set_reply(Step step, const Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[step] = reply;
}

void AuthServer::set_endpoints(const std::string& endpoints_json) {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_json_ = endpoints_json;
}

std::vector<std::string> AuthServer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<unsigned char> AuthServer::agreed_key() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return agreed_key_;
}

std::string AuthServer::decrypted_token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return decrypted_token_;
}

std::string AuthServer::connection_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_id_;
}

// Sends the answer of step (normal unless replaced); keep_going false when the
// connection is to end.
void AuthServer::answer(Step step, const std::string& normal, ServerConnection& connection,
                        bool& keep_going) {
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that the lock is not held while writing or waiting: a silent step can last
        // until the peer closes, and the accessors would block all that time.
        reply = replies_[step];
    }
    keep_going = true;
    switch (reply.kind) {
        case Reply::NORMAL:
            keep_going = connection.write_all(normal);
            return;
        case Reply::CUSTOM:
            keep_going = connection.write_all(reply.text);
            return;
        case Reply::OVERSIZE:
            // The text has no "}", so a reader looking for the end of a message never finds it;
            // 70000 bytes is also above the 65536 that serve() itself accepts.
            connection.write_all(std::string(70000, 'x'));
            connection.wait_for_peer_close();
            break;
        case Reply::SILENCE:
            connection.wait_for_peer_close();
            break;
        case Reply::CLOSE:
            break;
    }
    keep_going = false;
}

void AuthServer::serve(ServerConnection& connection) {
    // Belongs to one connection: a "public_key" or "authentication_request" sent before a
    // "login_request" on the same connection is answered as unexpected.
    std::unique_ptr<CryptoppKeyAgreement> agreement;
    for (bool keep_going = true; keep_going;) {
        std::string message;
        // A message ends at its first "}", so objects must be flat and no string may contain that
        // character. Bytes after it stay in the connection for the next round.
        if (!connection.read_until("}", 64 * 1024, message)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before parsing, so malformed messages show up in received() as well.
            received_.push_back(message);
        }
        rapidjson::Document document;
        document.Parse(message.c_str(), message.size());
        const std::string type = string_member(document, "message_type");
        if (type == "endpoints_request") {
            std::string endpoints;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                endpoints = endpoints_json_;
            }
            answer(ENDPOINTS, endpoints, connection, keep_going);
        } else if (type == "login_request") {
            // A repeated login request starts over with a new key pair, and the earlier agreement
            // is dropped.
            agreement.reset(new CryptoppKeyAgreement);
            answer(PUBLIC_KEY,
                   json_object_text("public_key",
                                    {{"public_key", agreement->public_key_hex()}, {"error", ""}}),
                   connection, keep_going);
        } else if (type == "public_key" && agreement) {
            // A failed agreement is reported in the "error" member, and the connection stays open
            // for another attempt.
            const bool agreed = agreement->agree(string_member(document, "public_key"));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                agreed_key_ = agreement->key();
            }
            answer(KEY_EXCHANGE,
                   json_object_text("key_exchange_complete",
                                    {{"error", agreed ? "" : "invalid public key"}}),
                   connection, keep_going);
        } else if (type == "authentication_request" && agreement) {
            std::string plain;
            const bool decrypted =
                agreement->decrypt(hex_to_bytes(string_member(document, "payload")),
                                   hex_to_bytes(string_member(document, "iv")), plain);
            std::string id;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A failed decryption clears the token left by an earlier login.
                decrypted_token_ = decrypted ? plain : std::string();
                if (decrypted && plain == expected_token_) {
                    id = random_uuid_upper();
                    // The key is in the table before the id is sent, so it can be looked up as
                    // soon as the client uses the id. This happens even when set_reply() replaces
                    // the answer.
                    connection_keys_->set(id, agreement->key());
                }
                // Empty after a refused token, which also selects the error answer below.
                connection_id_ = id;
            }
            answer(AUTHENTICATION,
                   id.empty()
                       ? json_object_text("authentication_response", {{"error", "invalid token"},
                                                                      {"connection_id", ""},
                                                                      {"expire_time", ""}})
                       : json_object_text(
                             "authentication_response",
                             {{"error", ""}, {"connection_id", id}, {"expire_time", kExpireTime}}),
                   connection, keep_going);
        } else {
            // Does not pass through answer(), so set_reply() has no effect here. An early
            // "public_key" gets "unexpected message public_key", and the conversation goes on.
            keep_going = connection.write_all(
                json_object_text("error", {{"error", "unexpected message " + type}}));
        }
    }
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
