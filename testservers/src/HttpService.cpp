/*
 * Answers requests from a queue of scripted actions, one per request, and by the service's own
 * judgement when the queue is empty. Each request is recorded first, whatever the answer. The
 * mutex stays locked while answer runs, so an implementation of answer must not lock it again or
 * call the accessors below.
 */
#include "testservers/HttpService.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

void HttpService::push_action(const HttpAction& action) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(action);
}

HttpAction HttpService::handle(const HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_requests_.push_back(request.raw);
    if (!script_.empty()) {
        HttpAction action = script_.front();
        script_.pop_front();
        if (action.by_service) {
            // The service judges the request as it always does; only the shape is scripted.
            HttpAction own = answer(request);
            // The scripted shape goes only over a plain response; an answer of another kind keeps
            // its own.
            if (own.kind == HttpAction::RESPOND) {
                own.kind = action.kind;
            }
            return own;
        }
        return action;
    }
    return answer(request);
}

size_t HttpService::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_requests_.size();
}

std::vector<std::string> HttpService::raw_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_requests_;
}

std::vector<std::string> HttpService::problems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
