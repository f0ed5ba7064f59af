#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testservers/HttpService.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// The user that the one-time-password service knows.
struct OtpAccount {
    std::string user;
    std::string serial;
    std::string key_id;              // empty: the login names the fixed app and device ids
    std::vector<unsigned char> key;  // the HMAC key
    int64_t counter = 0;             // the counter of the next code the service expects
};

// The one-time-password login service. A request is checked as the real service
// sees it: "POST /<path> HTTP/1.1"; the header fields Host, Content-Type,
// User-Agent and Content-Length, in that order, with their values; a compact
// one-line JSON body with "username", "serial", "otp" and "keyId" (or "appId"
// and "deviceId"), in that order. A request that fails a check gets 400 and the
// failure is recorded (problems()); one for a user or serial it has no account for
// gets 400 "no account for this user and serial". The code is compared with those of the
// service's counter and the nine after it (a client may be ahead after answers
// it did not see); a match moves the counter past it and answers 200 with an
// "X-Nvq-Auth-Token" and a session cookie, anything else 401 with an
// "X-Kalvoran-Request-Key".
class OtpService : public HttpService {
public:
    static constexpr int kWindow = 10;

    // host: the value the Host field must have.
    OtpService(const std::string& host, const std::string& path, const OtpAccount& account);

    int64_t counter() const;
    // Seconds from the answer to the cookie's Expires (3600 at first).
    void set_session_length(long seconds);
    // Whether the service granted that session id together with that token.
    bool is_issued(const std::string& session_id, const std::string& token) const;
    // The last token, session id and cookie granted (empty before any).
    std::string last_token() const;
    std::string last_session_id() const;
    std::string last_cookie() const;

    // "%a, %d-%b-%Y %H:%M:%S GMT" of a time in seconds since 1970 (UTC, C locale).
    static std::string cookie_date(int64_t seconds_since_epoch);

protected:
    HttpAction answer(const HttpRequest& request) override;

private:
    // Whether the request is as the client must send it; a well-formed request for a user or
    // serial without an account passes, with `unknown_account` set (and the problem recorded).
    bool check_request(const HttpRequest& request, std::string& otp, bool& unknown_account);

    std::string host_;
    OtpAccount account_;
    long session_length_;
    std::vector<std::pair<std::string, std::string>> issued_;  // session id, token
    std::string last_cookie_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
