// The table of connection ids and agreed keys that the authentication server fills and the
// broadcast server reads: its id form, and one whole exchange with the authentication server
// whose key must land in it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testservers/AuthServer.h"
#include "testservers/ConnectionKeyTable.h"
#include "testservers/CryptoppCipher.h"
#include "testservers/CryptoppKeyAgreement.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/OtpCode.h"

namespace TS = Norvane::Quessel::TestServers;

namespace {

// Checks that a connection id's text and its 16-byte routing form lead to the same key, first in a
// table filled by hand, then in one filled by a running authentication server. In the second test
// a small blocking client keeps the exchange in order: a login request that brings the server's
// public key, the client's own public key, then the token encrypted under the agreed key. Test and
// server share the one table, so the key stored under the answered connection id can be compared
// with the client's.
TEST(ConnectionKeyTableTest, RoutingIdIsTheConnectionIdsSixteenBytes) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The two valid rows differ only in letter case. The others each break one rule: braces, no
    // hyphens, a G that is no hex digit, a plus in a hyphen's place, no text.
    const Case cases[] = {
        {"0123ABCD-4567-89EF-0123-456789ABCDEF", true},
        {"0123abcd-4567-89ef-0123-456789abcdef", true},
        {"{0123ABCD-4567-89EF-0123-456789ABCDEF}", false},
        {"0123ABCD456789EF0123456789ABCDEF", false},
        {"0123ABCD-4567-89EF-0123-456789ABCDEG", false},
        {"0123ABCD-4567+89EF-0123-456789ABCDEF", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const std::string id = TS::ConnectionKeyTable::routing_id(c.text);
        if (!c.valid) {
            EXPECT_TRUE(id.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(id.size(), 16u) << c.text;
        // Bytes follow the text's order: "0123ABCD" gives 01 23 AB CD, so index 3 holds 0xCD. The
        // casts matter where char is signed, as 0xCD would then compare as -51.
        EXPECT_EQ(static_cast<unsigned char>(id[0]), 0x01);
        EXPECT_EQ(static_cast<unsigned char>(id[3]), 0xCD);
        EXPECT_EQ(static_cast<unsigned char>(id[15]), 0xEF);
    }
    TS::ConnectionKeyTable table;
    EXPECT_FALSE(table.set("not a uuid", {1, 2, 3}));
    ASSERT_TRUE(table.set(cases[0].text, {1, 2, 3}));
    std::vector<unsigned char> key;
    ASSERT_TRUE(table.lookup(TS::ConnectionKeyTable::routing_id(cases[1].text), key));
    EXPECT_EQ(key, (std::vector<unsigned char>{1, 2, 3}));
    table.erase(TS::ConnectionKeyTable::routing_id(cases[0].text));
    EXPECT_FALSE(table.lookup(TS::ConnectionKeyTable::routing_id(cases[0].text), key));
}

// A blocking client of the authentication server: each answer is read up to its first "}".
class AuthClient {
public:
    explicit AuthClient(const std::string& host_port) {
        const size_t colon = host_port.rfind(':');
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::atoi(host_port.c_str() + colon + 1)));
        // The host must be a numeric IPv4 address, since inet_pton resolves no names.
        inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &address.sin_addr);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Bounds each recv to ten seconds, so a silent server fails the test instead of hanging
        // it.
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~AuthClient() { close(fd_); }

    bool connected() const { return connected_; }

    std::string exchange(const std::string& message) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
        // end the whole test process.
        if (send(fd_, message.data(), message.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(message.size())) {
            return std::string();
        }
        std::string answer;
        char c = 0;
        // Reading single bytes leaves anything after the brace for the next exchange. On a close,
        // error or time-out the partial answer is returned.
        while (recv(fd_, &c, 1, 0) == 1) {
            answer += c;
            if (c == '}') {
                break;
            }
        }
        return answer;
    }

    // The text of a string member of a flat JSON object.
    static std::string member(const std::string& json, const std::string& name) {
        // Matches only string values written without spaces around the colon. In {"iv":"0a1b"} the
        // match is at 1, the value begins at 7 and its closing quote is at 11, giving four
        // characters.
        const std::string key = "\"" + name + "\":\"";
        const size_t at = json.find(key);
        if (at == std::string::npos) {
            return std::string();
        }
        const size_t begin = at + key.size();
        return json.substr(begin, json.find('"', begin) - begin);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST(ConnectionKeyTableTest, AuthenticationServerEntersEachConnectionWithItsKey) {
    const std::string token = "feed-token-1";
    auto keys = std::make_shared<TS::ConnectionKeyTable>();
    TS::AuthServer server(TS::process_loopback_address(3), 0, "{}", token, keys);
    EXPECT_EQ(server.connection_keys(), keys);

    AuthClient client(server.host_port());
    ASSERT_TRUE(client.connected());
    const std::string server_key =
        AuthClient::member(client.exchange("{\"message_type\":\"login_request\"}"), "public_key");
    // A failed send, a cut-off answer and a missing member all show up here as an empty string.
    ASSERT_FALSE(server_key.empty());
    TS::CryptoppKeyAgreement agreement;
    ASSERT_TRUE(agreement.agree(server_key));
    const std::string complete = client.exchange(
        "{\"message_type\":\"public_key\",\"public_key\":\"" + agreement.public_key_hex() + "\"}");
    ASSERT_NE(complete.find("key_exchange_complete"), std::string::npos);

    // The IV travels unencrypted beside the payload, because decryption needs the same one.
    const std::vector<unsigned char> iv = TS::CryptoppCipher::random_iv();
    std::string cipher;
    ASSERT_TRUE(TS::CryptoppCipher::encrypt(agreement.key(), iv, token, cipher));
    const std::string answer = client.exchange(
        "{\"message_type\":\"authentication_request\",\"iv\":\"" + TS::bytes_to_hex(iv) +
        "\",\"payload\":\"" +
        TS::bytes_to_hex(std::vector<unsigned char>(cipher.begin(), cipher.end())) + "\"}");
    const std::string connection_id = AuthClient::member(answer, "connection_id");
    ASSERT_EQ(connection_id, server.connection_id());

    std::vector<unsigned char> key;
    ASSERT_TRUE(keys->lookup(TS::ConnectionKeyTable::routing_id(connection_id), key));
    EXPECT_EQ(key, agreement.key());
    // One connection must leave exactly one entry.
    EXPECT_EQ(keys->size(), 1u);
}

}  // namespace
