#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

namespace Norvane {
namespace Quessel {

// The most recent requests that a session sent to the broadcast server and whose answer nothing
// waits for any more: their command completed (by the server's answer, or cut off by the close
// of the connection), or nothing ever waited (a heartbeat, the log-out of a closing connection).
// An answer that comes for one of them later (a second answer, or one that overtook the close of
// its connection) is explained by it; an answer for an id the session never used is not.
//
// Bounded: once it holds its capacity, each new request makes it forget the oldest. Thread-safe.
class SettledRequests {
public:
    enum Fate {
        COMPLETED,    // its command completed
        CUT_OFF,      // its command completed with the close or the drop of the connection
        NOT_AWAITED,  // sent without waiting for an answer
        TIMED_OUT,    // its submitter timed out, and nothing the server grants for it is used
    };
    struct Settled {
        std::string request;  // what it was: the command's type, or "LOGOUT"
        Fate fate;
    };
    // Beyond the requests the command queue lets the server have at a time, so that the late
    // answers of those a time-out gave up are still known when they come.
    static constexpr size_t kCapacity = 8192;

    explicit SettledRequests(size_t capacity = kCapacity);

    SettledRequests(const SettledRequests&) = delete;
    SettledRequests& operator=(const SettledRequests&) = delete;

    // Remembers the request (an id already held keeps its place and takes the new values).
    void remember(const boost::uuids::uuid& id, const std::string& request, Fate fate);
    std::optional<Settled> find(const boost::uuids::uuid& id) const;
    size_t size() const;

    // How a log line ends that names the request: "which had completed", ...
    static const char* describe(Fate fate);

private:
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<boost::uuids::uuid> order_;  // oldest first; the ids of settled_
    std::map<boost::uuids::uuid, Settled> settled_;
};

}  // namespace Quessel
}  // namespace Norvane
