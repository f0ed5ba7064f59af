#pragma once

#include <functional>
#include <string>

#include "testservers/HttpService.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// The session service: hands the feed token to the holder of a session that the
// one-time-password service granted. A request is checked as the real service
// sees it: "GET /<path> HTTP/1.1" with the header fields Host,
// X-Nvq-NvqSessionId, X-Nvq-Auth-Token and User-Agent, in that order, and no
// body (a failed check is recorded and answered 400). A granted session id and
// token get 200 with the feed token as the body; anything else 401 "denied".
class SessionService : public HttpService {
public:
    using SessionCheck =
        std::function<bool(const std::string& session_id, const std::string& token)>;

    SessionService(const std::string& host, const std::string& path, SessionCheck granted,
                   const std::string& feed_token);

    const std::string& feed_token() const { return feed_token_; }

protected:
    HttpAction answer(const HttpRequest& request) override;

private:
    std::string host_;
    SessionCheck granted_;
    const std::string feed_token_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
