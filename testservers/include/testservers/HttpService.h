#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "testservers/HttpAction.h"
#include "testservers/HttpRequest.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// A service of a test HTTPS server, reached by its path. Tests queue scripted
// actions; each request takes the oldest, and with none queued the service
// answers as the real one does (answer()). A queued HttpAction::service_answer
// has the service answer as the real one does (judging a code, and counting it),
// in the shape it names. Thread-safe: the server thread handles requests while
// the test thread scripts and inspects.
class HttpService {
public:
    explicit HttpService(const std::string& path) : path_(path) {}
    virtual ~HttpService() = default;

    // The request target that reaches this service: "/" + path.
    const std::string& path() const { return path_; }

    void push_action(const HttpAction& action);
    // The scripted action when one is queued, else answer(request).
    HttpAction handle(const HttpRequest& request);

    size_t requests() const;
    // Every request received, as sent.
    std::vector<std::string> raw_requests() const;
    // Checks of requests that failed (empty: every request was as expected).
    std::vector<std::string> problems() const;

protected:
    // The real service's answer. Called with mutex_ held.
    virtual HttpAction answer(const HttpRequest& request) = 0;
    // Records a failed check (mutex_ held).
    void problem(const std::string& text) { problems_.push_back(text); }

    mutable std::mutex mutex_;

private:
    std::string path_;
    std::deque<HttpAction> script_;
    std::vector<std::string> raw_requests_;
    std::vector<std::string> problems_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
