/*
 * Replaces the lookup of HostResolver with one that blocks until release() and then reports that
 * the host was not found. Lookups block on state they share with this object, which counts them.
 */
#include "testservers/SilentResolver.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "otp/HostResolver.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

struct SilentResolver::State {
    std::mutex mutex;
    std::condition_variable released;
    bool silent = true;
    size_t lookups = 0;
    // Lookups blocked right now, while lookups counts those ever started.
    size_t waiting = 0;
};

struct SilentResolver::SlowLookup {
    boost::asio::io_context io_context;
    // Declared after the io_context it refers to, so it is destroyed first.
    HostResolver resolver{io_context};
};

SilentResolver::SilentResolver() : state_(std::make_shared<State>()) {
    // The lambda holds its own reference to the state, so a lookup still blocked when this object
    // goes can finish.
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
    slow_.clear();
    // The replacement is removed before the blocked lookups are let go.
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

// Starts as many lookups as HostResolver allows at once and waits up to 20 seconds until that many
// are blocked. False means the count was not reached.
bool SilentResolver::take_every_lookup_slot() {
    for (size_t i = 0; i < HostResolver::kMaxLookupsInFlight; ++i) {
        slow_.push_back(std::make_unique<SlowLookup>());
        slow_.back()->resolver.async_resolve("slow" + std::to_string(i) + ".example", "https",
                                             [](const auto&, const auto&) {});
    }
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waiting() < HostResolver::kMaxLookupsInFlight &&
           std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return waiting() == HostResolver::kMaxLookupsInFlight;
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
