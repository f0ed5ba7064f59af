/*
 * Plays a login service for one account that is protected by counter-based one-time passwords.
 * check_request holds the request against an exact expected form and extracts the password; answer
 * then looks for it among the next counter values and, on a match, issues a session id and token.
 * answer and check_request use the shared state without locking, because HttpService::handle
 * already holds the mutex, while the public accessors lock it themselves.
 */
#include "testservers/OtpService.h"

#include <ctime>

#include "json/JsonRapidJson.h"
#include "testservers/OtpCode.h"
#include "testservers/RandomText.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

OtpService::OtpService(const std::string& host, const std::string& path, const OtpAccount& account)
    : HttpService(path), host_(host), account_(account), session_length_(3600) {}

// The first counter value that is still accepted, one past the last one used.
int64_t OtpService::counter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return account_.counter;
}

// Takes effect with the next login; a cookie already issued keeps its date.
void OtpService::set_session_length(long seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_length_ = seconds;
}

// Id and token must come from the same login. Age plays no part here: the expiry is only told to
// the client.
bool OtpService::is_issued(const std::string& session_id, const std::string& token) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : issued_) {
        if (entry.first == session_id && entry.second == token) {
            return true;
        }
    }
    return false;
}

// Empty as long as nobody has logged in, as is last_session_id.
std::string OtpService::last_token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return issued_.empty() ? std::string() : issued_.back().second;
}

std::string OtpService::last_session_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return issued_.empty() ? std::string() : issued_.back().first;
}

std::string OtpService::last_cookie() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_cookie_;
}

// Day and month names come from fixed tables, because strftime would follow the locale. tm_year
// counts from 1900, so 70 is printed as 1970.
std::string OtpService::cookie_date(int64_t seconds_since_epoch) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

// Goes on after a mismatch, so one request can report several problems; only a body that cannot be
// parsed ends the check early. An unknown user or serial is reported through unknown_account and
// does not by itself make the result false.
bool OtpService::check_request(const HttpRequest& request, std::string& otp,
                               bool& unknown_account) {
    unknown_account = false;
    bool ok = true;
    auto expect = [&](bool condition, const std::string& what) {
        if (!condition) {
            problem(what);
            ok = false;
        }
    };
    expect(
        request.method == "POST" && request.target == "/" + path() && request.version == "HTTP/1.1",
        "request line: " + request.method + " " + request.target + " " + request.version);
    const std::vector<std::string> expected_names = {"Host", "Content-Type", "User-Agent",
                                                     "Content-Length"};
    // Compares the whole list, so order, number and letter case of the names count, and an
    // additional field fails.
    expect(request.header_names() == expected_names,
           "header fields not Host, Content-Type, "
           "User-Agent, Content-Length in that order");
    expect(request.header("Host") == host_, "Host: " + request.header("Host"));
    expect(request.header("Content-Type") == "application/json",
           "Content-Type: " + request.header("Content-Type"));
    expect(request.header("User-Agent") == "Boost.Beast/306",
           "User-Agent: " + request.header("User-Agent"));
    // Compared as text: "012" is refused for a body of 12 bytes although it reads as the same
    // number.
    expect(request.header("Content-Length") == std::to_string(request.body.size()),
           "Content-Length: " + request.header("Content-Length"));

    rapidjson::Document body;
    body.Parse(request.body.c_str(), request.body.size());
    if (body.HasParseError() || !body.IsObject()) {
        expect(false, "body is not a JSON object: " + request.body);
        return false;
    }
    // The body must be written as a JSON writer writes it: one line, no white
    // space, every string escaped.
    rapidjson::StringBuffer compact;
    // Writes the parsed body again and compares it with the received bytes, so {"a": 1} fails
    // against {"a":1}, as does a character escaped in another way.
    rapidjson::Writer<rapidjson::StringBuffer> writer(compact);
    body.Accept(writer);
    expect(std::string(compact.GetString(), compact.GetSize()) == request.body,
           "body is not compact JSON: " + request.body);

    // Names are expected in this order. The empty otp value is never compared, since answer judges
    // the password.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"username", account_.user}, {"serial", account_.serial}, {"otp", ""}};
    // A key id takes the place of the application and device ids, so the body has four members or
    // five.
    if (!account_.key_id.empty()) {
        expected.emplace_back("keyId", account_.key_id);
    } else {
        expected.emplace_back("appId", "KWEP");
        expected.emplace_back("deviceId", "00000000-0000-0000-0000-000000000000");
    }
    size_t index = 0;
    for (auto member = body.MemberBegin(); member != body.MemberEnd(); ++member, ++index) {
        const std::string name(member->name.GetString(), member->name.GetStringLength());
        // The index is tested first, so a surplus member is reported without reading past the end
        // of expected. The loop header advances index even after continue.
        if (index >= expected.size() || name != expected[index].first ||
            !member->value.IsString()) {
            expect(false, "unexpected body member " + name);
            continue;
        }
        const std::string value(member->value.GetString(), member->value.GetStringLength());
        if (name == "otp") {
            otp = value;
        } else if ((name == "username" || name == "serial") && value != expected[index].second) {
            // Well formed, but for nobody the service knows.
            problem("body member " + name + ": " + value);
            // ok is left alone, so that answer gets as far as its own reply for this case.
            unknown_account = true;
        } else {
            expect(value == expected[index].second, "body member " + name + ": " + value);
        }
    }
    // The loop sees wrong or surplus members; only this count notices missing ones at the end.
    expect(index == expected.size(), "body has " + std::to_string(index) + " members");
    return ok;
}

HttpAction OtpService::answer(const HttpRequest& request) {
    std::string otp;
    bool unknown_account = false;
    if (!check_request(request, otp, unknown_account)) {
        return HttpAction::respond(400, {}, "request not as expected");
    }
    if (unknown_account) {
        // What the caller can put right, said as such; the client names the user and serial.
        return HttpAction::respond(400, {}, "no account for this user and serial");
    }
    // Looks ahead from the current counter, since a client may have used up codes that never
    // arrived here. Codes below the counter are not tried.
    for (int ahead = 0; ahead < kWindow; ++ahead) {
        if (otp == otp_code(account_.key, account_.counter + ahead)) {
            // Moves past the match: with the counter at 10 and a match at 12, ahead is 2 and the
            // counter becomes 13. The code for 12 and the skipped ones for 10 and 11 are refused
            // from then on.
            account_.counter += ahead + 1;
            const std::string token = random_hex(24);
            const std::string session_id = random_hex(16);
            issued_.emplace_back(session_id, token);
            // A negative session length gives a cookie that has already expired.
            const int64_t expires = static_cast<int64_t>(std::time(nullptr)) + session_length_;
            last_cookie_ =
                "NvqSessionId=" + session_id + "; Expires=" + cookie_date(expires) + "; Path=/";
            return HttpAction::respond(
                200, {{"X-Nvq-Auth-Token", token}, {"Set-Cookie", last_cookie_}}, "");
        }
    }
    // The counter has not moved, so a refused attempt does not use up the client's next valid
    // code.
    return HttpAction::respond(401, {{"X-Kalvoran-Request-Key", random_hex(8)}},
                               "one-time password refused");
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
