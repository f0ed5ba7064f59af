/*
 * Answers a session check over HTTP and is strict about the form of the request. A request that
 * differs in its request line, headers or body gets 400, one whose session id and token the
 * callback denies gets 401, and the rest get 200 with the feed token as body.
 */
#include "testservers/SessionService.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

SessionService::SessionService(const std::string& host, const std::string& path,
                               SessionCheck granted, const std::string& feed_token)
    : HttpService(path), host_(host), granted_(std::move(granted)), feed_token_(feed_token) {}

HttpAction SessionService::answer(const HttpRequest& request) {
    const std::vector<std::string> expected_names = {"Host", "X-Nvq-NvqSessionId",
                                                     "X-Nvq-Auth-Token", "User-Agent"};
    bool ok = true;
    // Records a mismatch and carries on, so one bad request reports all its differences before the
    // 400.
    auto expect = [&](bool condition, const std::string& what) {
        if (!condition) {
            problem(what);
            ok = false;
        }
    };
    expect(
        request.method == "GET" && request.target == "/" + path() && request.version == "HTTP/1.1",
        "request line: " + request.method + " " + request.target + " " + request.version);
    // The whole list is compared, so a missing, extra or reordered header fails.
    expect(request.header_names() == expected_names,
           "header fields not Host, X-Nvq-NvqSessionId, X-Nvq-Auth-Token, User-Agent in that "
           "order");
    expect(request.header("Host") == host_, "Host: " + request.header("Host"));
    expect(request.header("User-Agent") == "Boost.Beast/306",
           "User-Agent: " + request.header("User-Agent"));
    expect(request.body.empty(), "a body: " + request.body);
    if (!ok) {
        return HttpAction::respond(400, {}, "request not as expected");
    }
    // Reached only with the expected headers present, so the callback is not asked about malformed
    // requests.
    if (!granted_(request.header("X-Nvq-NvqSessionId"), request.header("X-Nvq-Auth-Token"))) {
        return HttpAction::respond(401, {}, "denied");
    }
    return HttpAction::respond(200, {}, feed_token_);
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
