#include "testservers/SilentResolver.h"

#include <boost/asio/error.hpp>
#include <condition_variable>
#include <mutex>

#include "otp/HostResolver.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

struct SilentResolver::State {
    std::mutex mutex;
    std::condition_variable released;
    bool silent = true;
    size_t lookups = 0;
    size_t waiting = 0;
};

SilentResolver::SilentResolver() : state_(std::make_shared<State>()) {
    HostResolver::set_lookup(
        [state = state_](const std::string&, const std::string&, HostResolver::Results&) {
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->lookups;
            ++state->waiting;
            state->released.wait(lock, [&state] { return !state->silent; });
            --state->waiting;
            return boost::system::error_code(boost::asio::error::host_not_found);
        });
}

SilentResolver::~SilentResolver() {
    HostResolver::set_lookup(nullptr);
    release();
}

void SilentResolver::release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->silent = false;
    state_->released.notify_all();
}

size_t SilentResolver::lookups() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lookups;
}

size_t SilentResolver::waiting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->waiting;
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
